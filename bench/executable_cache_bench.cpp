// The executable cache's hit path on a schema text: the key's copy of the text, its BLAKE3 digest,
// one probe under the cache lock, one full comparison, one queue append, and the weak entry's
// upgrade to a share of the executable. Nothing of the IR is touched.
//
// BM_ExecutableCache_Hit_SchemaText: the JSON Schema Test Suite schema whose compact text (with
// its folder's dialect added, bench/support/json_schema_suite.hpp) is closest to 2 KB among those the
// cache builds (today the largest that builds has 516 bytes: counter "schema_bytes"). Argument
// 2048 pads that text with trailing JSON whitespace to 2,048 bytes, as a pretty-printed schema of
// that size would reach the key; argument 0 times it as it is ("text_bytes" is the timed length).
// The first request (two misses) runs and is checked before timing; every timed request must be a
// hit.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/json_schema_suite.hpp"
#include "core/runtime/executable_cache.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "executable_cache_bench: %s\n", what);
    std::abort();
  }
}

void BM_ExecutableCache_Hit_SchemaText(benchmark::State& state) {
  std::vector<std::string> schemas = bench_support::suite_schema_texts();
  if (schemas.empty()) {
    state.SkipWithError("the JSON Schema Test Suite is absent");
    return;
  }
  const auto distance = [](const std::string& s) {
    return s.size() > 2048 ? s.size() - 2048 : 2048 - s.size();
  };
  std::stable_sort(schemas.begin(), schemas.end(),
                   [&](const std::string& a, const std::string& b) {
                     return distance(a) < distance(b);
                   });
  ExecutableCache cache(kProcessExecutableCacheBytes);
  const std::string* chosen = nullptr;
  for (const std::string& s : schemas) {
    if (get_or_compile_schema(cache, s, {})) {
      chosen = &s;
      break;
    }
  }
  check(chosen != nullptr, "no suite schema builds");
  // Pretty-printed texts carry their whitespace into the key; the same schema padded to the
  // requested length with trailing JSON whitespace stands for one.
  std::string text = *chosen;
  const auto target = static_cast<std::size_t>(state.range(0));
  while (text.size() < target) text.push_back(text.size() % 64 == 63 ? '\n' : ' ');
  purge_executable_cache(cache);
  check(get_or_compile_schema(cache, text, {}).has_value(), "the padded text builds");
  const CacheStats before = snapshot_executable_cache_stats(cache);
  check(before.entries == 2, "the chosen schema is kept at both levels");
  for (auto _ : state) {
    auto hit = get_or_compile_schema(cache, text, {});
    benchmark::DoNotOptimize(hit);
  }
  const CacheStats after = snapshot_executable_cache_stats(cache);
  check(after.misses == before.misses && after.hits == before.hits + state.iterations(),
        "every timed request is a hit");
  state.counters["schema_bytes"] = static_cast<double>(chosen->size());
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The argument is the text's length after padding; 0 times the suite text as it is.
BENCHMARK(BM_ExecutableCache_Hit_SchemaText)->Arg(2048)->Arg(0);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
