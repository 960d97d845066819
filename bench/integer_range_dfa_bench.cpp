// Integer leaves: the directly built range automaton against the regex road it stands for, and
// the range text the regex road and the lowering read. Ranges: an id field (1..2^31-1), a year
// (-5000..3000), every 64-bit integer (the longest text: 19 digits on both sides) and the range
// without bounds.
//
//   BM_IntegerRangeDfa_Direct/<range>    integer_range_dfa (permit, positions, subsets, tables)
//   BM_IntegerRangeDfa_ByRegex/<range>   from_regex(integer_range_regex(...)) end to end
//   BM_IntegerRangeRegex_Text/<range>    integer_range_regex alone

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "core/automaton/integer_range_dfa.hpp"
#include "core/automaton/integer_range_regex.hpp"

namespace {

using Bound = std::optional<std::int64_t>;

struct Range {
  Bound lo;
  Bound hi;
};

// 0: 1..2^31-1, 1: -5000..3000, 2: int64 min..max, 3: no bounds.
Range range_of(std::int64_t index) {
  switch (index) {
    case 0:
      return {1, 2'147'483'647};
    case 1:
      return {-5000, 3000};
    case 2:
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    default:
      return {std::nullopt, std::nullopt};
  }
}

template <class Build>
void run(benchmark::State& state, Build build) {
  const Range r = range_of(state.range(0));
  auto check = build(r.lo, r.hi);
  if (!check) {
    state.SkipWithError(velquarix::fmt_engine_error(check.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto dfa = build(r.lo, r.hi);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = static_cast<double>(check->state_count());
  state.counters["classes"] = static_cast<double>(check->class_count());
}

void BM_IntegerRangeDfa_Direct(benchmark::State& state) {
  run(state, [](Bound lo, Bound hi) { return velquarix::integer_range_dfa(lo, hi); });
}
void BM_IntegerRangeDfa_ByRegex(benchmark::State& state) {
  run(state, [](Bound lo, Bound hi) { return velquarix::integer_range_dfa_by_regex(lo, hi); });
}
void BM_IntegerRangeRegex_Text(benchmark::State& state) {
  const Range r = range_of(state.range(0));
  for (auto _ : state) {
    auto text = velquarix::integer_range_regex(r.lo, r.hi);
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(velquarix::integer_range_regex(r.lo, r.hi).size());
}

BENCHMARK(BM_IntegerRangeDfa_Direct)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntegerRangeDfa_ByRegex)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntegerRangeRegex_Text)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
