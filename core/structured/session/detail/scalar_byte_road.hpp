#pragma once
// The scalar road of `step_byte` and `step_byte_from`: the bytes a Regular or Number frame on top
// takes or refuses without closing, with everything else handed to byte_step.cpp. Included by
// byte_step.hpp in optimised builds, where these are inline in every caller, and by byte_step.cpp
// alone otherwise: each inline copy instantiates the undo journal's variant machinery again, which
// doubled the compile time of every unoptimised file that steps bytes. `VQ_BYTE_ROAD` is `inline`
// or nothing accordingly.

#include <cstdint>

#include "core/primitives/force_inline.hpp"
#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {

namespace detail {

// What the scalar short road did with a byte. NotScalar: the top frame is neither Regular nor
// Number, or the state is not open (past the document limit, dead or complete).
enum class ScalarByte : std::uint8_t { Declined, Taken, Refused, Closes, NotScalar };

// The commonest bytes of a Regular or Number frame on top: one that the automaton takes without
// closing the value, journalled in room already reserved, and one it refuses in a state that
// cannot complete. It changes what the dispatcher's step would change, in the same order. A byte
// that a Regular frame takes into a state only whitespace extends Closes the frame (its target in
// `closing_target`), changing nothing yet; anything else (a byte that ends a value before it, a
// limit, a journal that must grow) is Declined with nothing changed, and the dispatcher takes the
// byte from the start. The dispatcher's own loop, result plumbing and closing checks are most of
// a probed byte's cost otherwise.
VQ_FORCE_INLINE VQ_BYTE_ROAD ScalarByte try_scalar_byte(SessionState& state, Frame& top,
                                                         std::uint64_t index, std::uint8_t byte,
                                                         std::uint32_t& closing_target) {
  // Room without growth only: a reservation that grows or fails is the dispatcher's.
  const auto room = [&state] {
    const std::uint64_t size = state.undo.size();
    return size != state.undo.capacity() && size + 1 <= state.limits.undo_entries;
  };
  // Observers hear every byte through the dispatcher's canonical feed, which this road skips.
  if (byte_observers_present(state)) return ScalarByte::Declined;
  if (auto* regular = std::get_if<Frame::Regular>(&top.value)) {
    const ByteDfa& dfa = regular_dfa_of(*state.plan, regular->node);
    const std::uint32_t from = regular->state;
    const auto to = dfa.step(from, byte);
    if (!to) {
      // Without an edge only a complete value may close before the byte.
      return dfa.is_accepting(from) ? ScalarByte::Declined : ScalarByte::Refused;
    }
    // An accepting target closes the value when only whitespace can extend it, which is the
    // dispatcher's; otherwise it is taken as any other (with no observer, no enclosing array
    // holds the element complete).
    if (dfa.is_accepting(*to) && !continues_with_value_byte(dfa, *to)) {
      closing_target = *to;
      return ScalarByte::Closes;
    }
    if (!room()) return ScalarByte::Declined;
    push_undo_entry<UndoEntry::RegularState>(state, UndoEntry::FrameField{index}, from);
    regular->state = *to;
    return ScalarByte::Taken;
  }
  auto& number = *std::get_if<Frame::Number>(&top.value);
  const NodePlan::Number& plan = number_plan_of(*state.plan, number.node);
  const std::uint32_t to = number_lexeme_step(plan, number.state, byte);
  if (to == ByteDfa::kDead) {
    return number_lexeme_accepting(plan, number.state) ? ScalarByte::Declined
                                                        : ScalarByte::Refused;
  }
  if (!room()) return ScalarByte::Declined;
  if (!is_json_whitespace(byte)) {
    const std::uint32_t count = number.lexer.byte_count;
    if (count == UINT32_MAX || std::uint64_t{count} + 1 > state.limits.number_bytes) {
      return ScalarByte::Declined;
    }
  }
  const std::uint64_t divisor = plan.multiple_of.has_value() ? plan.multiple_of->mantissa : 1;
  auto& saved = push_number_snapshot(state, index, number);
  number_lexer_feed(number.lexer, byte, divisor);
  number.state = to;
  if (!detail::number_out_of_range(number.lexer, plan)) return ScalarByte::Taken;
  // The refusal reverses its own entry, which is what a rollback to a checkpoint taken just
  // before the byte does.
  copy_record(number, saved.previous);
  state.undo.pop_back();
  return ScalarByte::Refused;
}

// The scalar road of a byte, finished: Taken (counted, the accepting test run when wanted) and
// Refused (the state as before the byte) are final; the other answers changed nothing.
VQ_FORCE_INLINE VQ_BYTE_ROAD ScalarByte step_scalar_byte(SessionState& state, std::uint8_t byte,
                                                          bool want_accepting,
                                                          std::uint32_t& closing_target) {
  if (state.frames.empty()) return ScalarByte::NotScalar;
  Frame& top = state.frames.back();
  const std::size_t kind = top.value.index();
  if ((kind != frame_kind<Frame::Regular>() && kind != frame_kind<Frame::Number>()) ||
      state.bytes_consumed >= state.limits.document_bytes || state.dead != 0 ||
      state.value_complete != 0) {
    return ScalarByte::NotScalar;
  }
  const ScalarByte fast =
      try_scalar_byte(state, top, state.frames.size() - 1, byte, closing_target);
  if (fast == ScalarByte::Taken) [[likely]] {
    state.bytes_consumed += 1;
    state.canonical_pending = 0;
    if (want_accepting) accepting_test(state);
  } else if (fast == ScalarByte::Refused) {
    state.canonical_pending = 0;
  }
  return fast;
}

// The rest of `step_byte_from`, out of line: a byte whose top frame is neither Regular nor
// Number, or one the scalar road declined (`scalar_declined`); and a Regular frame's closing byte.
[[nodiscard]] LimitResult<bool> step_byte_other(SessionState& state, const Checkpoint& checkpoint,
                                                std::uint8_t byte, bool want_accepting,
                                                bool scalar_declined);
[[nodiscard]] LimitResult<bool> step_closing_regular(SessionState& state,
                                                     const Checkpoint& checkpoint,
                                                     std::uint32_t to, bool want_accepting);

}  // namespace detail

// `step_byte` for a caller that has just taken `checkpoint` of this state itself (the mask walk
// takes one per trie node): the same answers and the same state, without a second checkpoint.
// Inline for the bytes a Regular or Number frame on top takes or refuses without closing, the
// commonest of a probe: they cost no call and no result through memory. Within the document
// limit, with the state alive and the value open, such a byte ends as the general road's would:
// no observer hears it (the road declines while there is one), nothing marks the state dead, and
// a refusal rolls back.
[[nodiscard]] VQ_FORCE_INLINE VQ_BYTE_ROAD LimitResult<bool> step_byte_from(
    SessionState& state, const Checkpoint& checkpoint, std::uint8_t byte, bool want_accepting) {
  std::uint32_t closing_target = 0;
  switch (detail::step_scalar_byte(state, byte, want_accepting, closing_target)) {
    case detail::ScalarByte::Taken:
      return true;
    case detail::ScalarByte::Refused:
      rollback_to_checkpoint(state, checkpoint);
      return false;
    case detail::ScalarByte::Closes:
      return detail::step_closing_regular(state, checkpoint, closing_target, want_accepting);
    case detail::ScalarByte::Declined:
      return detail::step_byte_other(state, checkpoint, byte, want_accepting, true);
    case detail::ScalarByte::NotScalar:
      break;
  }
  return detail::step_byte_other(state, checkpoint, byte, want_accepting, false);
}

// True when the byte was taken; false when refused (the state is as before). Errors: DocumentBytes
// (observed bytes consumed + 1, u64 max at the end of the counter) and the handlers' limits.
[[nodiscard]] VQ_FORCE_INLINE VQ_BYTE_ROAD LimitResult<bool> step_byte(SessionState& state,
                                                                      std::uint8_t byte,
                                                                      bool want_accepting) {
  // The scalar road needs no checkpoint: a byte it takes or refuses is final (a refusal reverses
  // itself), and one it passes on changed nothing, so the checkpoint is taken only then.
  std::uint32_t closing_target = 0;
  switch (detail::step_scalar_byte(state, byte, want_accepting, closing_target)) {
    case detail::ScalarByte::Taken:
      return true;
    case detail::ScalarByte::Refused:
      return false;
    case detail::ScalarByte::Closes:
      return detail::step_closing_regular(state, take_checkpoint(state), closing_target,
                                          want_accepting);
    case detail::ScalarByte::Declined:
      return detail::step_byte_other(state, take_checkpoint(state), byte, want_accepting, true);
    case detail::ScalarByte::NotScalar:
      break;
  }
  return detail::step_byte_other(state, take_checkpoint(state), byte, want_accepting, false);
}

}  // namespace velquarix
