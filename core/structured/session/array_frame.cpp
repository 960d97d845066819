/*
 * Drives one array frame byte by byte. `array_byte` switches on the journalled phase (BeforeOpen,
 * Open, AfterItem, AfterComma), lexes brackets and commas, feeds them to the canonical builder,
 * and hands an item's first byte to `start_array_item`. That step counts the item and sets
 * AfterItem before it pushes the item's frame, so once the item frame pops, the next byte finds
 * this frame already after the item. `close_array` checks minItems and the contains bounds, then
 * completes the frame through `complete_any_frame`. Each change to the frame is journalled just
 * before it is made.
 */
#include "core/structured/session/array_frame.hpp"

#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

// Passed to `internal_fault` when the frame's node has no array plan.
constexpr std::string_view kFaultArrayPlan =
    "internal error: entered unreachable code: array_plan_of called on a non-array node";

// Whether the item at position `count` may start: below maxItems and at an open position.
bool item_may_start(const ArrayPlan& plan, std::uint32_t count) noexcept {
  // maxItems counts items already started: with maxItems 2, count 2 would be a third item and is
  // refused.
  if (plan.max_items.has_value() && count >= *plan.max_items) return false;
  return array_item_schema(plan, count).mode != ItemsMode::Closed;
}

// Whether a comma may follow the items read so far: some further item must be able to start and
// be accepted. Past the uniqueItems bound no item is unique any more, nor is a string enum item
// whose literals are all in the set already; with a contains that every item matches, an item
// past maxContains would be one contained item too many.
bool comma_may_follow(const SessionState& state, const ArrayPlan& plan,
                      const Frame::Array& array) noexcept {
  const std::uint32_t count = array.item_count;
  if (!item_may_start(plan, count)) return false;
  // With a uniqueItems bound of 3 and three items read, a fourth could not be distinct, so no
  // comma may follow.
  if (plan.unique_bound.has_value() && count >= *plan.unique_bound) return false;
  if (plan.contains.has_value() && plan.contains->policy == ContainsPolicy::True &&
      plan.contains->max_contains.has_value() &&
      array.contains_count >= *plan.contains->max_contains) {
    return false;
  }
  // Held literals are consulted only for an array that has a unique observer.
  if (array.unique != nullptr) {
    const ArrayItems next = array_item_schema(plan, count);
    if (next.mode == ItemsMode::Schema) {
      if (const auto* strings = state.plan->node(next.node).as<NodePlan::StringEnum>()) {
        if (enum_literals_all_held(*strings, array)) return false;
      }
    }
  }
  return true;
}

// No array the plan describes can be read: a uniqueItems bound below minItems, or contains
// bounds whose subschema no cursor of this state can follow.
bool admits_no_array(const StructuredPlan& structured, const ArrayPlan& plan) noexcept {
  // For example, a bound of 2 with minItems 3 means no array can be both distinct enough and long
  // enough.
  if (plan.unique_bound.has_value() && *plan.unique_bound < plan.min_items) return true;
  return plan.contains.has_value() && plan.contains->policy == ContainsPolicy::Schema &&
         (plan.contains->min_contains > 0 || plan.contains->max_contains.has_value()) &&
         !cursor_can_follow(structured, plan.contains->node);
}

// Maps a void result to Consumed and passes a limit error through unchanged.
LimitResult<FrameStep> consumed_after(LimitResult<void> r) {
  if (!r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

}  // namespace

const ArrayPlan& array_plan_at(SessionState& state, std::uint64_t frame) {
  const ArrayPlan* plan = array_plan_of(*state.plan, array_frame_at(state, frame).node);
  if (plan == nullptr) internal_fault(kFaultArrayPlan);
  return *plan;
}

LimitResult<void> set_array_phase(SessionState& state, std::uint64_t frame,
                                  ArrayFramePhase phase) {
  Frame::Array& array = array_frame_at(state, frame);
  // The room is reserved first, so the journal entry and the store both happen or neither does;
  // the old phase is what rollback restores.
  if (auto r = reserve_undo(state, 1); !r) return r;
  push_undo_entry<UndoEntry::ArrayPhase>(state, UndoEntry::FrameField{frame}, array.phase);
  array.phase = static_cast<std::uint8_t>(phase);
  return {};
}

LimitResult<FrameStep> array_byte(SessionState& state, std::uint64_t frame, std::uint8_t byte) {
  const ArrayPlan& plan = array_plan_at(state, frame);
  const Frame::Array& array = array_frame_at(state, frame);
  const auto phase = static_cast<ArrayFramePhase>(array.phase);
  // Tested before the whitespace check, so an unreadable array refuses even leading whitespace.
  if (phase == ArrayFramePhase::BeforeOpen && admits_no_array(*state.plan, plan)) {
    return FrameStep::Reject;
  }
  if (is_json_whitespace(byte)) return FrameStep::Consumed;
  switch (phase) {
    case ArrayFramePhase::BeforeOpen:
      if (byte != '[') return FrameStep::Reject;
      if (auto r = set_array_phase(state, frame, ArrayFramePhase::Open); !r) {
        return std::unexpected(r.error());
      }
      return consumed_after(canonical_feed_byte(state, frame, byte));
    case ArrayFramePhase::Open:
      // A `]` in Open closes an empty array; `close_array` still applies minItems.
      if (byte == ']') return close_array(state, frame);
      return start_array_item(state, frame, byte);
    case ArrayFramePhase::AfterItem:
      if (byte == ']') return close_array(state, frame);
      // Refusing the comma here keeps the document from committing to a position no item could
      // fill.
      if (byte != ',' || !comma_may_follow(state, plan, array)) return FrameStep::Reject;
      if (auto r = set_array_phase(state, frame, ArrayFramePhase::AfterComma); !r) {
        return std::unexpected(r.error());
      }
      return consumed_after(canonical_feed_byte(state, frame, byte));
    case ArrayFramePhase::AfterComma:
      return start_array_item(state, frame, byte);
  }
  // Reached only for a stored phase value outside the four cases.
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
  // At UINT32_MAX, count + 1 would wrap, so the error carries `kNoCount` instead of a count.
  if (count == UINT32_MAX) {
    return limit_error(LimitKind::ArrayLength, kNoCount, state.limits.array_length);
  }
  // This is the session limit, checked in addition to the schema's maxItems.
  if (count >= state.limits.array_length) {
    return limit_error(LimitKind::ArrayLength, count, state.limits.array_length);
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  push_undo_entry<UndoEntry::ArrayItemCount>(state, UndoEntry::FrameField{frame}, count);
  // The count rises as the item starts, so `comma_may_follow` and `close_array` already see this
  // item.
  array.item_count = count + 1;
  // Set before the item frame is pushed, because the item frame takes the following bytes and this
  // frame resumes only after it pops.
  if (auto r = set_array_phase(state, frame, ArrayFramePhase::AfterItem); !r) {
    return std::unexpected(r.error());
  }
  // prefixItems and items evaluate their positions for an enclosing unevaluatedItems.
  if ((count < plan.prefix.size() || plan.items_keyword) &&
      annotation_node_marked(state.plan->annotation_nodes, array_frame_at(state, frame).node)) {
    // The evaluated position is `count`, the index of the item just started.
    const AnnotationTarget target{AnnotationTarget::Kind::ArrayFrame, frame};
    if (auto r = mark_evaluated(state, target, count); !r) return std::unexpected(r.error());
  }
  // The item's observers see its first byte through the item's own frame.
  if (auto r = begin_array_item(state, frame, plan); !r) return std::unexpected(r.error());
  // The `Closed` case faults, so this value is always overwritten before use.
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
  // Passed makes the dispatcher give the same byte to the newly pushed item frame; a push that
  // reports false refuses the byte.
  return *pushed ? FrameStep::Passed : FrameStep::Reject;
}

LimitResult<FrameStep> close_array(SessionState& state, std::uint64_t frame) {
  const ArrayPlan& plan = array_plan_at(state, frame);
  const Frame::Array& array = array_frame_at(state, frame);
  // For example, minItems 2 with one item refuses the `]`.
  if (array.item_count < plan.min_items) return FrameStep::Reject;
  if (plan.contains.has_value()) {
    if (array.contains_count < plan.contains->min_contains) return FrameStep::Reject;
    if (plan.contains->max_contains.has_value() &&
        array.contains_count > *plan.contains->max_contains) {
      return FrameStep::Reject;
    }
  }
  // Only the outermost frame, at index 0, moves its annotation to the root.
  if (frame == 0 && annotation_node_marked(state.plan->annotation_nodes, array.node)) {
    if (auto r = move_annotation_to_root(state, true); !r) return std::unexpected(r.error());
  }
  // Feeds `]` to the canonical builder and offers the finished array to any enclosing array; false
  // means that array refused it.
  auto closed = complete_any_frame(state, frame, true, ']');
  if (!closed) return std::unexpected(closed.error());
  return *closed ? FrameStep::Consumed : FrameStep::Reject;
}

}  // namespace velquarix
