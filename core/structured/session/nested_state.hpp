#pragma once
// The nested states of a cursor slab: whole session states that run one branch of a combinator
// (or any other side validation) beside their parent's frame stack.
//
// A nested state lives in `CursorSlab::nested` and is built (`store_nested_state`), owned by one
// cursor entry, and released. A release rolls it back to the base recorded when it was built;
// when that leaves it pristine (nothing committed past the base) it is parked: it stays in the
// array, owned by no entry, its slab inactive and its validators given back, until a request
// for the same node, depth and dynamic scope takes it again (`reuse_parked_state`). Otherwise it
// is dropped and its index becomes free.
//
// Validator counts. A live nested entry counts one validator for itself plus one for every live
// entry below it (`nested_validators`). Parking gives all of them back at once; reuse takes all
// of them back at once (F + 1), so the install that reuses a parked state takes none more.
//
// Bytes. `nested_total` is the 128-bit sum of the counted nested states' retained bytes (neither
// parked nor held, see below) and `counted_states` their number; every operation
// here that can change a nested state's size recomputes it or refreshes it around the change
// (`session_retained_estimate`).

#include <cstdint>
#include <optional>

#include "core/ir/ids.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/scope_table.hpp"

namespace velquarix {

// Node mode: the state's first frame validates a plan node. Any-value mode: its first frame is
// an any-value frame, which takes exactly one JSON value of any shape and checks no schema.
enum class NestedMode : std::uint8_t { Node, AnyValue };

// Builds a nested state at `depth` and stores it in a recycled or new slot of `slab.nested`; its
// index. `scope` is handed over: on failure it is released with everything built.
[[nodiscard]] LimitResult<std::uint32_t> store_nested_state(CursorSlab& slab, NestedMode mode,
                                                            NodeId node, std::uint64_t depth,
                                                            ScopeLease&& scope);

// A parked state built for `node` (want_node) or for any value (!want_node) at `depth` in the
// same dynamic scope as `scope`, made active again with its validators taken back; none when no
// parked state fits.
[[nodiscard]] LimitResult<std::optional<std::uint32_t>> reuse_parked_state(
    CursorSlab& slab, bool want_node, NodeId node, std::uint64_t depth, const ScopeLease& scope);

// The nested part of a release: rolls the state at `index` back to its base and parks it when
// pristine and the tree's parked allowance takes it, else drops it and gives its own validator
// back. The caller frees the entry.
[[nodiscard]] LimitResult<void> release_nested_state(CursorSlab& slab, std::uint32_t index);

// Drops the nested state at `index` (its slab gives back the validators of its live entries)
// and recomputes the total; its index goes on the free-nested stack.
void drop_nested_state(CursorSlab& slab, std::uint32_t index);

// A cursor that died, or whose owner closed, within the token in flight is kept only so that the
// token can be taken back: fed one byte at a time, the same bytes would have released it at that
// byte's commit. So while held, its entry and its nested state's bytes leave its slab's count
// (which decides where `session_bytes` refuses); a nested state's bytes go against the tree's
// journal allowance instead, as the token's journal does, and stay counted when that allowance
// cannot take them. Its validators likewise leave the tree's `active_validators` count: one for
// an automaton cursor, and for a nested state its own and every one its slab counts (all of them
// given back by the commit's release). `hold_cursor` is called with the journal entry that
// records the death or the close, once per cursor; undoing that entry calls
// `release_cursor_hold`, which takes them back without a limit (the rollback returns to a count
// that was within it). The commit takes the validators back and releases every held cursor, and
// its slab then holds none. Nothing for a handle that is not live.
void hold_cursor(CursorSlab& slab, CursorRef cursor) noexcept;
void release_cursor_hold(CursorSlab& slab, CursorRef cursor) noexcept;
// The commit's first step for a slab: every validator its held entries gave back is taken back,
// so that their release gives it back once more, for good.
void take_back_held_validators(CursorSlab& slab) noexcept;

// Lowers the nested state's own `session_bytes` to what `budget` leaves it beside the rest of
// the slab. Nothing for an automaton cursor. ActiveValidators (u64 max) for an invalid handle or
// a state larger than the slab's count of it; SessionBytes (u64 max, limit `budget`) when the
// rest of the slab alone exceeds `budget`.
[[nodiscard]] LimitResult<void> set_nested_budget(CursorSlab& slab, CursorRef cursor,
                                                  std::uint64_t budget);

// The `session_bytes` a nested state of `retained` bytes may have so that the slab (whose arrays
// count `structure` bytes) stays within `budget`; the errors of `set_nested_budget`.
[[nodiscard]] LimitResult<std::uint64_t> nested_budget(const CursorSlab& slab,
                                                       std::uint64_t structure,
                                                       std::uint64_t retained,
                                                       std::uint64_t budget) noexcept;

// Live cursors in the slab and, recursively, in its nested states.
[[nodiscard]] LimitResult<std::uint64_t> slab_validators(const CursorSlab& slab);
// 1 + `slab_validators` of the state's slab.
[[nodiscard]] LimitResult<std::uint64_t> nested_validators(const SessionState& state);

// Sets the slab's active flag and that of every slab below it.
[[nodiscard]] LimitResult<void> set_slab_active(CursorSlab& slab, bool active);

// The 128-bit sum of the retained bytes of every non-vacant nested state, saturating.
void recompute_nested_total(CursorSlab& slab) noexcept;

// The nested state a live handle names, or null (automaton cursor, free entry, stale handle,
// vacant slot).
[[nodiscard]] inline SessionState* nested_state_of(CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr || entry->kind != 1 || entry->first >= slab.nested.size()) return nullptr;
  return slab.nested[entry->first].get();
}
[[nodiscard]] inline const SessionState* nested_state_of(const CursorSlab& slab,
                                                         CursorRef cursor) noexcept {
  return nested_state_of(const_cast<CursorSlab&>(slab), cursor);
}

}  // namespace velquarix
