#pragma once
// Negation frames: one value that must not match a schema (`not`).
//
// Two cursors watch the value: a syntax cursor (a nested state in any-value mode) that tells
// where the value ends, and the negated cursor that runs the schema under `not`. Once the negated
// cursor refuses a byte the value can no longer match it: the verdict is set (journalled), the
// negated cursor is stepped no more, and the commit of that token releases it (verdict 2). The
// frame completes at the first byte the syntax cursor refuses, when the value was complete before
// it and did not match; that byte goes to the frame below.
//
// A byte that leaves the value complete and unable to grow while it matches the negated schema
// (or while the value itself is not whole) is refused at once: no continuation can repair it.

#include <cstdint>
#include <optional>

#include "core/ir/ids.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// The frame of negation node `node`: the syntax cursor, then the negated cursor, both one level
// deeper than the frame. Needs two validators, checked before anything is installed; a failed
// second install removes the first.
[[nodiscard]] LimitResult<std::optional<BuiltFrame>> negation_frame_for_node(SessionState& state,
                                                                             NodeId node);

// Whether the value read so far is complete and does not match the negated schema.
[[nodiscard]] bool negation_accepts(const Frame::Negation& frame, const CursorSlab& slab) noexcept;

// Closes the negation at `frame` (the top frame): the enclosing array's element hook, then the
// pop. False when the array refuses the element.
[[nodiscard]] LimitResult<bool> complete_negation_frame(SessionState& state, std::uint64_t frame);

// The byte step of the negation at `frame` (the top frame). Passed: the frame completed before
// the byte and was popped.
[[nodiscard]] LimitResult<FrameStep> negation_byte(SessionState& state, std::uint64_t frame,
                                                   std::uint8_t byte);

}  // namespace velquarix
