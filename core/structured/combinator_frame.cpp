#include "core/structured/combinator_frame.hpp"

#include <algorithm>
#include <bit>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/cursor_queries.hpp"
#include "core/structured/cursor_slab.hpp"
#include "core/structured/detail/plan_ir_views.hpp"
#include "core/structured/evaluated_set.hpp"
#include "core/structured/internal_fault.hpp"
#include "core/structured/nested_state.hpp"
#include "core/structured/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultCombinatorFrame =
    "internal error: entered unreachable code: expected a combinator frame";
constexpr std::uint64_t kPendingMarkBytes = 56;

std::unexpected<StructuredRuntimeError> no_validator(const SessionState& state) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
}

CombinatorRecord& record_at(SessionState& state, std::uint64_t frame) {
  auto* payload = std::get_if<Frame::Combinator>(&frame_at(state, frame).value);
  if (payload == nullptr) internal_fault(kFaultCombinatorFrame);
  return payload->record;
}

bool mode_holds(std::uint8_t mode, std::uint64_t count, std::uint64_t branches) noexcept {
  switch (mode) {
    case 0:
      return count == branches;
    case 1:
      return count >= 1;
    default:
      return count == 1;
  }
}

std::uint64_t live_count(const CombinatorRecord& record) noexcept {
  std::uint64_t live = 0;
  for (const std::uint64_t word : record.alive) live += std::popcount(word);
  return live;
}

// Whether some live branch can still take a byte other than whitespace; for oneOf only a branch
// whose identity no other live branch shares counts (all branches without one share one).
bool some_branch_continues(const CombinatorRecord& record, const CursorSlab& slab) {
  const std::uint64_t n = record.branches.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    if (!cursor_can_take_value_byte(slab, record.branches[i])) continue;
    if (record.mode != 2) return true;
    const std::optional<NodeId> identity = branch_identity(slab, record.branches[i]);
    bool shared = false;
    for (std::uint64_t j = 0; j < n && !shared; ++j) {
      shared = j != i && bit_is_set(record.alive, j) &&
               branch_identity(slab, record.branches[j]) == identity;
    }
    if (!shared) return true;
  }
  return false;
}

// Gives back storage taken for a frame whose construction failed: a pooled record returns to
// the pool (its slot is free, it was just taken from there), a fresh one is credited.
void give_back_storage(SessionState& state, CombinatorRecord&& record, bool pooled) {
  if (pooled) {
    state.combinator_pool.push_back(std::move(record));
  } else {
    credit_session_bytes(state, record.charged);
  }
}

}  // namespace

LimitResult<void> reserve_combinator_pool(SessionState& state, NodeId node) {
  if (!state.plan->node(node).is<NodePlan::Combinator>()) return {};
  auto& pool = state.combinator_pool;
  const bool present = std::any_of(pool.begin(), pool.end(),
                                   [node](const CombinatorRecord& r) { return r.node == node; });
  if (present) return {};
  return reserve_session_array(state, pool, 1, kCombinatorRecordBytes);
}

LimitResult<std::optional<BuiltFrame>> combinator_frame_for_node(SessionState& state,
                                                                 NodeId node) {
  const auto* plan = state.plan->node(node).as<NodePlan::Combinator>();
  if (plan == nullptr) return no_validator(state);
  const std::uint64_t n = plan->branches.size();
  // The whole construction is checked against the validator budget before any cursor is built.
  if (state.budget != nullptr) {
    const std::uint64_t active = state.budget->active.load(std::memory_order_relaxed);
    const std::uint64_t needed = saturating_add(active, n);
    if (needed > state.budget->limit) {
      return limit_error(LimitKind::ActiveValidators, needed, state.budget->limit);
    }
  }
  const std::uint64_t words = detail::bit_words(n);
  CombinatorRecord record;
  bool pooled = false;
  auto& pool = state.combinator_pool;
  const auto hit = std::find_if(pool.begin(), pool.end(),
                                [node](const CombinatorRecord& r) { return r.node == node; });
  if (hit != pool.end()) {
    record = std::move(*hit);
    if (hit != pool.end() - 1) *hit = std::move(pool.back());
    pool.pop_back();
    pooled = true;
    record.branches.clear();
    record.pending.clear();
    if (record.alive.size() != words || record.held.size() != words) {
      internal_fault(kFaultCombinatorFrame);
    }
  } else {
    if (!try_reserve(record.branches, n) || !try_resize(record.alive, words, std::uint64_t{0}) ||
        !try_resize(record.held, words, std::uint64_t{0}) || !try_reserve(record.pending, n)) {
      return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
    }
    record.charged = saturating_add(
        saturating_add(saturating_mul<std::uint64_t>(8, n), saturating_mul<std::uint64_t>(16, words)),
        saturating_mul<std::uint64_t>(kPendingMarkBytes, record.pending.capacity()));
  }
  fill_low_bits(record.alive, n);
  fill_low_bits(record.held, n);
  record.node = node;
  record.mode = static_cast<std::uint8_t>(plan->mode);
  const auto depth = checked_add<std::uint64_t>(state.depth, state.frames.size());
  if (!depth || *depth == kNoCount) {
    give_back_storage(state, std::move(record), pooled);
    return limit_error(LimitKind::RecursionDepth, kNoCount, state.limits.recursion_depth);
  }
  if (!pooled) {
    if (!session_budget_allows(state, record.charged)) {
      const std::uint64_t in_use = saturating_add(retained_bytes(state), record.charged);
      return limit_error(LimitKind::SessionBytes, in_use, state.limits.session_bytes);
    }
    if (auto r = charge_session_bytes(state, record.charged); !r) return std::unexpected(r.error());
  }
  for (const NodeId branch : plan->branches) {
    auto installed = install_candidate(state, branch, *depth + 1);
    if (!installed) {
      for (auto it = record.branches.rbegin(); it != record.branches.rend(); ++it) {
        release_owned_cursor(state, *it);
      }
      record.branches.clear();
      give_back_storage(state, std::move(record), pooled);
      return std::unexpected(installed.error());
    }
    record.branches.push_back(*installed);  // within the reserved capacity
  }
  return BuiltFrame{Frame{Frame::Combinator{std::move(record)}}, 0};
}

std::optional<NodeId> branch_identity(const CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr) return std::nullopt;
  if (entry->kind == 0) return entry->first;
  const SessionState* nested = nested_state_of(slab, cursor);
  return nested != nullptr ? nested->base_node : std::nullopt;
}

std::uint64_t count_accepting_branches(const CombinatorRecord& record, const CursorSlab& slab) {
  std::uint64_t count = 0;
  for (std::uint64_t w = 0; w < record.alive.size(); ++w) {
    for (std::uint64_t bits = record.alive[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t i = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      if (i >= record.branches.size()) break;
      if (cursor_is_accepting(slab, record.branches[i])) ++count;
    }
  }
  return count;
}

bool combinator_accepts(const CombinatorRecord& record, const CursorSlab& slab) {
  return mode_holds(record.mode, count_accepting_branches(record, slab), record.branches.size());
}

LimitResult<void> restore_combinator_pending(SessionState& state, std::uint64_t frame) {
  CombinatorRecord& record = record_at(state, frame);
  while (!record.pending.empty()) {
    const PendingBranchMark& entry = record.pending.back();
    const std::uint64_t w = entry.branch / 64;
    const std::uint64_t bit = std::uint64_t{1} << (entry.branch % 64);
    if (w >= record.alive.size()) internal_fault(kFaultCombinatorFrame);
    if ((record.alive[w] & bit) == 0) {
      record.alive[w] |= bit;  // died during this byte: its cursor was put back then
    } else if (auto r = restore_cursor(state.slab, entry.cursor, entry.mark); !r) {
      return r;
    }
    record.pending.pop_back();
  }
  return {};
}

LimitResult<bool> complete_combinator_frame(SessionState& state, std::uint64_t frame) {
  auto hook = parent_array_element_hook(state, frame);
  if (!hook) return std::unexpected(hook.error());
  if (!*hook) return false;
  if (frame == 0) {
    // The outermost value's annotations are what the owner of this state reads through its
    // cursor: the accepting branches' evaluated members are merged into the root target.
    const CombinatorRecord& record = record_at(state, frame);
    for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
      const CombinatorRecord& current = record_at(state, frame);
      if (!bit_is_set(current.alive, i)) continue;
      const CursorRef cursor = current.branches[i];
      if (!cursor_is_accepting(state.slab, cursor)) continue;
      auto extent = annotation_extent(state.slab, cursor);
      if (!extent) return std::unexpected(extent.error());
      if (extent->kind == AnnotationExtent::kNothing) continue;
      const bool object = extent->kind == AnnotationExtent::kObject;
      auto target = ensure_root_target(state, object);
      if (!target) return std::unexpected(target.error());
      if (auto r = merge_cursor_annotation(state, AnnotationTarget{*target, 0}, cursor); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  if (auto r = close_frame(state); !r) return std::unexpected(r.error());
  return true;
}

namespace {

// The cold end of a byte that met an error among the branches: every branch fed so far goes back
// to its mark, then the error is returned.
[[gnu::noinline, gnu::cold]] LimitResult<FrameStep> abandon_byte(SessionState& state,
                                                                 std::uint64_t frame,
                                                                 StructuredRuntimeError error) {
  if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
  return std::unexpected(error);
}

// Every live branch died on the byte: they go back to their marks, and the frame completes when
// its value was already complete before the byte (what accepts now accepted then).
[[gnu::noinline]] LimitResult<FrameStep> all_branches_refused(SessionState& state,
                                                              std::uint64_t frame) {
  if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
  const CombinatorRecord& restored = record_at(state, frame);
  if (!mode_holds(restored.mode, count_accepting_branches(restored, state.slab),
                  restored.branches.size())) {
    return FrameStep::Reject;
  }
  auto closed = complete_combinator_frame(state, frame);
  if (!closed) return std::unexpected(closed.error());
  return *closed ? FrameStep::Passed : FrameStep::Reject;
}

}  // namespace

// Per nesting level the byte path holds this frame, `step_cursor`'s and `step_byte`'s: locals are
// kept few, and the rare paths live in the functions above.
LimitResult<FrameStep> combinator_byte(SessionState& state, std::uint64_t frame,
                                       std::uint8_t byte) {
  // A nested step changes its own state only: this frame's record stays where it is.
  CombinatorRecord* record = &record_at(state, frame);
  const std::uint64_t n = record->branches.size();
  if (n > std::uint64_t{UINT32_MAX} + 1) return no_validator(state);
  if (auto r = reserve_undo(state, n); !r) return std::unexpected(r.error());
  record->pending.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!bit_is_set(record->alive, i)) continue;
    const CursorRef cursor = record->branches[i];
    if (cursor_refuses_at_base(state.slab, cursor, byte)) {
      // Dies without being stepped; its entry only lets a failed byte revive it.
      record->pending.push_back(PendingBranchMark{CursorMark{}, cursor, i});
      record->alive[i / 64] &= ~(std::uint64_t{1} << (i % 64));
      continue;
    }
    auto mark = snapshot_cursor(state.slab, cursor);
    if (!mark) return abandon_byte(state, frame, mark.error());
    // Capacity for every branch was reserved with the record: no allocation.
    record->pending.push_back(PendingBranchMark{*mark, cursor, i});
    auto outcome = step_cursor(state, cursor, byte);
    if (!outcome) return abandon_byte(state, frame, outcome.error());
    // A cursor that refuses a byte is left as it was: there is nothing to put back.
    if (*outcome == kCursorDead) record->alive[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }
  const std::uint64_t live = live_count(*record);
  if (record->mode == 0 ? live < n : live == 0) return all_branches_refused(state, frame);
  if (!some_branch_continues(*record, state.slab) &&
      !mode_holds(record->mode, count_accepting_branches(*record, state.slab), n)) {
    if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
    return FrameStep::Reject;
  }
  // Room for these entries was reserved before the branches were stepped.
  for (const PendingBranchMark& entry : record->pending) {
    if (bit_is_set(record->alive, entry.branch)) {
      push_undo_entry<UndoEntry::CombinatorCursorMark>(
          state, UndoEntry::CursorRestore{entry.cursor, entry.mark});
    } else {
      push_undo_entry<UndoEntry::CombinatorBranchAlive>(state, UndoEntry::FrameField{frame},
                                                        entry.branch);
    }
  }
  record->pending.clear();
  if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

LimitResult<bool> combinator_top_byte(SessionState& state, std::uint8_t byte) {
  auto step = combinator_byte(state, state.frames.size() - 1, byte);
  if (!step) return std::unexpected(step.error());
  if (*step != FrameStep::Passed) return *step == FrameStep::Consumed;
  // Completed before the byte: the frame below takes it, as the dispatcher would hand it on.
  return dispatch_byte(state, byte);
}

}  // namespace velquarix
