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
//
// Below both sits `SharedMaskStore`, one per plan handle: the verdicts and bitsets every session
// of the plan computed. They depend on the plan's node, its automaton state, the vocabulary and
// the work and scratch budgets the checks ran under, never on the session, so a new session of a
// busy schema finds them there instead of walking the catalogue's tries again. A session asks it
// only when its own memo or cache misses and copies what it finds into them, so the session
// level keeps its own capacity and replacement; the store answers exactly what the check would
// answer and so never changes a mask.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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
  // 0 content check, 1 escape check, 2 closure-is-self (no vocabulary), 3 no plain token of a
  // regular value meets an accepting state, 12 the rests of a quoted prefix's string tokens
  // (the prefix's index in string_mode) keep a regular value live, 13 a regular value refuses
  // every rest of a quoted prefix that breaks the string (index alike); bitsets: 5 the escaped and
  // invalid tokens a pattern string body takes, 6 the document's first mask, 7 which contents
  // before a pattern string's closing quote the string takes with its quote, 14 the first mask's
  // mark (the resources it was computed with, and its token count)
  std::uint8_t check = 0;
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

struct StructuredPlan;

// A memo key with the budgets its check ran under.
struct SharedMaskKey {
  MaskMemoKey memo;
  std::uint64_t work_budget = 0;
  std::uint64_t scratch_limit = 0;
  friend bool operator==(const SharedMaskKey&, const SharedMaskKey&) = default;
};

struct SharedMaskKeyHash {
  [[nodiscard]] std::size_t operator()(const SharedMaskKey& key) const noexcept;
};

// Bytes a stored verdict counts against the store's cap (its hash node and bucket), and what a
// bitset counts beside its words (its node and bucket in the map of keys, the same in the set of
// images, the allocator's headers).
inline constexpr std::uint64_t kSharedVerdictBytes = 112;
inline constexpr std::uint64_t kSharedBitsetOverheadBytes = 160;
// The fixed cap of one plan handle's store: some ten thousand verdicts or some eighty o200k
// bitsets; past it the store keeps what it has and refuses the rest.
inline constexpr std::uint64_t kSharedMaskStoreBytes = 2u << 20;

// Thread-safe: every member takes the store's lock. Lookups answer 2 (or null) for an absent
// key; a refused allocation or a full store only leaves the entry out.
class SharedMaskStore {
 public:
  explicit SharedMaskStore(std::weak_ptr<const StructuredPlan> plan,
                           std::uint64_t byte_cap = kSharedMaskStoreBytes) noexcept;

  // Whether the store belongs to `plan` (node ids and states are that plan's).
  [[nodiscard]] bool serves(const std::shared_ptr<const StructuredPlan>& plan) const noexcept;

  [[nodiscard]] std::uint8_t find_verdict(const SharedMaskKey& key) const noexcept;
  void keep_verdict(const SharedMaskKey& key, std::uint8_t verdict) noexcept;

  [[nodiscard]] std::shared_ptr<const std::vector<std::uint64_t>> find_bitset(
      const SharedMaskKey& key) const noexcept;
  // Words the store already holds under another key count only the new entry's overhead.
  void keep_bitset(const SharedMaskKey& key,
                   const std::shared_ptr<const std::vector<std::uint64_t>>& words) noexcept;

  // The plan's content digest (first_mask_content.hpp) with what it depends on beyond the plan:
  // `inputs` digests the vocabulary and limits it was computed under; `units` is what computing
  // it charged, charged again by each use; `ok` false where the plan has none.
  struct ContentDigest {
    Digest32 inputs{};
    Digest32 digest{};
    std::uint64_t units = 0;
    bool ok = false;
  };
  // The one kept under `inputs` (the last one computed): a plan's sessions digest it once.
  [[nodiscard]] std::optional<ContentDigest> find_content_digest(
      const Digest32& inputs) const noexcept;
  void keep_content_digest(const ContentDigest& digest) noexcept;

  [[nodiscard]] std::uint64_t bytes_held() const noexcept;
  // The most the store can ever take up: its record and its byte cap.
  [[nodiscard]] std::uint64_t retained_bound() const noexcept {
    return sizeof(SharedMaskStore) + byte_cap_;
  }

 private:
  const std::weak_ptr<const StructuredPlan> plan_;
  const std::uint64_t byte_cap_;
  mutable std::mutex mutex_;
  std::unordered_map<SharedMaskKey, std::uint8_t, SharedMaskKeyHash> verdicts_;
  // The bitsets by key, and the images they hold (an image may stand under several keys): a
  // process-wide store keeps thousands, and each lookup is one probe, not a pass over them all.
  std::unordered_map<SharedMaskKey, std::shared_ptr<const std::vector<std::uint64_t>>,
                     SharedMaskKeyHash>
      bitsets_;
  std::unordered_set<const std::vector<std::uint64_t>*> images_;
  std::uint64_t bytes_ = 0;
  std::optional<ContentDigest> content_digest_;
};

struct TokenBitsetCache {
  std::shared_ptr<const std::vector<std::uint64_t>> words;
  std::uint64_t word_count = 0;
  MaskMemoKey key;
  std::uint8_t kind = 2;
};

}  // namespace velquarix
