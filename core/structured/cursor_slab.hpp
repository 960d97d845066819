#pragma once
// The cursor slab of a session state: its side validators behind (slot, generation) handles.
//
// An entry is three 32-bit words: kind (0 DFA cursor, 1 owned nested state, 2 free), then for a
// DFA cursor the node id and the automaton state, for a nested state its index in `nested`.
// `generations` and `epochs` run parallel to `entries`; a released slot keeps its generation until
// it is reused, so an old handle is seen to be stale. The slab's arrays are not charged to the
// state's meter: the budget counts them by fixed amounts per slot of capacity (12 per entry, 4 per
// 32-bit slot, 784 per nested state), and the nested states by `nested_total`.
//
// This file holds the slab's record, its byte estimate and the few operations the frame stack and
// the undo log need on automaton cursors.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/structured/frame.hpp"
#include "core/structured/validator_budget.hpp"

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

// 12 × entry capacity + 4 × (generation, epoch and both free-stack capacities) + 784 × nested
// capacity, saturating.
[[nodiscard]] std::uint64_t slab_structure_bytes(const CursorSlab& slab) noexcept;

// The slab's structure bytes plus its nested total (u64 max when that does not fit), saturating.
[[nodiscard]] std::uint64_t slab_estimate(const CursorSlab& slab) noexcept;

// Gives back a cursor the caller owns. A handle that is not live is a broken invariant.
void release_owned_cursor(SessionState& state, CursorRef cursor);

// Puts a cursor back to its mark; false when the mark does not belong to the cursor's current
// life (stale handle, other generation, epoch or kind).
[[nodiscard]] bool restore_cursor_mark(SessionState& state, CursorRef cursor,
                                       const CursorMark& mark);

}  // namespace velquarix
