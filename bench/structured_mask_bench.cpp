// Structured masks by the exact trie walk over o200k_base: every trie edge below an accepted
// prefix is one session step and one rollback.
//
// BM_StructuredMask_Exact_NumberStart_O200k: {"type":"number"} before its first byte. The output is
// checked before timing (1,386 tokens set, 2,192 edges examined); counters give the time per
// examined edge and the heap bytes allocated by the timed masks (0: only the first mask of a
// session grows its walk stack and undo log).

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "bench/support/heap_counter.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/mask/bitmask.hpp"
#include "core/structured/compile_structured_plan.hpp"
#include "core/structured/structured_mask.hpp"
#include "core/structured/trie_walk.hpp"
#include "tests/support/small_vocabulary.hpp"

namespace velquarix {
namespace {

void BM_StructuredMask_Exact_NumberStart_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto lowered = compile_schema(R"({"type":"number"})", LoweringOptions{});
  if (!lowered) std::abort();
  auto plan = compile_structured_plan(lowered->ir);
  if (!plan) std::abort();
  auto session = new_structured_session(*plan);
  if (!session) std::abort();
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));

  // Check the answer, and let the first mask grow the session's scratch.
  std::uint64_t work = 0;
  if (!exact_trie_walk(*session, *v->handle.canonical, *v->trie, out, 50'000'000, 1 << 20, work)) {
    std::abort();
  }
  std::uint64_t set = 0;
  for (const std::uint8_t b : out) set += std::popcount(b);
  const std::uint64_t edges = work - set;
  if (set != 1'386 || edges != 2'192) {
    std::fprintf(stderr, "unexpected mask: %llu tokens, %llu edges\n",
                 static_cast<unsigned long long>(set), static_cast<unsigned long long>(edges));
    std::abort();
  }

  const std::int64_t base = bench_support::start_heap_peak();
  for (auto _ : state) {
    auto r = compute_structured_mask(*session, v->handle, v->trie.get(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["heap_bytes_after_first"] =
      static_cast<double>(bench_support::heap_peak_since(base));
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["tokens_set"] = static_cast<double>(set);
  state.counters["ns_per_edge"] =
      benchmark::Counter(static_cast<double>(edges) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_StructuredMask_Exact_NumberStart_O200k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
