// Structured masks inside values watched from the side, by the exact trie walk over o200k_base.
//
// BM_StructuredMask_Exact_DependentKey_O200k: an object with a dependentSchemas obligation,
// after a member that triggered it, at the start of the next key: every probe byte is also fed
// to the obligation's cursor (a nested state stepped under a mark).
// BM_StructuredMask_Exact_NotInArray_O200k: an item under `not` inside an array, after "[": every
// probe byte goes to the item's syntax cursor and to its negated cursor.
// BM_StructuredMask_Exact_PropertyNames_O200k: inside a key under propertyNames: every key byte
// goes to the names cursor.
// The masks (tokens set, work units of the trie edges examined: one an edge, and per validator
// alive where it is examined one more for an automaton, four for a nested state, eight past 32
// of them) were found with VQ_BENCH_PRINT=1 and checked by hand at their edges. The output is
// checked before timing; counters give those units, the tokens set, the time per unit and the
// heap bytes the timed masks allocated.

#include <benchmark/benchmark.h>

#include "bench/support/heap_counter.hpp"
#include "bench/support/structured_mask.hpp"
#include "bench/support/structured_session.hpp"
#include "tests/support/small_vocabulary.hpp"

namespace velquarix {
namespace {

struct Case {
  const char* schema;
  const char* prefix;
  NodePlanKind root;
  std::uint64_t tokens;
  std::uint64_t edges;
};

constexpr Case kDependentKey = {
    R"({"type":"object","properties":{"kind":{"type":"string"},"id":{"type":"integer"}},)"
    R"("dependentSchemas":{"kind":{"required":["id"],"properties":{"id":{"minimum":1}}}}})",
    R"({"kind":"user",)", NodePlanKind::Object, 721, 15'489};
constexpr Case kNotInArray = {R"({"type":"array","items":{"not":{"type":"string"}}})", "[",
                              NodePlanKind::Array, 1'493, 16'487};
constexpr Case kPropertyNames = {
    R"({"type":"object","propertyNames":{"pattern":"^[a-z_]{1,12}$"}})", R"({"user_)",
    NodePlanKind::Object, 25'198, 401'364};

void run(benchmark::State& state, const Case& c) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  StructuredSession session = bench_support::structured_session_at(c.schema, c.prefix, c.root);
  bench_support::time_structured_mask(state, session, *v, c.tokens, c.edges);
}

void BM_StructuredMask_Exact_DependentKey_O200k(benchmark::State& state) {
  run(state, kDependentKey);
}
void BM_StructuredMask_Exact_NotInArray_O200k(benchmark::State& state) {
  run(state, kNotInArray);
}
void BM_StructuredMask_Exact_PropertyNames_O200k(benchmark::State& state) {
  run(state, kPropertyNames);
}
BENCHMARK(BM_StructuredMask_Exact_DependentKey_O200k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StructuredMask_Exact_NotInArray_O200k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StructuredMask_Exact_PropertyNames_O200k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
