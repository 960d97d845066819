#include "core/structured/session/session_footprint.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/nested_state.hpp"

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

// Moves the elements of `v` into storage of `capacity` slots (at least its length); false when the
// allocator refuses, leaving `v` as it was.
template <class T>
bool shrink_to(std::vector<T>& v, std::size_t capacity) noexcept {
  if (v.capacity() <= capacity) return true;
  if (capacity < v.size()) capacity = v.size();
  std::vector<T> smaller;
  if (capacity > 0 && !try_reserve(smaller, capacity)) return false;
  for (T& element : v) smaller.push_back(std::move(element));
  v.swap(smaller);
  return true;
}

}  // namespace

bool record_session_footprint(SessionState& root, SessionFootprint& footprint) {
  footprint.valid = false;
  if (!collect_tree(root, footprint.order)) return false;
  footprint.recorded.clear();
  if (!try_reserve(footprint.recorded, footprint.order.size())) return false;
  for (SessionState* state : footprint.order) {
    const std::vector<std::uint8_t>* key = top_key_buffer(*state);
    footprint.recorded.push_back(StateFootprint{
        state, state->undo.capacity(), state->popped_frames.capacity(), state->frames.capacity(),
        state->leases.capacity(), key != nullptr ? state->frames.size() : 0,
        key != nullptr ? key->capacity() : 0,
        state->object_pool.size(), state->object_pool.capacity(), state->combinator_pool.size(),
        state->combinator_pool.capacity()});
  }
  std::sort(footprint.recorded.begin(), footprint.recorded.end(),
            [](const StateFootprint& a, const StateFootprint& b) {
              return std::less<const SessionState*>{}(a.state, b.state);
            });
  footprint.valid = true;
  return true;
}

std::uint64_t restore_session_footprint(SessionState& root, SessionFootprint& footprint,
                                        bool finished) noexcept {
  if (!footprint.valid) return 0;
  std::uint64_t credited = 0;
  // The order vector holds at least the recorded states' count; the tree may have grown, and a
  // refused allocation then leaves the states past the stored part as they are.
  const bool whole = collect_tree(root, footprint.order);
  const auto by_state = [](const StateFootprint& a, const SessionState* b) {
    return std::less<const SessionState*>{}(a.state, b);
  };
  for (SessionState* state : footprint.order) {
    const auto it = std::lower_bound(footprint.recorded.begin(), footprint.recorded.end(), state,
                                     by_state);
    const bool known = it != footprint.recorded.end() && it->state == state;
    const StateFootprint recorded = known ? *it : StateFootprint{};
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
    if (std::vector<std::uint8_t>* key = top_key_buffer(*state);
        key != nullptr && recorded.key_depth != 0 && state->frames.size() == recorded.key_depth) {
      charged(*key, recorded.key_capacity, 1);
    }
    charged(state->undo, recorded.undo_capacity, kUndoSlotBytes);
    charged(state->frames, recorded.frame_capacity, kFrameSlotBytes);
    charged(state->leases, recorded.lease_capacity, kLeaseSlotBytes);
    (void)shrink_to(state->popped_frames, recorded.popped_capacity);
    if (finished) {
      // A pooled record keeps its storage charged; dropped, it gives that back.
      auto& combinators = state->combinator_pool;
      while (combinators.size() > recorded.combinator_pool_length) {
        state->meter.credit(combinators.back().charged);
        credited = saturating_add(credited, combinators.back().charged);
        combinators.pop_back();
      }
      charged(combinators, recorded.combinator_pool_capacity, kCombinatorRecordBytes);
      auto& objects = state->object_pool;
      while (objects.size() > recorded.object_pool_length) {
        const std::uint64_t heap = frame_heap_bytes(Frame{std::move(objects.back())});
        state->meter.credit(heap);
        credited = saturating_add(credited, heap);
        objects.pop_back();
      }
      charged(objects, recorded.object_pool_capacity, kFrameSlotBytes);
    }
  }
  // Children before parents: each slab's total sums the retained bytes of its own nested states.
  // Once the walk is over, a state the walk built and parked is dropped: its index stays free,
  // as a drop leaves it, and its storage no longer counts.
  for (auto at = footprint.order.size(); at-- > 0;) {
    CursorSlab& slab = footprint.order[at]->slab;
    if (finished) {
      for (const std::uint32_t index : slab.free_nested) {
        if (index >= slab.nested.size() || slab.nested[index] == nullptr) continue;
        const SessionState* parked = slab.nested[index].get();
        const auto it = std::lower_bound(footprint.recorded.begin(), footprint.recorded.end(),
                                         parked, by_state);
        if (it == footprint.recorded.end() || it->state != parked) slab.nested[index].reset();
      }
    }
    recompute_nested_total(slab);
  }
  (void)whole;
  return credited;
}

}  // namespace velquarix
