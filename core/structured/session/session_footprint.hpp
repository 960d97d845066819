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
// crediting the meters and refreshing every slab's nested total.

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
  // The key storage of the objects below the top frame (`frame_count` frames stood), and of the
  // free any-object records (`free_records` were free): a probe that closes the top value and
  // reads the next key of an object below grows them, and so does a probe's object that takes a
  // free record (which keeps its storage, charged, for the next object). Each is recorded in
  // `SessionFootprint::frame_keys` as it is first reached: the frames from `frame_low` up and
  // the free list's places from `free_low` up have been (a stack only shrinks to reach those
  // below, so everything under the mark is as the footprint found it).
  std::uint64_t frame_count = 0;
  std::uint64_t frame_low = 0;
  std::uint64_t free_records = 0;
  std::uint64_t free_low = 0;
};

// The key storage one object below a state's top frame, or one free any-object record, had when
// the mask started: its key buffer and spare buffer, its key set's slots and the byte-ordered
// list beside them.
struct FrameKeyFootprint {
  const SessionState* state = nullptr;  // only compared, never read
  // A frame index, or for a free record its place in the free list.
  std::uint64_t frame = 0;
  // The record's index; kNoCount for a frame.
  std::uint64_t record = 0;
  std::uint64_t key_capacity = 0;
  std::uint64_t spare_key_capacity = 0;
  std::uint64_t key_slots = 0;
  std::uint64_t key_order_capacity = 0;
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
struct SessionFootprint;
struct DisplacedStates {
  std::vector<DisplacedState> states;
  // The footprint that owns this, for the key storage a probe reaches (`note_frame_exposed`).
  SessionFootprint* footprint = nullptr;
};

// The reusable storage of both passes.
struct SessionFootprint {
  std::vector<StateFootprint> recorded;  // sorted by state address
  std::vector<FrameKeyFootprint> frame_keys;  // in the order reached; sorted by state to restore
  std::vector<SessionState*> order;      // the tree in pre-order (a scratch of both passes)
  DisplacedStates displaced;
  bool valid = false;
};

// Keeps the parked state at `index` of `slab` aside when a footprint is being recorded for its
// tree; true when kept (the slot is then empty), false when the caller is to drop it.
[[nodiscard]] bool keep_displaced_state(CursorSlab& slab, std::uint32_t index) noexcept;

// While a footprint of the tree is recorded: the frame under the top of `state` is about to be
// exposed by a pop, or the last free any-object record is about to be taken. The first time
// the recorded state reaches it, its key storage is recorded, to be given back with the rest.
// Out of line, and called only while a footprint is recorded.
[[gnu::noinline]] void note_frame_exposed(SessionState& state) noexcept;
[[gnu::noinline]] void note_free_record_taken(SessionState& state) noexcept;

// Whether a footprint of the tree of `state` is being recorded.
[[nodiscard]] inline bool footprint_recording(const SessionState& state) noexcept {
  return state.budget != nullptr && state.budget->displaced != nullptr;
}

// Ends the recording: the states kept aside and not put back are dropped (what a taken token
// displaced is gone for good).
void close_session_footprint(SessionState& root, SessionFootprint& footprint) noexcept;

// Records the tree under `root`. False (nothing recorded) when the storage cannot be allocated;
// the caller then has nothing to restore.
[[nodiscard]] bool record_session_footprint(SessionState& root, SessionFootprint& footprint);

// Shrinks every state's undo log, side stack of popped frames, frame and lease stacks and top key
// buffer back to the recorded capacity, or to their lengths for a state not recorded, crediting
// what was charged for them to its meter (the log's to the journal allowance), then refreshes
// the nested totals from the leaves up; the bytes credited. Between two probes of a walk it keeps
// the entries the walk's open levels journalled, so their checkpoints stay good; once the walk
// is `finished` it also puts back the key storage (buffers, key set tables and their ordered
// lists) of the top objects, of the objects below them the probes reached and of the free
// any-object records they took, releases the key scratch copies, drops the spare records the
// probes' rollbacks added to the pools, drops the nested states the walk built and parked
// (nothing a commit made), and cuts the cursor slabs and any-object records back to what they
// held, removing the free slots and free records the probes appended. A shrink the allocator
// refuses keeps that state as it is. Infallible.
std::uint64_t restore_session_footprint(SessionState& root, SessionFootprint& footprint,
                                        bool finished = true) noexcept;

// A probe refused by SessionBytes: true when giving back what the walk grew freed something, so
// that the probe is to be stepped once more, against the capacities its commit would meet.
[[nodiscard]] inline bool retry_after_give_back(SessionState& root, SessionFootprint& footprint,
                                                const StructuredRuntimeError& error) noexcept {
  return (error.kind == LimitKind::SessionBytes || error.kind == LimitKind::UndoEntries) &&
         restore_session_footprint(root, footprint, false) > 0;
}

}  // namespace velquarix
