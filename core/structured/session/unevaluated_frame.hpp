#pragma once
// Unevaluated frames: one value under unevaluatedProperties or unevaluatedItems.
//
// Two cursors watch the whole value: the inner cursor runs the schema that owns the keyword (its
// nested state records which members it evaluated and hands them over through its root target
// when the value closes), and a syntax cursor (any-value mode) tells where members begin and end.
// Each member of the matching shape gets a candidate cursor for the unevaluated subschema while
// it is read; when the member ends the candidate's verdict is recorded (a member it accepted is
// marked in the frame's own evaluated set) and the candidate is dropped. At the value's end every
// member must be evaluated by the schema or accepted by the subschema: coverage over
// ceil(members / 64) words, the bits past the last member counting as covered.
//
// Early refusals, so that a dead end is seen at its first byte rather than at the value's close:
// under a finite-key scope a key that can no longer become an admitted, unused key is refused at
// the key's byte; under unevaluatedItems false a comma after which the schema would not evaluate
// the next item is refused.
//
// Every change is journalled (cursor marks, the candidate's install, death and replacement, the
// shape), so the caller's rollback undoes a refused byte. The frame costs nothing for documents
// without unevaluated keywords: it exists only for Unevaluated plan nodes.

#include <cstdint>
#include <optional>

#include "core/ir/ids.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// The frame of Unevaluated node `node`: the inner cursor on its applicator, then the syntax
// cursor, both one level deeper than the frame. Needs two validators, checked before anything is
// installed; a failed second install removes the first.
[[nodiscard]] LimitResult<std::optional<BuiltFrame>> unevaluated_frame_for_node(
    SessionState& state, NodeId node);

// Whether the value read so far is whole, valid under the schema, and (for a value of the
// keyword's shape) every decided member is covered.
[[nodiscard]] bool unevaluated_accepts(const Frame::Unevaluated& frame,
                                       const CursorSlab& slab) noexcept;

// Closes the member being read with the candidate's verdict: an accepted member is marked in the
// frame's own set; the candidate is dropped (released at commit) and the decided count becomes
// the member number + 1. PropertyCount / ArrayLength past the session's limits.
[[nodiscard]] LimitResult<void> decide_unevaluated_member(SessionState& state,
                                                          std::uint64_t frame, bool accepted);

// Judges the whole value (the inner cursor accepting, coverage when the shape matches), hands
// root annotations on, offers the value to an enclosing array and pops the frame. False when the
// value is refused.
[[nodiscard]] LimitResult<bool> complete_unevaluated_frame(SessionState& state,
                                                           std::uint64_t frame);

// The byte step of the unevaluated frame at `frame` (the top frame). Passed: the value ended
// before the byte and the frame was popped; the byte goes to the frame below.
[[nodiscard]] LimitResult<FrameStep> unevaluated_byte(SessionState& state, std::uint64_t frame,
                                                      std::uint8_t byte);

}  // namespace velquarix
