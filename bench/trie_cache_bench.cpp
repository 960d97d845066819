// The trie cache's own costs, apart from the trie build it wraps.
//
// BM_TrieCache_Hit_O200k: a ready hit on the o200k_base trie (lookup, queue append, counter);
//   one entry, so a compaction of 69 items to one falls on every 69th touch.
// BM_TrieCache_HitRoundRobin/N: hits cycling over N ready keys, the queue compacting whenever
//   it passes its bound 4 N + 64: the largest queue a compaction walks for N entries.
// BM_TrieCache_MissBypass_O200k: budget 0, so every request builds the o200k_base trie under
//   the cache's gate and hands it out (the builder's path: slot, permit, build, publish, retain
//   check); compare with index_bench's BM_BuildVocabularyTrie_O200k.
// BM_TrieCache_EvictAll/N: N retained one-token tries, then one request for a trie of exactly
//   the budget, which builds it and evicts all N in one eviction loop; /0 times the same build
//   with nothing to evict, so the difference is the eviction.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/o200k.hpp"
#include "core/gates/process_gates.hpp"
#include "core/index/cache.hpp"
#include "core/vocab/buffer_build.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "trie_cache_bench: %s\n", what);
    std::abort();
  }
}

using bench_support::o200k_vocabulary;

// A vocabulary of the given tokens (distinct, in ascending bytewise order), ids in order.
std::shared_ptr<const CanonicalVocabulary> vocabulary_of(const std::vector<std::string>& tokens) {
  PreparedVocabulary prepared;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(tokens[i].data());
    check(append_prepared_record(prepared.blob, prepared.ids, prepared.records,
                                 std::span(p, tokens[i].size()), std::span(&i, 1))
              .has_value(),
          "record");
  }
  auto v = finish_canonical_vocabulary(std::move(prepared), 1'000'000, std::nullopt);
  check(v.has_value(), "vocabulary");
  return std::make_shared<const CanonicalVocabulary>(std::move(*v));
}

// N one-token vocabularies ("k0000", "k0001", ...), distinct fingerprints.
std::vector<std::shared_ptr<const CanonicalVocabulary>> small_vocabularies(int n) {
  std::vector<std::shared_ptr<const CanonicalVocabulary>> out;
  for (int i = 0; i < n; ++i) {
    char token[16];
    std::snprintf(token, sizeof token, "k%05d", i);
    out.push_back(vocabulary_of({token}));
  }
  return out;
}

Result<std::shared_ptr<const ByteTrie>> request(TrieCache& cache, const CanonicalVocabulary& v) {
  return get_or_build_trie(cache, v, v.fingerprint());
}

void BM_TrieCache_Hit_O200k(benchmark::State& state) {
  const CanonicalVocabulary* v = o200k_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  TrieCache cache(kSharedTrieCacheBytes);
  const auto first = request(cache, *v);
  check(first.has_value() && trie_retained_bytes(**first) == 6'703'568, "o200k trie");
  for (auto _ : state) {
    auto got = request(cache, *v);
    benchmark::DoNotOptimize(got);
  }
  check(trie_cache_traffic(cache).misses == 1, "one build");
}
BENCHMARK(BM_TrieCache_Hit_O200k);

void BM_TrieCache_HitRoundRobin(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto vocabularies = small_vocabularies(n);
  TrieCache cache(kSharedTrieCacheBytes);
  for (const auto& v : vocabularies) check(request(cache, *v).has_value(), "build");
  check(trie_cache_entry_count(cache) == static_cast<std::uint64_t>(n), "all retained");
  std::size_t next = 0;
  for (auto _ : state) {
    auto got = request(cache, *vocabularies[next]);
    benchmark::DoNotOptimize(got);
    next = next + 1 == vocabularies.size() ? 0 : next + 1;
  }
  check(trie_cache_traffic(cache).evictions == 0, "no eviction");
}
BENCHMARK(BM_TrieCache_HitRoundRobin)->Arg(1)->Arg(64)->Arg(4096);

void BM_TrieCache_MissBypass_O200k(benchmark::State& state) {
  const CanonicalVocabulary* v = o200k_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  TrieCache cache(0);
  for (auto _ : state) {
    auto got = request(cache, *v);
    check(got.has_value(), "build");
    benchmark::DoNotOptimize(got);
  }
  const TrieCacheTraffic traffic = trie_cache_traffic(cache);
  check(traffic.misses == traffic.oversized_bypasses && trie_cache_entry_count(cache) == 0,
        "every build bypassed");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v->record_count()));
}
BENCHMARK(BM_TrieCache_MissBypass_O200k)->Unit(benchmark::kMillisecond);

constexpr int kMaxEvicted = 4096;

// The smallest trie of tokens "b0000000", "b0000001", ... (doubling) whose retained size covers
// kMaxEvicted one-token tries, and that size.
struct BigTrie {
  std::shared_ptr<const CanonicalVocabulary> vocabulary;
  std::uint64_t bytes = 0;
};
const BigTrie& big_trie() {
  static const BigTrie big = [] {
    TrieCache probe(kSharedTrieCacheBytes);
    for (const auto& v : small_vocabularies(kMaxEvicted)) check(request(probe, *v).has_value(), "");
    const std::uint64_t filled = trie_cache_retained_bytes(probe);
    BigTrie out;
    for (int count = 64; out.bytes < filled; count *= 2) {
      std::vector<std::string> tokens;
      for (int i = 0; i < count; ++i) {
        char token[16];
        std::snprintf(token, sizeof token, "b%07d", i);
        tokens.emplace_back(token);
      }
      out.vocabulary = vocabulary_of(tokens);
      const auto t = request(probe, *out.vocabulary);
      check(t.has_value(), "big build");
      out.bytes = trie_retained_bytes(**t);
    }
    return out;
  }();
  return big;
}

void BM_TrieCache_EvictAll(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto vocabularies = small_vocabularies(n);
  const BigTrie& big = big_trie();
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<TrieCache>(big.bytes);
    for (const auto& v : vocabularies) check(request(*cache, *v).has_value(), "build");
    state.ResumeTiming();
    // Builds the big trie, then evicts all n entries to retain it; /0 is the build alone.
    auto got = request(*cache, *big.vocabulary);
    benchmark::DoNotOptimize(got);
    state.PauseTiming();
    check(trie_cache_traffic(*cache).evictions == static_cast<std::uint64_t>(n) &&
              trie_cache_entry_count(*cache) == 1,
          "all evicted");
    cache.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TrieCache_EvictAll)->Arg(0)->Arg(64)->Arg(kMaxEvicted)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
