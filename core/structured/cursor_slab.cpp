#include "core/structured/cursor_slab.hpp"

#include "core/primitives/checked_math.hpp"
#include "core/structured/internal_fault.hpp"
#include "core/structured/session_state.hpp"

namespace velquarix {

CursorSlab::CursorSlab() = default;
CursorSlab::CursorSlab(CursorSlab&&) noexcept = default;
CursorSlab& CursorSlab::operator=(CursorSlab&&) noexcept = default;

CursorSlab::~CursorSlab() {
  if (!active || budget == nullptr) return;
  for (const CursorEntry& entry : entries) {
    if (entry.kind != 2) release_validator(*budget);
  }
}

std::uint64_t slab_structure_bytes(const CursorSlab& slab) noexcept {
  const auto mul = [](std::uint64_t a, std::uint64_t b) { return saturating_mul(a, b); };
  std::uint64_t words =
      saturating_add<std::uint64_t>(slab.generations.capacity(), slab.epochs.capacity());
  words = saturating_add<std::uint64_t>(words, slab.free_entries.capacity());
  words = saturating_add<std::uint64_t>(words, slab.free_nested.capacity());
  std::uint64_t bytes = mul(12, slab.entries.capacity());
  bytes = saturating_add(bytes, mul(4, words));
  return saturating_add(bytes, mul(784, slab.nested.capacity()));
}

std::uint64_t slab_estimate(const CursorSlab& slab) noexcept {
  const std::uint64_t nested =
      slab.nested_total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(slab.nested_total);
  return saturating_add(slab_structure_bytes(slab), nested);
}

namespace {

// The entry of a live handle, or null.
CursorEntry* live_entry(CursorSlab& slab, CursorRef cursor) noexcept {
  if (cursor.slot >= slab.entries.size() || cursor.slot >= slab.generations.size()) return nullptr;
  if (slab.generations[cursor.slot] != cursor.generation) return nullptr;
  CursorEntry& entry = slab.entries[cursor.slot];
  return entry.kind == 2 ? nullptr : &entry;
}

}  // namespace

void release_owned_cursor(SessionState& state, CursorRef cursor) {
  CursorSlab& slab = state.slab;
  CursorEntry* entry = live_entry(slab, cursor);
  // Nested states are released by rolling them back to their base and parking them, which the
  // slab's nested-state support does; an automaton cursor only gives its validator back.
  if (entry == nullptr || entry->kind != 0 || slab.budget == nullptr) {
    internal_fault(kFaultOwnedCursor);
  }
  if (!release_validator(*slab.budget)) internal_fault(kFaultOwnedCursor);
  *entry = CursorEntry{};
  // The free-entry stack's capacity never falls below the entry count, so this push cannot
  // allocate.
  slab.free_entries.push_back(cursor.slot);
}

bool restore_cursor_mark(SessionState& state, CursorRef cursor, const CursorMark& mark) {
  CursorSlab& slab = state.slab;
  CursorEntry* entry = live_entry(slab, cursor);
  if (entry == nullptr || mark.generation != cursor.generation ||
      cursor.slot >= slab.epochs.size() || slab.epochs[cursor.slot] != mark.epoch ||
      entry->kind != mark.kind || entry->kind != 0) {
    return false;
  }
  entry->second = mark.value;
  return true;
}

}  // namespace velquarix
