// from_regex end to end (gate permit, engine build, materialisation into a ByteDfa) on the texts
// the compiler writes most often and on an automaton with 2^15 + 1 live states.
//
//   BM_FromRegex_JsonStringBody   the canonical JSON string body (334 bytes)
//   BM_FromRegex_NumberText       the plain JSON number text (52 bytes)
//   BM_FromRegex_32769States      (?:[ab]*a[ab]{13}): 32,769 states, the dead one included

#include <benchmark/benchmark.h>

#include <string_view>

#include "core/automaton/regex_road.hpp"
#include "core/ir/json_string_patterns.hpp"

namespace {

using velquarix::from_regex;

void run(benchmark::State& state, std::string_view pattern, std::uint64_t expected_states) {
  auto check = from_regex(pattern);
  if (!check) {
    state.SkipWithError(velquarix::fmt_engine_error(check.error()).c_str());
    return;
  }
  if (expected_states != 0 && check->state_count() != expected_states) {
    state.SkipWithError("unexpected state count");
    return;
  }
  for (auto _ : state) {
    auto dfa = from_regex(pattern);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = static_cast<double>(check->state_count());
  state.counters["classes"] = static_cast<double>(check->class_count());
  state.SetItemsProcessed(state.iterations());
}

void BM_FromRegex_JsonStringBody(benchmark::State& state) {
  run(state, velquarix::JSON_STRING_BODY_PATTERN, 0);
}
void BM_FromRegex_NumberText(benchmark::State& state) {
  run(state, R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)", 0);
}
void BM_FromRegex_32769States(benchmark::State& state) {
  run(state, "(?:[ab]*a[ab]{13})", 32'769);
}

BENCHMARK(BM_FromRegex_JsonStringBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromRegex_NumberText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromRegex_32769States)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
