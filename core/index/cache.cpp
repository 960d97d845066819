// get_or_build_trie and the retention rules of TrieCache. The essay on keys, locks and the queue is
// in the header; here are the steps.
//
// A request takes the cache lock once to classify the key: ready (touch, count a hit, return),
// in flight (take the slot, leave, wait on it), or absent (insert a pending slot, leave, build).
// The builder estimates, takes a permit, builds, gives the permit back, publishes to the slot and
// only then takes the cache lock again to remove the slot and retain the trie. Only the cache's own
// bookkeeping allocates under the cache lock (a queue item, a map node); a refused allocation there
// leaves the trie unretained rather than failing a build that succeeded.

#include "core/index/cache.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "core/diagnostics/reservation_error.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix {

namespace {

using TriePtr = std::shared_ptr<const ByteTrie>;

constexpr std::string_view kPublishFailed = "trie build failed to publish a result";
constexpr std::string_view kCacheAllocationFailed = "trie cache allocation failed";
constexpr std::string_view kTrieAllocationFailed = "trie build allocation failed";
constexpr std::string_view kTokenMapEntriesExceeded =
    "vocabulary entry count exceeds the trie build limit";

EngineError publish_failed() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind, kPublishFailed);
}

// 48 x token bytes + 12 x (ids + 1), saturating: the builder's arrays and its working path.
std::uint64_t build_estimate(const TrieSource& source) noexcept {
  std::uint64_t bytes = 0;
  std::uint64_t ids = 0;
  if (source.index() == 1) {
    const CanonicalVocabulary& vocabulary = std::get<1>(source).get();
    // The records lie back to back in the blob, so its length is the token byte total.
    bytes = vocabulary.prepared().blob.size();
    ids = vocabulary.id_count();
  } else {
    for (const auto& [token, token_ids] : std::get<0>(source).get().tokens) {
      bytes = saturating_add<std::uint64_t>(bytes, token.size());
      ids = saturating_add<std::uint64_t>(ids, token_ids.size());
    }
  }
  return saturating_add(saturating_mul<std::uint64_t>(48, bytes),
                        saturating_mul<std::uint64_t>(12, saturating_add<std::uint64_t>(ids, 1)));
}

Result<ByteTrie> build_from_source(const TrieSource& source, const Digest32& key) {
  if (source.index() == 1) {
    return build_vocabulary_trie(std::get<1>(source).get().prepared(), key, kTrieCacheBuildLimits);
  }
  const TokenMap& map = std::get<0>(source).get();
  // Checked before the map is laid out, so an oversized map costs no copy.
  if (map.tokens.size() > kTrieCacheBuildLimits.max_entries) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, kTokenMapEntriesExceeded);
  }
  auto prepared = prepare_from_token_map(map);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return build_vocabulary_trie(*prepared, key, kTrieCacheBuildLimits);
}

}  // namespace

// Publishes "trie build failed to publish a result" when the build path ends by unwinding, so no
// waiter waits forever, and takes the key out of `in_flight`. Disarmed on the ordinary path.
class TrieBuildPublishGuard {
 public:
  TrieBuildPublishGuard(TrieCache& cache, std::shared_ptr<TrieCache::Slot> slot,
                        const Digest32& key) noexcept
      : cache_(cache), slot_(std::move(slot)), key_(key) {}
  TrieBuildPublishGuard(const TrieBuildPublishGuard&) = delete;
  TrieBuildPublishGuard& operator=(const TrieBuildPublishGuard&) = delete;

  ~TrieBuildPublishGuard() {
    if (!armed_) return;
    // A no-op when the builder published before it unwound; either way the waiters are awake.
    slot_->publish_error(publish_failed());
    std::lock_guard lock(cache_.cache_mutex_);
    // Only this build's own slot: a later build of the key may have inserted another.
    if (auto it = cache_.in_flight_.find(key_);
        it != cache_.in_flight_.end() && it->second == slot_) {
      cache_.in_flight_.erase(it);
    }
  }

  void disarm() noexcept { armed_ = false; }

 private:
  TrieCache& cache_;
  std::shared_ptr<TrieCache::Slot> slot_;
  Digest32 key_;
  bool armed_ = true;
};

struct TrieCacheOps {
  // Waits for another caller's build; a trie counts one hit, an error moves no counter.
  static Result<TriePtr> join(TrieCache& cache, const TrieCache::Slot& slot, const Digest32& key) {
    if (cache.hooks_.on_join != nullptr) cache.hooks_.on_join(cache.hooks_.context, key);
    Result<TriePtr> result = slot.wait();
    if (result) {
      std::lock_guard stats(cache.stats_mutex_);
      cache.traffic_.hits += 1;
    }
    return result;
  }

  // Permit, build, permit back, and the trie in shared storage; publishes nothing.
  static Result<TriePtr> build_unpublished(TrieCache& cache, const TrieSource& source,
                                           const Digest32& key) {
    Result<ByteTrie> trie = [&]() -> Result<ByteTrie> {
      if (cache.hooks_.before_build != nullptr) {
        cache.hooks_.before_build(cache.hooks_.context, key);
      }
      auto permit = acquire_memory_permit(cache.build_gate_, build_estimate(source));
      if (!permit) return std::unexpected(std::move(permit.error()));
      return build_from_source(source, key);
    }();  // the permit is back here, before the trie is even wrapped
    if (!trie) return std::unexpected(std::move(trie.error()));
    try {
      return std::make_shared<const ByteTrie>(std::move(*trie));
    } catch (const std::bad_alloc&) {
      return std::unexpected(
          reservation_error(Stage::L4Bind, kTrieAllocationFailed, "shared trie"));
    }
  }

  // Under the cache lock, with the stats lock taken inside it: the slot leaves `in_flight`, and a
  // built trie is counted and retained when it fits the budget at all.
  static void finish(TrieCache& cache, const std::shared_ptr<TrieCache::Slot>& slot,
                     const Digest32& key, const Result<TriePtr>& result) {
    std::lock_guard lock(cache.cache_mutex_);
    if (auto it = cache.in_flight_.find(key); it != cache.in_flight_.end() && it->second == slot) {
      cache.in_flight_.erase(it);
    }
    if (!result) return;
    std::lock_guard stats(cache.stats_mutex_);
    cache.traffic_.misses += 1;
    const std::uint64_t size = trie_retained_bytes(**result);
    if (size > cache.byte_budget_) {
      cache.traffic_.oversized_bypasses += 1;
      return;
    }
    // Only the key's builder inserts it, so no entry is expected here; should one exist, it is
    // replaced, never counted twice.
    if (auto it = cache.ready_.find(key); it != cache.ready_.end()) {
      cache.retained_bytes_ -= it->second.bytes;
      cache.ready_.erase(it);
    }
    // Every ready entry has one current item, so emptying the queue would evict them all and the
    // loop always ends with the new trie fitting.
    while (saturating_add(cache.retained_bytes_, size) > cache.byte_budget_ &&
           !cache.lru_queue_.empty()) {
      const TrieCache::LruItem item = cache.lru_queue_.front();
      cache.lru_queue_.pop_front();
      auto it = cache.ready_.find(item.key);
      if (it == cache.ready_.end() || it->second.stamp != item.stamp) continue;  // stale
      cache.retained_bytes_ -= it->second.bytes;
      cache.ready_.erase(it);
      cache.traffic_.evictions += 1;
    }
    try {
      const std::uint64_t stamp = touch_trie_lru(cache, key);
      cache.ready_.emplace(key, TrieCacheEntry{*result, size, stamp});
      cache.retained_bytes_ += size;
    } catch (const std::bad_alloc&) {
      // Not retained; the trie is still handed out, and a queue item already appended for the
      // key is stale since the key is not ready.
    }
  }

  static Result<TriePtr> build(TrieCache& cache, const std::shared_ptr<TrieCache::Slot>& slot,
                               const TrieSource& source, const Digest32& key) {
    try {
      TrieBuildPublishGuard guard(cache, slot, key);
      Result<TriePtr> result = build_unpublished(cache, source, key);
      if (result) {
        slot->publish_value(*result);
      } else {
        slot->publish_error(clone_engine_error(result.error()));
      }
      finish(cache, slot, key, result);
      guard.disarm();
      return result;
    } catch (...) {
      // The guard has published (unless the builder had) and removed the slot; the builder
      // returns what its waiters received.
      try {
        return slot->wait();
      } catch (...) {
        return std::unexpected(publish_failed());
      }
    }
  }
};

TrieCache::TrieCache(std::uint64_t byte_budget)
    : build_gate_(BuildMemoryGate::kDefaultWaitTimeout, kTrieCacheGatePermits, kTrieCacheGateBytes,
                  Stage::L4Bind),
      byte_budget_(byte_budget) {}

std::uint64_t trie_retained_bytes(const ByteTrie& trie) noexcept {
  std::uint64_t words = trie.node_edge_offsets().size();
  words = saturating_add<std::uint64_t>(words, trie.node_leaf_offsets().size());
  words = saturating_add<std::uint64_t>(words, trie.edge_targets().size());
  words = saturating_add<std::uint64_t>(words, trie.leaf_token_ids_reserved());
  const std::uint64_t labels = trie.edge_labels().size();
  return saturating_add(saturating_add(saturating_mul<std::uint64_t>(4, words),
                                       saturating_mul<std::uint64_t>(2, labels)),
                        std::uint64_t{320});
}

Result<std::shared_ptr<const ByteTrie>> get_or_build_trie(TrieCache& cache, TrieSource source,
                                                          const Digest32& key) {
  std::shared_ptr<TrieCache::Slot> slot;
  bool builder = false;
  {
    std::lock_guard lock(cache.cache_mutex_);
    if (auto it = cache.ready_.find(key); it != cache.ready_.end()) {
      try {
        const std::uint64_t stamp = touch_trie_lru(cache, key);
        it->second.stamp = stamp;
      } catch (const std::bad_alloc&) {
        // No item appended: the entry keeps its stamp and its current item.
      }
      TriePtr trie = it->second.trie;
      std::lock_guard stats(cache.stats_mutex_);
      cache.traffic_.hits += 1;
      return trie;
    }
    if (auto it = cache.in_flight_.find(key); it != cache.in_flight_.end()) {
      slot = it->second;
    } else {
      try {
        slot = std::make_shared<TrieCache::Slot>();
        cache.in_flight_.emplace(key, slot);
      } catch (const std::bad_alloc&) {
        return std::unexpected(
            reservation_error(Stage::L4Bind, kCacheAllocationFailed, "trie build slot"));
      }
      builder = true;
    }
  }
  if (builder) return TrieCacheOps::build(cache, slot, source, key);
  try {
    return TrieCacheOps::join(cache, *slot, key);
  } catch (const std::bad_alloc&) {
    // Copying the published error refused its text buffers.
    return std::unexpected(
        reservation_error(Stage::L4Bind, kCacheAllocationFailed, "copy of a build error"));
  }
}

std::uint64_t touch_trie_lru(TrieCache& cache, const Digest32& key) {
  const std::uint64_t stamp = cache.next_stamp_ + 1;
  cache.lru_queue_.push_back({key, stamp});  // may throw; then nothing has changed
  cache.next_stamp_ = stamp;
  const std::uint64_t bound = saturating_add<std::uint64_t>(
      saturating_mul<std::uint64_t>(4, std::max<std::uint64_t>(cache.ready_.size(), 1)), 64);
  if (cache.lru_queue_.size() > bound) {
    // Keep the current item of every ready entry. The touched key's entry receives `stamp` only
    // after this returns (or is inserted then), so its current item is the one just appended, not
    // the one its entry still names.
    std::erase_if(cache.lru_queue_, [&](const TrieCache::LruItem& item) {
      if (item.key == key) return item.stamp != stamp;
      const auto it = cache.ready_.find(item.key);
      return it == cache.ready_.end() || it->second.stamp != item.stamp;
    });
  }
  return stamp;
}

void clear_trie_cache(TrieCache& cache) {
  // The tries are released after the lock: their arrays may be large.
  decltype(cache.ready_) dropped;
  {
    std::lock_guard lock(cache.cache_mutex_);
    dropped.swap(cache.ready_);
    cache.retained_bytes_ = 0;
    cache.lru_queue_.clear();
    cache.next_stamp_ = 0;
  }
}

std::uint64_t trie_cache_entry_count(const TrieCache& cache) {
  std::lock_guard lock(cache.cache_mutex_);
  return cache.ready_.size();
}

std::uint64_t trie_cache_retained_bytes(const TrieCache& cache) {
  std::lock_guard lock(cache.cache_mutex_);
  return cache.retained_bytes_;
}

TrieCacheTraffic trie_cache_traffic(const TrieCache& cache) {
  std::lock_guard stats(cache.stats_mutex_);
  return cache.traffic_;
}

TrieCache& shared_trie_cache() {
  // Never destroyed: no request or waiter can race with static destruction at process exit.
  static TrieCache* const cache = new TrieCache(kSharedTrieCacheBytes);
  return *cache;
}

}  // namespace velquarix
