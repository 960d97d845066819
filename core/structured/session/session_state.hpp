#pragma once
// `SessionState`: the mutable interpreter state of one structured sequence, or of one nested
// branch owned by a parent's cursor slab; its byte budget and its two constructors.
//
// What it holds: the frame stack (open values, innermost last) with one scope lease per frame at
// the same position, the undo log, the cursor slab, the key arena and key scratch, the any-object
// records, the two storage pools, the root annotation target, a `ChargeMeter`, a private copy of
// the plan's `StructuredLimits`, the counters and the flags.
//
// Budget. Every array the state grows is charged to its meter at a fixed size per slot of
// capacity (296 per frame, 16 per scope lease), plus the heap storage of its frames. The cursor
// slab is counted instead by its estimate (cursor_slab.hpp). The meter's budget is
// `session_bytes` minus that estimate; "in use" (`retained_bytes`) is the meter's current bytes
// plus the estimate. A budget already overrun by the estimate alone fails every charge with
// SessionBytes, observed u64 max.
//
// The count follows the live state, so that where `session_bytes` refuses does not depend on how
// the same bytes were cut into tokens: what dies inside a token and is kept only for its rollback
// (popped frames' storage, dead or closed cursors and their nested states) leaves the count as it
// dies, as the same byte's commit would have freed it; the pools of retired frame storage and the
// parked nested states are caches and not counted. Key storage is counted by what is live after
// each byte, not by capacity: the key arena by its live names (each its text plus an 8-byte span,
// key_set.cpp), a closed object's names leaving the count as its frame is popped, though they
// stay in the arena until the commit compacts them; an object's current key by its length (1 a
// byte), the previous key leaving the count as the next one begins, though the journal keeps it;
// a key set by its keys (44 bytes a key, 4 a span of keys sharing a digest); the any-object
// records by those in use (128 + 4 each, with their keys and key sets), a record whose object
// closed leaving the count with its popped frame. The key scratch, the spare key buffers, the
// tables' and records' spare room are not counted. What the process really holds stays bounded
// all the same: the count (at most `session_bytes`), plus what the token in flight keeps for its
// rollback (the journal allowance: 26,886 undo slots, and 8 MiB of dead nested states, past which
// a dead state stays counted; and the names, keys and records of what it closed or replaced, at
// most its own bytes each), plus the parked states (at most `session_bytes` more), plus the
// pools (at most the storage of as many frames as stood open at once, each counted while it
// stood), plus slack: an array is at most twice the longest it was, when all of it was counted;
// the arena at most twice the most names it held, live ones counted, dead ones the token's own
// bytes; a key buffer at most twice its key plus the token in flight, its spare at most
// `kKeptSpareKeyBytes`, the scratch at most twice the key it copies plus the longest token; a key
// set's table at most twice its keys; the records and their free list at most twice the most in
// use at once plus those the token in flight closed, a free one keeping key buffers of at most
// `kKeptSpareKeyBytes` and a table of at most `kKeptRecordTableSlots` slots.
//
// Ownership. A state is owned by exactly one handle (a session, or its parent's slab), is used by
// one thread at a time and takes no lock; only the validator budget and the scope table are shared
// across a session tree.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/ir/ids.hpp"
#include "core/structured/plan/structured_limits.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/frame.hpp"
#include "core/structured/session/scope_table.hpp"
#include "core/structured/session/undo_entry.hpp"
#include "core/structured/session/validator_budget.hpp"

namespace velquarix {

// What uncounted key storage a frame or a free record keeps for reuse: a spare key buffer of at
// most this many bytes, and a free record's key set table of at most this many slots. Larger ones
// are freed, so that the storage no key counts any more stays small beside what is counted.
inline constexpr std::uint64_t kKeptSpareKeyBytes = 256;
inline constexpr std::uint64_t kKeptRecordTableSlots = 16;

// The budget's fixed charges per slot of capacity.
inline constexpr std::uint64_t kFrameSlotBytes = 296;
inline constexpr std::uint64_t kLeaseSlotBytes = 16;
inline constexpr std::uint64_t kUndoSlotBytes = 312;
inline constexpr std::uint64_t kCombinatorRecordBytes = 112;

// A frame the journal popped, with its lease (undo_entry.hpp's `FramePopped`).
struct PoppedFrame {
  Frame frame;
  ScopeLease lease;
};

struct KeySpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const KeySpan&, const KeySpan&) = default;
};

// The texts of every object key seen so far, addressed by spans.
struct KeyArena {
  std::vector<std::uint8_t> text;
  std::vector<KeySpan> spans;
};

struct KeyScratchOwner {
  std::uint64_t session_id = 0;
  std::uint64_t key_version = 0;
  std::uint64_t frame = 0;
  friend bool operator==(const KeyScratchOwner&, const KeyScratchOwner&) = default;
};

// A copy of one frame's current object key with spare room, so that probes extend a key without
// reallocating the frame's own buffer (key_scratch.hpp). Not counted: the key counts its length
// wherever it is held, and the bytes a probe appends are charged as they come.
struct KeyScratch {
  std::optional<KeyScratchOwner> owner;
  std::vector<std::uint8_t> bytes;
  std::uint64_t lease_count = 0;
  // 0 free; 1 holds a copy of the owner's key, which probes extend; 2 swapped by a commit: the
  // owner's buffer is the extended one and this holds its previous buffer as spare room.
  std::uint8_t state = 0;
};

// What the branches of one combinator frame, every one a nested state standing at its base, do
// with a byte (combinator_frame.cpp): learnt from the branches' own answers, so that a byte they
// all refuse, or all take without leaving their bases, is answered without asking each. The
// answers hold for the branches of its key (frame, first branch and its epoch, branch count, live
// branches), used while no branch of the state's combinators has been stepped since the branches
// were last seen at their bases (`at_bases`).
struct CombinatorBaseAnswers {
  static constexpr std::uint64_t kMaxBranches = 16;
  bool valid = false;
  bool at_bases = false;
  std::uint64_t frame = 0;
  CursorRef first;
  std::uint32_t first_epoch = 0;
  std::uint64_t branches = 0;
  std::uint64_t alive = 0;
  std::uint64_t accepting = 0;  // live branches accepting at their bases
  std::uint8_t viable = 0;      // the frame can go on with them there: 0 not asked, 1 yes, 2 no
  std::uint64_t refused[4] = {0, 0, 0, 0};
  std::uint64_t kept[4] = {0, 0, 0, 0};
  SessionState* states[kMaxBranches] = {};  // the live branches' states, in branch order
  std::uint64_t state_count = 0;
};

struct SessionState {
  std::shared_ptr<const StructuredPlan> plan;
  CursorSlab slab;
  RootAnnotation root_target;
  KeyArena key_arena;
  ChargeMeter meter;
  std::uint64_t hash_keys[2] = {0, 0};
  StructuredLimits limits;
  KeyScratch key_scratch;
  std::vector<Frame> frames;
  std::vector<ScopeLease> leases;
  std::vector<UndoEntry> undo;
  // The frames of the journal's FramePopped entries, oldest first; empty when the log is.
  std::vector<PoppedFrame> popped_frames;
  std::vector<AnyObjectRecord> any_objects;
  std::vector<std::uint32_t> free_any_objects;
  std::vector<Frame::Object> object_pool;
  std::vector<CombinatorRecord> combinator_pool;
  // The position a released nested state returns to; the node it was built for.
  std::optional<NodeId> base_node;
  Checkpoint base;
  bool base_valid = false;
  std::shared_ptr<ValidatorBudget> budget;
  std::uint64_t session_id = 0;
  std::uint64_t bytes_consumed = 0;
  // The nesting depth at which this state was built (0 for the root): its frames count on top.
  std::uint64_t depth = 0;
  std::uint8_t accepting = 0;
  std::uint8_t dead = 0;
  std::uint8_t value_complete = 0;
  std::uint8_t canonical_pending = 0;
  std::uint8_t reusable = 1;
  // Array frames on the stack whose items are observed (uniqueItems or contains): while there is
  // none, the per-byte observers and the contains viability test cost one compare.
  std::uint32_t observed_arrays = 0;
  // Object frames on the stack with dependent-schema obligations, whose cursors see every byte of
  // their object; likewise one compare while there is none.
  std::uint32_t dependent_objects = 0;
  // The bytes every canonical set of this state holds (its stores and builders). The budget
  // `canonical_bytes` bounds the whole tree: `canonical_share` keeps this count in the tree's.
  std::uint64_t canonical_in_use = 0;
  // Bytes a nested state refused while it stood at its base: the same byte at the base is refused
  // again without being stepped (a branch is asked for every probe byte of every mask).
  std::uint64_t base_refused[4] = {0, 0, 0, 0};
  // Bytes it took at its base without leaving it (whitespace before the value, mostly): the same
  // byte there is counted without being stepped.
  std::uint64_t base_kept[4] = {0, 0, 0, 0};
  CombinatorBaseAnswers combinator_bases;
  // Why the parent's slab leaves this nested state out of its total (nested_state.hpp): `parked`
  // while it waits for reuse; `held` counts the reasons it is dead but kept until the token in
  // flight is committed, and `held_over` says its bytes stayed counted because the journal
  // allowance could not take them.
  std::uint32_t held = 0;
  std::uint8_t held_over = 0;
  // The validators this state gave back to the tree's budget when it was first held: its own and
  // every one its slab counted (`nested_validators`); taken back when the last hold is undone.
  std::uint64_t held_validator_count = 0;
  std::uint8_t parked = 0;
  // The undo log's charge in the tree's journal allowance (undo_log.hpp). Like the next one,
  // after `budget`, so that it is given back before `budget` lets go of the tree.
  TreeJournalShare journal_share;
  // The bytes of a held state in the journal allowance, and of a parked one in the tree's parked
  // allowance; likewise given back before `budget` lets go of the tree.
  TreeJournalShare held_share;
  TreeParkedShare parked_share;
  // Last, so that it gives the state's canonical bytes back before `budget` lets go of the tree.
  TreeCanonicalShare canonical_share;
};

// Whether the state stands at its base: nothing journalled since it was recorded, and nothing
// committed past it. Every change is journalled before it is made, so such a state equals the
// one the base was recorded in, apart from array capacity, the nested budget and the count of
// bytes consumed (whitespace before the value journals nothing), none of which decides whether
// a byte is taken.
[[nodiscard]] inline bool at_base(const SessionState& state) noexcept {
  return state.base_valid && state.undo.size() == state.base.undo_len;
}

// An empty state: no frames, no leases, zero meter, reusable; the slab shares the plan and budget.
[[nodiscard]] SessionState init_session_state(std::shared_ptr<const StructuredPlan> plan,
                                              std::shared_ptr<ValidatorBudget> budget);

// A state at `depth` whose first frame validates `node`, resolved through references in the
// dynamic scope of `scope`. All references handed over are released on failure.
[[nodiscard]] LimitResult<SessionState> new_session_state(
    std::shared_ptr<const StructuredPlan> plan, NodeId node, std::uint64_t depth,
    std::shared_ptr<ValidatorBudget> budget, ScopeLease scope);

// What `new_session_state` does to a state fresh from `init_session_state`, in place (a nested
// state is built where its slab keeps it). On failure the state is left to be dropped.
[[nodiscard]] LimitResult<void> build_first_frame(SessionState& state, NodeId node,
                                                  std::uint64_t depth, ScopeLease&& scope);

// The first steps of building a state at `depth`: the recursion limit (RecursionDepth, observed
// depth + 1) and room for exactly one frame and one lease (SessionBytes, u64 max).
[[nodiscard]] LimitResult<void> prepare_first_frame(SessionState& state, std::uint64_t depth);
// Charges the slots of the stacks and the heap bytes of the one frame pushed (SessionBytes).
[[nodiscard]] LimitResult<void> charge_first_frame(SessionState& state);

// Whether a nested state's bytes count in its parent slab's total: neither parked nor held dead
// for the token in flight (unless the journal allowance could not take it).
[[nodiscard]] inline bool counted_nested(const SessionState& state) noexcept {
  return state.parked == 0 && (state.held == 0 || state.held_over != 0);
}

// Meter current + slab estimate, saturating: the bytes the state retains.
[[nodiscard]] inline std::uint64_t retained_bytes(const SessionState& state) noexcept {
  return saturating_add(state.meter.current, slab_estimate(state.slab));
}

// Refreshes a parent slab's nested total after an operation on `nested`, whose retained bytes were
// `before` when it started: total − before + now, or the largest value when that under- or
// overflows.
inline void session_retained_estimate(unsigned __int128 before, const SessionState& nested,
                                      unsigned __int128& total) noexcept {
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  if (!counted_nested(nested)) return;  // not in the total
  if (total < before) {
    total = kMax;
    return;
  }
  const unsigned __int128 rest = total - before;
  const unsigned __int128 now = retained_bytes(nested);
  total = rest > kMax - now ? kMax : rest + now;
}

// `session_bytes` − slab estimate; SessionBytes (u64 max) when the estimate alone exceeds it.
[[nodiscard]] LimitResult<std::uint64_t> session_budget_left(const SessionState& state) noexcept;
[[nodiscard]] bool session_budget_allows(const SessionState& state, std::uint64_t n) noexcept;
[[nodiscard]] LimitResult<void> charge_session_bytes(SessionState& state, std::uint64_t n) noexcept;
void credit_session_bytes(SessionState& state, std::uint64_t n) noexcept;

// The growth rule of charged_reserve against the state's budget: room for `additional` more
// elements of `element_size` accounted bytes each.
template <class T>
[[nodiscard]] LimitResult<void> reserve_session_array(SessionState& state, std::vector<T>& array,
                                                      std::uint64_t additional,
                                                      std::uint64_t element_size) noexcept {
  if (additional <= array.capacity() - array.size()) {
    // Room already (every key byte asks): the growth rule answers yes without a charge, so
    // the one refusal left is a budget that the slab's estimate alone overruns.
    if (slab_estimate(state.slab) > state.limits.session_bytes) {
      return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
    }
    return {};
  }
  auto budget = session_budget_left(state);
  if (!budget) return std::unexpected(budget.error());
  return charged_reserve(state.meter, *budget, array, additional, element_size);
}

// Room for `additional` more elements, doubling, with no charge: for arrays counted by what they
// hold (the key arena's names, key buffers by their keys' lengths, key sets by their keys, the
// any-object records by the live ones), whose capacity follows how the bytes were cut into
// tokens. False when the allocator refuses.
template <class T>
[[nodiscard]] bool reserve_uncharged(std::vector<T>& v, std::uint64_t additional) noexcept {
  const std::uint64_t needed = std::uint64_t{v.size()} + additional;
  if (needed <= v.capacity()) return true;
  if (needed > kMaxChargedAllocation / sizeof(T)) return false;
  const std::uint64_t doubled = std::min<std::uint64_t>(2 * std::uint64_t{v.capacity()},
                                                        kMaxChargedAllocation / sizeof(T));
  return try_reserve(v, static_cast<std::size_t>(std::max(needed, doubled)));
}

// Charges `n` bytes of live storage when the budget takes them whole; otherwise SessionBytes
// (observed `n`) with the meter left as it was.
[[nodiscard]] LimitResult<void> charge_live_bytes(SessionState& state, std::uint64_t n) noexcept;

// Room for one more record in a pool of retired frame storage (object frames, combinator
// records). The pools are caches and are not counted in `session_bytes`: a frame retires into one
// at a token's commit, so whether a record waits there follows how the bytes were cut into
// tokens. A record is charged when a frame takes it and credited when it retires, and keeps no
// storage whose size follows what it saw. A pool grows only while no record of the node waits in
// it, so it holds at most as many records as frames of its kind stood open at once, each counted
// while it stood. A refused allocation leaves the pool as it is (the retiring frame is freed).
template <class T>
[[nodiscard]] inline LimitResult<void> reserve_pool_slot(std::vector<T>& pool) noexcept {
  if (pool.size() < pool.capacity()) return {};
  (void)try_reserve(pool, std::max<std::size_t>(4, 2 * pool.capacity()));
  return {};
}

// The position a token or probe returns to: three plain reads and the meter's exhausted flag.
[[nodiscard]] inline Checkpoint take_checkpoint(const SessionState& state) noexcept {
  return Checkpoint{state.undo.size(), state.bytes_consumed, state.accepting, state.dead,
                    state.meter.exhausted};
}

}  // namespace velquarix
