// compile_ecma_pattern_dfa end to end (pre-scan, budget, translation, engine build, and for
// look-aheads the products) on patterns typical of "pattern" and "patternProperties" values,
// beside the converted text's own engine build for comparison, and the budget's worst shapes.
//
//   BM_EcmaPatternDfa_Identifier    ^[a-z][a-z0-9_]*$
//   BM_EcmaPatternDfa_PhoneDigits   \d{3}-\d{4}              (search form)
//   BM_EcmaPatternDfa_Email         ^\S+@\S+\.\S+$
//   BM_EcmaPatternDfa_Lookaheads    ^(?=.*\d)(?!.*x)[a-z0-9]+$
//   BM_EcmaPatternDfa_Letters       ^\p{L}+$
//   BM_EcmaTranslateBody_*          translation alone at the budget's bounds (262,143 letters;
//                                   1,048,576 bytes of two-byte letters is over the weight bound,
//                                   so the byte bound is shown with 131,071 four-byte letters)

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/pattern/ecma_pattern_dfa.hpp"
#include "core/frontend/pattern/ecma_translate.hpp"

namespace {

using velquarix::compile_ecma_pattern_dfa;

void run(benchmark::State& state, std::string_view pattern) {
  auto check = compile_ecma_pattern_dfa(pattern);
  if (!check) {
    state.SkipWithError(velquarix::fmt_engine_error(check.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto dfa = compile_ecma_pattern_dfa(pattern);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = static_cast<double>(check->state_count());
  state.counters["classes"] = static_cast<double>(check->class_count());
  state.SetItemsProcessed(state.iterations());
}

void BM_EcmaPatternDfa_Identifier(benchmark::State& state) {
  run(state, "^[a-z][a-z0-9_]*$");
}
void BM_EcmaPatternDfa_PhoneDigits(benchmark::State& state) {
  run(state, R"(\d{3}-\d{4})");
}
void BM_EcmaPatternDfa_Email(benchmark::State& state) {
  run(state, R"(^\S+@\S+\.\S+$)");
}
void BM_EcmaPatternDfa_Lookaheads(benchmark::State& state) {
  run(state, R"(^(?=.*\d)(?!.*x)[a-z0-9]+$)");
}
void BM_EcmaPatternDfa_Letters(benchmark::State& state) {
  run(state, R"(^\p{L}+$)");
}

void run_translation(benchmark::State& state, const std::string& pattern) {
  auto check = velquarix::translate_ecma_body(pattern);
  if (!check) {
    state.SkipWithError(velquarix::fmt_engine_error(check.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto text = velquarix::translate_ecma_body(pattern);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pattern.size()));
}

void BM_EcmaTranslateBody_MaxWeight(benchmark::State& state) {
  run_translation(state, std::string(262'143, 'a'));
}
void BM_EcmaTranslateBody_AstralLetters(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 262'143; ++i) text += "\xF0\x9F\x98\x80";  // 1,048,572 bytes
  run_translation(state, text);
}
void BM_EcmaTranslateBody_MaxWeightEscapes(benchmark::State& state) {
  // "\s" expands the most: 2 characters to 94.
  std::string text;
  for (int i = 0; i < 131'071; ++i) text += "\\s";
  run_translation(state, text);
}

BENCHMARK(BM_EcmaPatternDfa_Identifier)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcmaPatternDfa_PhoneDigits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcmaPatternDfa_Email)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcmaPatternDfa_Lookaheads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcmaPatternDfa_Letters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcmaTranslateBody_MaxWeight)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcmaTranslateBody_AstralLetters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcmaTranslateBody_MaxWeightEscapes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
