// from_regex end to end (gate permit, engine build, materialisation into a ByteDfa) on the texts
// the compiler writes most often and on an automaton with 2^15 + 1 live states.
//
//   BM_FromRegex_JsonStringBody   the canonical JSON string body (334 bytes)
//   BM_FromRegex_NumberText       the plain JSON number text (52 bytes)
//   BM_FromRegex_32769States      (?:[ab]*a[ab]{13}): 32,769 states, the dead one included
//   BM_FromRegex_IntegerRange     the integers 1..2^31-1, as the compiler writes an id field
//   BM_FromRegex_Boolean          (?:true|false), a small leaf
//   BM_FromRegex_MemberHead       a key, whitespace, a colon, whitespace: an object member head

#include <benchmark/benchmark.h>

#include <string_view>

#include "core/automaton/integer_range_regex.hpp"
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

void BM_FromRegex_IntegerRange(benchmark::State& state) {
  run(state, velquarix::integer_range_regex(1, 2'147'483'647), 0);
}
void BM_FromRegex_Boolean(benchmark::State& state) {
  run(state, "(?:true|false)", 0);
}
void BM_FromRegex_MemberHead(benchmark::State& state) {
  run(state, R"("active"[\x20\x09\x0A\x0D]*:[\x20\x09\x0A\x0D]*)", 0);
}

BENCHMARK(BM_FromRegex_JsonStringBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromRegex_NumberText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromRegex_32769States)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromRegex_IntegerRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromRegex_Boolean)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromRegex_MemberHead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
