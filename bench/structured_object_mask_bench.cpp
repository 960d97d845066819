// Structured masks at the start of an object key, by the exact trie walk over o200k_base.
//
// BM_StructuredMask_Exact_ObjectKeyStart_O200k: a closed object of twelve properties, after its
// "{". Every token that starts with whitespace and a quote walks into the key probes, which
// narrow the plan's sorted names by binary search at each key byte. The output is checked before
// timing (414 tokens set, 1,311 edges examined); counters give the edges examined, the tokens set,
// the time per edge and the heap bytes the timed masks allocated.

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

constexpr std::uint64_t kExpectedTokens = 414;
constexpr std::uint64_t kExpectedEdges = 1'311;

constexpr const char* kTwelveProperties =
    R"({"type":"object","additionalProperties":false,"properties":{)"
    R"("id":{"type":"integer"},"name":{"type":"string"},"email":{"type":"string"},)"
    R"("age":{"type":"integer"},"active":{"type":"boolean"},"score":{"type":"number"},)"
    R"("city":{"type":"string"},"country":{"type":"string"},"created":{"type":"string"},)"
    R"("updated":{"type":"string"},"notes":{"type":"string"},"parent":{"type":"null"}}})";

void BM_StructuredMask_Exact_ObjectKeyStart_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto lowered = compile_schema(kTwelveProperties, LoweringOptions{});
  if (!lowered) std::abort();
  auto plan = compile_structured_plan(lowered->ir);
  if (!plan) std::abort();
  const StructuredPlan& p = *(*plan)->plan;
  if (p.node(p.root).kind() != NodePlanKind::Object) std::abort();
  auto session = new_structured_session(*plan);
  if (!session) std::abort();
  const std::uint8_t open = '{';
  if (auto r = commit_token_bytes(*session, std::span(&open, 1)); !r || !*r) std::abort();
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));

  // Check the answer, and let the first mask grow the session's scratch.
  std::uint64_t work = 0;
  if (!exact_trie_walk(*session, *v->handle.canonical, *v->trie, out, 50'000'000, 1 << 20, work)) {
    std::abort();
  }
  std::uint64_t set = 0;
  for (const std::uint8_t b : out) set += std::popcount(b);
  const std::uint64_t edges = work - set;
  if (std::getenv("VQ_BENCH_PRINT") != nullptr) {
    std::fprintf(stderr, "mask: %llu tokens, %llu edges\n", static_cast<unsigned long long>(set),
                 static_cast<unsigned long long>(edges));
  }
  if (set != kExpectedTokens || edges != kExpectedEdges) {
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
BENCHMARK(BM_StructuredMask_Exact_ObjectKeyStart_O200k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
