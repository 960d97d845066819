#pragma once
// TrieCache: one ByteTrie build per vocabulary, shared by every bind, prewarm and structured
// matcher of that vocabulary, and retained within a byte budget.
//
// Keys are 32-byte vocabulary fingerprints. A key is absent, in flight (a pending BuildSlot in
// `in_flight`) or ready (an entry in `ready`). The first caller of an absent key builds; callers
// arriving meanwhile join the build and wait on its slot; callers of a ready key take the retained
// trie. Builds charge 48 x token bytes + 12 x (ids + 1) to the cache's own memory gate (8 permits,
// 1 GiB, 30-second wait, stage L4Bind) and give the permit back as soon as the build returns.
//
// Retention is least recently used within `byte_budget`. Every touch of a key (a ready hit, an
// insert) appends (key, new stamp) to `lru_queue` and stores the stamp in the entry, so each
// ready entry has exactly one current item in the queue (the one of its latest touch) and older
// items of the key are stale. Eviction pops the oldest items, dropping an entry only through its
// current item, until the new trie fits; because every ready entry is reachable that way, the
// retained bytes never exceed the budget. A trie larger than the whole budget is handed out and
// not kept (an oversized bypass). When the queue holds more than 4 x max(entries, 1) + 64 items
// the touch compacts it in place to the current items, keeping the one just appended for the
// touched key (whose entry receives its stamp right after the touch).
//
// Locks: the cache lock guards the five fields from `lru_queue` to `next_stamp`; the stats lock
// guards the four traffic counters. Order: cache lock, then stats lock. A slot's lock is never held
// with the cache lock, and no build, permit wait or slot wait runs under the cache lock, so other
// keys proceed meanwhile. Waiters receive the builder's trie (one more reference) or a clone of
// its error; a failed build is retained nowhere, moves no counter, and the next request builds
// again. A builder that unwinds still publishes "trie build failed to publish a result" to its
// waiters (TrieBuildPublishGuard in the .cpp) and returns the same error itself: no exception
// leaves get_or_build_trie.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "core/diagnostics/engine_error.hpp"
#include "core/gates/build_memory_gate.hpp"
#include "core/gates/build_slot.hpp"
#include "core/index/trie.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/seeded_hash.hpp"
#include "core/vocab/canonical.hpp"
#include "core/vocab/prepared.hpp"

namespace velquarix {

// The process-wide instance's retention budget (256 MiB).
inline constexpr std::uint64_t kSharedTrieCacheBytes = 268'435'456ULL;
// Every trie cache's own build gate; not configurable.
inline constexpr std::uint64_t kTrieCacheGatePermits = 8;
inline constexpr std::uint64_t kTrieCacheGateBytes = 1'073'741'824ULL;

// What a build reads, borrowed for the call. The alternative's index is the source kind's value:
// 0 a token map (its entry count capped at kTrieCacheBuildLimits.max_entries before it is laid
// out), 1 a canonical vocabulary (what every caller passes).
using TrieSource = std::variant<std::reference_wrapper<const TokenMap>,
                                std::reference_wrapper<const CanonicalVocabulary>>;

// One retained trie.
struct TrieCacheEntry {
  std::shared_ptr<const ByteTrie> trie;
  std::uint64_t bytes = 0;  // trie_retained_bytes(*trie), charged against the budget
  std::uint64_t stamp = 0;  // stamp of its latest touch
};

// The four traffic counters, copied together.
struct TrieCacheTraffic {
  std::uint64_t hits = 0;                // ready hits plus successful joins of another's build
  std::uint64_t misses = 0;              // successful builds, kept or not
  std::uint64_t evictions = 0;           // entries removed to make room
  std::uint64_t oversized_bypasses = 0;  // successful builds larger than the whole budget
  friend bool operator==(const TrieCacheTraffic&, const TrieCacheTraffic&) = default;
};

struct TrieCacheTestAccess;  // lets tests count and interrupt builds and inspect the queue

class TrieCache {
 public:
  explicit TrieCache(std::uint64_t byte_budget);
  TrieCache(const TrieCache&) = delete;
  TrieCache& operator=(const TrieCache&) = delete;

  [[nodiscard]] std::uint64_t byte_budget() const noexcept { return byte_budget_; }

 private:
  friend Result<std::shared_ptr<const ByteTrie>> get_or_build_trie(TrieCache& cache,
                                                                   TrieSource source,
                                                                   const Digest32& key);
  friend std::uint64_t touch_trie_lru(TrieCache& cache, const Digest32& key);
  friend void clear_trie_cache(TrieCache& cache);
  friend std::uint64_t trie_cache_entry_count(const TrieCache& cache);
  friend std::uint64_t trie_cache_retained_bytes(const TrieCache& cache);
  friend TrieCacheTraffic trie_cache_traffic(const TrieCache& cache);
  friend struct TrieCacheTestAccess;
  friend class TrieBuildPublishGuard;
  friend struct TrieCacheOps;

  struct LruItem {
    Digest32 key;
    std::uint64_t stamp;
  };
  using Slot = BuildSlot<std::shared_ptr<const ByteTrie>>;

  // Test seams, null outside tests: `before_build` runs in the builder before its permit request
  // and may throw to imitate a builder that unwinds; `on_join` runs in a caller that has joined
  // another's build, before it waits. Both receive the key.
  struct Hooks {
    void* context = nullptr;
    void (*before_build)(void* context, const Digest32& key) = nullptr;
    void (*on_join)(void* context, const Digest32& key) = nullptr;
  };

  BuildMemoryGate build_gate_;

  mutable std::mutex cache_mutex_;
  std::deque<LruItem> lru_queue_;
  std::unordered_map<Digest32, TrieCacheEntry, SeededDigestHash> ready_;
  std::unordered_map<Digest32, std::shared_ptr<Slot>, SeededDigestHash> in_flight_;
  std::uint64_t retained_bytes_ = 0;
  std::uint64_t next_stamp_ = 0;

  mutable std::mutex stats_mutex_;
  TrieCacheTraffic traffic_;

  const std::uint64_t byte_budget_;
  Hooks hooks_;
};

// The retained size the cache charges for `trie`: 4 x (edge-offset + leaf-offset + edge-target
// entries + reserved leaf-id entries) + 2 x edge-label entries + 320, saturating.
[[nodiscard]] std::uint64_t trie_retained_bytes(const ByteTrie& trie) noexcept;

// The trie of `source`, whose fingerprint is `key`: retained (a hit), joined from a build in
// progress (a hit), or built here (a miss) and retained within the budget. Blocks while it waits
// for a build or a permit; callers release the interpreter lock around it. Errors: the gate's
// refusals at L4Bind (an estimate above 1 GiB at once, else its time-out), "vocabulary entry count
// exceeds the trie build limit" for a token map of more than 16,777,216 entries, the errors of
// prepare_from_token_map and build_vocabulary_trie, "trie build failed to publish a result", and
// "trie cache allocation failed" when the cache's own bookkeeping cannot allocate.
[[nodiscard]] Result<std::shared_ptr<const ByteTrie>> get_or_build_trie(TrieCache& cache,
                                                                        TrieSource source,
                                                                        const Digest32& key);

// Appends (key, next stamp) to the queue, compacting it when it passes its bound, and returns the
// stamp; the caller stores it in the key's entry (or inserts the entry) right after. Requires the
// cache lock.
std::uint64_t touch_trie_lru(TrieCache& cache, const Digest32& key);

// Drops every retained trie, empties the queue and restarts the stamps. The traffic counters,
// the budget and the builds in flight stay; a build finishing later is retained as usual, and
// tries handed out before stay valid.
void clear_trie_cache(TrieCache& cache);

// Each read under the cache lock.
[[nodiscard]] std::uint64_t trie_cache_entry_count(const TrieCache& cache);
[[nodiscard]] std::uint64_t trie_cache_retained_bytes(const TrieCache& cache);
// Copied together under the stats lock.
[[nodiscard]] TrieCacheTraffic trie_cache_traffic(const TrieCache& cache);

// The process-wide cache (budget kSharedTrieCacheBytes), made on first use and never destroyed.
[[nodiscard]] TrieCache& shared_trie_cache();

}  // namespace velquarix
