// The product automaton at its work bound, whose estimate (min(size estimate, 65,537) * joint
// classes * 4 * branches) refuses a call before anything is built.
//
// - Product_ParityWidth/<m>: 16 branches that each track the parity of one of the letters a..p
//   (3 states with the dead one; every one of the 65,536 parity tuples is reached, each with 16
//   transitions: the edge budget exactly) and m branches of [a-p]* that only widen each tuple.
//   17 joint classes: 104 extra branches keep the estimate, which is here also what is built,
//   just under the bound; 105 are refused at once.
// - Product_LetterPatterns/<n>: the closed-key product of n patterns x<i>\p{L}* (unanchored, 121
//   joint classes) with mode Any: 16 build, 17 are refused at once, as is 255 (5 KB of schema,
//   which built for 14 s before its edge budget refused it).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/check.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/product.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/frontend/pattern/ecma_pattern_dfa.hpp"

namespace velquarix {
namespace {

using bench_support::check;

void run(benchmark::State& state, const std::vector<ByteDfa>& dfas, ProductMode mode) {
  std::vector<const ByteDfa*> refs;
  for (const ByteDfa& d : dfas) refs.push_back(&d);
  const auto first = product_automaton(refs, mode, /*eager=*/false);
  state.counters["built"] = first ? 1 : 0;
  state.counters["states"] = first ? static_cast<double>(first->states.size()) : 0;
  if (!first) {
    state.SetLabel(first.error().observed ? *first.error().observed
                                          : std::string(first.error().message));
  }
  for (auto _ : state) {
    auto spec = product_automaton(refs, mode, /*eager=*/false);
    benchmark::DoNotOptimize(spec);
  }
}

// Even (1, start, accepting) and odd (2) counts of `letter` among the letters a..p; any other
// byte is dead. Classes by smallest byte: the rest, then `letter` and the other letters in the
// order of their first byte.
ByteDfa parity(char letter) {
  ByteDfaTables t;
  const std::uint16_t mine = letter == 'a' ? 1 : 2;
  const std::uint16_t other = letter == 'a' ? 2 : 1;
  for (char c = 'a'; c <= 'p'; ++c) t.class_map[static_cast<std::uint8_t>(c)] = other;
  t.class_map[static_cast<std::uint8_t>(letter)] = mine;
  t.row_offsets = {0, 0, 2, 4};
  const auto row = [&](std::uint32_t self, std::uint32_t flip) {
    if (mine < other) {
      t.edges.push_back({mine, flip});
      t.edges.push_back({other, self});
    } else {
      t.edges.push_back({other, self});
      t.edges.push_back({mine, flip});
    }
  };
  row(1, 2);
  row(2, 1);
  t.accepting = {0, 1, 0};
  t.start = 1;
  auto dfa = ByteDfa::from_tables(std::move(t));
  check(dfa.has_value(), "parity branch");
  return std::move(*dfa);
}

void BM_Product_ParityWidth(benchmark::State& state) {
  std::vector<ByteDfa> dfas;
  for (char c = 'a'; c <= 'p'; ++c) dfas.push_back(parity(c));
  ByteDfaTables t;  // [a-p]*: one accepting state looping on the letters
  for (char c = 'a'; c <= 'p'; ++c) t.class_map[static_cast<std::uint8_t>(c)] = 1;
  t.row_offsets = {0, 0, 1};
  t.edges = {{1, 1}};
  t.accepting = {0, 1};
  t.start = 1;
  auto letters = ByteDfa::from_tables(std::move(t));
  check(letters.has_value(), "letter branch");
  for (std::int64_t i = 0; i < state.range(0); ++i) dfas.push_back(*letters);
  run(state, dfas, ProductMode::All);
}
BENCHMARK(BM_Product_ParityWidth)->Arg(0)->Arg(104)->Arg(105)->Unit(benchmark::kMillisecond);

void BM_Product_LetterPatterns(benchmark::State& state) {
  std::vector<ByteDfa> dfas;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    auto dfa = compile_ecma_pattern_dfa("x" + std::to_string(i) + "\\p{L}*$");
    check(dfa.has_value(), "pattern");
    dfas.push_back(std::move(*dfa));
  }
  run(state, dfas, ProductMode::Any);
}
BENCHMARK(BM_Product_LetterPatterns)->Arg(16)->Arg(17)->Arg(255)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix
BENCHMARK_MAIN();
