#pragma once
// The verdict memo and the token-bitset cache of a structured session's mask computation.
//
// A memo entry remembers whether one automaton state passed one check of the incremental walk
// (the content check: every plain token, and in string mode every escaped token, stays live; the
// escape check: every invalid token is refused) for one vocabulary. Keys carry the vocabulary
// fingerprint, so a session that meets the same (node, state) again at a later step answers from
// the memo instead of walking the catalogue's tries.
//
// Capacity: floor(mask_memo_bytes / 48) entries, allocated at the first insert; below 48 bytes
// nothing is ever stored and a refused allocation leaves the memo empty (the shortcuts then only
// run their checks again: never an error). A full memo overwrites its entries in turn. Lookups do
// not refresh an entry and an insert does not look for an equal key.
//
// The token-bitset cache holds at most one shared bitset (the tokens one automaton cursor allows),
// keyed like the memo with check kind 0; kind 2 marks an empty cache.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/primitives/blake3_digest.hpp"

namespace velquarix {

// Bytes one memo entry counts against `mask_memo_bytes`.
inline constexpr std::uint64_t kMaskMemoEntryBytes = 48;

struct MaskMemoKey {
  Digest32 fingerprint{};
  std::uint32_t node = 0;
  std::uint32_t state = 0;
  std::uint8_t string_mode = 0;
  std::uint8_t check = 0;  // 0 content check, 1 escape check
  friend bool operator==(const MaskMemoKey&, const MaskMemoKey&) = default;
};

struct MaskMemoEntry {
  MaskMemoKey key;
  std::uint8_t verdict = 0;  // 1 passes, 0 fails
};

struct MaskMemo {
  std::vector<MaskMemoEntry> entries;
  std::uint64_t capacity = 0;  // entries allocated by the first insert
  std::uint64_t next_replacement = 0;
};

// The verdict of the first entry with `key`: 0 or 1; 2 when none matches.
[[nodiscard]] std::uint8_t memo_lookup(const MaskMemo& memo, const MaskMemoKey& key) noexcept;

// Stores (key, verdict) by the rule above.
void memo_insert(MaskMemo& memo, const MaskMemoKey& key, std::uint8_t verdict,
                 std::uint64_t mask_memo_bytes) noexcept;

struct TokenBitsetCache {
  std::shared_ptr<const std::vector<std::uint64_t>> words;
  std::uint64_t word_count = 0;
  MaskMemoKey key;
  std::uint8_t kind = 2;
};

}  // namespace velquarix
