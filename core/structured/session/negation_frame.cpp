#include "core/structured/session/negation_frame.hpp"

#include <string_view>

#include "core/primitives/checked_math.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultNegationFrame =
    "internal error: entered unreachable code: expected a negation frame";

Frame::Negation& negation_at(SessionState& state, std::uint64_t frame) {
  auto* payload = std::get_if<Frame::Negation>(&frame_at(state, frame).value);
  if (payload == nullptr) internal_fault(kFaultNegationFrame);
  return *payload;
}

// Puts the cursors fed during a byte back to their marks, the negated one first.
LimitResult<void> restore_both(SessionState& state, const Frame::Negation& frame,
                               const CursorMark& value_mark, const CursorMark* negated_mark) {
  if (negated_mark != nullptr) {
    if (auto r = restore_cursor(state.slab, frame.negated_cursor, *negated_mark); !r) return r;
  }
  return restore_cursor(state.slab, frame.value_cursor, value_mark);
}

// A byte the frame took: fed to the observers; then a value that is whole, cannot grow and does
// not match closes at once, as an automaton's value does, so that the next byte goes straight to
// the frame below (and the outermost value is complete).
LimitResult<FrameStep> consumed_value(SessionState& state, std::uint64_t frame,
                                      std::uint8_t byte) {
  if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
  const Frame::Negation& negation = negation_at(state, frame);
  if (!negation_accepts(negation, state.slab) ||
      cursor_can_take_value_byte(state.slab, negation.value_cursor)) {
    return FrameStep::Consumed;
  }
  auto closed = complete_negation_frame(state, frame);
  if (!closed) return std::unexpected(closed.error());
  return *closed ? FrameStep::Consumed : FrameStep::Reject;
}

}  // namespace

LimitResult<std::optional<BuiltFrame>> negation_frame_for_node(SessionState& state, NodeId node) {
  const auto* plan = state.plan->node(node).as<NodePlan::Negation>();
  if (plan == nullptr) {
    return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
  }
  if (auto r = validators_available(state, 2); !r) return std::unexpected(r.error());
  const auto depth = frame_push_depth(state);
  if (!depth) return std::unexpected(depth.error());
  const SlabMark mark = mark_slab(state.slab);
  auto value = install_syntax_cursor(state, *depth + 1);
  if (!value) return std::unexpected(value.error());
  auto negated = install_candidate(state, plan->child, *depth + 1);
  if (!negated) {
    if (!uninstall_cursor(state.slab, *value, mark)) internal_fault(kFaultOwnedCursor);
    return std::unexpected(negated.error());
  }
  Frame::Negation frame;
  frame.node = node;
  frame.value_cursor = *value;
  frame.negated_cursor = *negated;
  return BuiltFrame{Frame{frame}, 0};
}

bool negation_accepts(const Frame::Negation& frame, const CursorSlab& slab) noexcept {
  if (!cursor_is_accepting(slab, frame.value_cursor)) return false;
  return frame.negated_dead != 0 || !cursor_is_accepting(slab, frame.negated_cursor);
}

LimitResult<bool> complete_negation_frame(SessionState& state, std::uint64_t frame) {
  (void)negation_at(state, frame);
  return complete_top_frame(state, frame);
}

LimitResult<FrameStep> negation_byte(SessionState& state, std::uint64_t frame, std::uint8_t byte) {
  // A nested step runs that state's own frames only, so the payload stays where it is.
  Frame::Negation& negation = negation_at(state, frame);
  const bool decided = negation.negated_dead != 0;
  const bool value_before = cursor_is_accepting(state.slab, negation.value_cursor);
  const bool negated_before =
      !decided && cursor_is_accepting(state.slab, negation.negated_cursor);
  auto value_mark = snapshot_cursor(state.slab, negation.value_cursor);
  if (!value_mark) return std::unexpected(value_mark.error());
  CursorMark negated_mark;
  if (!decided) {
    auto mark = snapshot_cursor(state.slab, negation.negated_cursor);
    if (!mark) return std::unexpected(mark.error());
    negated_mark = *mark;
  }
  if (auto r = reserve_undo(state, decided ? 1 : 2); !r) return std::unexpected(r.error());
  auto value = step_cursor(state, negation.value_cursor, byte);
  if (!value) return std::unexpected(value.error());
  if (*value == kCursorDead) {
    if (auto r = restore_cursor(state.slab, negation.value_cursor, *value_mark); !r) {
      return std::unexpected(r.error());
    }
    // The value ended before this byte: it is whole, and did not match when the verdict is set
    // or the negated schema did not accept it.
    if (!value_before || (!decided && negated_before)) return FrameStep::Reject;
    auto closed = complete_negation_frame(state, frame);
    if (!closed) return std::unexpected(closed.error());
    return *closed ? FrameStep::Passed : FrameStep::Reject;
  }
  if (decided) {
    push_undo_entry<UndoEntry::NegationCursorMark>(
        state, UndoEntry::CursorRestore{negation.value_cursor, *value_mark});
    return consumed_value(state, frame, byte);
  }
  auto negated = step_cursor(state, negation.negated_cursor, byte);
  if (!negated) {
    if (auto r = restore_both(state, negation, *value_mark, &negated_mark); !r) {
      return std::unexpected(r.error());
    }
    return std::unexpected(negated.error());
  }
  if (*negated == kCursorDead) {
    // The negated cursor kept its state; it is stepped no more and released at commit.
    push_undo_entry<UndoEntry::NegationCursorMark>(
        state, UndoEntry::CursorRestore{negation.value_cursor, *value_mark});
    push_undo_entry<UndoEntry::NegationVerdict>(state, UndoEntry::FrameField{frame});
    negation.negated_dead = 1;
    hold_cursor(state.slab, negation.negated_cursor);
    return consumed_value(state, frame, byte);
  }
  // A value of a class the negated schema accepts whole can only end matching it.
  const auto* plan = state.plan->node(negation.node).as<NodePlan::Negation>();
  if (const std::uint8_t covered = plan != nullptr ? plan->covered_classes : 0; covered != 0) {
    auto value_class = cursor_value_class(state.slab, negation.value_cursor);
    if (!value_class) {
      if (auto r = restore_both(state, negation, *value_mark, &negated_mark); !r) {
        return std::unexpected(r.error());
      }
      return std::unexpected(value_class.error());
    }
    if ((*value_class & covered) != 0) {
      if (auto r = restore_both(state, negation, *value_mark, &negated_mark); !r) {
        return std::unexpected(r.error());
      }
      return FrameStep::Reject;
    }
  }
  // A number every completion of which the negated number plan accepts: decided per byte, as a
  // zero with an exponent under `not: {type: integer}`, or 7e8 (every later exponent digit only
  // makes it larger).
  if (cursor_number_cannot_escape(state.slab, negation.negated_cursor)) {
    if (auto r = restore_both(state, negation, *value_mark, &negated_mark); !r) {
      return std::unexpected(r.error());
    }
    return FrameStep::Reject;
  }
  // A value that cannot grow any more and either is not whole or matches: nothing can save it.
  if (!cursor_can_take_value_byte(state.slab, negation.value_cursor) &&
      (*value != kCursorAccepting || *negated == kCursorAccepting)) {
    if (auto r = restore_both(state, negation, *value_mark, &negated_mark); !r) {
      return std::unexpected(r.error());
    }
    return FrameStep::Reject;
  }
  push_undo_entry<UndoEntry::NegationCursorMark>(
      state, UndoEntry::CursorRestore{negation.value_cursor, *value_mark});
  push_undo_entry<UndoEntry::NegationCursorMark>(
      state, UndoEntry::CursorRestore{negation.negated_cursor, negated_mark});
  return consumed_value(state, frame, byte);
}

}  // namespace velquarix
