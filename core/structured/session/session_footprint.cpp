#include "core/structured/session/session_footprint.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

// Every state of the tree under `root`, parents before their nested states, by an explicit
// stack kept in `order` itself (a tree may be as deep as the recursion limit allows).
bool collect_tree(SessionState& root, std::vector<SessionState*>& order) {
  order.clear();
  if (!try_reserve(order, 1)) return false;
  order.push_back(&root);
  for (std::size_t at = 0; at < order.size(); ++at) {
    const CursorSlab& slab = order[at]->slab;
    for (const auto& nested : slab.nested) {
      if (nested == nullptr) continue;
      if (order.size() == order.capacity() &&
          !try_reserve(order, std::max<std::size_t>(2 * order.capacity(), 8))) {
        return false;
      }
      order.push_back(nested.get());
    }
  }
  return true;
}

// The key storage of the top frame when it reads an object: an object frame's own, or the record
// of an any-value frame's object.
struct KeyHolder {
  std::vector<std::uint8_t>* spare_key = nullptr;
  KeySet* keys = nullptr;
};
KeyHolder top_key_holder(SessionState& state) noexcept {
  if (state.frames.empty()) return {};
  Frame& top = state.frames.back();
  if (auto* object = std::get_if<Frame::Object>(&top.value)) {
    return {&object->spare_key, &object->keys};
  }
  const auto* any = std::get_if<Frame::AnyJson>(&top.value);
  if (any != nullptr && any->sub_kind == 5 && any->record < state.any_objects.size()) {
    AnyObjectRecord& record = state.any_objects[any->record];
    return {&record.spare_key, &record.keys};
  }
  return {};
}

// The moving part of `shrink_to`, out of line: a pass over an untouched tree calls `shrink_to`
// some sixteen times per state and should pay only the capacity test for each.
template <class T>
[[gnu::noinline]] bool move_to_smaller(std::vector<T>& v, std::size_t capacity) noexcept {
  if (capacity < v.size()) capacity = v.size();
  std::vector<T> smaller;
  if (capacity > 0 && !try_reserve(smaller, capacity)) return false;
  if constexpr (std::is_trivially_copyable_v<T>) {
    smaller.assign(v.begin(), v.end());  // within the reserved room: one copy, no reallocation
  } else {
    for (T& element : v) smaller.push_back(std::move(element));
  }
  v.swap(smaller);
  return true;
}

// Moves the elements of `v` into storage of `capacity` slots (at least its length); false when the
// allocator refuses, leaving `v` as it was.
template <class T>
inline bool shrink_to(std::vector<T>& v, std::size_t capacity) noexcept {
  return v.capacity() <= capacity || move_to_smaller(v, capacity);
}

// Removes from a free stack the indices at `length` or past it, keeping the others in order.
void drop_indices_from(std::vector<std::uint32_t>& free, std::uint64_t length) noexcept {
  std::erase_if(free, [length](std::uint32_t index) { return index >= length; });
}

// The slots and nested states the probes appended to a slab: removed when every one is free
// (a live one would be a commit's, which cannot happen inside a mask, but is then left alone).
// The learnt answers of the state's combinators name branch slots: forgotten, since a removed
// slot appended again restarts its generation.
void cut_slab(SessionState& state, const StateFootprint& recorded) noexcept {
  CursorSlab& slab = state.slab;
  bool cut = false;
  if (slab.entries.size() > recorded.slot_length &&
      slab.generations.size() == slab.entries.size() && slab.epochs.size() == slab.entries.size() &&
      std::all_of(slab.entries.begin() + static_cast<std::ptrdiff_t>(recorded.slot_length),
                  slab.entries.end(), [](const CursorEntry& e) { return e.kind == 2; })) {
    slab.entries.resize(recorded.slot_length);
    slab.generations.resize(recorded.slot_length);
    slab.epochs.resize(recorded.slot_length);
    drop_indices_from(slab.free_entries, recorded.slot_length);
    cut = true;
  }
  if (slab.nested.size() > recorded.nested_length &&
      std::all_of(slab.nested.begin() + static_cast<std::ptrdiff_t>(recorded.nested_length),
                  slab.nested.end(), [](const auto& nested) { return nested == nullptr; })) {
    slab.nested.resize(recorded.nested_length);
    drop_indices_from(slab.free_nested, recorded.nested_length);
    cut = true;
  }
  if (cut) state.combinator_bases.valid = false;
  // The capacities go back only with the lengths: a free stack keeps room for every slot, so
  // that a release never allocates.
  if (slab.entries.size() <= recorded.slot_length) {
    (void)shrink_to(slab.entries, recorded.entry_capacity);
    (void)shrink_to(slab.generations, recorded.generation_capacity);
    (void)shrink_to(slab.epochs, recorded.epoch_capacity);
    (void)shrink_to(slab.free_entries, recorded.free_entry_capacity);
  }
  if (slab.nested.size() <= recorded.nested_length) {
    (void)shrink_to(slab.free_nested, recorded.free_nested_capacity);
    (void)shrink_to(slab.nested, recorded.nested_capacity);
  }
}

// The any-object records the probes appended, removed with their storage when all are free, and
// the spare key storage of the top frame's object. None of it is counted: this only gives the
// memory back.
void cut_records(SessionState& state, const StateFootprint& recorded) noexcept {
  std::vector<AnyObjectRecord>& records = state.any_objects;
  if (records.size() > recorded.record_length) {
    const std::uint64_t appended = records.size() - recorded.record_length;
    std::uint64_t free = 0;
    for (const std::uint32_t index : state.free_any_objects) free += index >= recorded.record_length;
    if (free == appended) {
      // Free records are not counted (any_frame.cpp): they are only dropped.
      records.resize(recorded.record_length);
      drop_indices_from(state.free_any_objects, recorded.record_length);
    }
  }
  // Every record keeps a slot of the free list: the capacities go back only with the length.
  // Neither array is counted (only the records in use are).
  if (records.size() <= recorded.record_length) {
    (void)shrink_to(records, recorded.record_capacity);
    (void)shrink_to(state.free_any_objects, recorded.free_record_capacity);
  }
  // The top frame's object, when the same frame stands: its spare key buffer, and its key set
  // when the probes' keys left it empty with slots it did not have (keys count by their
  // lengths, key sets by their keys).
  const KeyHolder holder =
      recorded.object_depth == state.frames.size() ? top_key_holder(state) : KeyHolder{};
  if (holder.keys != nullptr) {
    (void)shrink_to(*holder.spare_key, recorded.spare_key_capacity);
    KeySet& keys = *holder.keys;
    if (keys.used == 0 && keys.slots.size() > recorded.key_slots && recorded.key_slots == 0) {
      keys.slots = {};
    }
    (void)shrink_to(keys.order, recorded.key_order_capacity);
  }
  // The arena is counted by its names (the rollback credited the probes'), not its capacity.
  (void)shrink_to(state.key_arena.text, recorded.arena_text_capacity);
  (void)shrink_to(state.key_arena.spans, recorded.arena_span_capacity);
}

// A state the give-back passes by: a parked one the footprint recorded, while no state has been
// parked since (`note_parked`), with no set and no key scratch copy. Parked all along and never
// stepped, it is as it was recorded: nothing to give back and no slot to cut.
bool parked_as_recorded(const SessionState& state, bool recorded, bool none_parked) noexcept {
  return none_parked && recorded && state.parked != 0 && state.observed_arrays == 0 &&
         state.key_scratch.state != 1;
}

// The parked states builds displaced go back to their slots, newest first, when the slab is a
// recorded state's (a state the walk built may have been dropped with its slab) and the slot is
// free: vacant, or holding a state the walk parked, which is dropped. Any other is dropped.
void put_back_displaced(SessionFootprint& footprint) noexcept {
  const auto recorded = [&](const SessionState* state) {
    const auto it = std::lower_bound(
        footprint.recorded.begin(), footprint.recorded.end(), state,
        [](const StateFootprint& a, const SessionState* b) {
          return std::less<const SessionState*>{}(a.state, b);
        });
    return it != footprint.recorded.end() && it->state == state;
  };
  auto& displaced = footprint.displaced.states;
  for (auto at = displaced.size(); at-- > 0;) {
    DisplacedState& kept = displaced[at];
    const auto owner = std::find_if(footprint.order.begin(), footprint.order.end(),
                                    [&](const SessionState* s) { return &s->slab == kept.slab; });
    if (owner == footprint.order.end() || !recorded(*owner)) continue;
    CursorSlab& slab = *kept.slab;
    if (kept.index >= slab.nested.size()) continue;
    if (std::find(slab.free_nested.begin(), slab.free_nested.end(), kept.index) ==
        slab.free_nested.end()) {
      continue;
    }
    if (slab.nested[kept.index] != nullptr && recorded(slab.nested[kept.index].get())) continue;
    slab.nested[kept.index] = std::move(kept.state);
  }
  displaced.clear();
}

// The record of `state`, found at `at` in the tree's pre-order, or null when it was not recorded.
// A state standing where the recording found it is checked at its recorded place first.
const StateFootprint* find_recorded(const SessionFootprint& footprint, const SessionState* state,
                                    std::size_t at) noexcept {
  const std::vector<StateFootprint>& recorded = footprint.recorded;
  if (at < recorded.size()) {
    const std::uint32_t guess = recorded[at].preorder_record;
    if (guess < recorded.size() && recorded[guess].state == state) return &recorded[guess];
  }
  const auto it = std::lower_bound(recorded.begin(), recorded.end(), state,
                                   [](const StateFootprint& a, const SessionState* b) {
                                     return std::less<const SessionState*>{}(a.state, b);
                                   });
  return it != recorded.end() && it->state == state ? &*it : nullptr;
}

// Room for one more element of a footprint vector, by doubling.
template <class T>
bool room_for(std::vector<T>& v, std::size_t more) noexcept {
  if (v.size() + more <= v.capacity()) return true;
  return try_reserve(v, std::max<std::size_t>(2 * v.capacity(), v.size() + more));
}

// Records the canonical sets of the state's uniqueItems arrays as the run of `recorded`; false
// when the storage cannot grow.
bool record_sets(const SessionState& state, SessionFootprint& footprint,
                 StateFootprint& recorded) noexcept {
  recorded.set_first = footprint.sets.size();
  recorded.set_count = 0;
  if (state.observed_arrays == 0) return true;
  for (const Frame& frame : state.frames) {
    const auto* array = std::get_if<Frame::Array>(&frame.value);
    if (array == nullptr || array->unique == nullptr) continue;
    const CanonicalSet& set = *array->unique;
    if (!room_for(footprint.sets, 1) || !room_for(footprint.open_values, set.builder.open.size())) {
      return false;
    }
    footprint.sets.push_back(SetFootprint{&set, canonical_capacity(set.builder, set.store),
                                          footprint.open_values.size(), set.builder.open.size()});
    for (const CanonicalOpen& open : set.builder.open) {
      footprint.open_values.push_back({open.elements.capacity(), open.members.capacity()});
    }
    ++recorded.set_count;
  }
  return true;
}

// Gives back what the state's canonical sets grew: a recorded set to its recorded capacities, a
// set the walk made to its lengths. The bytes credited.
std::uint64_t give_back_sets(SessionState& state, const SessionFootprint& footprint,
                             const StateFootprint& recorded, bool finished) noexcept {
  if (state.observed_arrays == 0) return 0;
  std::uint64_t credited = 0;
  for (Frame& frame : state.frames) {
    auto* array = std::get_if<Frame::Array>(&frame.value);
    if (array == nullptr || array->unique == nullptr) continue;
    const SetFootprint* kept = nullptr;
    for (std::uint64_t i = 0; i < recorded.set_count; ++i) {
      const SetFootprint& entry = footprint.sets[recorded.set_first + i];
      if (entry.set == array->unique.get()) kept = &entry;
    }
    const std::span<const CanonicalOpenCapacity> open =
        kept != nullptr
            ? std::span(footprint.open_values).subspan(kept->open_first, kept->open_count)
            : std::span<const CanonicalOpenCapacity>{};
    CanonicalCapacity capacity = kept != nullptr ? kept->kept : CanonicalCapacity{};
    // A rollback reopens the values the walk's open levels closed into the slots they left:
    // those stay until the walk is over.
    if (!finished) {
      capacity.open =
          std::max<std::uint64_t>(capacity.open, array->unique->builder.open.capacity());
    }
    credited = saturating_add(credited, give_back_canonical_growth(state, *array, &capacity, open));
  }
  return credited;
}

}  // namespace

bool keep_displaced_state(CursorSlab& slab, std::uint32_t index) noexcept {
  if (slab.budget == nullptr || slab.budget->displaced == nullptr) return false;
  if (index >= slab.nested.size() || slab.nested[index] == nullptr) return false;
  std::vector<DisplacedState>& kept = slab.budget->displaced->states;
  if (kept.size() == kept.capacity() &&
      !try_reserve(kept, std::max<std::size_t>(2 * kept.capacity(), 4))) {
    return false;
  }
  kept.push_back(DisplacedState{&slab, index, std::move(slab.nested[index])});
  return true;
}

void close_session_footprint(SessionState& root, SessionFootprint& footprint) noexcept {
  if (root.budget != nullptr && root.budget->displaced == &footprint.displaced) {
    root.budget->displaced = nullptr;
  }
  footprint.displaced.states.clear();
}

bool record_session_footprint(SessionState& root, SessionFootprint& footprint) {
  footprint.valid = false;
  close_session_footprint(root, footprint);
  if (!collect_tree(root, footprint.order)) return false;
  footprint.recorded.clear();
  footprint.sets.clear();
  footprint.open_values.clear();
  if (!try_reserve(footprint.recorded, footprint.order.size())) return false;
  for (SessionState* state : footprint.order) {
    const std::vector<std::uint8_t>* key = top_key_buffer(*state);
    footprint.recorded.push_back(StateFootprint{
        state, state->undo.capacity(), state->popped_frames.capacity(), state->frames.capacity(),
        state->leases.capacity(), key != nullptr ? state->frames.size() : 0,
        key != nullptr ? key->capacity() : 0,
        state->object_pool.size(), state->object_pool.capacity(), state->combinator_pool.size(),
        state->combinator_pool.capacity(), state->slab.entries.size(), state->slab.nested.size(),
        state->slab.entries.capacity(), state->slab.generations.capacity(),
        state->slab.epochs.capacity(), state->slab.free_entries.capacity(),
        state->slab.free_nested.capacity(), state->slab.nested.capacity(),
        state->any_objects.size(), state->any_objects.capacity(),
        state->free_any_objects.capacity()});
    footprint.recorded.back().arena_text_capacity = state->key_arena.text.capacity();
    footprint.recorded.back().arena_span_capacity = state->key_arena.spans.capacity();
    if (const KeyHolder holder = top_key_holder(*state); holder.keys != nullptr) {
      StateFootprint& recorded = footprint.recorded.back();
      recorded.object_depth = state->frames.size();
      recorded.spare_key_capacity = holder.spare_key->capacity();
      recorded.key_slots = holder.keys->slots.size();
      recorded.key_order_capacity = holder.keys->order.capacity();
    }
    footprint.recorded.back().preorder = static_cast<std::uint32_t>(footprint.recorded.size() - 1);
    if (!record_sets(*state, footprint, footprint.recorded.back())) return false;
  }
  std::sort(footprint.recorded.begin(), footprint.recorded.end(),
            [](const StateFootprint& a, const StateFootprint& b) {
              return std::less<const SessionState*>{}(a.state, b.state);
            });
  for (std::size_t k = 0; k < footprint.recorded.size(); ++k) {
    const std::uint32_t at = footprint.recorded[k].preorder;
    if (at < footprint.recorded.size()) {
      footprint.recorded[at].preorder_record = static_cast<std::uint32_t>(k);
    }
  }
  footprint.valid = true;
  footprint.displaced.parks = 0;
  if (root.budget != nullptr) root.budget->displaced = &footprint.displaced;
  return true;
}

std::uint64_t restore_session_footprint(SessionState& root, SessionFootprint& footprint,
                                        bool finished) noexcept {
  if (!footprint.valid) return 0;
  std::uint64_t credited = 0;
  // The order vector holds at least the recorded states' count; the tree may have grown, and a
  // refused allocation then leaves the states past the stored part as they are.
  const bool whole = collect_tree(root, footprint.order);
  // Parks are noted while the tree's budget points at this footprint, and only then.
  const bool none_parked = footprint.displaced.parks == 0 && root.budget != nullptr &&
                           root.budget->displaced == &footprint.displaced;
  const auto by_state = [](const StateFootprint& a, const SessionState* b) {
    return std::less<const SessionState*>{}(a.state, b);
  };
  for (std::size_t at = 0; at < footprint.order.size(); ++at) {
    SessionState* state = footprint.order[at];
    const StateFootprint* found = find_recorded(footprint, state, at);
    const bool known = found != nullptr;
    if (parked_as_recorded(*state, known, none_parked)) continue;
    static constexpr StateFootprint kUnrecorded{};
    const StateFootprint& recorded = known ? *found : kUnrecorded;
    // A key scratch copy is a walk's: no commit leased it.
    if (finished && state->key_scratch.state == 1) release_key_scratch(*state);
    const auto charged = [&](auto& v, std::uint64_t capacity, std::uint64_t slot) {
      const std::uint64_t before = v.capacity();
      if (!shrink_to(v, capacity)) return;
      const std::uint64_t bytes = (before - v.capacity()) * slot;
      state->meter.credit(bytes);
      credited = saturating_add(credited, bytes);
    };
    // The top key buffer when the same top frame stands (the probes are rolled back, so it is
    // the one recorded): a key the probes extended. Before the frame stack moves.
    // The cheap tests first: most states of a tree have neither a recorded key nor a grown log.
    if (recorded.key_depth != 0 && state->frames.size() == recorded.key_depth) {
      if (std::vector<std::uint8_t>* key = top_key_buffer(*state); key != nullptr) {
        (void)shrink_to(*key, recorded.key_capacity);  // counted by its length, not its capacity
      }
    }
    if (state->undo.capacity() > recorded.undo_capacity) {
      credited = saturating_add(credited, shrink_undo_log(*state, recorded.undo_capacity));
    }
    // Between two probes, the rollback of the walk's open levels pushes back the frames they
    // popped, with their leases, into the slots they left: a stack cut below that would grow
    // again uncharged, and the pass that ends the walk would then credit bytes never charged.
    const std::uint64_t reopened = finished ? 0 : state->popped_frames.size();
    charged(state->frames,
            std::max<std::uint64_t>(recorded.frame_capacity, state->frames.size() + reopened),
            kFrameSlotBytes);
    charged(state->leases,
            std::max<std::uint64_t>(recorded.lease_capacity, state->leases.size() + reopened),
            kLeaseSlotBytes);
    (void)shrink_to(state->popped_frames, recorded.popped_capacity);
    // While the exact walk notes the sets' growth, each probe already meets them as they stood
    // at its level: what the walk's levels grew is the probe's own, kept until the walk leaves.
    if (finished || !canonical_growth_noted(root)) {
      credited = saturating_add(credited, give_back_sets(*state, footprint, recorded, finished));
    }
    if (finished) {
      // The pools are not counted: what the probes added to them is only dropped.
      auto& combinators = state->combinator_pool;
      while (combinators.size() > recorded.combinator_pool_length) combinators.pop_back();
      (void)shrink_to(combinators, recorded.combinator_pool_capacity);
      auto& objects = state->object_pool;
      while (objects.size() > recorded.object_pool_length) objects.pop_back();
      (void)shrink_to(objects, recorded.object_pool_capacity);
      if (known) cut_records(*state, recorded);
    }
  }
  if (finished && !footprint.displaced.states.empty()) {
    put_back_displaced(footprint);
    (void)collect_tree(root, footprint.order);
  }
  // Children before parents: each slab's total sums the retained bytes of its own nested states.
  // Once the walk is over, a state the walk built and parked is dropped: its index stays free,
  // as a drop leaves it, and its storage no longer counts.
  for (auto at = footprint.order.size(); at-- > 0;) {
    CursorSlab& slab = footprint.order[at]->slab;
    if (finished) {
      // With none parked since, every parked state is one the footprint recorded: none to drop.
      for (const std::uint32_t index : none_parked
                                           ? std::span<const std::uint32_t>{}
                                           : std::span<const std::uint32_t>(slab.free_nested)) {
        if (index >= slab.nested.size() || slab.nested[index] == nullptr) continue;
        const SessionState* parked = slab.nested[index].get();
        const auto it = std::lower_bound(footprint.recorded.begin(), footprint.recorded.end(),
                                         parked, by_state);
        if (it == footprint.recorded.end() || it->state != parked) slab.nested[index].reset();
      }
      SessionState& state = *footprint.order[at];
      const StateFootprint* recorded = find_recorded(footprint, &state, at);
      if (recorded != nullptr && !parked_as_recorded(state, true, none_parked)) {
        cut_slab(state, *recorded);
      }
    }
    recompute_nested_total(slab);
  }
  (void)whole;
  return credited;
}

std::uint64_t give_back_canonical_growth_since(SessionState& root, SessionFootprint& footprint,
                                               std::uint64_t stamp) noexcept {
  CanonicalGrowthLog& log = footprint.canonical_growth;
  if (log.entries.empty() || log.entries.back().stamp < stamp) return 0;
  // The states and sets named are looked for in the tree before they are touched: a probe's
  // rollback may have dropped the array frame, or the nested state, that grew.
  if (!collect_tree(root, footprint.order)) log.failed = true;
  std::uint64_t credited = 0;
  while (!log.entries.empty() && log.entries.back().stamp >= stamp) {
    const CanonicalGrowth entry = log.entries.back();
    log.entries.pop_back();
    const auto owner = std::find(footprint.order.begin(), footprint.order.end(), entry.state);
    Frame::Array* array = nullptr;
    if (owner != footprint.order.end()) {
      for (Frame& frame : (*owner)->frames) {
        auto* candidate = std::get_if<Frame::Array>(&frame.value);
        if (candidate != nullptr && candidate->unique.get() == entry.set) array = candidate;
      }
    }
    if (array != nullptr) {
      // Open values past those noted are left as they stand (a later entry, given back
      // already, or none, grew them).
      const std::vector<CanonicalOpen>& open = array->unique->builder.open;
      if (open.size() > entry.open_count) {
        const std::uint64_t extra = open.size() - entry.open_count;
        if (!room_for(log.open, extra)) {
          log.failed = true;
        } else {
          for (std::uint64_t i = entry.open_count; i < open.size(); ++i) {
            log.open.push_back({open[i].elements.capacity(), open[i].members.capacity()});
          }
        }
      }
      const std::span<const CanonicalOpenCapacity> kept =
          std::span(log.open).subspan(entry.open_first);
      credited =
          saturating_add(credited, give_back_canonical_growth(**owner, *array, &entry.kept, kept));
    }
    log.open.resize(entry.open_first);
  }
  return credited;
}

}  // namespace velquarix
