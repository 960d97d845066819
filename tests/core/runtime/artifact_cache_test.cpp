// The per-vocabulary artifact cache: keys and their digest, single flight and its counting, the
// failure and unwinding paths, oversized results, purges, queue compaction, and retention under
// random traffic against the cache's own invariants.

#include "core/runtime/artifact_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/primitives/little_endian.hpp"
#include "tests/core/runtime/runtime_test_support.hpp"
#include "tests/support/build_coordinator.hpp"

namespace velquarix {

struct ArtifactCacheTestAccess {
  template <class Coordinator>
  static void install(ArtifactCache& cache, Coordinator& coordinator) {
    cache.hooks_.context = &coordinator;
    cache.hooks_.on_join = [](void* context, const ArtifactKey&) {
      static_cast<Coordinator*>(context)->on_join();
    };
  }
  static std::size_t queue_length(const ArtifactCache& cache) {
    std::lock_guard lock(cache.mutex_);
    return cache.lru_.size();
  }
  static std::size_t in_flight(const ArtifactCache& cache) {
    std::lock_guard lock(cache.mutex_);
    return cache.in_flight_.size();
  }
  // The retention invariants, or the first that fails: `bytes_` is the sum of the entry sizes and
  // within the budget, each entry sized by the entry rule and reachable through a live item, the
  // queue within its compaction bound.
  static std::string violation(const ArtifactCache& cache) {
    std::lock_guard lock(cache.mutex_);
    std::uint64_t sum = 0;
    for (const auto& [key, entry] : cache.ready_) {
      sum += entry.size;
      if (entry.size != artifact_entry_size(*entry.artifact, key)) return "entry size";
      const bool live = std::any_of(cache.lru_.begin(), cache.lru_.end(), [&](const auto& item) {
        return item.digest == key.digest && item.fingerprint == key.fingerprint &&
               item.mask_width == key.mask_width && item.bind_mode == key.bind_mode &&
               item.stamp == entry.stamp;
      });
      if (!live) return "entry without a live item";
    }
    if (sum != cache.bytes_) return "bytes are not the sum of the entries";
    if (cache.bytes_ > cache.byte_budget_) return "bytes above the budget";
    if (cache.lru_.size() > 4 * std::max<std::size_t>(cache.ready_.size(), 1) + 65) {
      return "queue past its bound";
    }
    return "";
  }
};

namespace {

using runtime_test::SmallVocabulary;
using test_support::BuildCoordinator;
using test_support::BuilderUnwound;

const SmallVocabulary& vocabulary() {
  static const SmallVocabulary v = runtime_test::small_vocabulary(
      {{"a", {0}}, {"b", {1}}, {"ab", {2}}, {"\"", {3}}}, 4);
  return v;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

ArtifactKey key_of(std::string_view semantic, BindMode mode = BindMode::Packed,
                   std::uint64_t width = 5) {
  auto key = make_artifact_key(bytes_of(semantic), vocabulary().handle.fingerprint, width, mode);
  EXPECT_TRUE(key.has_value());
  return *key;
}

// A lazy artifact of a^*b whose row budget is `row_budget`, so its entry size is set by the test.
Result<IndexArtifact> lazy_artifact(std::uint64_t row_budget = 4096) {
  auto a = bind_executable(vocabulary().handle, runtime_test::regex_dfa("a*b"),
                           runtime_test::reference_provenance(), BindMode::Lazy,
                           vocabulary().bound());
  if (a) a->row_cache->byte_limit.store(row_budget);
  return a;
}

EngineError build_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "test build failed");
}

ArtifactCacheStats stats(std::uint64_t entries, std::uint64_t hits, std::uint64_t misses,
                         std::uint64_t evictions = 0, std::uint64_t oversized = 0,
                         std::uint64_t bytes = 0) {
  return ArtifactCacheStats{entries, bytes, hits, misses, evictions, oversized};
}

// Every counter and the entry count, the bytes taken from the cache.
void expect_stats(const ArtifactCache& cache, ArtifactCacheStats want) {
  const ArtifactCacheStats got = artifact_cache_stats(cache);
  want.bytes = got.bytes;
  EXPECT_EQ(got, want);
  EXPECT_EQ(ArtifactCacheTestAccess::violation(cache), "");
}

TEST(ArtifactKey, DigestAndEquality) {
  const ArtifactKey key = key_of("IR bytes");
  // BLAKE3 of the 40-byte domain, the length as u64 little-endian and the bytes, computed
  // independently here.
  Blake3Hasher h;
  h.update(std::string_view("VQIR-artifact-key-semantic-executable-v1"));
  std::uint8_t length[8];
  store_le(length, 8, 8);
  h.update(length, 8);
  h.update(std::string_view("IR bytes"));
  EXPECT_EQ(key.digest, h.finalize());
  EXPECT_EQ(key.mask_width, 5u);
  EXPECT_EQ(key.bind_mode, BindMode::Packed);
  EXPECT_EQ(key.fingerprint, vocabulary().handle.fingerprint);

  // Equal fields, separate copies of the bytes: equal, and equally hashed.
  const ArtifactKey twin = key_of("IR bytes");
  EXPECT_NE(key.semantic, twin.semantic);
  EXPECT_EQ(key, twin);
  EXPECT_EQ(ArtifactKeyHash{}(key), ArtifactKeyHash{}(twin));
  EXPECT_FALSE(key == key_of("IR bytes", BindMode::Lazy));
  EXPECT_FALSE(key == key_of("IR bytes", BindMode::Packed, 6));
  EXPECT_FALSE(key == key_of("IR byteZ"));
  // Same digest and fields, other bytes: the bytes decide (a digest collision stays apart).
  ArtifactKey forged = twin;
  forged.semantic = std::make_shared<const std::vector<std::uint8_t>>(bytes_of("other"));
  EXPECT_FALSE(key == forged);
}

TEST(ArtifactCache, HitsMissesAndKeysApart) {
  ArtifactCache cache;
  int builds = 0;
  auto build = [&] {
    ++builds;
    return lazy_artifact();
  };
  auto first = get_or_bind_artifact(cache, key_of("s"), build);
  ASSERT_TRUE(first.has_value());
  auto again = get_or_bind_artifact(cache, key_of("s"), build);  // equal bytes, another copy
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  expect_stats(cache, stats(1, 1, 1));
  EXPECT_EQ(artifact_cache_retained_bytes(cache), artifact_entry_size(**first, key_of("s")));
  EXPECT_EQ(artifact_entry_size(**first, key_of("s")),
            artifact_retained_bytes(**first) + (1 + 96) + 336);

  // Only the mode or only the width apart: entries of their own.
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("s", BindMode::Lazy), build).has_value());
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("s", BindMode::Packed, 64), build).has_value());
  EXPECT_EQ(builds, 3);
  expect_stats(cache, stats(3, 1, 3));
}

TEST(ArtifactCache, AFailedBuildMovesNothingAndEveryWaiterGetsItsError) {
  ArtifactCache cache;
  BuildCoordinator<int> coordinator;
  coordinator.joins_to_await = 1;
  ArtifactCacheTestAccess::install(cache, coordinator);
  std::vector<Result<ArtifactPtr>> got(2, std::unexpected(EngineError{}));
  runtime_test::run_at_once(2, [&](int i) {
    got[static_cast<std::size_t>(i)] =
        get_or_bind_artifact(cache, key_of("f"), [&]() -> Result<IndexArtifact> {
          coordinator.on_build(0);
          return fail(build_error());
        });
  });
  EXPECT_EQ(coordinator.builds, 1);
  for (const auto& r : got) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), build_error());
  }
  expect_stats(cache, stats(0, 0, 0));
  EXPECT_EQ(ArtifactCacheTestAccess::in_flight(cache), 0u);
  // Nothing kept: the next request builds again.
  EXPECT_TRUE(get_or_bind_artifact(cache, key_of("f"), [] { return lazy_artifact(); }));
  expect_stats(cache, stats(1, 0, 1));
}

TEST(ArtifactCache, TwoThreadsOneBuildOneMissOneHit) {
  ArtifactCache cache;
  BuildCoordinator<int> coordinator;
  coordinator.joins_to_await = 1;
  ArtifactCacheTestAccess::install(cache, coordinator);
  std::vector<ArtifactPtr> got(2);
  runtime_test::run_at_once(2, [&](int i) {
    auto r = get_or_bind_artifact(cache, key_of("t"), [&] {
      coordinator.on_build(0);
      return lazy_artifact();
    });
    if (r) got[static_cast<std::size_t>(i)] = *r;
  });
  EXPECT_EQ(coordinator.builds, 1);
  EXPECT_EQ(coordinator.joins, 1);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  expect_stats(cache, stats(1, 1, 1));
}

TEST(ArtifactCache, AThrowingBuildPublishesItsFailureToWaiters) {
  ArtifactCache cache;
  BuildCoordinator<int> coordinator;
  coordinator.joins_to_await = 1;
  coordinator.unwind = true;
  ArtifactCacheTestAccess::install(cache, coordinator);
  std::vector<Result<ArtifactPtr>> got(2, std::unexpected(EngineError{}));
  runtime_test::run_at_once(2, [&](int i) {
    got[static_cast<std::size_t>(i)] = get_or_bind_artifact(cache, key_of("u"), [&] {
      coordinator.on_build(0);  // throws BuilderUnwound
      return lazy_artifact();
    });
  });
  for (const auto& r : got) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::InternalLimitExceeded);
    EXPECT_EQ(r.error().stage, Stage::L4Bind);
    EXPECT_EQ(r.error().message, "artifact build failed to publish a result");
  }
  expect_stats(cache, stats(0, 0, 0));
  EXPECT_EQ(ArtifactCacheTestAccess::in_flight(cache), 0u);
}

TEST(ArtifactCache, AnOversizedResultIsHandedOutAndKeptNowhere) {
  ArtifactCache cache;
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("small"), [] { return lazy_artifact(); }));
  // A row budget of the whole cache budget: the entry is larger than the budget.
  auto big = get_or_bind_artifact(cache, key_of("big"), [] {
    return lazy_artifact(kArtifactCacheBytes);
  });
  ASSERT_TRUE(big.has_value());
  EXPECT_GT(artifact_entry_size(**big, key_of("big")), kArtifactCacheBytes);
  // Counted as a miss and a bypass; the small entry was not evicted for it.
  expect_stats(cache, stats(1, 0, 2, 0, 1));
}

TEST(ArtifactCache, PurgeDropsEntriesKeepsCountersAndABuildInFlightStillKeeps) {
  ArtifactCache cache;
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("p"), [] { return lazy_artifact(); }));
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("p"), [] { return lazy_artifact(); }));
  purge_artifact_cache(cache);
  const ArtifactCacheStats after = artifact_cache_stats(cache);
  EXPECT_EQ(after, stats(0, 1, 1, 0, 0, 0));
  EXPECT_EQ(ArtifactCacheTestAccess::queue_length(cache), 0u);

  // A purge while a build runs: the build still keeps its result (there is no generation).
  BuildCoordinator<int> coordinator;
  coordinator.held = 1;
  std::thread builder([&] {
    auto r = get_or_bind_artifact(cache, key_of("q"), [&] {
      coordinator.on_build(1);
      return lazy_artifact();
    });
    EXPECT_TRUE(r.has_value());
  });
  coordinator.await_builds(1);
  purge_artifact_cache(cache);
  coordinator.release();
  builder.join();
  expect_stats(cache, stats(1, 1, 2));
}

TEST(ArtifactCache, EvictionTakesTheLeastRecentlyUsed) {
  // Three entries of about 100 KiB fit a budget of 300 KiB; a fourth evicts the oldest untouched.
  const std::uint64_t row_budget = 100'000;
  auto probe = lazy_artifact(row_budget);
  ASSERT_TRUE(probe.has_value());
  const std::uint64_t size = artifact_entry_size(*probe, key_of("k0"));
  ArtifactCache cache(3 * size + size / 2);
  auto build = [&] { return lazy_artifact(row_budget); };
  for (const char* k : {"k0", "k1", "k2"}) {
    ASSERT_TRUE(get_or_bind_artifact(cache, key_of(k), build));
  }
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("k0"), build));  // k1 is now the oldest
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("k3"), build));
  expect_stats(cache, stats(3, 1, 4, 1));
  int builds = 0;
  auto counted = [&] {
    ++builds;
    return lazy_artifact(row_budget);
  };
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("k0"), counted));
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("k2"), counted));
  EXPECT_EQ(builds, 0);
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("k1"), counted));
  EXPECT_EQ(builds, 1);
}

TEST(ArtifactCache, TouchesCompactTheQueueAndTheKeyStillEvicts) {
  auto probe = lazy_artifact();
  ASSERT_TRUE(probe.has_value());
  const std::uint64_t size = artifact_entry_size(*probe, key_of("hot"));
  ArtifactCache cache(size + size / 2);  // room for one entry
  auto build = [] { return lazy_artifact(); };
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("hot"), build));
  // One entry: the bound is 4 x 1 + 64 = 68 items. The 69th item compacts the queue to the live
  // item of the previous touch and the one just pushed, which becomes the entry's.
  std::size_t longest = 0;
  for (int i = 0; i < 67; ++i) {
    ASSERT_TRUE(get_or_bind_artifact(cache, key_of("hot"), build));
    longest = std::max(longest, ArtifactCacheTestAccess::queue_length(cache));
  }
  EXPECT_EQ(longest, 68u);
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("hot"), build));
  EXPECT_EQ(ArtifactCacheTestAccess::queue_length(cache), 2u);
  EXPECT_EQ(ArtifactCacheTestAccess::violation(cache), "");
  // The entry's item survived: a new key evicts "hot" through it.
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("cold"), build));
  expect_stats(cache, stats(1, 68, 2, 1));
  int builds = 0;
  ASSERT_TRUE(get_or_bind_artifact(cache, key_of("hot"), [&] {
    ++builds;
    return lazy_artifact();
  }));
  EXPECT_EQ(builds, 1);
}

// Random keys, sizes, failures and purges on a small budget: after every call the bytes are the
// sum of the entries and within the budget, and every entry is reachable through a live item; the
// counters add up to the calls that succeeded.
TEST(ArtifactCache, RandomTrafficKeepsItsInvariants) {
  std::mt19937_64 rng(56);
  const std::uint64_t base = artifact_entry_size(*lazy_artifact(0), key_of("k0"));
  ArtifactCache cache(base * 6 + 50'000);
  std::uint64_t answered = 0;
  for (int call = 0; call < 3000; ++call) {
    SCOPED_TRACE(call);
    const int pick = static_cast<int>(rng() % 100);
    if (pick == 0) {
      purge_artifact_cache(cache);
    } else {
      const std::string name = "k" + std::to_string(rng() % 12);
      const BindMode mode = rng() % 2 == 0 ? BindMode::Packed : BindMode::Lazy;
      const std::uint64_t row_budget =
          rng() % 8 == 0 ? cache.byte_budget() : base / 2 + rng() % 40'000;
      const bool fails = rng() % 10 == 0;
      auto r = get_or_bind_artifact(cache, key_of(name, mode),
                                    [&]() -> Result<IndexArtifact> {
                                      if (fails) return fail(build_error());
                                      return lazy_artifact(row_budget);
                                    });
      if (r) ++answered;
    }
    const std::string broken = ArtifactCacheTestAccess::violation(cache);
    ASSERT_EQ(broken, "");
    ASSERT_LE(artifact_cache_retained_bytes(cache), cache.byte_budget());
  }
  const ArtifactCacheStats s = artifact_cache_stats(cache);
  EXPECT_EQ(s.hits + s.misses, answered);
  EXPECT_GT(s.evictions, 0u);
  EXPECT_GT(s.oversized_bypasses, 0u);
}

}  // namespace
}  // namespace velquarix
