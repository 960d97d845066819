// Structured masks by the exact trie walk over o200k_base: every trie edge below an accepted
// prefix is one session step and one rollback.
//
// BM_StructuredMask_Exact_NumberStart_O200k: {"type":"number"} before its first byte. The output is
// checked before timing (1,386 tokens set, 2,192 edges examined); counters give the time per
// examined edge and the heap bytes allocated by the timed masks (0: only the first mask of a
// session grows its walk stack and undo log).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/support/structured_mask.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/compile_structured_plan.hpp"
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
  bench_support::time_structured_mask(state, *session, *v, 1'386, 2'192);
}
BENCHMARK(BM_StructuredMask_Exact_NumberStart_O200k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
