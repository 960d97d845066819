#pragma once
// The cursor slab of a session state: its side validators behind (slot, generation) handles.
//
// An entry is three 32-bit words: kind (0 DFA cursor, 1 owned nested state, 2 free), then for a
// DFA cursor the node id and the automaton state, for a nested state its index in `nested`.
// `generations` and `epochs` run parallel to `entries`; a released slot keeps its generation until
// it is reused, so an old handle is seen to be stale. The slab's arrays are not charged to the
// state's meter: the budget counts them by what is live, 28 bytes per live entry (its entry,
// generation, epoch and free-stack word) and 784 more per live nested state, and the nested
// states' own bytes by `nested_total`. Not by capacity: how far the arrays grew follows how the
// bytes were cut into tokens (a token frees dead entries only at its commit), and the budget's
// verdict must not. Entries held dead for the token in flight and parked states are not counted
// either (nested_state.hpp). The arrays' real size stays bounded all the same: each grows to at
// most twice the most entries it held at once, every one of them then live and counted, or held
// under the journal allowance.
//
// Handles. A handle (slot, generation) is live while the slot lies inside the entries, its
// generation equals the handle's and the entry is not free. Every operation that takes a handle
// checks it first and fails with ActiveValidators (observed u64 max) before anything changes.
//
// Validators. Every live entry of an active slab holds one validator of the tree's shared budget:
// the install takes it (held in a `ValidatorGuard` until the entry is in), the release or the
// uninstall gives it back. An entry held dead for the token in flight gives it back while held
// (`held_validators`), as the same byte's commit would have released it.
//
// Automaton cursors (kind 0) are built here: a position in the automaton of a `NodePlan::Regular`
// node. Nested states (kind 1), whole session states for any other node, are stored, parked and
// reused by nested_state.hpp; every operation here switches on the kind.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/ir/ids.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/session/charge_meter.hpp"

#include "core/structured/session/frame.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/validator_budget.hpp"

namespace velquarix {

struct SessionState;
struct StructuredPlan;

struct CursorEntry {
  std::uint32_t kind = 2;
  std::uint32_t first = 0;   // DFA cursor: node id; nested state: its index
  std::uint32_t second = 0;  // DFA cursor: automaton state
};

struct CursorSlab {
  std::shared_ptr<const StructuredPlan> plan;
  unsigned __int128 nested_total = 0;
  // Live entries; those among them held dead for the token in flight (nested_state.hpp, cleared
  // by the commit, which releases them); the nested states `nested_total` counts.
  std::uint64_t live_entries = 0;
  std::uint64_t held_entries = 0;
  std::uint64_t counted_states = 0;
  // The validators the held entries gave back to the tree's budget (one for an automaton cursor,
  // its own and every one counted below it for a nested state): a held entry does not count
  // against `active_validators` either (nested_state.hpp). The commit takes them back just before
  // it releases the entries, which gives them back for good.
  std::uint64_t held_validators = 0;
  std::vector<CursorEntry> entries;
  std::vector<std::uint32_t> generations;
  std::vector<std::uint32_t> epochs;
  std::vector<std::unique_ptr<SessionState>> nested;  // nullptr = vacant
  std::vector<std::uint32_t> free_entries;
  std::vector<std::uint32_t> free_nested;
  std::shared_ptr<ValidatorBudget> budget;
  bool active = true;

  CursorSlab();
  CursorSlab(CursorSlab&&) noexcept;
  CursorSlab& operator=(CursorSlab&&) noexcept;
  // An active slab gives one validator back for every live entry.
  ~CursorSlab();
};

inline constexpr std::uint64_t kCursorSlotBytes = 28;
inline constexpr std::uint64_t kNestedSlotBytes = 784;

// 28 × the live entries not held + 784 × the counted nested states, saturating. Inline: every
// charge and every step of a nested state asks for it.
[[nodiscard]] inline std::uint64_t slab_structure_bytes(const CursorSlab& slab) noexcept {
  const std::uint64_t live =
      slab.live_entries > slab.held_entries ? slab.live_entries - slab.held_entries : 0;
  return saturating_add(saturating_mul(kCursorSlotBytes, live),
                        saturating_mul(kNestedSlotBytes, slab.counted_states));
}

// The slab's structure bytes plus its nested total (u64 max when that does not fit), saturating.
[[nodiscard]] inline std::uint64_t slab_estimate(const CursorSlab& slab) noexcept {
  const std::uint64_t nested =
      slab.nested_total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(slab.nested_total);
  return saturating_add(slab_structure_bytes(slab), nested);
}

// What an uninstall returns the slab to: the top of the free-entry stack with that slot's
// generation and epoch (when the stack is not empty) and the four lengths.
struct SlabMark {
  std::optional<std::uint32_t> top_free;
  std::uint32_t top_generation = 0;
  std::uint32_t top_epoch = 0;
  std::uint64_t entries = 0;
  std::uint64_t nested = 0;
  std::uint64_t free_entries = 0;
  std::uint64_t free_nested = 0;
};

// What `count_cursors` adds up: live cursors, and nested ones among them.
struct CursorCounts {
  std::uint64_t live = 0;
  std::uint64_t nested = 0;
};

[[nodiscard]] SlabMark mark_slab(const CursorSlab& slab) noexcept;

// The entry of a live handle, or null (stale handle, free entry). Inline: every branch of every
// probed byte asks. A generation array shorter than the entries breaks the slab's shape.
[[nodiscard]] inline const CursorEntry* live_cursor_entry(const CursorSlab& slab,
                                                          CursorRef cursor) noexcept {
  if (cursor.slot >= slab.entries.size()) return nullptr;
  if (cursor.slot >= slab.generations.size()) [[unlikely]]
    internal_fault(kFaultOwnedCursor);
  if (slab.generations[cursor.slot] != cursor.generation) return nullptr;
  const CursorEntry& entry = slab.entries[cursor.slot];
  return entry.kind == 2 ? nullptr : &entry;
}

// Room for one more entry, so that the next `insert_cursor_entry` cannot fail: a free slot whose
// generation can still rise, or entries, generations and epochs grown to exactly one more element
// (only when full) and the free-entry stack's capacity to at least entries + 1. ActiveValidators
// (observed u64 max) otherwise, the slab unchanged.
[[nodiscard]] LimitResult<void> reserve_cursor_entry(CursorSlab& slab) noexcept;

// Fills the top free slot (its generation raised, epoch 0) or appends one (generation 0). Room
// must have been reserved; a slot at the last generation is a broken invariant.
[[nodiscard]] CursorRef insert_cursor_entry(CursorSlab& slab, CursorEntry entry);

// Gives one cursor back: its validator, then the slot onto the free-entry stack.
[[nodiscard]] LimitResult<void> release_cursor(CursorSlab& slab, CursorRef cursor);

// Undoes an install back to `mark`: the cursor's validator is given back, the arrays truncated to
// the mark's lengths (never lengthened) and the recycled slot's generation and epoch restored.
[[nodiscard]] LimitResult<void> uninstall_cursor(CursorSlab& slab, CursorRef cursor,
                                                 const SlabMark& mark);

// The cursor's kind and value, its slot's generation and epoch.
[[nodiscard]] LimitResult<CursorMark> snapshot_cursor(const CursorSlab& slab, CursorRef cursor);

// Puts a cursor back to a mark taken in its current life; ActiveValidators when the generation,
// the epoch or the kind differs.
[[nodiscard]] LimitResult<void> restore_cursor(CursorSlab& slab, CursorRef cursor,
                                               const CursorMark& mark);

// The live entry of a handle, for reading or changing in place.
[[nodiscard]] LimitResult<CursorEntry*> cursor_entry(CursorSlab& slab, CursorRef cursor);

// Adds one to `counts.live` for the cursor, and one to `counts.nested` when it is a nested state.
[[nodiscard]] LimitResult<void> count_cursors(const CursorSlab& slab, CursorRef cursor,
                                              CursorCounts& counts);

// One validator of `budget`, held by an armed guard; ActiveValidators (observed active + 1,
// saturating; the budget's limit) when none is left.
[[nodiscard]] LimitResult<ValidatorGuard> acquire_validator_guard(
    std::shared_ptr<ValidatorBudget> budget);

// Gives an armed guard's validator back (never below zero) and drops its budget reference.
void drop_validator_guard(ValidatorGuard&& guard) noexcept;

// Whether `node` (after its references) can be watched by an automaton cursor: a Regular node.
[[nodiscard]] bool cursor_can_watch(const StructuredPlan& plan, NodeId node) noexcept;
// Whether some cursor can follow `node` (after its references): an automaton cursor or a nested
// state; not a dynamic reference, an unplanned node or a cycle of references.
[[nodiscard]] bool cursor_can_follow(const StructuredPlan& plan, NodeId node) noexcept;

// Installs a cursor validating one value of `node` (references followed in the scope of the top
// lease) at recursion depth `depth`. A Regular node gets an automaton cursor at its start state;
// any other planned node a nested state, a parked one of the same node, depth and scope when
// there is one (which takes its validators back itself), else a new one with one validator.
// SessionBytes when the slab's growth would take the state past `session_bytes`; ActiveValidators
// when no lease is open, no validator is left or the node is a reference or unplanned; the
// failures of building the nested state. A failure leaves the slab and the budget as they were,
// apart from array capacity.
[[nodiscard]] LimitResult<CursorRef> install_candidate(SessionState& state, NodeId node,
                                                       std::uint64_t depth);
// The same at the state's depth plus its frame count.
[[nodiscard]] LimitResult<CursorRef> install_candidate_here(SessionState& state, NodeId node);
// A nested state in any-value mode: it takes exactly one JSON value of any shape.
[[nodiscard]] LimitResult<CursorRef> install_syntax_cursor(SessionState& state,
                                                           std::uint64_t depth);

// A nested state's SessionBytes names the budget its parent left it, which no caller set: this
// is the same error told against `state`'s own budget, with the rest of `state`'s bytes added to
// what `inner` reported. Applied at every level on the way up, it names the session's
// `session_bytes` at the root. Other errors come back unchanged.
[[nodiscard]] StructuredRuntimeError nested_error_here(const SessionState& state,
                                                       const SessionState& inner,
                                                       StructuredRuntimeError error) noexcept;

// Outcomes of `step_cursor`.
inline constexpr std::uint8_t kCursorAlive = 0;
inline constexpr std::uint8_t kCursorAccepting = 1;
inline constexpr std::uint8_t kCursorDead = 2;

// Feeds one byte to a cursor: kCursorDead when it cannot take the byte (the cursor then keeps
// its state), else kCursorAccepting or kCursorAlive. A nested state steps its own `step_byte`,
// within what this state's budget leaves it; when the byte takes this state past `session_bytes`
// the cursor is put back and the result is SessionBytes (observed the bytes in use). SessionBytes
// when the state is already past its budget; ActiveValidators for a stale handle.
[[nodiscard]] LimitResult<std::uint8_t> step_cursor(SessionState& state, CursorRef cursor,
                                                    std::uint8_t byte);

// A step answered from what the same byte did to a nested state at its base before.
struct BaseStep {
  bool answered = false;
  std::uint8_t outcome = kCursorDead;
  CursorMark mark;  // taken before the byte: puts a taken byte back
  // Not answered but `mark` is the cursor's as `snapshot_cursor` takes it, so that the caller
  // stepping the cursor need not find it again.
  bool marked = false;
};

// Answers `step_cursor` for a nested state standing at its base from what `byte` did there
// before: refused again (the state unchanged), or taken again without leaving the base (the byte
// is counted, nothing else changes; `mark` puts it back). A state at its base equals the one the
// base was recorded in apart from capacity, the count of bytes and its nested budget, none of
// which decides a byte (see `at_base`), so the answer is the step's. Not answered for anything
// else: an automaton cursor, a byte not seen at the base, a document at its byte limit, or this
// state past its budget (whose errors are the step's to report); the caller then steps, with the
// mark filled in (`marked`) for a live handle.
[[nodiscard]] BaseStep step_cursor_at_base(SessionState& state, CursorRef cursor,
                                           std::uint8_t byte) noexcept;

// Read-only queries that never fail: false for a stale handle or a free entry. An automaton
// cursor answers from its state in its node's automaton (false when the node is not Regular or
// the state is out of range); `cursor_can_take_value_byte` asks whether some byte other than JSON
// whitespace is still taken, directly or after whitespace that the value holds (in a string).
[[nodiscard]] bool cursor_is_accepting(const CursorSlab& slab, CursorRef cursor) noexcept;
[[nodiscard]] bool cursor_can_take_value_byte(const CursorSlab& slab, CursorRef cursor) noexcept;

// Gives back a cursor the caller owns. A handle that is not live is a broken invariant.
void release_owned_cursor(SessionState& state, CursorRef cursor);

// Puts a cursor back to its mark; false when the mark does not belong to the cursor's current
// life (stale handle, other generation, epoch or kind).
[[nodiscard]] bool restore_cursor_mark(SessionState& state, CursorRef cursor,
                                       const CursorMark& mark);

}  // namespace velquarix
