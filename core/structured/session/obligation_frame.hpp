#pragma once
// Obligation frames: one member value that several schema nodes must all accept (a known
// property that also matches patterns, or several patterns).
//
// One cursor per node sees every byte of the value. Before a byte every cursor's mark is taken in
// turn; when all of them take the byte, the marks are journalled and the byte is consumed. When
// one refuses it, the cursors already fed are put back at once; the frame then completes when
// every cursor accepted before the byte (the value ended there, and the byte goes to the frame
// below), else the byte is refused.

#include <cstdint>
#include <span>

#include "core/ir/ids.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// The mark list's accounted bytes per record.
inline constexpr std::uint64_t kObligationMarkBytes = 40;

// Pushes one `Frame::Obligation` with a cursor per node, in list order, at the state's depth plus
// its frame count. The depth, the validators and the bytes the push needs are checked before any
// cursor is built; a failed install releases the cursors installed before it. True once the
// frame is on the stack.
[[nodiscard]] LimitResult<bool> push_obligation_frame(SessionState& state,
                                                      std::span<const NodeId> nodes);

// Puts the first `count` cursors of the obligation at `frame` back to their marks, newest first,
// and empties the mark list.
[[nodiscard]] LimitResult<void> restore_obligation_marks(SessionState& state, std::uint64_t frame,
                                                         std::uint64_t count);

// Closes the obligation at `frame` (the top frame): the enclosing array's element hook, then the
// pop. False when the array refuses the element.
[[nodiscard]] LimitResult<bool> complete_obligation_frame(SessionState& state,
                                                          std::uint64_t frame);

// The byte step of the obligation at `frame` (the top frame). Passed: the frame completed before
// the byte and was popped.
[[nodiscard]] LimitResult<FrameStep> obligation_byte(SessionState& state, std::uint64_t frame,
                                                     std::uint8_t byte);

}  // namespace velquarix
