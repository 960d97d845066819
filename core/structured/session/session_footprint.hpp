#pragma once
// What a mask computation may leave behind in a session tree, and taking it back.
//
// The probes of a mask step bytes through the root state and every nested state below it and
// roll them back; rollback keeps the capacity the bytes grew (the undo log's above all, charged
// per slot) so that the next probe journals without allocating. Kept after the mask, that
// capacity would stay charged to the session and its nested states, and a later token could be
// refused for bytes no commit ever used: a session must answer the same with masks as without.
// So a mask records the undo capacity of every state of the tree before it starts, and gives
// back afterwards whatever grew past it (states built during the mask keep no spare room at all),
// crediting the meters and refreshing every slab's nested total. The canonical sets of uniqueItems
// arrays are charged by capacity against `canonical_bytes` in the same way: theirs are recorded
// and given back too, the state's canonical count with them.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/structured/session/session_state.hpp"

namespace velquarix {

// The capacities one state had when the mask started (`state` is only compared, never read): its
// undo log, the side stack of popped frames, its frame and lease stacks, and the key buffer of
// its top frame (the one a probe's key bytes extend; `key_depth` frames stood then, 0 for none).
struct StateFootprint {
  const SessionState* state = nullptr;
  std::uint64_t undo_capacity = 0;
  std::uint64_t popped_capacity = 0;
  std::uint64_t frame_capacity = 0;
  std::uint64_t lease_capacity = 0;
  std::uint64_t key_depth = 0;
  std::uint64_t key_capacity = 0;
  // The pools of spare frame storage: rollbacks of the probes return records to them.
  std::uint64_t object_pool_length = 0;
  std::uint64_t object_pool_capacity = 0;
  std::uint64_t combinator_pool_length = 0;
  std::uint64_t combinator_pool_capacity = 0;
  // The cursor slab: the probes' installs append slots and nested states, which their rollbacks
  // free but do not remove.
  std::uint64_t slot_length = 0;
  std::uint64_t nested_length = 0;
  std::uint64_t entry_capacity = 0;
  std::uint64_t generation_capacity = 0;
  std::uint64_t epoch_capacity = 0;
  std::uint64_t free_entry_capacity = 0;
  std::uint64_t free_nested_capacity = 0;
  std::uint64_t nested_capacity = 0;
  // The any-object records, which the probes' objects append and their rollbacks free.
  std::uint64_t record_length = 0;
  std::uint64_t record_capacity = 0;
  std::uint64_t free_record_capacity = 0;
  // The spare key buffer and key set of the top frame's object (`object_depth` frames stood, 0
  // for none): a probe's key added and taken back leaves them grown.
  std::uint64_t object_depth = 0;
  std::uint64_t spare_key_capacity = 0;
  std::uint64_t key_slots = 0;
  std::uint64_t key_order_capacity = 0;
  // The key arena, which the probes' keys extend and their rollbacks cut back.
  std::uint64_t arena_text_capacity = 0;
  std::uint64_t arena_span_capacity = 0;
  // The state's canonical sets: a run of `SessionFootprint::sets`.
  std::uint64_t set_first = 0;
  std::uint64_t set_count = 0;
  // Where the records stand apart from their states: `preorder` is this state's place in the tree
  // when recorded, `preorder_record` the index of the record of the state at this record's index
  // in that order. A pass over a tree as it was finds each record at once, without a search.
  std::uint32_t preorder = 0;
  std::uint32_t preorder_record = 0;
};

// The capacities of one uniqueItems array's canonical set (`set` is only compared, never read),
// its open values' a run of `SessionFootprint::open_values`.
struct SetFootprint {
  const CanonicalSet* set = nullptr;
  CanonicalCapacity kept;
  std::uint64_t open_first = 0;
  std::uint64_t open_count = 0;
};

// A parked state that a build took the slot of while the footprint was recorded. A parked state
// is pristine and counts in its slab's bytes; dropped by a probe or by a token that is then taken
// back, it would leave the session retaining fewer bytes than before, and answering differently
// from one that never saw the probe or the token. So it is kept aside and put back with the rest.
struct DisplacedState {
  CursorSlab* slab = nullptr;
  std::uint32_t index = 0;
  std::unique_ptr<SessionState> state;
};
struct DisplacedStates {
  std::vector<DisplacedState> states;
  // The states parked since the footprint was recorded (`note_parked`).
  std::uint64_t parks = 0;
};

// Notes that a state of `slab` is parked, while a footprint of its tree is recorded. Nothing steps
// a parked state (no cursor names it) and a state is parked only here, so while none is noted,
// every parked state in the tree is one the footprint recorded, parked then and as it was then.
inline void note_parked(const CursorSlab& slab) noexcept {
  if (slab.budget != nullptr && slab.budget->displaced != nullptr) ++slab.budget->displaced->parks;
}

// The capacities a canonical set had before a change made while the exact walk stepped from its
// level `stamp` grew any of them (`state` and `set` are only compared until found in the tree),
// its open values' a run of `CanonicalGrowthLog::open`.
struct CanonicalGrowth {
  const SessionState* state = nullptr;
  const CanonicalSet* set = nullptr;
  std::uint64_t stamp = 0;
  CanonicalCapacity kept;
  std::uint64_t open_first = 0;
  std::uint64_t open_count = 0;
};

// A rollback keeps the capacity its bytes grew, charged; the exact walk's next sibling probe would
// then meet the canonical budget with room, or charges, that no commit of its token meets. So
// while the walk runs (`ValidatorBudget::canonical_growth` points here) every change of a set
// that grows it is noted, stamped with the walk level it stepped from, and each time the walk
// comes back to a level those of the levels below are given back: every probe steps against the
// capacities a commit of its token from the session would step against.
struct CanonicalGrowthLog {
  std::vector<CanonicalGrowth> entries;
  std::vector<CanonicalOpenCapacity> open;
  std::uint64_t stamp = 0;
  bool failed = false;  // a change could not be noted: the walk's answers are no longer exact
};

// The reusable storage of both passes.
struct SessionFootprint {
  std::vector<StateFootprint> recorded;  // sorted by state address
  std::vector<SetFootprint> sets;
  std::vector<CanonicalOpenCapacity> open_values;
  std::vector<SessionState*> order;      // the tree in pre-order (a scratch of both passes)
  DisplacedStates displaced;
  CanonicalGrowthLog canonical_growth;
  bool valid = false;
};

// Keeps the parked state at `index` of `slab` aside when a footprint is being recorded for its
// tree; true when kept (the slot is then empty), false when the caller is to drop it.
[[nodiscard]] bool keep_displaced_state(CursorSlab& slab, std::uint32_t index) noexcept;

// Ends the recording: the states kept aside and not put back are dropped (what a taken token
// displaced is gone for good).
void close_session_footprint(SessionState& root, SessionFootprint& footprint) noexcept;

// Records the tree under `root`. False (nothing recorded) when the storage cannot be allocated;
// the caller then has nothing to restore.
[[nodiscard]] bool record_session_footprint(SessionState& root, SessionFootprint& footprint);

// Shrinks every state's undo log, side stack of popped frames, frame and lease stacks, top key
// buffer and canonical sets back to the recorded capacity, or to their lengths for a state or set
// not recorded, crediting what was charged for them to its meter (the log's to the journal
// allowance, a set's to its own meters and the canonical count),
// then refreshes the nested totals from the leaves up; the bytes credited. Between two probes of
// a walk it keeps the entries the walk's open levels journalled, so their checkpoints stay good;
// once the walk is `finished` it also releases the key scratch copies, drops the spare records the
// probes' rollbacks added to the pools, drops the nested states the walk built and parked
// (nothing a commit made), and cuts the cursor slabs and any-object records back to what they
// held, removing the free slots and free records the probes appended. A shrink the allocator
// refuses keeps that state as it is. Infallible.
std::uint64_t restore_session_footprint(SessionState& root, SessionFootprint& footprint,
                                        bool finished = true) noexcept;

// Gives back what the sets of the tree under `root` grew since the walk stood at level `stamp`:
// each set noted in the log at `stamp` or deeper goes back to the capacities it had before its
// first such change, its meters and its state's canonical count credited. The entries are
// dropped. The bytes credited. Infallible.
std::uint64_t give_back_canonical_growth_since(SessionState& root, SessionFootprint& footprint,
                                               std::uint64_t stamp) noexcept;

// Whether the exact walk notes the growth of the tree's canonical sets: its probes then meet
// `canonical_bytes` as their commits would, and a refusal by it is the token's own.
[[nodiscard]] inline bool canonical_growth_noted(const SessionState& root) noexcept {
  return root.budget != nullptr && root.budget->canonical_growth != nullptr;
}

// A probe refused by SessionBytes, UndoEntries or CanonicalBytes: true when giving back what the
// walk grew freed something, so that the probe is to be stepped once more, against the
// capacities its commit would meet.
[[nodiscard]] inline bool retry_after_give_back(SessionState& root, SessionFootprint& footprint,
                                                const StructuredRuntimeError& error) noexcept {
  return (error.kind == LimitKind::SessionBytes || error.kind == LimitKind::UndoEntries ||
          (error.kind == LimitKind::CanonicalBytes && !canonical_growth_noted(root))) &&
         restore_session_footprint(root, footprint, false) > 0;
}

}  // namespace velquarix
