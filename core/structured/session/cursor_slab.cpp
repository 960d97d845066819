#include "core/structured/session/cursor_slab.hpp"

#include <algorithm>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/automaton_continuation.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/stack_room.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {

CursorSlab::CursorSlab() = default;
CursorSlab::CursorSlab(CursorSlab&&) noexcept = default;
CursorSlab& CursorSlab::operator=(CursorSlab&&) noexcept = default;

CursorSlab::~CursorSlab() {
  if (!active || budget == nullptr) return;
  // What held entries gave back is theirs again, and given back with them below.
  budget->active.fetch_add(held_validators, std::memory_order_relaxed);
  for (const CursorEntry& entry : entries) {
    if (entry.kind != 2) release_validator(*budget);
    if (entry.kind == 1) remove_nested_validators(*budget, 1);
  }
}

namespace {

// The entry of a live handle, or null.
CursorEntry* live_entry(CursorSlab& slab, CursorRef cursor) noexcept {
  return const_cast<CursorEntry*>(live_cursor_entry(slab, cursor));
}
const CursorEntry* live_entry(const CursorSlab& slab, CursorRef cursor) noexcept {
  return live_cursor_entry(slab, cursor);
}

std::uint64_t validator_limit(const CursorSlab& slab) noexcept {
  if (slab.budget != nullptr) return slab.budget->limit;
  return slab.plan != nullptr ? slab.plan->limits.active_validators : 0;
}

// A stale handle, exhausted slab space or a refused allocation of the slab's arrays.
std::unexpected<StructuredRuntimeError> no_cursor(const CursorSlab& slab) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, validator_limit(slab));
}

// The nested state of a live nested entry; a vacant slot is refused with maximum 0.
LimitResult<SessionState*> nested_of(CursorSlab& slab, const CursorEntry& entry) {
  if (entry.first >= slab.nested.size()) return no_cursor(slab);
  SessionState* state = slab.nested[entry.first].get();
  if (state == nullptr) return limit_error(LimitKind::ActiveValidators, kNoCount, 0);
  return state;
}

// Marks the slot free and pushes it on the free-entry stack, whose capacity never falls below
// the entry count, so the push cannot allocate.
void free_slot(CursorSlab& slab, CursorRef cursor) noexcept {
  slab.entries[cursor.slot] = CursorEntry{};
  slab.free_entries.push_back(cursor.slot);
  if (slab.live_entries > 0) --slab.live_entries;
}

// The automaton of a Regular node; null for any other node.
const ByteDfa* regular_automaton(const CursorSlab& slab, std::uint32_t node) noexcept {
  if (slab.plan == nullptr) return nullptr;
  const auto* regular = slab.plan->node(node).as<NodePlan::Regular>();
  return regular == nullptr ? nullptr : &regular->automaton;
}

}  // namespace

SlabMark mark_slab(const CursorSlab& slab) noexcept {
  SlabMark mark;
  if (!slab.free_entries.empty()) {
    const std::uint32_t top = slab.free_entries.back();
    mark.top_free = top;
    if (top < slab.generations.size()) mark.top_generation = slab.generations[top];
    if (top < slab.epochs.size()) mark.top_epoch = slab.epochs[top];
  }
  mark.entries = slab.entries.size();
  mark.nested = slab.nested.size();
  mark.free_entries = slab.free_entries.size();
  mark.free_nested = slab.free_nested.size();
  return mark;
}

LimitResult<void> reserve_cursor_entry(CursorSlab& slab) noexcept {
  if (!slab.free_entries.empty()) {
    const std::uint32_t top = slab.free_entries.back();
    if (top >= slab.generations.size() || slab.generations[top] == UINT32_MAX) {
      return no_cursor(slab);
    }
    return {};
  }
  const std::uint64_t count = slab.entries.size();
  if (count >= std::uint64_t{UINT32_MAX} + 1) return no_cursor(slab);
  // Exactly one more element each, only when full: the budget charges capacity, so it grows no
  // further than it must.
  const auto grow = [count](auto& array) {
    return array.size() < array.capacity() || try_reserve(array, count + 1);
  };
  if (!grow(slab.entries) || !grow(slab.generations) || !grow(slab.epochs)) return no_cursor(slab);
  if (slab.free_entries.capacity() < count + 1 && !try_reserve(slab.free_entries, count + 1)) {
    return no_cursor(slab);
  }
  return {};
}

CursorRef insert_cursor_entry(CursorSlab& slab, CursorEntry entry) {
  if (!slab.free_entries.empty()) {
    const std::uint32_t slot = slab.free_entries.back();
    if (slot >= slab.generations.size() || slot >= slab.epochs.size() ||
        slab.generations[slot] == UINT32_MAX) {
      internal_fault(kFaultOwnedCursor);
    }
    slab.free_entries.pop_back();
    const std::uint32_t generation = ++slab.generations[slot];
    slab.epochs[slot] = 0;
    slab.entries[slot] = entry;
    ++slab.live_entries;
    return CursorRef{slot, generation};
  }
  const std::uint64_t slot = slab.entries.size();
  if (slot > UINT32_MAX) internal_fault(kFaultOwnedCursor);
  // Reserved beforehand: none of these pushes allocates.
  slab.entries.push_back(entry);
  slab.generations.push_back(0);
  slab.epochs.push_back(0);
  ++slab.live_entries;
  return CursorRef{static_cast<std::uint32_t>(slot), 0};
}

LimitResult<void> release_cursor(CursorSlab& slab, CursorRef cursor) {
  CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return no_cursor(slab);
  switch (entry->kind) {
    case 0:
      if (slab.budget != nullptr) release_validator(*slab.budget);
      break;
    default:
      // Rolled back to its base and parked when pristine, else dropped.
      if (auto r = release_nested_state(slab, entry->first); !r) return r;
      break;
  }
  free_slot(slab, cursor);
  return {};
}

LimitResult<void> uninstall_cursor(CursorSlab& slab, CursorRef cursor, const SlabMark& mark) {
  CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return no_cursor(slab);
  if (entry->kind == 1) {
    if (entry->first >= slab.nested.size()) return no_cursor(slab);
    drop_nested_state(slab, entry->first);
  }
  if (slab.budget == nullptr || !release_validator(*slab.budget)) return no_cursor(slab);
  if (entry->kind == 1) remove_nested_validators(*slab.budget, 1);
  free_slot(slab, cursor);
  const auto shorten = [](auto& array, std::uint64_t length) {
    if (array.size() > length) array.resize(length);
  };
  shorten(slab.entries, mark.entries);
  shorten(slab.generations, mark.entries);
  shorten(slab.epochs, mark.entries);
  // Nested states beyond the mark are dropped with it.
  shorten(slab.nested, mark.nested);
  recompute_nested_total(slab);
  shorten(slab.free_entries, mark.free_entries);
  shorten(slab.free_nested, mark.free_nested);
  if (mark.top_free.has_value() && *mark.top_free < slab.generations.size() &&
      *mark.top_free < slab.epochs.size()) {
    slab.generations[*mark.top_free] = mark.top_generation;
    slab.epochs[*mark.top_free] = mark.top_epoch;
  }
  return {};
}

LimitResult<CursorMark> snapshot_cursor(const CursorSlab& slab, CursorRef cursor) {
  const CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr || cursor.slot >= slab.epochs.size()) return no_cursor(slab);
  switch (entry->kind) {
    case 0:
      return CursorMark{0, entry->second, Checkpoint{}, cursor.generation,
                        slab.epochs[cursor.slot]};
    default: {
      auto nested = nested_of(const_cast<CursorSlab&>(slab), *entry);
      if (!nested) return std::unexpected(nested.error());
      return CursorMark{1, entry->first, take_checkpoint(**nested), cursor.generation,
                        slab.epochs[cursor.slot]};
    }
  }
}

namespace {

// What `retained_bytes` reads of a state. A rollback that leaves all of it as it was leaves the
// state's retained bytes as they were, and the parent's total needs no refresh.
struct RetainedInputs {
  std::uint64_t current = 0;
  std::uint64_t live = 0;
  std::uint64_t held = 0;
  std::uint64_t counted = 0;
  unsigned __int128 nested = 0;
};

[[nodiscard]] RetainedInputs retained_inputs(const SessionState& state) noexcept {
  return RetainedInputs{state.meter.current, state.slab.live_entries, state.slab.held_entries,
                        state.slab.counted_states, state.slab.nested_total};
}

[[nodiscard]] bool same_inputs(const RetainedInputs& a, const RetainedInputs& b) noexcept {
  return a.current == b.current && a.live == b.live && a.held == b.held && a.counted == b.counted &&
         a.nested == b.nested;
}

// Puts a cursor back to its mark: 0 done, 1 a mark of another life of the cursor (stale handle,
// other generation, epoch or kind), 2 a nested state that is not there.
[[nodiscard]] int put_cursor_back(CursorSlab& slab, CursorRef cursor, const CursorMark& mark) {
  CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr || mark.generation != cursor.generation ||
      cursor.slot >= slab.epochs.size() || slab.epochs[cursor.slot] != mark.epoch ||
      entry->kind != mark.kind) {
    return 1;
  }
  if (entry->kind == 0) {
    entry->second = mark.value;
    return 0;
  }
  if (mark.value != entry->first || entry->first >= slab.nested.size()) return 1;
  SessionState* nested = slab.nested[entry->first].get();
  if (nested == nullptr) return 2;
  SessionState& inner = *nested;
  if (inner.undo.size() == mark.nested.undo_len) {
    // Nothing to replay: the rollback sets the count and the flags back, and no size the
    // total counts changes.
    rollback_to_checkpoint(inner, mark.nested);
    return 0;
  }
  const RetainedInputs inputs = retained_inputs(inner);
  const std::uint64_t before = retained_bytes(inner);
  rollback_to_checkpoint(inner, mark.nested);
  if (same_inputs(retained_inputs(inner), inputs)) {
    // The bytes now are the bytes before: the refresh (total − before + now) keeps the total,
    // unless it is below them, which the refresh takes for an overflow.
    if (counted_nested(inner) && slab.nested_total < before) {
      slab.nested_total = ~static_cast<unsigned __int128>(0);
    }
    return 0;
  }
  session_retained_estimate(before, inner, slab.nested_total);
  return 0;
}

}  // namespace

LimitResult<void> restore_cursor(CursorSlab& slab, CursorRef cursor, const CursorMark& mark) {
  switch (put_cursor_back(slab, cursor, mark)) {
    case 0:
      return {};
    case 1:
      return no_cursor(slab);
    default:
      return limit_error(LimitKind::ActiveValidators, kNoCount, 0);
  }
}

LimitResult<CursorEntry*> cursor_entry(CursorSlab& slab, CursorRef cursor) {
  CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return no_cursor(slab);
  return entry;
}

LimitResult<void> count_cursors(const CursorSlab& slab, CursorRef cursor, CursorCounts& counts) {
  const CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return no_cursor(slab);
  counts.live = saturating_add<std::uint64_t>(counts.live, 1);
  if (entry->kind == 1) counts.nested = saturating_add<std::uint64_t>(counts.nested, 1);
  return {};
}

LimitResult<ValidatorGuard> acquire_validator_guard(std::shared_ptr<ValidatorBudget> budget) {
  if (budget == nullptr) return limit_error(LimitKind::ActiveValidators, kNoCount, 0);
  if (auto r = acquire_validator(*budget); !r) return std::unexpected(r.error());
  return ValidatorGuard(std::move(budget), true);
}

void drop_validator_guard(ValidatorGuard&& guard) noexcept {
  // The guard's destructor gives an armed validator back and drops the budget reference.
  ValidatorGuard dropped(std::move(guard));
}

bool cursor_can_watch(const StructuredPlan& plan, NodeId node) noexcept {
  for (std::uint64_t steps = 0; steps <= plan.nodes.size(); ++steps) {
    const NodePlan& entry = plan.node(node);
    if (const auto* reference = entry.as<NodePlan::Reference>()) {
      node = reference->target;
      continue;
    }
    return entry.is<NodePlan::Regular>();
  }
  return false;  // a cycle of references
}

namespace {

// The bytes an install adds to the slab's count: a live entry and, for a nested state, a nested
// state's slot, a frame slot and the first frame's own words (an object's required and seen
// words, an array's canonical set).
std::uint64_t install_growth(const NodePlan* nested_plan, bool any_value) noexcept {
  std::uint64_t growth = kCursorSlotBytes;
  if (nested_plan == nullptr && !any_value) return growth;
  growth += kNestedSlotBytes;
  growth += kFrameSlotBytes;
  if (nested_plan == nullptr) return growth;
  if (const auto* object = nested_plan->as<NodePlan::Object>()) {
    growth = saturating_add(growth, saturating_mul<std::uint64_t>(16, object->required.size()));
  } else if (const auto* array = nested_plan->as<NodePlan::Array>();
             array != nullptr && array->unique_items) {
    growth += 264;
  }
  return growth;
}

// The install's first steps: the budget check (the slab's growth must leave the state within
// `session_bytes`), the slab's mark, room for the entry, and for a nested state a parked one of
// the same node, depth and scope (which takes its validators back itself) or else one validator
// for a new one, whose entry then reads kind 2 (to be built).
[[gnu::noinline]] LimitResult<CursorEntry> begin_install(SessionState& state, NodeId resolved,
                                                         const NodePlan* plan, bool nested,
                                                         std::uint64_t depth,
                                                         const ScopeLease& lease, SlabMark& mark) {
  CursorSlab& slab = state.slab;
  const std::uint64_t limit = state.limits.session_bytes;
  const std::uint64_t growth =
      install_growth(nested ? plan : nullptr, nested && plan == nullptr);
  const std::uint64_t before = saturating_add(retained_bytes(state), growth);
  if (before == kNoCount) return limit_error(LimitKind::SessionBytes, kNoCount, limit);
  if (before > limit) return limit_error(LimitKind::SessionBytes, before, limit);
  mark = mark_slab(slab);
  if (auto r = reserve_cursor_entry(slab); !r) return std::unexpected(r.error());
  if (nested) {
    auto parked = reuse_parked_state(slab, plan != nullptr, resolved, depth, lease);
    if (!parked) return std::unexpected(parked.error());
    if (parked->has_value()) return CursorEntry{1, **parked, 0};
  }
  if (slab.budget == nullptr) return limit_error(LimitKind::ActiveValidators, kNoCount, 0);
  if (auto r = acquire_validator(*slab.budget); !r) return std::unexpected(r.error());
  if (nested) {
    add_nested_validators(*slab.budget, 1);
    return CursorEntry{2, resolved, plan != nullptr ? 0u : 1u};
  }
  return CursorEntry{0, resolved, plan->as<NodePlan::Regular>()->automaton.start()};
}

// Puts the entry in (room was reserved) and checks the state's bytes after the install, which
// is undone back to `mark` when they exceed the budget.
[[gnu::noinline]] LimitResult<CursorRef> insert_within_budget(SessionState& state,
                                                              CursorEntry entry,
                                                              const SlabMark& mark) {
  CursorSlab& slab = state.slab;
  const CursorRef cursor = insert_cursor_entry(slab, entry);
  const std::uint64_t in_use = retained_bytes(state);
  if (in_use > state.limits.session_bytes) {
    if (!uninstall_cursor(slab, cursor, mark)) internal_fault(kFaultOwnedCursor);
    return limit_error(LimitKind::SessionBytes, in_use, state.limits.session_bytes);
  }
  return cursor;
}

// The validator taken for a nested state whose build failed. Out of line: the install's end is
// on the stack once per nesting level and must stay as small as it was.
[[gnu::noinline, gnu::cold]] void give_back_nested_validator(ValidatorBudget& budget) noexcept {
  release_validator(budget);
  remove_nested_validators(budget, 1);
}

// The install's end: the new nested state an entry of kind 2 asks for (node, then 0 for node
// mode or 1 for any-value mode) is built, holding the validator taken for it unless its build
// fails; then the entry goes in. Only this and the caller's lease, mark and entry are on the
// stack while a nested state is built, which installs the branches below it: once per nesting
// level.
LimitResult<CursorRef> finish_install(SessionState& state, CursorEntry entry, std::uint64_t depth,
                                      ScopeLease&& lease, const SlabMark& mark) {
  if (entry.kind == 2) {
    auto stored = store_nested_state(state.slab,
                                     entry.second == 0 ? NestedMode::Node : NestedMode::AnyValue,
                                     entry.first, depth, std::move(lease));
    if (!stored) {
      give_back_nested_validator(*state.slab.budget);
      return std::unexpected(stored.error());
    }
    entry = CursorEntry{1, *stored, 0};
  }
  return insert_within_budget(state, entry, mark);
}

// The common road of both installs: `lease` is the scope the cursor runs in, `resolved` the node
// (ignored for an any-value state), `plan` its plan (null for an automaton cursor or an any-value
// state).
LimitResult<CursorRef> install_cursor(SessionState& state, NodeId resolved, const NodePlan* plan,
                                      bool nested, std::uint64_t depth, ScopeLease&& lease) {
  SlabMark mark;
  auto entry = begin_install(state, resolved, plan, nested, depth, lease, mark);
  if (!entry) return std::unexpected(entry.error());
  return finish_install(state, *entry, depth, std::move(lease), mark);
}

}  // namespace

bool cursor_can_follow(const StructuredPlan& plan, NodeId node) noexcept {
  for (std::uint64_t steps = 0; steps <= plan.nodes.size(); ++steps) {
    const NodePlan& entry = plan.node(node);
    if (const auto* reference = entry.as<NodePlan::Reference>()) {
      node = reference->target;
      continue;
    }
    return !entry.is<NodePlan::DynamicReference>() && !entry.is<NodePlan::Unplanned>();
  }
  return false;  // a cycle of references
}

namespace {

// What an install follows: the node resolved, its plan, whether a nested state runs it.
struct InstallTarget {
  NodeId node = 0;
  const NodePlan* plan = nullptr;
  bool nested = false;
};

// `node` resolved through references in the scope of the top lease; for a nested state the
// lease of that scope is handed over in `lease` (an automaton cursor needs none). ActiveValidators
// when no lease is open or the node is a reference or unplanned.
[[gnu::noinline]] LimitResult<InstallTarget> install_target(SessionState& state, NodeId node,
                                                            ScopeLease& lease) {
  if (state.leases.empty()) return no_cursor(state.slab);
  auto acquired = acquire_scope_lease(*state.plan, node, clone_scope_lease(state.leases.back()));
  if (!acquired) return std::unexpected(acquired.error());
  const NodeId resolved = acquired->first;
  const NodePlan& entry = state.plan->node(resolved);
  switch (entry.kind()) {
    case NodePlanKind::Regular:
      return InstallTarget{resolved, &entry, false};
    case NodePlanKind::Object:
    case NodePlanKind::Array:
    case NodePlanKind::String:
    case NodePlanKind::StringEnum:
    case NodePlanKind::Number:
    case NodePlanKind::Combinator:
    case NodePlanKind::Negation:
    case NodePlanKind::Unevaluated:
      lease = std::move(acquired->second);
      return InstallTarget{resolved, &entry, true};
    case NodePlanKind::Reference:
    case NodePlanKind::DynamicReference:
    case NodePlanKind::Unplanned:
      break;
  }
  return no_cursor(state.slab);
}

}  // namespace

// The candidate install's first steps: the target, then `begin_install`.
[[gnu::noinline]] LimitResult<CursorEntry> begin_candidate(SessionState& state, NodeId node,
                                                           std::uint64_t depth, ScopeLease& lease,
                                                           SlabMark& mark) {
  const auto target = install_target(state, node, lease);
  if (!target) return std::unexpected(target.error());
  return begin_install(state, target->node, target->plan, target->nested, depth, lease, mark);
}

LimitResult<CursorRef> install_candidate(SessionState& state, NodeId node, std::uint64_t depth) {
  ScopeLease lease;
  SlabMark mark;
  auto entry = begin_candidate(state, node, depth, lease, mark);
  if (!entry) return std::unexpected(entry.error());
  return finish_install(state, *entry, depth, std::move(lease), mark);
}

LimitResult<CursorRef> install_syntax_cursor(SessionState& state, std::uint64_t depth) {
  if (state.leases.empty()) return no_cursor(state.slab);
  return install_cursor(state, 0, nullptr, true, depth, clone_scope_lease(state.leases.back()));
}

LimitResult<CursorRef> install_candidate_here(SessionState& state, NodeId node) {
  const auto depth = checked_add<std::uint64_t>(state.depth, state.frames.size());
  if (!depth) return limit_error(LimitKind::RecursionDepth, kNoCount, state.limits.recursion_depth);
  return install_candidate(state, node, *depth);
}

namespace {

// Internal linkage: `step_cursor`, on the byte path once per nesting level, keeps the small
// frame it has with a local function (the exported name below calls this one).
StructuredRuntimeError error_told_here(const SessionState& state, const SessionState& inner,
                                       StructuredRuntimeError error) noexcept {
  if (error.kind != LimitKind::SessionBytes) return error;
  const std::uint64_t in_use = retained_bytes(state);
  const std::uint64_t own = retained_bytes(inner);
  const std::uint64_t rest = in_use > own ? in_use - own : 0;
  error.observed = error.observed == kNoCount ? kNoCount : saturating_add(rest, error.observed);
  error.limit = state.limits.session_bytes;
  return error;
}

}  // namespace

StructuredRuntimeError nested_error_here(const SessionState& state, const SessionState& inner,
                                         StructuredRuntimeError error) noexcept {
  return error_told_here(state, inner, error);
}

LimitResult<std::uint8_t> step_cursor(SessionState& state, CursorRef cursor, std::uint8_t byte) {
  CursorSlab& slab = state.slab;
  const std::uint64_t limit = state.limits.session_bytes;
  if (state.meter.current > limit) return limit_error(LimitKind::SessionBytes, kNoCount, limit);
  CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return no_cursor(slab);
  if (ValidatorBudget* tree = slab.budget.get(); tree != nullptr && tree->commit_counting) {
    // Nothing has changed yet: the commit that stops here rolls back whole.
    // A nested state runs a whole session state for the byte, and a commit keeps what it
    // stepped: its undo entries pile up instead of rolling back as a mask's probes do.
    const std::uint64_t units = entry->kind == 0 ? 1 : commit_nested_step_units(tree->nested);
    if (tree->commit_work > state.limits.mask_work ||
        state.limits.mask_work - tree->commit_work < units) {
      return limit_error(LimitKind::MaskWork, saturating_add(tree->commit_work, units),
                         state.limits.mask_work);
    }
    tree->commit_work += units;
  }
  switch (entry->kind) {
    case 0: {
      // An automaton cursor changes one word and allocates nothing: it cannot outgrow the budget.
      const ByteDfa* dfa = regular_automaton(slab, entry->first);
      if (dfa == nullptr) internal_fault(kFaultRegularNode);
      const auto next = dfa->step(entry->second, byte);
      if (!next) return kCursorDead;
      entry->second = *next;
      return dfa->is_accepting(*next) ? kCursorAccepting : kCursorAlive;
    }
    default:
      break;
  }
  // A nested state: it may grow only by what this state's budget leaves. The parent's slab arrays
  // do not change while a nested state steps, so their bytes are taken once.
  auto nested = nested_of(slab, *entry);
  if (!nested) return std::unexpected(nested.error());
  SessionState& inner = **nested;
  const std::uint64_t structure = slab_structure_bytes(slab);
  const std::uint64_t before = retained_bytes(inner);
  auto budget = nested_budget(slab, structure, before, limit - state.meter.current);
  if (!budget) return limit_error(LimitKind::SessionBytes, kNoCount, limit);
  inner.limits.session_bytes = *budget;
  // The nested step recurses one level deeper: refused while the thread's stack cannot take it.
  if (!stack_room_left()) {
    return limit_error(LimitKind::RecursionDepth, saturating_add(inner.depth, std::uint64_t{1}),
                       state.limits.recursion_depth);
  }
  const Checkpoint checkpoint = take_checkpoint(inner);
  const bool from_base = at_base(inner);
  auto taken = step_byte_from(inner, checkpoint, byte, true);
  session_retained_estimate(before, inner, slab.nested_total);
  if (!taken) return std::unexpected(error_told_here(state, inner, taken.error()));
  const std::uint64_t bit = std::uint64_t{1} << (byte % 64);
  // A refused byte was rolled back by the nested step itself.
  if (!*taken) {
    if (from_base) inner.base_refused[byte / 64] |= bit;
    return kCursorDead;
  }
  const std::uint64_t total =
      slab.nested_total > UINT64_MAX ? kNoCount : static_cast<std::uint64_t>(slab.nested_total);
  const std::uint64_t in_use = saturating_add(state.meter.current, saturating_add(structure, total));
  if (in_use > limit) {
    const std::uint64_t grown = retained_bytes(inner);
    rollback_to_checkpoint(inner, checkpoint);
    session_retained_estimate(grown, inner, slab.nested_total);
    return limit_error(LimitKind::SessionBytes, in_use, limit);
  }
  // Taken without a change journalled or a flag moved: the state is still at its base.
  if (from_base && at_base(inner) && inner.accepting == checkpoint.accepting &&
      inner.dead == 0 && inner.bytes_consumed == checkpoint.bytes_consumed + 1) {
    inner.base_kept[byte / 64] |= bit;
  }
  return inner.accepting ? kCursorAccepting : kCursorAlive;
}

// Whether a byte other than JSON whitespace can still come, possibly after whitespace: inside a
// string a space is content ("a b"), so the states whitespace leads to are asked too. A walk over
// the states whitespace reaches, which is short: after a whole value whitespace loops on one
// state. Past 64 states the answer is yes, the side that keeps a byte rather than refuses it.
bool automaton_continues_past_whitespace(const ByteDfa& dfa, std::uint32_t state) noexcept {
  constexpr std::size_t kMaxStates = 64;
  std::uint32_t seen[kMaxStates];
  std::size_t count = 0;
  seen[count++] = state;
  for (std::size_t at = 0; at < count; ++at) {
    if (continues_with_value_byte(dfa, seen[at])) return true;
    for (const std::uint8_t b : {std::uint8_t{0x20}, std::uint8_t{0x09}, std::uint8_t{0x0A},
                                 std::uint8_t{0x0D}}) {
      const auto next = dfa.step(seen[at], b);
      if (!next || std::find(seen, seen + count, *next) != seen + count) continue;
      if (count == kMaxStates) return true;
      seen[count++] = *next;
    }
  }
  return false;
}

BaseStep step_cursor_at_base(SessionState& state, CursorRef cursor, std::uint8_t byte) noexcept {
  CursorSlab& slab = state.slab;
  const CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return {};
  // Not answered: the mark `snapshot_cursor` takes, from the entry already found (none without
  // an epoch, which `snapshot_cursor` reports).
  const bool has_epoch = cursor.slot < slab.epochs.size();
  const std::uint32_t epoch = has_epoch ? slab.epochs[cursor.slot] : 0;
  BaseStep step;
  if (entry->kind == 0) {
    step.marked = has_epoch;
    step.mark = CursorMark{0, entry->second, Checkpoint{}, cursor.generation, epoch};
    return step;
  }
  if (entry->first >= slab.nested.size()) return {};
  SessionState* inner = slab.nested[entry->first].get();
  if (inner == nullptr) return {};
  step.marked = has_epoch;
  step.mark = CursorMark{1, entry->first, take_checkpoint(*inner), cursor.generation, epoch};
  if (!at_base(*inner)) return step;
  const std::uint64_t word = byte / 64;
  const std::uint64_t bit = std::uint64_t{1} << (byte % 64);
  if ((inner->base_refused[word] & bit) != 0) return BaseStep{true, kCursorDead, CursorMark{}};
  if ((inner->base_kept[word] & bit) == 0) return step;
  // Within its budget this state's step cannot fail on a byte that changes no size; the byte
  // limit is the nested step's own first check.
  if (inner->bytes_consumed >= inner->limits.document_bytes ||
      retained_bytes(state) > state.limits.session_bytes || !has_epoch) {
    return step;
  }
  inner->bytes_consumed += 1;
  inner->canonical_pending = 0;
  step.answered = true;
  step.outcome = inner->accepting != 0 ? kCursorAccepting : kCursorAlive;
  return step;
}

bool cursor_is_accepting(const CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return false;
  if (entry->kind == 1) {
    const SessionState* nested =
        entry->first < slab.nested.size() ? slab.nested[entry->first].get() : nullptr;
    return nested != nullptr && nested->accepting != 0;
  }
  const ByteDfa* dfa = regular_automaton(slab, entry->first);
  return dfa != nullptr && dfa->is_accepting(entry->second);
}

bool cursor_can_take_value_byte(const CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr) return false;
  if (entry->kind == 1) {
    const SessionState* nested = nested_state_of(slab, cursor);
    return nested != nullptr && nested_can_take_value_byte(*nested);
  }
  const ByteDfa* dfa = regular_automaton(slab, entry->first);
  return dfa != nullptr && automaton_continues_past_whitespace(*dfa, entry->second);
}

void release_owned_cursor(SessionState& state, CursorRef cursor) {
  CursorSlab& slab = state.slab;
  const CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr || slab.budget == nullptr ||
      slab.budget->active.load(std::memory_order_relaxed) == 0) {
    internal_fault(kFaultOwnedCursor);
  }
  if (!release_cursor(slab, cursor)) internal_fault(kFaultOwnedCursor);
}

bool restore_cursor_mark(SessionState& state, CursorRef cursor, const CursorMark& mark) {
  return put_cursor_back(state.slab, cursor, mark) == 0;
}

}  // namespace velquarix
