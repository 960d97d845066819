#pragma once
// ArtifactCache: the index artifacts bound to one vocabulary, shared by every request that binds
// the same executable to it in the same requested mode, and kept within a byte budget.
//
// Keys. An `ArtifactKey` is the executable's semantic bytes (its IR wire form, copied), their
// digest, the vocabulary fingerprint, the mask width and the bind mode the caller requested, before
// any fallback: an artifact bound Lazy after a Packed request that did not fit stays under the
// Packed key. Keys compare in full, the semantic bytes included; the maps hash only the digest,
// fingerprint, width and mode.
//
// Single flight. A key is ready (an entry in `ready_`), in flight (a pending BuildSlot in
// `in_flight_`) or absent. The first caller of an absent key runs the caller's build step with no
// lock held; callers arriving meanwhile wait on its slot and receive the same artifact (a hit) or
// a copy of its error (no counter moves). The builder publishes to the slot first and only then
// takes the cache lock again, so no thread ever holds the cache lock and a slot lock together. A
// builder that unwinds or returns without publishing still hands its waiters "artifact build
// failed to publish a result" (ArtifactSlotGuard) and returns that error itself.
//
// Counting: only successful builds count. misses: successful builds by the requesting thread;
// hits: answers from a kept entry or from another thread's successful build; evictions: entries
// removed to make room; oversized_bypasses: successful results larger than the whole budget (handed
// out, kept nowhere, nothing evicted for them). A failed build moves nothing and keeps nothing.
//
// Retention. An entry costs artifact_retained_bytes + (semantic length + 96) + 336, saturating.
// Every touch (a hit, an insertion) issues a new stamp, stores it in the entry and appends (key
// fields, stamp) to `lru_`; an item is live while its entry still carries its stamp. Eviction pops
// the oldest items and removes an entry only through its live item, so every kept entry is
// reachable and `bytes_` never exceeds the budget after an insertion. When the queue passes
// 4 x max(entries, 1) + 64 items a touch compacts it in place to the live items plus the one just
// pushed (whose entry takes its stamp right after the touch). There is no generation: a build that
// finishes after a purge still keeps its result.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/gates/build_slot.hpp"
#include "core/index/bind_mode.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/runtime/index_artifact.hpp"
#include "core/runtime/schema_executable.hpp"

namespace velquarix {

// Every vocabulary's artifact budget (256 MiB).
inline constexpr std::uint64_t kArtifactCacheBytes = 268'435'456ULL;
// What an entry costs beyond its artifact: the key's record plus its semantic bytes, and the
// entry's own record.
inline constexpr std::uint64_t kArtifactKeyFixedBytes = 96;
inline constexpr std::uint64_t kArtifactEntryFixedBytes = 336;

struct ArtifactKey {
  Digest32 digest{};       // BLAKE3 of the domain text, the semantic length (u64 LE), the bytes
  Digest32 fingerprint{};  // the vocabulary's
  SharedBytes semantic;    // never null once made by make_artifact_key
  std::uint64_t mask_width = 0;
  BindMode bind_mode = BindMode::Packed;

  // Every field, the semantic bytes compared in full (length, then content).
  friend bool operator==(const ArtifactKey& a, const ArtifactKey& b) noexcept;
};

// Hashes the digest, fingerprint, mask width and bind mode under the process key.
struct ArtifactKeyHash {
  [[nodiscard]] std::size_t operator()(const ArtifactKey& key) const noexcept;
};

// The key of `semantic_bytes` bound to a vocabulary of `fingerprint` and `mask_width` in the
// requested `bind_mode`; the bytes are copied into a new shared array. InternalLimitExceeded
// (L4Bind) "artifact key allocation" when the copy cannot be allocated.
[[nodiscard]] Result<ArtifactKey> make_artifact_key(std::span<const std::uint8_t> semantic_bytes,
                                                    const Digest32& fingerprint,
                                                    std::uint64_t mask_width, BindMode bind_mode);

// What an entry is charged, saturating.
[[nodiscard]] std::uint64_t artifact_entry_size(const IndexArtifact& artifact,
                                                const ArtifactKey& key) noexcept;

using ArtifactPtr = std::shared_ptr<const IndexArtifact>;

// (entries, bytes, hits, misses, evictions, oversized_bypasses), entries first.
struct ArtifactCacheStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t oversized_bypasses = 0;
  friend bool operator==(const ArtifactCacheStats&, const ArtifactCacheStats&) = default;
};

// The caller's build step, borrowed for one call: a callable returning Result<IndexArtifact>.
class ArtifactBuild {
 public:
  // Borrows `f`, which must outlive the call it is passed to (a lambda written in the call does).
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ArtifactBuild>)
  ArtifactBuild(F&& f) noexcept  // NOLINT(google-explicit-constructor): passed like a view
      : context_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* c) { return (*static_cast<std::remove_reference_t<F>*>(c))(); }) {}
  [[nodiscard]] Result<IndexArtifact> operator()() const { return call_(context_); }

 private:
  void* context_;
  Result<IndexArtifact> (*call_)(void*);
};

struct ArtifactCacheTestAccess;  // lets tests watch joins and read the queue

class ArtifactCache {
 public:
  explicit ArtifactCache(std::uint64_t byte_budget = kArtifactCacheBytes) noexcept
      : byte_budget_(byte_budget) {}
  ArtifactCache(const ArtifactCache&) = delete;
  ArtifactCache& operator=(const ArtifactCache&) = delete;

  [[nodiscard]] std::uint64_t byte_budget() const noexcept { return byte_budget_; }

 private:
  friend struct ArtifactCacheOps;
  friend Result<std::shared_ptr<const IndexArtifact>> get_or_bind_artifact(ArtifactCache& cache,
                                                                           const ArtifactKey& key,
                                                                           ArtifactBuild build);
  friend struct ArtifactCacheTestAccess;
  friend class ArtifactSlotGuard;
  friend std::uint64_t touch_artifact_lru(ArtifactCache& cache, const ArtifactKey& key);
  friend void evict_artifacts_to_fit(ArtifactCache& cache, std::uint64_t incoming,
                                     std::uint64_t budget);
  friend void purge_artifact_cache(ArtifactCache& cache);
  friend std::uint64_t artifact_cache_entry_count(const ArtifactCache& cache);
  friend std::uint64_t artifact_cache_retained_bytes(const ArtifactCache& cache);
  friend ArtifactCacheStats artifact_cache_stats(const ArtifactCache& cache);

  using Slot = BuildSlot<ArtifactPtr>;

  // The key's fields without the semantic bytes: what a queue item names.
  struct LruItem {
    Digest32 digest;
    Digest32 fingerprint;
    std::uint64_t mask_width;
    BindMode bind_mode;
    std::uint64_t stamp;
  };
  struct Entry {
    ArtifactPtr artifact;
    std::uint64_t size = 0;
    std::uint64_t stamp = 0;
  };
  // Test seam, null outside tests: runs in a caller that joined another's build, before it waits.
  struct Hooks {
    void* context = nullptr;
    void (*on_join)(void* context, const ArtifactKey& key) = nullptr;
  };

  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> oversized_bypasses_{0};

  mutable std::mutex mutex_;  // guards the five fields below
  std::deque<LruItem> lru_;
  std::unordered_map<ArtifactKey, Entry, ArtifactKeyHash> ready_;
  std::unordered_map<ArtifactKey, std::shared_ptr<Slot>, ArtifactKeyHash> in_flight_;
  std::uint64_t bytes_ = 0;
  std::uint64_t stamp_ = 0;

  const std::uint64_t byte_budget_;
  Hooks hooks_;
};

// The artifact kept under `key`, joined from a build in progress, or built here by `build` (run
// with no lock held) and kept within the budget. Errors: the build's own (a copy to each waiter),
// "artifact build failed to publish a result" (InternalLimitExceeded, L4Bind) when the build step
// unwound, and InternalLimitExceeded (L4Bind) "artifact cache allocation" when the cache's own
// bookkeeping cannot allocate before the build.
[[nodiscard]] Result<ArtifactPtr> get_or_bind_artifact(ArtifactCache& cache,
                                                       const ArtifactKey& key,
                                                       ArtifactBuild build);

// Appends (key, next stamp) to the queue, compacting it past its bound, and returns the stamp; the
// caller stores it in the key's entry (or inserts the entry) right after. Requires the cache lock.
// May throw std::bad_alloc from the append; then nothing has changed.
std::uint64_t touch_artifact_lru(ArtifactCache& cache, const ArtifactKey& key);

// Pops the oldest items, removing the entries they are live for, until `incoming` more bytes fit
// `budget` or the queue is empty. Requires the cache lock.
void evict_artifacts_to_fit(ArtifactCache& cache, std::uint64_t incoming, std::uint64_t budget);

// Drops every entry, empties the queue, and sets the bytes and the stamp to 0; the counters and
// the builds in flight stay (and still keep their results).
void purge_artifact_cache(ArtifactCache& cache);

// Each under the cache lock.
[[nodiscard]] std::uint64_t artifact_cache_entry_count(const ArtifactCache& cache);
[[nodiscard]] std::uint64_t artifact_cache_retained_bytes(const ArtifactCache& cache);

// The four counters read first, then the entry count and the bytes, each under its own hold of the
// lock: not one atomic snapshot.
[[nodiscard]] ArtifactCacheStats artifact_cache_stats(const ArtifactCache& cache);

}  // namespace velquarix
