// Structured masks at the start of an object key, by the exact trie walk over o200k_base.
//
// BM_StructuredMask_Exact_ObjectKeyStart_O200k: a closed object of twelve properties, after its
// "{". Every token that starts with whitespace and a quote walks into the key probes, which
// narrow the plan's sorted names by binary search at each key byte. The output is checked before
// timing (414 tokens set, 1,311 edges examined); counters give the edges examined, the tokens set,
// the time per edge and the heap bytes the timed masks allocated.

#include <benchmark/benchmark.h>

#include "bench/support/structured_mask.hpp"
#include "bench/support/structured_session.hpp"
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
  StructuredSession session =
      bench_support::structured_session_at(kTwelveProperties, "{", NodePlanKind::Object);
  bench_support::time_structured_mask(state, session, *v, kExpectedTokens, kExpectedEdges);
}
BENCHMARK(BM_StructuredMask_Exact_ObjectKeyStart_O200k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
