// Structured masks at the start of a combinator, by the exact trie walk over o200k_base.
//
// BM_StructuredMask_Exact_AnyOf8Objects_O200k: an anyOf of eight open object schemas (a typical
// tagged union), before its first byte. Every probe byte goes to the eight branch states, each a
// nested session state stepped under a mark and put back, so the cost grows with the branches
// still live. The output is checked before timing; counters give the work units of the edges
// examined (one an edge and four more per live branch where it is examined), the tokens set, the
// time per unit, the time per live branch and the heap bytes the timed masks allocated.
//
// BM_StructuredMask_Exact_OneOf8Objects_O200k: the same union as a oneOf, inside the value of its
// first member's key "kind", where the branches read their constants. Its branches must judge
// values, never spellings (a branch that refused an escaped spelling of its constant could leave
// another the only one to accept), so every constant there is followed by its decoded characters.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/support/structured_mask.hpp"
#include "bench/support/structured_session.hpp"
#include "tests/support/small_vocabulary.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kBranches = 8;
constexpr std::uint64_t kExpectedTokens = 400;
// Work units beside the tokens set: 1,159 edges examined, each one unit and four more for each
// of the eight live validators (the branches, nested states) its byte may step.
constexpr std::uint64_t kExpectedEdges = 38'247;
constexpr std::uint64_t kExpectedOneOfTokens = 37;
// 740 edges examined, 33 units each as above.
constexpr std::uint64_t kExpectedOneOfEdges = 24'420;

// Eight objects told apart by a "kind" constant, each with its own fields and string extras.
std::string eight_objects(std::string_view combinator = "anyOf") {
  constexpr const char* kKinds[kBranches] = {"user",  "order", "item",  "event",
                                             "error", "note",  "group", "place"};
  std::string schema = "{\"" + std::string(combinator) + "\":[";
  for (std::uint64_t i = 0; i < kBranches; ++i) {
    if (i > 0) schema += ",";
    schema += R"({"type":"object","required":["kind","id"],"properties":{"kind":{"const":")";
    schema += kKinds[i];
    schema += R"("},"id":{"type":"integer"},"name":{"type":"string"},"count":{"type":"integer"}},)";
    schema += R"("additionalProperties":{"type":"string"}})";
  }
  return schema + "]}";
}

void BM_StructuredMask_Exact_AnyOf8Objects_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  StructuredSession session =
      bench_support::structured_session_at(eight_objects(), "", NodePlanKind::Combinator);
  bench_support::time_structured_mask(state, session, *v, kExpectedTokens, kExpectedEdges);
  state.counters["us_per_live_branch"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBranches),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StructuredMask_Exact_AnyOf8Objects_O200k)->Unit(benchmark::kMicrosecond);

void BM_StructuredMask_Exact_OneOf8Objects_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  StructuredSession session =
      bench_support::structured_session_at(eight_objects("oneOf"), R"({"kind":")",
                                           NodePlanKind::Combinator);
  bench_support::time_structured_mask(state, session, *v, kExpectedOneOfTokens,
                                      kExpectedOneOfEdges);
  state.counters["us_per_live_branch"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBranches),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StructuredMask_Exact_OneOf8Objects_O200k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
