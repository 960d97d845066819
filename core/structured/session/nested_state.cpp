#include "core/structured/session/nested_state.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/stack_room.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr unsigned __int128 kMax128 = ~static_cast<unsigned __int128>(0);

std::uint64_t active_limit(const CursorSlab& slab) noexcept {
  return slab.plan != nullptr ? slab.plan->limits.active_validators : 0;
}

std::unexpected<StructuredRuntimeError> no_validator(const CursorSlab& slab) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, active_limit(slab));
}

// An any-value state: one fresh any-value frame over the given lease. Out of line: its frame
// temporary stays off the nesting path.
[[gnu::noinline]] LimitResult<void> build_any_value_frame(SessionState& state, std::uint64_t depth,
                                        ScopeLease scope) {
  if (auto r = prepare_first_frame(state, depth); !r) return r;
  state.frames.push_back(Frame{Frame::AnyJson{}});
  state.leases.push_back(std::move(scope));
  if (auto r = charge_first_frame(state); !r) return r;
  accepting_test(state);
  state.base = take_checkpoint(state);
  state.base_valid = true;
  return {};
}

// Whether the scope chains from `a` and `b` (same table) name the same resources level by level.
bool same_chain(const ScopeTable& table, std::uint32_t a, std::uint32_t b) noexcept {
  for (std::uint32_t steps = 0; steps <= table.node_count; ++steps) {
    if (a == b) return true;  // one chain from here on
    if (a == kNoScopeNode || b == kNoScopeNode) return false;
    if (a >= table.node_count || b >= table.node_count) return false;
    const ScopeNode& x = table.nodes[a];
    const ScopeNode& y = table.nodes[b];
    if (x.scope_id != y.scope_id || x.depth != y.depth) return false;
    a = x.parent;
    b = y.parent;
  }
  return false;
}

bool scope_matches(const SessionState& candidate, const ScopeLease& scope) noexcept {
  return std::any_of(candidate.leases.begin(), candidate.leases.end(),
                     [&scope](const ScopeLease& lease) {
                       if (lease.table() != scope.table()) return false;
                       if (lease.table() == nullptr) return true;
                       return same_chain(*lease.table(), lease.node(), scope.node());
                     });
}

// Takes `n` validators at once: ActiveValidators (observed the resulting count) past the limit.
LimitResult<void> acquire_validators(ValidatorBudget& budget, std::uint64_t n) noexcept {
  std::uint64_t active = budget.active.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = saturating_add(active, n);
    if (next > budget.limit) return limit_error(LimitKind::ActiveValidators, next, budget.limit);
  } while (!budget.active.compare_exchange_weak(active, next, std::memory_order_relaxed));
  return {};
}

// Gives `n` validators back; false (nothing changed) when fewer are active.
bool release_validators(ValidatorBudget& budget, std::uint64_t n) noexcept {
  std::uint64_t active = budget.active.load(std::memory_order_relaxed);
  do {
    if (active < n) return false;
  } while (!budget.active.compare_exchange_weak(active, active - n, std::memory_order_relaxed));
  return true;
}

// The state itself and every nested entry below it: what parking it gives back of the tree's
// nested count, and what reusing it takes (as `nested_validators` counts all its validators).
std::uint64_t nested_states_of(const SessionState& state) noexcept {
  std::uint64_t count = 1;
  const CursorSlab& slab = state.slab;
  for (const CursorEntry& entry : slab.entries) {
    if (entry.kind != 1 || entry.first >= slab.nested.size()) continue;
    if (const SessionState* inner = slab.nested[entry.first].get(); inner != nullptr) {
      count = saturating_add(count, nested_states_of(*inner));
    }
  }
  return count;
}

}  // namespace

void recompute_nested_total(CursorSlab& slab) noexcept {
  unsigned __int128 total = 0;
  std::uint64_t counted = 0;
  for (const auto& nested : slab.nested) {
    if (nested == nullptr || !counted_nested(*nested)) continue;
    const unsigned __int128 bytes = retained_bytes(*nested);
    total = total > kMax128 - bytes ? kMax128 : total + bytes;
    ++counted;
  }
  slab.nested_total = total;
  slab.counted_states = counted;
}

namespace {

// A fresh state on the heap, sharing the slab's plan and budget; null when refused.
[[gnu::noinline]] std::unique_ptr<SessionState> fresh_state(const CursorSlab& slab) {
  // Built in place: the state is too large to pass through the stack once per nesting level.
  return std::unique_ptr<SessionState>(
      new (std::nothrow) SessionState(init_session_state(slab.plan, slab.budget)));
}

// Moves a built state into a recycled or new slot; its index.
[[gnu::noinline]] LimitResult<std::uint32_t> keep_nested_state(
    CursorSlab& slab, std::unique_ptr<SessionState>&& state) {
  std::uint32_t index = 0;
  if (!slab.free_nested.empty()) {
    index = slab.free_nested.back();
    if (index >= slab.nested.size()) return no_validator(slab);
    slab.free_nested.pop_back();
    // A parked state there is displaced: dropped, or kept aside while the token or mask in
    // progress may still be taken back.
    if (slab.nested[index] != nullptr) (void)keep_displaced_state(slab, index);
    slab.nested[index] = std::move(state);
  } else {
    const std::uint64_t length = slab.nested.size();
    if (length >= UINT32_MAX) return no_validator(slab);
    if (!try_reserve(slab.nested, length + 1) || !try_reserve(slab.free_nested, length + 1)) {
      return no_validator(slab);
    }
    index = static_cast<std::uint32_t>(length);
    slab.nested.push_back(std::move(state));
  }
  recompute_nested_total(slab);
  return index;
}

// Parked states are a cache of pristine states for reuse, and whether one exists depends on how
// the bytes so far were cut into tokens and probed: so their bytes are not counted in
// `session_bytes` (the verdicts would follow the cut), and the whole tree's parked states hold at
// most `session_bytes` more instead. A state that does not fit beside the others is dropped.
// True when `state` (rolled back to its base) is taken into the allowance.
bool park_within_allowance(const CursorSlab& slab, SessionState& state) noexcept {
  if (slab.plan == nullptr || slab.budget == nullptr) return false;
  const std::uint64_t bytes = retained_bytes(state);
  const std::uint64_t others = slab.budget->parked_bytes;
  if (bytes > slab.plan->limits.session_bytes ||
      others > slab.plan->limits.session_bytes - bytes) {
    return false;
  }
  state.parked_share.set(bytes);
  return true;
}

}  // namespace

namespace {

// Gives `n` validators of a held entry back to the tree's budget (`give`), or takes them back when
// the hold is undone (no limit: the rollback returns to a count that was within it).
// False when nothing was given (no budget, or fewer validators active than `n`).
[[gnu::noinline]] bool shift_held_validators(CursorSlab& slab, std::uint64_t n,
                                             bool give) noexcept {
  if (slab.budget == nullptr || !slab.active || n == 0) return false;
  if (give) {
    if (!release_validators(*slab.budget, n)) return false;
    slab.held_validators = saturating_add(slab.held_validators, n);
    return true;
  }
  n = std::min(n, slab.held_validators);
  slab.held_validators -= n;
  slab.budget->active.fetch_add(n, std::memory_order_relaxed);
  return true;
}

// The validators a nested state counts (its own and its slab's), given back as it is first held.
[[gnu::noinline]] void give_nested_validators(CursorSlab& slab, SessionState& state) noexcept {
  const auto n = nested_validators(state);
  state.held_validator_count = n && shift_held_validators(slab, *n, true) ? *n : 0;
}

}  // namespace

void take_back_held_validators(CursorSlab& slab) noexcept {
  shift_held_validators(slab, slab.held_validators, false);
}

void hold_cursor(CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr) return;
  if (entry->kind == 0) {
    ++slab.held_entries;
    shift_held_validators(slab, 1, true);
    return;
  }
  SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr || state->held++ != 0) return;
  if (state->parked == 0) give_nested_validators(slab, *state);
  // Its bytes go against the journal allowance, which bounds what one token keeps for its
  // rollback; they stay counted here when the allowance cannot take them.
  const std::uint64_t bytes = retained_bytes(*state);
  const std::uint64_t journal = slab.budget != nullptr ? slab.budget->journal_bytes : 0;
  constexpr std::uint64_t kAllowance = kJournalAllowanceSlots * kUndoSlotBytes;
  if (bytes > kAllowance || journal > kAllowance - bytes) {
    state->held_over = 1;
    return;
  }
  state->held_share.set(bytes);
  ++slab.held_entries;
  if (state->parked != 0) return;
  if (slab.counted_states > 0) --slab.counted_states;
  if (slab.nested_total >= bytes && slab.nested_total != kMax128) {
    slab.nested_total -= bytes;
  } else {
    recompute_nested_total(slab);
  }
}

void release_cursor_hold(CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr) return;
  if (entry->kind == 0) {
    if (slab.held_entries > 0) --slab.held_entries;
    shift_held_validators(slab, 1, false);
    return;
  }
  SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr || state->held == 0 || --state->held != 0) return;
  shift_held_validators(slab, state->held_validator_count, false);
  state->held_validator_count = 0;
  if (state->held_over != 0) {
    state->held_over = 0;
    return;
  }
  state->held_share.set(0);
  if (slab.held_entries > 0) --slab.held_entries;
  if (state->parked != 0) return;
  ++slab.counted_states;
  const unsigned __int128 bytes = retained_bytes(*state);
  slab.nested_total = slab.nested_total > kMax128 - bytes ? kMax128 : slab.nested_total + bytes;
}

LimitResult<std::uint32_t> store_nested_state(CursorSlab& slab, NestedMode mode, NodeId node,
                                              std::uint64_t depth, ScopeLease&& scope) {
  // Built where the slab keeps it, by helpers that hold nothing here: the build of a state's
  // first frame builds the states of its branches, so this function is on the stack once per
  // nesting level.
  // Building a state builds the states of its branches: one level deeper on the stack.
  if (!stack_room_left()) {
    const std::uint32_t limit = slab.plan != nullptr ? slab.plan->limits.recursion_depth : 0;
    return limit_error(LimitKind::RecursionDepth, saturating_add(depth, std::uint64_t{1}), limit);
  }
  std::unique_ptr<SessionState> state = fresh_state(slab);
  if (state == nullptr) return no_validator(slab);
  auto built = mode == NestedMode::Node ? build_first_frame(*state, node, depth, std::move(scope))
                                        : build_any_value_frame(*state, depth, std::move(scope));
  if (!built) return std::unexpected(built.error());
  if (mode == NestedMode::Node) {
    // The base is taken with the accepting flag the first frame gives.
    accepting_test(*state);
    state->base = take_checkpoint(*state);
  }
  return keep_nested_state(slab, std::move(state));
}

LimitResult<std::optional<std::uint32_t>> reuse_parked_state(CursorSlab& slab, bool want_node,
                                                             NodeId node, std::uint64_t depth,
                                                             const ScopeLease& scope) {
  for (std::size_t at = slab.free_nested.size(); at-- > 0;) {
    const std::uint32_t index = slab.free_nested[at];
    if (index >= slab.nested.size() || slab.nested[index] == nullptr) continue;
    SessionState& candidate = *slab.nested[index];
    if (candidate.reusable == 0 || candidate.depth != depth) continue;
    if (want_node ? candidate.base_node != std::optional<NodeId>(node)
                  : candidate.base_node.has_value()) {
      continue;
    }
    if (!scope_matches(candidate, scope)) continue;
    auto below = slab_validators(candidate.slab);
    if (!below) return std::unexpected(below.error());
    const std::uint64_t f = *below;
    if (slab.budget == nullptr) return no_validator(slab);
    if (auto r = acquire_validators(*slab.budget, saturating_add(f, std::uint64_t{1})); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = set_slab_active(candidate.slab, true); !r) {
      release_validators(*slab.budget, f + 1);
      return std::unexpected(r.error());
    }
    add_nested_validators(*slab.budget, nested_states_of(candidate));
    slab.free_nested.erase(slab.free_nested.begin() + static_cast<std::ptrdiff_t>(at));
    // Counted again from here on, by what it retains now.
    candidate.parked = 0;
    candidate.parked_share.set(0);
    recompute_nested_total(slab);
    return std::optional<std::uint32_t>(index);
  }
  return std::optional<std::uint32_t>{};
}

void drop_nested_state(CursorSlab& slab, std::uint32_t index) {
  std::unique_ptr<SessionState> gone = std::move(slab.nested[index]);
  recompute_nested_total(slab);
  gone.reset();
  // The free-nested stack's capacity covers every nested slot: no allocation.
  slab.free_nested.push_back(index);
}

LimitResult<void> release_nested_state(CursorSlab& slab, std::uint32_t index) {
  if (index >= slab.nested.size() || slab.nested[index] == nullptr || slab.budget == nullptr) {
    return no_validator(slab);
  }
  SessionState& state = *slab.nested[index];
  // Released: no longer held for the token in flight, whatever it is next (the commit took its
  // validators back before releasing it).
  state.held = 0;
  state.held_validator_count = 0;
  state.held_over = 0;
  state.held_share.set(0);
  if (state.reusable != 0 && state.base_valid) {
    rollback_to_checkpoint(state, state.base);
    if (state.key_scratch.state != 0 || state.key_scratch.bytes.capacity() != 0) {
      release_key_scratch(state);
    }
    const bool pristine = state.undo.size() == state.base.undo_len &&
                          state.bytes_consumed == state.base.bytes_consumed &&
                          state.canonical_pending == 0;
    recompute_nested_total(slab);
    if (pristine && park_within_allowance(slab, state)) {
      auto n = nested_validators(state);
      if (!n) return no_validator(slab);
      if (!release_validators(*slab.budget, *n)) return no_validator(slab);
      remove_nested_validators(*slab.budget, nested_states_of(state));
      if (auto r = set_slab_active(state.slab, false); !r) return r;
      note_parked(slab);
      state.parked = 1;
      recompute_nested_total(slab);
      slab.free_nested.push_back(index);  // within capacity
      return {};
    }
  }
  drop_nested_state(slab, index);
  release_validator(*slab.budget);
  remove_nested_validators(*slab.budget, 1);
  return {};
}

LimitResult<void> set_nested_budget(CursorSlab& slab, CursorRef cursor, std::uint64_t budget) {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr) return no_validator(slab);
  if (entry->kind != 1) return {};
  SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr) return no_validator(slab);
  const std::uint64_t r = retained_bytes(*state);
  auto bytes = nested_budget(slab, slab_structure_bytes(slab), r, budget);
  if (!bytes) return std::unexpected(bytes.error());
  state->limits.session_bytes = *bytes;
  session_retained_estimate(r, *state, slab.nested_total);
  return {};
}

LimitResult<std::uint64_t> nested_budget(const CursorSlab& slab, std::uint64_t structure,
                                         std::uint64_t retained, std::uint64_t budget) noexcept {
  const std::uint64_t nested =
      slab.nested_total > UINT64_MAX ? kNoCount : static_cast<std::uint64_t>(slab.nested_total);
  const std::uint64_t s = saturating_add(structure, nested);
  if (retained > s) return no_validator(slab);
  if (budget < s - retained) return limit_error(LimitKind::SessionBytes, kNoCount, budget);
  return budget - (s - retained);
}

LimitResult<std::uint64_t> slab_validators(const CursorSlab& slab) {
  std::uint64_t count = 0;
  for (const CursorEntry& entry : slab.entries) {
    if (entry.kind == 2) continue;
    std::uint64_t add = 1;
    if (entry.kind == 1) {
      if (entry.first >= slab.nested.size() || slab.nested[entry.first] == nullptr) {
        return no_validator(slab);
      }
      auto below = nested_validators(*slab.nested[entry.first]);
      if (!below) return below;
      add = *below;
    }
    const auto sum = checked_add(count, add);
    if (!sum) return no_validator(slab);
    count = *sum;
  }
  // Held entries gave theirs back already.
  return count > slab.held_validators ? count - slab.held_validators : 0;
}

LimitResult<std::uint64_t> nested_validators(const SessionState& state) {
  auto below = slab_validators(state.slab);
  if (!below) return below;
  const auto sum = checked_add(*below, std::uint64_t{1});
  if (!sum) return no_validator(state.slab);
  return *sum;
}

LimitResult<void> set_slab_active(CursorSlab& slab, bool active) {
  slab.active = active;
  for (const CursorEntry& entry : slab.entries) {
    if (entry.kind != 1) continue;
    if (entry.first >= slab.nested.size()) return no_validator(slab);
    SessionState* state = slab.nested[entry.first].get();
    if (state == nullptr) return limit_error(LimitKind::ActiveValidators, kNoCount, 0);
    const std::uint64_t before = retained_bytes(*state);
    auto r = set_slab_active(state->slab, active);
    session_retained_estimate(before, *state, slab.nested_total);
    if (!r) return r;
  }
  return {};
}

}  // namespace velquarix
