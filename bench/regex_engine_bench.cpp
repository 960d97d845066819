// Build times of the regular-expression engine on the texts the compiler writes most often, and
// on an automaton with tens of thousands of states.
//
//   BM_RegexCompile_JsonStringBody   the canonical JSON string body (334 bytes)
//   BM_RegexCompile_JsonStringChar   the canonical single JSON string character (449 bytes)
//   BM_RegexCompile_NumberText       the plain JSON number text (52 bytes)
//   BM_RegexCompile_ManyStates       (?:[ab]*a[ab]{13}): 32,770 states, the dead one included

#include <benchmark/benchmark.h>

#include <string_view>

#include "platform/regex/regex_engine.hpp"

namespace {

using velquarix::regex::build_dense_dfa;

constexpr std::string_view kJsonStringBody =
    R"re((?:[\x20-\x21\x23-\x5b\x5d-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|[\xee-\xef][\x80-\xbf][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*)re";

constexpr std::string_view kJsonStringChar =
    R"re((?:[\x20\x21\x23-\x5b\x5d-\x7f]|\\["\\/bfnrt]|\\u(?:[0-9a-ceA-CE][0-9a-fA-F]{3}|[fF][0-9a-fA-F]{3}|[dD][0-7][0-9a-fA-F]{2})|\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|[\xee-\xef][\x80-\xbf][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf]))re";

constexpr std::string_view kNumberText = R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)";

constexpr std::string_view kManyStates = "(?:[ab]*a[ab]{13})";

void run(benchmark::State& state, std::string_view pattern, std::uint32_t expected_states) {
  auto check = build_dense_dfa(pattern);
  if (!check) {
    state.SkipWithError(check.error().to_string().c_str());
    return;
  }
  if (expected_states != 0 && check->state_count() != expected_states) {
    state.SkipWithError("unexpected state count");
    return;
  }
  for (auto _ : state) {
    auto dfa = build_dense_dfa(pattern);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = check->state_count();
  state.counters["classes"] = check->class_count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pattern.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_RegexCompile_JsonStringBody(benchmark::State& state) {
  run(state, kJsonStringBody, 0);
}
void BM_RegexCompile_JsonStringChar(benchmark::State& state) {
  run(state, kJsonStringChar, 0);
}
void BM_RegexCompile_NumberText(benchmark::State& state) {
  run(state, kNumberText, 0);
}
// 2^15 windows of the last fifteen bytes (thirteen counted positions, the "a" and the
// late-match bit), the late-match-only state and the dead state.
void BM_RegexCompile_ManyStates(benchmark::State& state) {
  run(state, kManyStates, 32770);
}

BENCHMARK(BM_RegexCompile_JsonStringBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegexCompile_JsonStringChar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegexCompile_NumberText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegexCompile_ManyStates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
