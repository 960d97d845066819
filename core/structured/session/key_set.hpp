#pragma once
// Key storage of objects: the digest of a key, the per-object key set that refuses a repeated key
// at its closing quote, and its budgeted growth.
//
// The texts live once, in the state's `KeyArena`; a key set maps a key's digest (SipHash-1-3
// under the state's keys over the 8-byte little-endian length and the bytes) to the arena spans
// of the keys with that digest, compared byte by byte, so a digest collision never makes two
// different keys equal. The set is counted by the keys it holds (`key_set_live_bytes`), not its
// table's capacity, which grows by doubling whatever the budget: a record taken from the free
// list keeps the table an earlier object grew, and whether it is taken from there follows how the
// bytes were cut into tokens. The table grows only in `key_set_reserve`, before anything is
// journalled, so the insertion that follows cannot fail half-way.
//
// Journal. An insertion is reversed newest first, so the key it removes is the last one put in;
// its entry names the digest, not the slot, since a later growth may have moved the key.

#include <cstdint>
#include <optional>
#include <span>

#include "core/structured/plan/structured_limits.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

inline constexpr std::uint64_t kKeySetSlotBytes = 40;
// What a key set counts for each key it holds: a table slot and its place in the byte order.
// A set is counted by its keys, not its table's capacity (`key_set_live_bytes`).
inline constexpr std::uint64_t kKeySetKeyBytes = kKeySetSlotBytes + 4;
// What one name in the key arena is counted, beside its text: its span.
inline constexpr std::uint64_t kKeyNameSpanBytes = 8;

// How an insertion changes the digest's entry.
enum class KeySetEntry : std::uint8_t { NewEntry = 0, ToMany = 1, ToManyPush = 2 };

struct KeyLookup {
  bool duplicate = false;
  // Vacant only: the span the key gets, where its text goes, and the digest's entry.
  std::uint32_t span_index = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  KeySetEntry entry = KeySetEntry::NewEntry;
  std::uint32_t existing = 0;  // ToMany: the one span the digest has
};

[[nodiscard]] std::uint64_t key_digest(const SessionState& state,
                                       std::span<const std::uint8_t> key) noexcept;

[[nodiscard]] LimitResult<KeyLookup> key_set_lookup(const KeyArena& arena, const KeySet& keys,
                                                    std::span<const std::uint8_t> key,
                                                    std::uint64_t digest,
                                                    const StructuredLimits& limits);

// Whether `keys` holds `key` (compared byte by byte under its digest); never fails.
[[nodiscard]] bool key_set_contains(const KeyArena& arena, const KeySet& keys,
                                    std::span<const std::uint8_t> key,
                                    std::uint64_t digest) noexcept;

// Calls `visit(span)` for every arena span the set holds, in slot order.
template <class Visit>
void for_each_key_span(const KeySet& keys, Visit&& visit) {
  for (const KeySetSlot& slot : keys.slots) {
    if (slot.span_count == 1) {
      visit(slot.first_span);
    } else if (slot.span_count > 1) {
      for (const std::uint32_t span : slot.list) visit(span);
    }
  }
}

// Room for one insertion: the arena's text and span, and the table entry (`ToMany`'s list is
// made here, with room for two spans). `budget_left` is `session_budget_left`.
[[nodiscard]] LimitResult<void> key_set_reserve(KeyArena& arena, KeySet& keys,
                                                std::uint64_t digest, std::uint64_t key_length,
                                                KeySetEntry entry, std::uint64_t budget_left,
                                                ChargeMeter& meter);

// What an insertion of kind `entry` adds to the set's count: a key, and for keys sharing a
// digest their list (two spans for the first pair, one more for each later key).
[[nodiscard]] constexpr std::uint64_t key_set_entry_bytes(KeySetEntry entry) noexcept {
  if (entry == KeySetEntry::ToMany) return kKeySetKeyBytes + 8;
  return kKeySetKeyBytes + (entry == KeySetEntry::ToManyPush ? 4 : 0);
}

// The set's count: `kKeySetKeyBytes` a key, and 4 bytes a span of every list of keys sharing a
// digest.
[[nodiscard]] std::uint64_t key_set_live_bytes(const KeySet& keys) noexcept;

// Who owns a key set, for its journal entries: an object frame or an any-object record.
struct KeySetOwner {
  bool any_record = false;
  std::uint64_t index = 0;  // frame index, or record index
};

// Whether `key` is new to `keys`; when it is, it is inserted (text and span appended to the
// arena, the table updated) with three journal entries. Ok(false) for a duplicate.
[[nodiscard]] LimitResult<bool> key_set_insert(SessionState& state, KeySet& keys,
                                               KeySetOwner owner,
                                               std::span<const std::uint8_t> key);

// The reversals of an insertion's table change, newest first.
void key_set_undo_added(KeySet& keys, std::uint64_t digest);
void key_set_undo_to_many(SessionState& state, KeySet& keys, std::uint64_t digest,
                          const KeySetSlot& previous);
void key_set_undo_push(KeySet& keys, std::uint64_t digest, std::uint32_t count);

// The bytes of an arena span; empty for a span outside the arena.
// The count of the arena's names a key set holds: their texts and spans.
[[nodiscard]] std::uint64_t key_set_name_bytes(const KeyArena& arena, const KeySet& keys) noexcept;

[[nodiscard]] std::span<const std::uint8_t> key_span_bytes(const KeyArena& arena,
                                                           std::uint32_t span) noexcept;

// The spans of the set's keys that begin with prefix + extra, in byte order: two binary searches.
[[nodiscard]] std::span<const std::uint32_t> keys_with_prefix(
    const KeyArena& arena, const KeySet& keys, std::span<const std::uint8_t> prefix,
    std::span<const std::uint8_t> extra) noexcept;

// Empties a set for reuse, keeping its table; nothing is credited (a set is counted by its keys,
// and the record it belongs to left the count with them when it was freed).
void clear_key_set(KeySet& keys) noexcept;

namespace detail {
// Test hook: while set, every key digests to this value (forced collisions).
void force_key_digest(std::optional<std::uint64_t> digest) noexcept;
}  // namespace detail

}  // namespace velquarix
