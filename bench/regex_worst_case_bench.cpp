// Build-or-refuse times of the regular-expression engine's worst cases, through the regex road
// (gate permit, engine build, materialisation), and of the shapes just under the engine's work
// limit. Every row must take well under a second on one core.
//
//   BM_WorstCase/<row>          each row of the worst-case table (tests/platform/regex/
//                               worst_case_patterns.hpp), built by from_regex or
//                               from_regex_unicode; the label says what came out: "states=N" or the
//                               error
//   BM_UnderWorkLimit_Windows   the engine alone on (?:[ab]*a[ab]{14}): 65,538 states, the
//                               most of this shape under the work limit ({15} passes it)
//   BM_UnderWorkLimit_Quadratic the engine alone on (?:a?){1900}: 1,903 states whose keys grow
//                               with the position, just under the work limit ({1950} passes it)
//
// Run: build/release/regex_worst_case_bench (a Release tree).

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "platform/regex/regex_engine.hpp"
#include "tests/platform/regex/worst_case_patterns.hpp"

namespace {

struct Row {
  std::string name;
  std::string pattern;
  bool unicode;
};

// The shared worst-case table, then two long epsilon chains inside a loop.
const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = [] {
    std::vector<Row> out;
    for (const auto& row : velquarix::regex::test_support::worst_case_patterns()) {
      out.push_back({row.name, row.pattern, row.mode == velquarix::regex::SyntaxMode::Unicode});
    }
    out.push_back({"EpsilonChain30000InLoop",
                   "(?:" +
                       [] {
                         std::string s;
                         for (int i = 0; i < 30000; ++i) s += "(?:)";
                         return s;
                       }() +
                       "[01])*1[01]{11}",
                   false});
    out.push_back({"EmptyAlternatives16000InLoop",
                   "(?:(?:" + std::string(16000, '|') + ")[01])*1[01]{11}", false});
    return out;
  }();
  return kRows;
}

void BM_WorstCase(benchmark::State& state, const Row* row) {
  const auto build = [&] {
    return row->unicode ? velquarix::from_regex_unicode(row->pattern)
                        : velquarix::from_regex(row->pattern);
  };
  std::string outcome;
  for (auto _ : state) {
    auto dfa = build();
    if (outcome.empty()) {
      outcome = dfa ? "states=" + std::to_string(dfa->state_count())
                    : std::string(velquarix::fmt_engine_error(dfa.error())) + " " +
                          dfa.error().observed.value_or("");
    }
    benchmark::DoNotOptimize(dfa);
  }
  state.SetLabel(outcome);
}

void run_engine(benchmark::State& state, std::string_view pattern, std::uint32_t expected) {
  auto check = velquarix::regex::build_dense_dfa(pattern);
  if (!check || check->state_count() != expected) {
    state.SkipWithError(check ? "unexpected state count" : check.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto dfa = velquarix::regex::build_dense_dfa(pattern);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = expected;
}

void BM_UnderWorkLimit_Windows(benchmark::State& state) {
  run_engine(state, "(?:[ab]*a[ab]{14})", 65538);
}
void BM_UnderWorkLimit_Quadratic(benchmark::State& state) {
  run_engine(state, "(?:a?){1900}", 1903);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Row& row : rows()) {
    benchmark::RegisterBenchmark(("BM_WorstCase/" + row.name).c_str(), BM_WorstCase, &row)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

BENCHMARK(BM_UnderWorkLimit_Windows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnderWorkLimit_Quadratic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
