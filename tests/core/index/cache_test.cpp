// The trie cache: single flight under two and eight threads, budget 0 and a trie of exactly the
// budget, the queue rule that keeps the latest touch (against random traffic, with an LRU model as
// reference), clears during builds, failed and unwinding builds, both source kinds, and the
// o200k_base trie's retained size.

#include "core/index/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/index/index_test_support.hpp"
#include "tests/support/build_coordinator.hpp"

namespace velquarix {

using TriePtr = std::shared_ptr<const ByteTrie>;

using BuildCoordinator = test_support::BuildCoordinator<Digest32>;

// Every member here reads or sets TrieCache's private state directly. The readers take
// cache_mutex_, so each sees one consistent snapshot.
struct TrieCacheTestAccess {
  static void install(TrieCache& cache, BuildCoordinator& coordinator) {
    // The coordinator travels as an untyped context pointer that the captureless lambdas cast
    // back. It must outlive every build this cache starts.
    cache.hooks_.context = &coordinator;
    // Forwarding each build's key to on_build is how tests count builds and hold a chosen key
    // back.
    cache.hooks_.before_build = [](void* context, const Digest32& key) {
      static_cast<BuildCoordinator*>(context)->on_build(key);
    };
    // The key is dropped here: on_join only tells the coordinator that one more caller joined a
    // running build.
    cache.hooks_.on_join = [](void* context, const Digest32&) {
      static_cast<BuildCoordinator*>(context)->on_join();
    };
  }

  static std::size_t queue_length(const TrieCache& cache) {
    std::lock_guard lock(cache.cache_mutex_);
    return cache.lru_queue_.size();
  }

  // Only the keys are copied, so tests can compare the retained set with a std::set built from a
  // model.
  static std::set<Digest32> ready_keys(const TrieCache& cache) {
    std::lock_guard lock(cache.cache_mutex_);
    std::set<Digest32> keys;
    for (const auto& [key, entry] : cache.ready_) keys.insert(key);
    return keys;
  }

  // The retention invariants, or the first one that fails: retained_bytes is the sum of the
  // entries and within the budget, every entry has exactly one current queue item, and the queue
  // stays within its compaction bound.
  static std::string violation(const TrieCache& cache) {
    std::lock_guard lock(cache.cache_mutex_);
    std::uint64_t sum = 0;
    for (const auto& [key, entry] : cache.ready_) {
      sum += entry.bytes;
      // Only items whose key and stamp both match the entry's current stamp count. Items left by
      // earlier touches of the same key do not.
      const auto current = std::count_if(cache.lru_queue_.begin(), cache.lru_queue_.end(),
                                         [&](const TrieCache::LruItem& item) {
                                           return item.key == key && item.stamp == entry.stamp;
                                         });
      if (current != 1) return "an entry has " + std::to_string(current) + " current items";
      // Recomputing the size from the trie catches a stored bytes value that is out of step with
      // its trie.
      if (entry.bytes != trie_retained_bytes(*entry.trie))
        return "entry bytes differ from its trie";
    }
    if (sum != cache.retained_bytes_) return "retained_bytes is not the sum of the entries";
    if (cache.retained_bytes_ > cache.byte_budget_) return "retained_bytes exceeds byte_budget";
    // With no entries the bound is 4 x 1 + 64 = 68; with 10 entries it is 104.
    const std::size_t bound = 4 * std::max<std::size_t>(cache.ready_.size(), 1) + 64;
    if (cache.lru_queue_.size() > bound) return "queue above its compaction bound";
    // This check makes violation meaningful only when no build is running, so tests call it after
    // their threads have joined.
    if (!cache.in_flight_.empty()) return "a build is left in flight";
    return {};
  }
};

namespace {

using index_test::Token;

// A canonical vocabulary of `tokens` (distinct), ids in the given order, EOS 1,000,000.
std::shared_ptr<const CanonicalVocabulary> vocabulary_of(std::vector<std::string> tokens) {
  // Each token is paired with its input index before sorting by bytes, so ids follow input order
  // while records go in sorted byte order. For example, {"b", "a"} appends "a" with id 1, then "b"
  // with id 0.
  std::vector<std::pair<std::string, std::uint32_t>> sorted;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) sorted.emplace_back(tokens[i], i);
  std::sort(sorted.begin(), sorted.end());
  PreparedVocabulary prepared;
  for (const auto& [bytes, id] : sorted) {
    // bytes refers into sorted, which lives for the whole loop, so viewing its data as uint8_t
    // copies nothing.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_TRUE(append_prepared_record(prepared.blob, prepared.ids, prepared.records,
                                       std::span(p, bytes.size()), std::span(&id, 1))
                    .has_value());
  }
  auto vocabulary = finish_canonical_vocabulary(std::move(prepared), 1'000'000, std::nullopt);
  EXPECT_TRUE(vocabulary.has_value());
  return std::make_shared<const CanonicalVocabulary>(std::move(*vocabulary));
}

// `count` tokens "<prefix>0", "<prefix>1", ...: distinct vocabularies of growing tries.
std::shared_ptr<const CanonicalVocabulary> numbered_vocabulary(const std::string& prefix,
                                                               int count) {
  std::vector<std::string> tokens;
  // Token names such as "tok0" to "tok49" differ by prefix and count, so each call gives a
  // different token set, and a larger count gives more tokens.
  for (int i = 0; i < count; ++i) tokens.push_back(prefix + std::to_string(i));
  return vocabulary_of(tokens);
}

std::uint64_t retained_size(const CanonicalVocabulary& v) {
  // The trie is built outside any cache, with kTrieCacheBuildLimits. Tests use its size to set
  // budgets exactly at or around a trie's size.
  const auto trie = build_vocabulary_trie(v.prepared(), v.fingerprint(), kTrieCacheBuildLimits);
  EXPECT_TRUE(trie.has_value());
  return trie_retained_bytes(*trie);
}

Result<TriePtr> request(TrieCache& cache, const CanonicalVocabulary& v) {
  // The cache is keyed on the vocabulary's own fingerprint. The token-map test later passes a key
  // explicitly for another source.
  return get_or_build_trie(cache, v, v.fingerprint());
}

// `threads` callers of one key at once; every result, in thread order.
std::vector<Result<TriePtr>> request_together(TrieCache& cache, const CanonicalVocabulary& v,
                                              int threads) {
  // Each thread fills only its own optional, in place. The results are moved out only after every
  // thread has joined.
  std::vector<std::optional<Result<TriePtr>>> slots(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    // The lambda captures cache and v by reference, which holds because all threads are joined
    // before the function returns.
    pool.emplace_back([&, i] { slots[i].emplace(request(cache, v)); });
  }
  for (auto& t : pool) t.join();
  std::vector<Result<TriePtr>> out;
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// This budget is large enough that the small tries in these tests are kept side by side without
// eviction.
constexpr std::uint64_t kRoomy = 1'000'000;

TEST(TrieCache, ConcurrentCallersOfANewKeyShareOneBuild) {
  // Each pass uses a fresh cache and coordinator, so counts from the 2-caller pass do not carry
  // into the 8-caller one.
  for (const int threads : {2, 8}) {
    SCOPED_TRACE(threads);
    TrieCache cache(kRoomy);
    BuildCoordinator coordinator;
    // The builder waits until every other caller has joined, so all of them take the join path.
    coordinator.joins_to_await = threads - 1;
    TrieCacheTestAccess::install(cache, coordinator);
    const auto v = numbered_vocabulary("tok", 50);

    const auto results = request_together(cache, *v, threads);

    EXPECT_EQ(coordinator.builds, 1);
    ASSERT_TRUE(results[0].has_value());
    const ByteTrie* shared = results[0]->get();
    ASSERT_NE(shared, nullptr);
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->get(), shared);
    }
    EXPECT_EQ(shared->fingerprint(), v->fingerprint());
    // Joiners count as hits and the builder as the single miss. With 8 threads that gives {7, 1,
    // 0, 0}, in the order hits, misses, evictions, oversized bypasses.
    EXPECT_EQ(trie_cache_traffic(cache),
              (TrieCacheTraffic{static_cast<std::uint64_t>(threads - 1), 1, 0, 0}));
    EXPECT_EQ(trie_cache_entry_count(cache), 1u);
    EXPECT_EQ(trie_cache_retained_bytes(cache), trie_retained_bytes(*shared));
    EXPECT_EQ(TrieCacheTestAccess::violation(cache), "");

    // A later caller takes the retained trie without building.
    const auto again = request(cache, *v);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), shared);
    EXPECT_EQ(coordinator.builds, 1);
    // The later request adds one hit to the threads - 1 joiners, giving exactly threads hits.
    EXPECT_EQ(trie_cache_traffic(cache).hits, static_cast<std::uint64_t>(threads));
  }
}

TEST(TrieCache, OtherKeysProceedWhileABuildIsUnderWay) {
  TrieCache cache(kRoomy);
  BuildCoordinator coordinator;
  TrieCacheTestAccess::install(cache, coordinator);
  const auto slow = numbered_vocabulary("slow", 20);
  const auto quick = numbered_vocabulary("quick", 20);
  // Setting held makes the build of the slow key park inside before_build until release is called.
  coordinator.held = slow->fingerprint();

  std::optional<Result<TriePtr>> slow_result;
  std::thread builder([&] { slow_result.emplace(request(cache, *slow)); });
  // This returns once the slow build has started, so the quick requests below run while it is
  // parked.
  coordinator.await_builds(1);
  // Built and then hit while the first build still waits, so no cache lock is held by it.
  ASSERT_TRUE(request(cache, *quick).has_value());
  ASSERT_TRUE(request(cache, *quick).has_value());
  // Only quick is ready; the parked slow build is not counted as an entry.
  EXPECT_EQ(trie_cache_entry_count(cache), 1u);
  coordinator.release();
  builder.join();
  ASSERT_TRUE(slow_result->has_value());
  EXPECT_EQ(trie_cache_entry_count(cache), 2u);
  // One hit (the second quick request) and two misses (slow and the first quick).
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{1, 2, 0, 0}));
}

TEST(TrieCache, BudgetZeroHandsOutEveryBuildAndKeepsNone) {
  // Every trie is larger than a zero budget, so the i-th request leaves traffic at {0, i, 0, i}: a
  // miss and an oversized bypass each time.
  TrieCache cache(0);
  BuildCoordinator coordinator;
  TrieCacheTestAccess::install(cache, coordinator);
  const auto v = numbered_vocabulary("t", 10);
  std::vector<TriePtr> handed;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    const auto got = request(cache, *v);
    ASSERT_TRUE(got.has_value());
    handed.push_back(*got);
    EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{0, i, 0, i}));
    EXPECT_EQ(trie_cache_entry_count(cache), 0u);
    EXPECT_EQ(trie_cache_retained_bytes(cache), 0u);
    // A bypass adds no queue item, so the queue stays empty too.
    EXPECT_EQ(TrieCacheTestAccess::queue_length(cache), 0u);
  }
  EXPECT_EQ(coordinator.builds, 3);
  // Different pointers show that each request built a new trie, while equal node counts show the
  // builds agree.
  EXPECT_NE(handed[0].get(), handed[1].get());
  EXPECT_EQ(handed[0]->node_count(), handed[2]->node_count());
}

TEST(TrieCache, ATrieOfExactlyTheBudgetStaysAfterEveryOtherIsEvicted) {
  const auto big = numbered_vocabulary("big", 200);
  const auto a = numbered_vocabulary("a", 5);
  const auto b = numbered_vocabulary("b", 6);
  // The budget equals big's retained size. The assert makes sure a and b fit together, so both are
  // kept before big arrives.
  const std::uint64_t budget = retained_size(*big);
  ASSERT_LT(retained_size(*a) + retained_size(*b), budget);

  TrieCache cache(budget);
  ASSERT_TRUE(request(cache, *a).has_value());
  ASSERT_TRUE(request(cache, *b).has_value());
  EXPECT_EQ(trie_cache_entry_count(cache), 2u);
  // Big needs the whole budget, so both a and b are evicted, giving three misses and two
  // evictions. Big itself is kept because its size equals the budget rather than exceeding it.
  ASSERT_TRUE(request(cache, *big).has_value());
  EXPECT_EQ(TrieCacheTestAccess::ready_keys(cache), std::set<Digest32>{big->fingerprint()});
  EXPECT_EQ(trie_cache_retained_bytes(cache), budget);
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{0, 3, 2, 0}));
  ASSERT_TRUE(request(cache, *big).has_value());
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{1, 3, 2, 0}));
  EXPECT_EQ(TrieCacheTestAccess::violation(cache), "");

  // One byte less and the same trie is an oversized bypass.
  TrieCache tight(budget - 1);
  ASSERT_TRUE(request(tight, *big).has_value());
  EXPECT_EQ(trie_cache_traffic(tight), (TrieCacheTraffic{0, 1, 0, 1}));
  EXPECT_EQ(trie_cache_entry_count(tight), 0u);
}

// The latest touch keeps its queue item through a compaction, so the entry stays evictable.
TEST(TrieCache, CompactionKeepsTheItemOfTheLatestTouch) {
  const auto a = numbered_vocabulary("a", 30);
  const auto b = numbered_vocabulary("b", 30);
  const std::uint64_t sa = retained_size(*a);
  const std::uint64_t sb = retained_size(*b);
  // Either fits alone, both do not.
  TrieCache cache(sa + sb - 1);
  ASSERT_TRUE(request(cache, *a).has_value());
  EXPECT_EQ(TrieCacheTestAccess::queue_length(cache), 1u);
  for (std::size_t touch = 1; touch <= 68; ++touch) {
    ASSERT_TRUE(request(cache, *a).has_value());
    // 4 x max(1 entry, 1) + 64 = 68 items at most; the 69th compacts to one.
    EXPECT_EQ(TrieCacheTestAccess::queue_length(cache), touch < 68 ? touch + 1 : 1u);
    ASSERT_EQ(TrieCacheTestAccess::violation(cache), "") << "after touch " << touch;
  }
  // Adding b means evicting a, and the eviction can find a only through the current item that
  // survived the compaction.
  ASSERT_TRUE(request(cache, *b).has_value());
  EXPECT_EQ(TrieCacheTestAccess::ready_keys(cache), std::set<Digest32>{b->fingerprint()});
  EXPECT_EQ(trie_cache_retained_bytes(cache), sb);
  // Sixty-eight hits, two misses (a and b) and one eviction (a).
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{68, 2, 1, 0}));
  EXPECT_EQ(TrieCacheTestAccess::violation(cache), "");
}

// Retention by least recent touch within a budget, on sizes alone: the reference.
struct LruModel {
  std::uint64_t budget = 0;
  std::vector<int> order;  // least recent first
  std::map<int, std::uint64_t> bytes;
  std::uint64_t retained = 0;
  TrieCacheTraffic traffic;

  // A hit moves the key to the back of order, making it the most recent.
  void request(int key, std::uint64_t size) {
    if (auto it = std::find(order.begin(), order.end(), key); it != order.end()) {
      order.erase(it);
      order.push_back(key);
      traffic.hits += 1;
      return;
    }
    traffic.misses += 1;
    // An oversized request counts as a miss and a bypass, and it evicts nothing.
    if (size > budget) {
      traffic.oversized_bypasses += 1;
      return;
    }
    // Keys are evicted from the front, least recent first, until the new size fits.
    while (retained + size > budget) {
      retained -= bytes.at(order.front());
      bytes.erase(order.front());
      order.erase(order.begin());
      traffic.evictions += 1;
    }
    order.push_back(key);
    bytes[key] = size;
    retained += size;
  }
  // The traffic counters survive clear, as the cache's own counters do in the clear test below.
  void clear() {
    order.clear();
    bytes.clear();
    retained = 0;
  }
};

// The queue as first written: a compaction compares the touched key's item against the stamp its
// entry still holds, so it keeps the previous touch's item and drops the new one.
struct PreviousTouchQueueModel {
  std::uint64_t budget = 0;
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> ready;  // key -> (bytes, stamp)
  std::deque<std::pair<int, std::uint64_t>> queue;
  std::uint64_t retained = 0;
  std::uint64_t next_stamp = 0;

  // The new stamp is queued, and a compaction may run, before the caller stores that stamp in
  // ready. The compaction therefore judges items against the stamp the entry held before this
  // touch.
  std::uint64_t touch(int key) {
    queue.emplace_back(key, ++next_stamp);
    if (queue.size() > 4 * std::max<std::size_t>(ready.size(), 1) + 64) {
      std::erase_if(queue, [&](const auto& item) {
        const auto it = ready.find(item.first);
        return it == ready.end() || it->second.second != item.second;
      });
    }
    return next_stamp;
  }
  void request(int key, std::uint64_t size) {
    if (auto it = ready.find(key); it != ready.end()) {
      // On a hit the new stamp is stored only after touch returns. So a compaction during that
      // touch drops the new item and keeps the previous one.
      it->second.second = touch(key);
      return;
    }
    if (size > budget) return;
    // Stale items are popped and skipped. If the queue runs out before room is made, the key is
    // added anyway, and that is how retained can pass the budget in this model.
    while (retained + size > budget && !queue.empty()) {
      const auto item = queue.front();
      queue.pop_front();
      const auto it = ready.find(item.first);
      if (it == ready.end() || it->second.second != item.second) continue;
      retained -= it->second.first;
      ready.erase(it);
    }
    // A new key is not yet in ready when touch runs, so a compaction during that touch also drops
    // its own item.
    const std::uint64_t stamp = touch(key);
    ready[key] = {size, stamp};
    retained += size;
  }
  // Resetting next_stamp is possible because the queue is emptied together with ready.
  void clear() {
    ready.clear();
    queue.clear();
    retained = 0;
    next_stamp = 0;
  }
};

TEST(TrieCache, RandomTrafficKeepsTheBudgetAndMatchesLeastRecentlyUsed) {
  constexpr int kKeys = 10;
  std::vector<std::shared_ptr<const CanonicalVocabulary>> vocabularies;
  std::vector<std::uint64_t> sizes;
  for (int k = 0; k < kKeys; ++k) {
    // Keys 0 to 8 hold 2 + 7k tokens (2, 9, and so on up to 58). Key 9 holds 400.
    const int tokens = k + 1 < kKeys ? 2 + 7 * k : 400;
    vocabularies.push_back(numbered_vocabulary("k" + std::to_string(k) + "_", tokens));
    sizes.push_back(retained_size(*vocabularies.back()));
  }
  // One or two middling tries fit; the last, rarely asked for, is larger than the budget.
  const std::uint64_t budget = sizes[kKeys / 2] * 8 / 5;
  // Key 9 can never be kept, so every request for it is a bypass.
  ASSERT_GT(sizes[kKeys - 1], budget);

  TrieCache cache(budget);
  LruModel model;
  model.budget = budget;
  PreviousTouchQueueModel previous_touch;
  previous_touch.budget = budget;
  std::uint64_t previous_touch_overruns = 0;
  // The fixed seed 19 replays the same traffic on every run.
  std::mt19937 random(19);
  // Bursts of one key, so that hits pile up queue items and compactions fall on every kind of
  // touch; the key is uniform or skewed towards the first ones; now and then a clear.
  int key = 0;
  int burst = 0;
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE(step);
    if (burst == 0) {
      // A burst of up to 79 requests on one key can pass the 68-item bound that applies with one
      // entry, so compactions also happen during runs of hits.
      burst = 1 + static_cast<int>(random() % 79);
      // Half the time the key is uniform over 0 to 9. Otherwise it is the smaller of two uniform
      // draws, which favours low keys; for example, key 0 then comes up with probability 1 - 0.9 x
      // 0.9 = 0.19.
      key = static_cast<int>(random() % 2 == 0 ? random() % kKeys
                                               : std::min(random() % kKeys, random() % kKeys));
      // About one burst in a hundred starts by clearing the cache and both models together, so all
      // three restart from empty.
      if (random() % 100 == 0) {
        clear_trie_cache(cache);
        model.clear();
        previous_touch.clear();
      }
    }
    burst -= 1;
    const auto got = request(cache, *vocabularies[key]);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->fingerprint(), vocabularies[key]->fingerprint());
    model.request(key, sizes[key]);
    previous_touch.request(key, sizes[key]);
    // Counts the steps at which the previous-touch model holds more than the budget.
    if (previous_touch.retained > budget) previous_touch_overruns += 1;
    ASSERT_EQ(TrieCacheTestAccess::violation(cache), "");
    std::set<Digest32> want;
    // The inner key shadows the burst's key. want is the set of fingerprints the model retains.
    for (const int key : model.order) want.insert(vocabularies[key]->fingerprint());
    ASSERT_EQ(TrieCacheTestAccess::ready_keys(cache), want);
    ASSERT_EQ(trie_cache_retained_bytes(cache), model.retained);
    // All four counters must match the model exactly, evictions included.
    ASSERT_EQ(trie_cache_traffic(cache), model.traffic);
  }
  // These floors make sure the run exercised evictions and bypasses at all.
  EXPECT_GT(model.traffic.evictions, 50u);
  EXPECT_GT(model.traffic.oversized_bypasses, 0u);
  // The same traffic overruns the budget under the previous-touch rule: the check above has teeth.
  EXPECT_GT(previous_touch_overruns, 0u);
}

TEST(TrieCache, ClearKeepsCountersHandedOutTriesAndBuildsInFlight) {
  TrieCache cache(kRoomy);
  BuildCoordinator coordinator;
  TrieCacheTestAccess::install(cache, coordinator);
  const auto a = numbered_vocabulary("a", 40);
  const auto late = numbered_vocabulary("late", 40);

  // The first trie is kept to show that a clear does not take apart a trie already handed out.
  const auto handed = request(cache, *a);
  ASSERT_TRUE(handed.has_value());
  ASSERT_TRUE(request(cache, *a).has_value());
  coordinator.held = late->fingerprint();
  std::optional<Result<TriePtr>> late_result;
  std::thread builder([&] { late_result.emplace(request(cache, *late)); });
  // Two builds have started, a's and the parked late one, so the clear below runs while late is
  // still in flight.
  coordinator.await_builds(2);

  clear_trie_cache(cache);
  EXPECT_EQ(trie_cache_entry_count(cache), 0u);
  EXPECT_EQ(trie_cache_retained_bytes(cache), 0u);
  EXPECT_EQ(TrieCacheTestAccess::queue_length(cache), 0u);
  // The clear resets entries, bytes and the queue, but keeps the counters: one hit and one miss.
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{1, 1, 0, 0}));
  // The trie handed out before the clear is still whole.
  const ByteTrie& trie = **handed;
  EXPECT_EQ(trie.fingerprint(), a->fingerprint());
  EXPECT_EQ(trie.leaf_token_ids().size(), 40u);

  // Once released, the late build publishes into the cleared cache, so its key becomes the only
  // ready one and its request adds the second miss.
  coordinator.release();
  builder.join();
  ASSERT_TRUE(late_result->has_value());
  EXPECT_EQ(TrieCacheTestAccess::ready_keys(cache), std::set<Digest32>{late->fingerprint()});
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{1, 2, 0, 0}));
  EXPECT_EQ(TrieCacheTestAccess::violation(cache), "");
  // The cleared key builds again.
  ASSERT_TRUE(request(cache, *a).has_value());
  // Three builds: a, late, and a again after the clear.
  EXPECT_EQ(coordinator.builds, 3);
}

// The ASSERT inside this void helper returns only from the helper, so the calling test goes on.
void expect_error(const Result<TriePtr>& got, std::string_view message) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(got.error().stage, Stage::L4Bind);
  EXPECT_EQ(got.error().message, message);
}

TEST(TrieCache, AnEstimateAboveTheGateFailsEveryCallerAndLeavesTheKeyAbsent) {
  // One token of 23,000,000 bytes: 48 x 23,000,000 + 12 x 2 = 1,104,000,024 > 1 GiB.
  const auto huge = vocabulary_of({std::string(23'000'000, 'x')});
  TrieCache cache(kRoomy);
  BuildCoordinator coordinator;
  // The builder waits for the other three callers to join, so all four share the one refused build
  // and each receives the error.
  coordinator.joins_to_await = 3;
  TrieCacheTestAccess::install(cache, coordinator);
  constexpr std::string_view kRefused =
      "estimated transient memory exceeds the configured build-memory budget";

  for (const auto& got : request_together(cache, *huge, 4)) expect_error(got, kRefused);
  EXPECT_EQ(coordinator.builds, 1);
  // A refused build counts as neither a hit nor a miss, for the builder and for its joiners alike.
  EXPECT_EQ(trie_cache_traffic(cache), TrieCacheTraffic{});
  EXPECT_EQ(trie_cache_entry_count(cache), 0u);
  EXPECT_EQ(TrieCacheTestAccess::violation(cache), "");

  // With no joins awaited, a lone caller starts a fresh build that is refused again: the earlier
  // refusal was not kept for the key.
  coordinator.joins_to_await = 0;
  expect_error(request(cache, *huge), kRefused);
  EXPECT_EQ(coordinator.builds, 2);

  // The token-map source is estimated over its entries the same way.
  TokenMap map;
  map.tokens.emplace(std::string(23'000'000, 'y'), std::vector<std::uint32_t>{0});
  map.eos_token_id = 1;
  expect_error(get_or_build_trie(cache, map, Digest32{1}), kRefused);
  EXPECT_EQ(trie_cache_traffic(cache), TrieCacheTraffic{});
}

TEST(TrieCache, ABuilderThatUnwindsFailsEveryCallerWithoutPublishing) {
  TrieCache cache(kRoomy);
  BuildCoordinator coordinator;
  coordinator.joins_to_await = 4;
  // With unwind set, the builder leaves without publishing, and every joiner receives the
  // unpublished-result error.
  coordinator.unwind = true;
  TrieCacheTestAccess::install(cache, coordinator);
  const auto v = numbered_vocabulary("u", 12);

  for (const auto& got : request_together(cache, *v, 5)) {
    expect_error(got, "trie build failed to publish a result");
  }
  EXPECT_EQ(coordinator.builds, 1);
  EXPECT_EQ(trie_cache_traffic(cache), TrieCacheTraffic{});
  EXPECT_EQ(trie_cache_entry_count(cache), 0u);
  EXPECT_EQ(TrieCacheTestAccess::violation(cache), "");

  coordinator.unwind = false;
  coordinator.joins_to_await = 0;
  // After the unwound build the same key builds normally and counts a single miss.
  ASSERT_TRUE(request(cache, *v).has_value());
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{0, 1, 0, 0}));
}

TEST(TrieCache, ATokenMapBuildsTheSameTrieAsItsVocabulary) {
  // The prefixes a, ab and abc share nodes, and the lone byte 0xff is not valid UTF-8. Ids follow
  // list order, as in vocabulary_of, so both sources assign the same ids.
  const std::vector<std::string> tokens = {"b", "ab", "a", "abc", "\xff", "ba"};
  TokenMap map;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) map.tokens.emplace(tokens[i], std::vector{i});
  map.eos_token_id = 1'000'000;
  const auto v = vocabulary_of(tokens);

  TrieCache cache(kRoomy);
  // The map is keyed with v's fingerprint, so its trie lands under the same key the vocabulary
  // uses.
  const auto from_map = get_or_build_trie(cache, map, v->fingerprint());
  ASSERT_TRUE(from_map.has_value());
  const auto direct = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
  ASSERT_TRUE(direct.has_value());
  const ByteTrie& got = **from_map;
  // Every array of the two tries is compared, so the edges, their order and the leaves all agree.
  EXPECT_TRUE(std::ranges::equal(got.node_edge_offsets(), direct->node_edge_offsets()));
  EXPECT_TRUE(std::ranges::equal(got.edge_labels(), direct->edge_labels()));
  EXPECT_TRUE(std::ranges::equal(got.edge_targets(), direct->edge_targets()));
  EXPECT_TRUE(std::ranges::equal(got.node_leaf_offsets(), direct->node_leaf_offsets()));
  EXPECT_TRUE(std::ranges::equal(got.leaf_token_ids(), direct->leaf_token_ids()));
  EXPECT_EQ(got.fingerprint(), v->fingerprint());

  // The key is what the cache knows: the vocabulary of the same fingerprint hits.
  const auto hit = request(cache, *v);
  ASSERT_TRUE(hit.has_value());
  // The same pointer shows that the hit returned the trie built from the map.
  EXPECT_EQ(hit->get(), &got);
  EXPECT_EQ(trie_cache_traffic(cache), (TrieCacheTraffic{1, 1, 0, 0}));
}

TEST(TrieCache, SharedInstanceIsOneCacheWithTheDefaultBudget) {
  TrieCache& shared = shared_trie_cache();
  EXPECT_EQ(&shared, &shared_trie_cache());
  // The shared cache's budget is 268,435,456 bytes, that is 256 MiB, or 2^28 bytes.
  EXPECT_EQ(shared.byte_budget(), 268'435'456u);
  const auto v = numbered_vocabulary("shared", 8);
  const auto first = request(shared, *v);
  const auto second = request(shared, *v);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
}

TEST(TrieCache, RetainedBytesOfO200kBase) {
  // The test is skipped when the o200k_base fixture is not present.
  VQ_O200K_OR_SKIP(v);
  TrieCache cache(kSharedTrieCacheBytes);
  const auto got = request(cache, *v);
  ASSERT_TRUE(got.has_value());
  const ByteTrie& trie = **got;
  EXPECT_EQ(trie.node_edge_offsets().size(), 421'662u);
  EXPECT_EQ(trie.node_leaf_offsets().size(), 421'662u);
  EXPECT_EQ(trie.edge_targets().size(), 421'660u);
  EXPECT_EQ(trie.leaf_token_ids_reserved(), 199'998u);
  EXPECT_EQ(trie.edge_labels().size(), 421'660u);
  // 4 x (421,662 + 421,662 + 421,660 + 199,998) + 2 x 421,660 + 320
  EXPECT_EQ(trie_retained_bytes(trie), 6'703'568u);
  // The cache charges exactly the trie's retained size, and only the single entry is retained.
  EXPECT_EQ(trie_cache_retained_bytes(cache), 6'703'568u);
  EXPECT_EQ(trie_cache_entry_count(cache), 1u);
}

}  // namespace
}  // namespace velquarix
