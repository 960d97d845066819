/*
 * Feeds one array frame of a structured session byte by byte. array_byte dispatches on the frame's
 * phase (BeforeOpen, Open, AfterItem, AfterComma) and accepts '[', ',' and ']' itself. Any other
 * byte goes to start_array_item, which counts the item and pushes a child frame for the item's
 * schema, or a frame for any value. close_array checks minItems and the contains bounds before
 * completing the frame. Every write to the frame's phase, item count or contains count first
 * reserves undo space, then logs the old value, so a checkpoint rollback restores it.
 */
#include "core/structured/array_frame.hpp"

#include "core/structured/any_frame.hpp"
#include "core/structured/array_plan.hpp"
#include "core/structured/frame_stack.hpp"
#include "core/structured/internal_fault.hpp"
#include "core/structured/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultArrayPlan =
    "internal error: entered unreachable code: array_plan_of called on a non-array node";

// Whether the item at position `count` may start: below maxItems, at an open position, and (until
// uniqueItems is tracked) the first item of a uniqueItems array.
bool item_may_start(const ArrayPlan& plan, std::uint32_t count) noexcept {
  // `count` is the number of items already started: with maxItems 3 and count 3, a fourth item is
  // refused.
  if (plan.max_items.has_value() && count >= *plan.max_items) return false;
  // A count of 1 already refuses a second item of a uniqueItems array.
  if (plan.unique_items && count >= 1) return false;
  return array_item_schema(plan, count).mode != ItemsMode::Closed;
}

// No array the plan describes can be read: a uniqueItems bound below minItems, or contains
// whose verdict needs a validator this frame does not hold.
bool admits_no_array(const ArrayPlan& plan) noexcept {
  // For example, a unique_bound of 2 with min_items 3 leaves no readable array.
  if (plan.unique_bound.has_value() && *plan.unique_bound < plan.min_items) return true;
  return plan.contains.has_value() && plan.contains->policy == ContainsPolicy::Schema &&
         (plan.contains->min_contains > 0 || plan.contains->max_contains.has_value());
}

// Passes a limit failure through unchanged; success means the byte was taken here.
LimitResult<FrameStep> consumed_after(LimitResult<void> r) {
  if (!r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

}  // namespace

const ArrayPlan& array_plan_at(SessionState& state, std::uint64_t frame) {
  const ArrayPlan* plan = array_plan_of(*state.plan, array_frame_at(state, frame).node);
  // The node of an array frame must carry an array plan; anything else is an internal fault.
  if (plan == nullptr) internal_fault(kFaultArrayPlan);
  return *plan;
}

LimitResult<void> set_array_phase(SessionState& state, std::uint64_t frame,
                                  ArrayFramePhase phase) {
  Frame::Array& array = array_frame_at(state, frame);
  // Reserving before logging means the push after it cannot fail once the undo entry is due, so
  // the log and the field stay in step.
  if (auto r = reserve_undo(state, 1); !r) return r;
  push_undo_entry<UndoEntry::ArrayPhase>(state, UndoEntry::FrameField{frame}, array.phase);
  array.phase = static_cast<std::uint8_t>(phase);
  return {};
}

LimitResult<FrameStep> array_byte(SessionState& state, std::uint64_t frame, std::uint8_t byte) {
  const ArrayPlan& plan = array_plan_at(state, frame);
  const Frame::Array& array = array_frame_at(state, frame);
  const auto phase = static_cast<ArrayFramePhase>(array.phase);
  // Checked before whitespace, so for an unreadable plan even leading whitespace is rejected.
  if (phase == ArrayFramePhase::BeforeOpen && admits_no_array(plan)) return FrameStep::Reject;
  // Whitespace is consumed in every phase and is not fed to canonical_feed_byte.
  if (is_json_whitespace(byte)) return FrameStep::Consumed;
  switch (phase) {
    case ArrayFramePhase::BeforeOpen:
      if (byte != '[') return FrameStep::Reject;
      // The phase changes before the byte is fed; on a limit failure there, the logged phase
      // change is undone by the caller's rollback.
      if (auto r = set_array_phase(state, frame, ArrayFramePhase::Open); !r) {
        return std::unexpected(r.error());
      }
      return consumed_after(canonical_feed_byte(state, frame, byte));
    case ArrayFramePhase::Open:
      // "[]" closes here, but close_array still enforces minItems and contains.
      if (byte == ']') return close_array(state, frame);
      return start_array_item(state, frame, byte);
    case ArrayFramePhase::AfterItem:
      if (byte == ']') return close_array(state, frame);
      // A comma is refused at once when no further item may start: with maxItems 2 and two items,
      // "[1,2," fails at the comma.
      if (byte != ',' || !item_may_start(plan, array.item_count)) return FrameStep::Reject;
      if (auto r = set_array_phase(state, frame, ArrayFramePhase::AfterComma); !r) {
        return std::unexpected(r.error());
      }
      return consumed_after(canonical_feed_byte(state, frame, byte));
    case ArrayFramePhase::AfterComma:
      return start_array_item(state, frame, byte);
  }
  // A phase value outside the enum is rejected.
  return FrameStep::Reject;
}

LimitResult<FrameStep> start_array_item(SessionState& state, std::uint64_t frame,
                                        std::uint8_t byte) {
  (void)byte;  // the item's frame takes it next
  const ArrayPlan& plan = array_plan_at(state, frame);
  Frame::Array& array = array_frame_at(state, frame);
  const std::uint32_t count = array.item_count;
  if (!item_may_start(plan, count)) return FrameStep::Reject;
  const ArrayItems items = array_item_schema(plan, count);
  // At UINT32_MAX the count cannot grow, so the failure carries no count.
  if (count == UINT32_MAX) {
    return limit_error(LimitKind::ArrayLength, kNoCount, state.limits.array_length);
  }
  // With a limit of 100 and 100 items already started, the 101st fails here.
  if (count >= state.limits.array_length) {
    return limit_error(LimitKind::ArrayLength, count, state.limits.array_length);
  }
  const bool counts_contains =
      plan.contains.has_value() && plan.contains->policy == ContainsPolicy::True;
  // Two entries are reserved when the contains count moves too, so neither push below can fail.
  if (auto r = reserve_undo(state, counts_contains ? 2 : 1); !r) return std::unexpected(r.error());
  push_undo_entry<UndoEntry::ArrayItemCount>(state, UndoEntry::FrameField{frame}, count);
  array.item_count = count + 1;
  if (counts_contains) {
    // Every item matches a contains that is always true.
    push_undo_entry<UndoEntry::ArrayContainsCount>(state, UndoEntry::FrameField{frame},
                                                   array.contains_count);
    // Saturates at UINT32_MAX rather than wrapping to zero.
    array.contains_count = array.contains_count == UINT32_MAX ? UINT32_MAX
                                                              : array.contains_count + 1;
  }
  // AfterItem is set before the child is pushed, so once the child completes, the array waits for
  // ',' or ']'.
  if (auto r = set_array_phase(state, frame, ArrayFramePhase::AfterItem); !r) {
    return std::unexpected(r.error());
  }
  LimitResult<bool> pushed = false;
  switch (items.mode) {
    case ItemsMode::Schema:
      pushed = push_child_frame(state, items.node);
      break;
    case ItemsMode::Any:
      pushed = push_any_value_frame(state);
      break;
    case ItemsMode::Closed:
      internal_fault(
          "internal error: entered unreachable code: array_item_schema excludes Closed");
  }
  if (!pushed) return std::unexpected(pushed.error());
  // A child that could not be pushed rejects the byte.
  return *pushed ? FrameStep::Passed : FrameStep::Reject;
}

LimitResult<FrameStep> close_array(SessionState& state, std::uint64_t frame) {
  const ArrayPlan& plan = array_plan_at(state, frame);
  const Frame::Array& array = array_frame_at(state, frame);
  if (array.item_count < plan.min_items) return FrameStep::Reject;
  if (plan.contains.has_value()) {
    // A Schema-policy contains never reaches here with bounds, since admits_no_array rejected it
    // before '['.
    if (array.contains_count < plan.contains->min_contains) return FrameStep::Reject;
    if (plan.contains->max_contains.has_value() &&
        array.contains_count > *plan.contains->max_contains) {
      return FrameStep::Reject;
    }
  }
  // The frame is completed with ']' as its closing byte; a false completion rejects.
  auto closed = complete_any_frame(state, frame, true, ']');
  if (!closed) return std::unexpected(closed.error());
  return *closed ? FrameStep::Consumed : FrameStep::Reject;
}

}  // namespace velquarix
