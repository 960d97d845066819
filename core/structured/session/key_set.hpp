#pragma once
// Key storage of objects: the digest of a key, the per-object key set that refuses a repeated key
// at its closing quote, and its budgeted growth.
//
// The texts live once, in the state's `KeyArena`; a key set maps a key's digest (SipHash-1-3
// under the state's keys over the 8-byte little-endian length and the bytes) to the arena spans
// of the keys with that digest, compared byte by byte, so a digest collision never makes two
// different keys equal. The table's slot count is its capacity, charged at 40 bytes a slot; it
// grows only in `key_set_reserve`, before anything is journalled, so the insertion that follows
// cannot fail half-way.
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

// Empties a set for reuse, keeping its table (still charged) and crediting its lists.
void clear_key_set(SessionState& state, KeySet& keys) noexcept;

// Puts the set's keys back into a table of `slots` slots, the size it had before insertions
// that were then taken back grew it: the bytes the dropped slots were charged, to be credited.
// 0, the set unchanged, when the table is no larger, its keys do not fit, or the allocator
// refuses. The byte-ordered list is left to the caller (it keeps room for a key per slot).
[[nodiscard]] std::uint64_t shrink_key_set_table(KeySet& keys, std::uint64_t slots) noexcept;

namespace detail {
// Test hook: while set, every key digests to this value (forced collisions).
void force_key_digest(std::optional<std::uint64_t> digest) noexcept;
}  // namespace detail

}  // namespace velquarix
