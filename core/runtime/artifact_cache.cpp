// The artifact cache's operations. The essay on keys, single flight, counting and retention is in
// the header; here are the steps of one request:
//
//  1. under the cache lock: a kept entry answers (a hit, its entry touched), else a build in flight
//     is joined, else a pending slot is inserted;
//  2. a joiner waits on the slot with no lock held; a builder runs the build step with no lock
//     held, publishes to the slot, then takes the cache lock again to remove the slot, count the
//     miss and keep the result within the budget.
// Only the cache's own bookkeeping allocates under the lock (a queue item, a map node); a refused
// allocation there leaves a built artifact unkept rather than failing it.

#include "core/runtime/artifact_cache.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/little_endian.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

namespace {

constexpr std::string_view kKeyDomain = "VQIR-artifact-key-semantic-executable-v1";
static_assert(kKeyDomain.size() == 40);

constexpr std::string_view kPublishFailed = "artifact build failed to publish a result";

EngineError publish_failed() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind, kPublishFailed);
}

EngineError cache_allocation_error(std::string_view what) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                           "artifact cache allocation")
      .with_observed(what);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_add<std::uint64_t>(a, b);
}

bool names(const ArtifactKey& key, const Digest32& digest, const Digest32& fingerprint,
           std::uint64_t mask_width, BindMode mode) noexcept {
  return key.digest == digest && key.fingerprint == fingerprint && key.mask_width == mask_width &&
         key.bind_mode == mode;
}

}  // namespace

bool operator==(const ArtifactKey& a, const ArtifactKey& b) noexcept {
  if (!names(a, b.digest, b.fingerprint, b.mask_width, b.bind_mode)) return false;
  if (a.semantic == b.semantic) return true;
  if (a.semantic == nullptr || b.semantic == nullptr) return false;
  return *a.semantic == *b.semantic;
}

std::size_t ArtifactKeyHash::operator()(const ArtifactKey& key) const noexcept {
  std::uint64_t h = 0;
  for (const Digest32* d : {&key.digest, &key.fingerprint}) {
    for (std::size_t i = 0; i < d->size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, d->data() + i, 8);
      h = seeded_mix(h, word);
    }
  }
  h = seeded_mix(h, key.mask_width);
  return static_cast<std::size_t>(seeded_mix(h, static_cast<std::uint64_t>(key.bind_mode)));
}

Result<ArtifactKey> make_artifact_key(std::span<const std::uint8_t> semantic_bytes,
                                      const Digest32& fingerprint, std::uint64_t mask_width,
                                      BindMode bind_mode) {
  ArtifactKey key;
  try {
    key.semantic =
        std::make_shared<const std::vector<std::uint8_t>>(semantic_bytes.begin(),
                                                          semantic_bytes.end());
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "artifact key allocation");
  } catch (const std::length_error&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "artifact key allocation");
  }
  Blake3Hasher hasher;
  hasher.update(kKeyDomain);
  std::uint8_t length[8];
  store_le(length, static_cast<std::uint64_t>(semantic_bytes.size()), 8);
  hasher.update(length, sizeof length);
  hasher.update(semantic_bytes);
  key.digest = hasher.finalize();
  key.fingerprint = fingerprint;
  key.mask_width = mask_width;
  key.bind_mode = bind_mode;
  return key;
}

std::uint64_t artifact_entry_size(const IndexArtifact& artifact, const ArtifactKey& key) noexcept {
  const std::uint64_t semantic = key.semantic != nullptr ? key.semantic->size() : 0;
  const std::uint64_t key_bytes = sat_add(semantic, kArtifactKeyFixedBytes);
  return sat_add(sat_add(artifact_retained_bytes(artifact), key_bytes), kArtifactEntryFixedBytes);
}

// Publishes "artifact build failed to publish a result" when a build step is left by unwinding,
// so no waiter waits forever, and takes the key out of `in_flight_`. It moves no counter and keeps
// nothing. Disarmed once the builder has published.
class ArtifactSlotGuard {
 public:
  ArtifactSlotGuard(ArtifactCache& cache, const ArtifactKey& key,
                    std::shared_ptr<ArtifactCache::Slot> slot) noexcept
      : cache_(cache), key_(key), slot_(std::move(slot)) {}
  ArtifactSlotGuard(const ArtifactSlotGuard&) = delete;
  ArtifactSlotGuard& operator=(const ArtifactSlotGuard&) = delete;
  ~ArtifactSlotGuard();

  void disarm() noexcept { armed_ = false; }

 private:
  ArtifactCache& cache_;
  const ArtifactKey& key_;
  std::shared_ptr<ArtifactCache::Slot> slot_;
  bool armed_ = true;
};

struct ArtifactCacheOps {
  using Cache = ArtifactCache;

  // Whether `item` is live: `ready_` holds an entry with its key fields and its stamp. Requires
  // the lock. Reads the map through a probe key, whose semantic bytes are not compared by the
  // hash, so the entries of every semantic text under these fields are visited by the bucket.
  static bool is_live(const Cache& cache, const Cache::LruItem& item) {
    return find_item(cache, item) != cache.ready_.end();
  }

  // The entry `item` is live for, or end(). The maps hash the four fields the item names, so the
  // item's bucket holds every candidate; the semantic bytes tell them apart only through the
  // stamp, which is unique per touch.
  static auto find_item(const Cache& cache, const Cache::LruItem& item)
      -> decltype(cache.ready_.cbegin()) {
    ArtifactKey probe;
    probe.digest = item.digest;
    probe.fingerprint = item.fingerprint;
    probe.mask_width = item.mask_width;
    probe.bind_mode = item.bind_mode;
    const std::size_t bucket = cache.ready_.bucket(probe);
    for (auto it = cache.ready_.cbegin(bucket); it != cache.ready_.cend(bucket); ++it) {
      if (names(it->first, item.digest, item.fingerprint, item.mask_width, item.bind_mode) &&
          it->second.stamp == item.stamp) {
        // Convert the local iterator to a map iterator by key (the key is unique in the map).
        return cache.ready_.find(it->first);
      }
    }
    return cache.ready_.end();
  }

  static void insert_in_flight(Cache& cache, const ArtifactKey& key,
                               const std::shared_ptr<Cache::Slot>& slot) {
    cache.in_flight_.emplace(key, slot);
  }

  // Removes `key` from `in_flight_` when it still names `slot`. Requires the lock.
  static void take_in_flight(Cache& cache, const ArtifactKey& key,
                             const std::shared_ptr<Cache::Slot>& slot) noexcept {
    const auto it = cache.in_flight_.find(key);
    if (it != cache.in_flight_.end() && it->second == slot) cache.in_flight_.erase(it);
  }

  // Step 8 after a successful build: the miss, then the entry kept within the budget.
  static void keep(Cache& cache, const ArtifactKey& key, const ArtifactPtr& artifact) {
    cache.misses_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t size = artifact_entry_size(*artifact, key);
    if (size > cache.byte_budget_) {
      cache.oversized_bypasses_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    evict_artifacts_to_fit(cache, size, cache.byte_budget_);
    try {
      const std::uint64_t stamp = touch_artifact_lru(cache, key);
      auto [it, inserted] = cache.ready_.try_emplace(key);
      if (!inserted) {
        // Replaced (unreachable under single flight): its size goes back before the new one is
        // added, so `bytes_` stays the sum of the kept sizes.
        cache.bytes_ -= std::min(cache.bytes_, it->second.size);
      }
      it->second = Cache::Entry{artifact, size, stamp};
    } catch (const std::bad_alloc&) {
      return;  // not kept; an item already appended names no entry's stamp, so it is stale
    }
    cache.bytes_ = sat_add(cache.bytes_, size);
  }
};

ArtifactSlotGuard::~ArtifactSlotGuard() {
  if (!armed_) return;
  // A no-op when the builder published before it unwound; either way the waiters are awake.
  slot_->publish_error(publish_failed());
  std::lock_guard lock(cache_.mutex_);
  ArtifactCacheOps::take_in_flight(cache_, key_, slot_);
}

std::uint64_t touch_artifact_lru(ArtifactCache& cache, const ArtifactKey& key) {
  const std::uint64_t stamp = sat_add(cache.stamp_, 1);
  cache.lru_.push_back({key.digest, key.fingerprint, key.mask_width, key.bind_mode, stamp});
  cache.stamp_ = stamp;
  const std::uint64_t n = cache.ready_.size();
  constexpr std::uint64_t kCompactionCap = 1ULL << 62;
  if (n < kCompactionCap && cache.lru_.size() > 4 * std::max<std::uint64_t>(n, 1) + 64) {
    // The item just pushed counts as live: its entry takes the stamp right after this returns.
    const std::size_t last = cache.lru_.size() - 1;
    std::size_t i = 0;
    std::erase_if(cache.lru_, [&](const ArtifactCache::LruItem& item) {
      return i++ != last && !ArtifactCacheOps::is_live(cache, item);
    });
  }
  return stamp;
}

void evict_artifacts_to_fit(ArtifactCache& cache, std::uint64_t incoming, std::uint64_t budget) {
  while (sat_add(cache.bytes_, incoming) > budget && !cache.lru_.empty()) {
    const ArtifactCache::LruItem item = cache.lru_.front();
    cache.lru_.pop_front();
    const auto it = ArtifactCacheOps::find_item(cache, item);
    if (it == cache.ready_.end()) continue;  // stale
    cache.bytes_ -= std::min(cache.bytes_, it->second.size);
    cache.ready_.erase(it);
    cache.evictions_.fetch_add(1, std::memory_order_relaxed);
  }
}

Result<ArtifactPtr> get_or_bind_artifact(ArtifactCache& cache, const ArtifactKey& key,
                                         ArtifactBuild build) {
  std::shared_ptr<ArtifactCache::Slot> slot;
  bool builder = false;
  {
    std::lock_guard lock(cache.mutex_);
    if (auto it = cache.ready_.find(key); it != cache.ready_.end()) {
      try {
        it->second.stamp = touch_artifact_lru(cache, key);
      } catch (const std::bad_alloc&) {
        // The entry keeps its stamp and so its live item.
      }
      cache.hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second.artifact;
    }
    if (auto it = cache.in_flight_.find(key); it != cache.in_flight_.end()) {
      slot = it->second;
    } else {
      try {
        auto fresh = std::make_shared<ArtifactCache::Slot>();
        ArtifactCacheOps::insert_in_flight(cache, key, fresh);
        slot = std::move(fresh);
      } catch (const std::bad_alloc&) {
        return std::unexpected(cache_allocation_error("artifact build slot"));
      }
      builder = true;
    }
  }
  if (!builder) {
    try {
      if (cache.hooks_.on_join != nullptr) cache.hooks_.on_join(cache.hooks_.context, key);
      Result<ArtifactPtr> joined = slot->wait();
      if (joined) cache.hits_.fetch_add(1, std::memory_order_relaxed);
      return joined;
    } catch (const std::bad_alloc&) {
      return std::unexpected(cache_allocation_error("copy of a build error"));
    }
  }
  try {
    ArtifactSlotGuard guard(cache, key, slot);
    Result<ArtifactPtr> result = [&]() -> Result<ArtifactPtr> {
      auto built = build();
      if (!built) return std::unexpected(std::move(built.error()));
      return std::make_shared<const IndexArtifact>(std::move(*built));
    }();
    if (result) {
      slot->publish_value(*result);
    } else {
      slot->publish_error(clone_engine_error(result.error()));
    }
    guard.disarm();
    std::lock_guard lock(cache.mutex_);
    ArtifactCacheOps::take_in_flight(cache, key, slot);
    if (result) ArtifactCacheOps::keep(cache, key, *result);
    return result;
  } catch (...) {
    // The guard has published (unless the builder had) and removed the slot; the builder returns
    // what its waiters received.
    try {
      return slot->wait();
    } catch (...) {
      return std::unexpected(publish_failed());
    }
  }
}

void purge_artifact_cache(ArtifactCache& cache) {
  // The artifacts are released after the lock: their tables may be large.
  decltype(cache.ready_) dropped;
  {
    std::lock_guard lock(cache.mutex_);
    dropped.swap(cache.ready_);
    cache.lru_.clear();
    cache.lru_.shrink_to_fit();
    cache.bytes_ = 0;
    cache.stamp_ = 0;
  }
}

std::uint64_t artifact_cache_entry_count(const ArtifactCache& cache) {
  std::lock_guard lock(cache.mutex_);
  return cache.ready_.size();
}

std::uint64_t artifact_cache_retained_bytes(const ArtifactCache& cache) {
  std::lock_guard lock(cache.mutex_);
  return cache.bytes_;
}

ArtifactCacheStats artifact_cache_stats(const ArtifactCache& cache) {
  ArtifactCacheStats stats;
  stats.hits = cache.hits_.load(std::memory_order_relaxed);
  stats.misses = cache.misses_.load(std::memory_order_relaxed);
  stats.evictions = cache.evictions_.load(std::memory_order_relaxed);
  stats.oversized_bypasses = cache.oversized_bypasses_.load(std::memory_order_relaxed);
  stats.entries = artifact_cache_entry_count(cache);
  stats.bytes = artifact_cache_retained_bytes(cache);
  return stats;
}

}  // namespace velquarix
