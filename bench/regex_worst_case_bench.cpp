// Build-or-refuse times of the regular-expression engine's worst cases, through the regex road
// (gate permit, engine build, materialisation), and of the shapes just under the engine's work
// limit. Every row must take well under a second on one core.
//
//   BM_WorstCase/<row>          each row of the worst-case table (tests/platform/regex/
//                               worst_case_test.cpp), built by from_regex or from_regex_unicode;
//                               the label says what came out: "states=N" or the error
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

namespace {

struct Row {
  std::string name;
  std::string pattern;
  bool unicode;
};

std::string every_byte() {
  std::string out = "(?:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    if (b > 0) out += '|';
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + ")";
}

// All 256 bytes in a row, as a group: every byte a class of its own.
std::string all_bytes_literal() {
  std::string out = "(?:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + ")";
}

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = [] {
    const std::string all = every_byte();
    return std::vector<Row>{
        {"EmptyGroup30000", "(?:(?:){30000}[01])*1[01]{12}", false},
        {"EmptyGroup1000000", "(?:(?:){1000000}[01])*1[01]{12}", false},
        {"EmptyClassOptional250000", R"((?:(?:[^\x00-\xff]?){250000}[01])*1[01]{8})", false},
        {"EmptyAlternatives100000", "(?:(?:|){100000}[01])*1[01]{8}", false},
        {"NestedCounts500x500", "(?:a{0,500}){0,500}", false},
        {"NestedCounts30x30x30", "((a{0,30}){0,30}){0,30}", false},
        {"NthFromLast30", "(a|b)*a(a|b){30}", false},
        {"EveryByteNthFromLast20", all + "*\\x61" + all + "{20}", false},
        {"UnicodeDotNthFromLast20", "(?s:.)*a(?s:.){20}", true},
        {"UnicodeLetters1000", R"(\p{L}{1000})", true},
        {"MillionBytes", "a{1000000}", false},
        {"ManyTargetsLongClosures", "(?:(?:^a?|){100000}[01])*1[01]{8}", false},
        {"WindowsThenAllBytes", "(?:[ab]*a[ab]{14})" + all_bytes_literal() + "?", false},
        {"EveryByteUpTo500", all + "{0,500}", false},
        {"EveryByteStarThen30", all + "*" + all + "{30}", false},
        {"EmptyGroupMaxCount", "(?:){4294967295}", false},
        {"EmptyAlternativesMaxCount", "(?:|){4294967295}", false},
        {"StartAssertionMaxCount", "(?:^){4294967295}", false},
        {"EpsilonChain30000InLoop",
         "(?:" +
             [] {
               std::string s;
               for (int i = 0; i < 30000; ++i) s += "(?:)";
               return s;
             }() +
             "[01])*1[01]{11}",
         false},
        {"EmptyAlternatives16000InLoop", "(?:(?:" + std::string(16000, '|') + ")[01])*1[01]{11}",
         false},
    };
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
