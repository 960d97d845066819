// The shuffle construction and the multipleOf automata, each at the worst shape just under its
// bound.
//
//   BM_Shuffle_TwoMembersOneRequired   members "a", "b" (a required), separator ",": 8 states
//   BM_Shuffle_Estimate_9x8            9 disjoint members of 8 states: estimate 4,096, the most
//                                      the estimate lets through
//   BM_Shuffle_Estimate_10x4           10 disjoint two-byte members (4 states): estimate 4,096,
//                                      the most members any non-empty set can have
//   BM_Shuffle_Estimate_1x2048         one member of 2,048 states: estimate 4,096
//   BM_Shuffle_StateCapWindow          "a[a,]*" and "[a,]{13}": 57,361 configurations, under the
//                                      65,536-state cap (k = 14 passes it)
//   BM_Shuffle_EdgeBudgetWindow        "a[\x00-\x7f]*" and "[\x00-\x7f]{10}": 919,042
//                                      transitions, under the 1,048,576 budget (k = 11 passes it)
//   BM_Shuffle_StoredItemsOverlap      8 copies of "[a,]{1,4}": members overlapping each other and
//                                      the separator, 1,776 states of many items each, just under
//                                      the bound on stored items (9 copies, or "{1,5}", pass it)
//   BM_BracketedShuffle_*              the one-pass object builder (braces, shuffle, separator)
//                                      on the shapes above: 9x8 has 15,360 triples, just under
//                                      its own bound of 16,384; on StateCapWindow it passes that
//                                      bound and declines ("answered" 0), so the time is what
//                                      declining costs before the two-step road runs
//   BM_MultipleOf_Residue509           unbounded, m = 509: 8 x 512 = 4,096 product tuples, the
//                                      eager estimate exactly
//   BM_MultipleOf_Residue4096Refused   unbounded, m = 4,096: the largest residue automaton, built
//                                      and then refused by the eager product's estimate
//   BM_MultipleOf_Suffix15625          unbounded, m = 5^6: 64 endings of 6 digits
//   BM_MultipleOf_Suffix640000         m = 2^10 * 5^4 = 640,000 in [0, 0]: 15,625 endings of 10
//                                      digits, the most endings any m up to 1,048,576 has (the
//                                      65,536 cap is not reachable); the lists are built and the
//                                      padded trie then passes its 65,536-state cap: the time to
//                                      that refusal

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/automaton/bracketed_shuffle.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/multiple_of.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/shuffle.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "shuffle_multiple_of_bench: %s\n", what);
    std::abort();
  }
}

ByteDfa regex(const std::string& text) {
  auto dfa = from_regex(text);
  check(dfa.has_value(), "regex");
  return std::move(*dfa);
}

void run_shuffle(benchmark::State& state, const std::vector<ByteDfa>& members,
                 const std::vector<std::uint8_t>& required, const ByteDfa& sep) {
  std::vector<const ByteDfa*> ms;
  for (const ByteDfa& m : members) ms.push_back(&m);
  auto first = shuffle_construction(ms, required, sep);
  check(first.has_value(), "shuffle failed");
  for (auto _ : state) {
    auto spec = shuffle_construction(ms, required, sep);
    benchmark::DoNotOptimize(spec);
  }
  state.counters["states"] = static_cast<double>(first->state_count());
  state.counters["transitions"] = static_cast<double>(first->transitions.size());
  state.SetItemsProcessed(state.iterations());
}

// `count` disjoint literal members of `length` bytes each.
std::vector<ByteDfa> disjoint_literals(std::size_t count, std::size_t length) {
  std::vector<ByteDfa> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string word(length, 'x');
    word[0] = static_cast<char>('A' + i);
    out.push_back(regex(word));
  }
  return out;
}

void BM_Shuffle_TwoMembersOneRequired(benchmark::State& state) {
  run_shuffle(state, {regex("a"), regex("b")}, {1, 0}, regex(","));
}
BENCHMARK(BM_Shuffle_TwoMembersOneRequired)->Unit(benchmark::kMicrosecond);

void BM_Shuffle_Estimate_9x8(benchmark::State& state) {
  run_shuffle(state, disjoint_literals(9, 6), std::vector<std::uint8_t>(9, 0),
              regex("[\\x20\\x09\\x0A\\x0D]*,[\\x20\\x09\\x0A\\x0D]*"));
}
BENCHMARK(BM_Shuffle_Estimate_9x8)->Unit(benchmark::kMillisecond);

void BM_Shuffle_Estimate_10x4(benchmark::State& state) {
  run_shuffle(state, disjoint_literals(10, 2), std::vector<std::uint8_t>(10, 1),
              regex("[\\x20\\x09\\x0A\\x0D]*,[\\x20\\x09\\x0A\\x0D]*"));
}
BENCHMARK(BM_Shuffle_Estimate_10x4)->Unit(benchmark::kMillisecond);

void BM_Shuffle_Estimate_1x2048(benchmark::State& state) {
  run_shuffle(state, {regex("a{2046}")}, {1}, regex(","));
}
BENCHMARK(BM_Shuffle_Estimate_1x2048)->Unit(benchmark::kMillisecond);

void BM_Shuffle_StateCapWindow(benchmark::State& state) {
  run_shuffle(state, {regex("a[a,]*"), regex("[a,]{13}")}, {0, 0}, regex(","));
}
BENCHMARK(BM_Shuffle_StateCapWindow)->Unit(benchmark::kMillisecond);

void BM_Shuffle_EdgeBudgetWindow(benchmark::State& state) {
  run_shuffle(state, {regex("a[\\x00-\\x7f]*"), regex("[\\x00-\\x7f]{10}")}, {0, 0}, regex(","));
}
BENCHMARK(BM_Shuffle_EdgeBudgetWindow)->Unit(benchmark::kMillisecond);

void BM_Shuffle_StoredItemsOverlap(benchmark::State& state) {
  std::vector<ByteDfa> members;
  for (int i = 0; i < 8; ++i) members.push_back(regex("[a,]{1,4}"));
  run_shuffle(state, members, std::vector<std::uint8_t>(8, 0), regex(","));
}
BENCHMARK(BM_Shuffle_StoredItemsOverlap)->Unit(benchmark::kMillisecond);

const char* const kWhitespace = "[\\x20\\x09\\x0A\\x0D]*";

void run_bracketed(benchmark::State& state, const std::vector<ByteDfa>& members,
                   const std::vector<std::uint8_t>& required) {
  const ByteDfa sep = regex(std::string(kWhitespace) + "," + kWhitespace);
  const ByteDfa open = regex("\\{" + std::string(kWhitespace));
  const ByteDfa close = regex(std::string(kWhitespace) + "\\}");
  std::vector<const ByteDfa*> ms;
  for (const ByteDfa& m : members) ms.push_back(&m);
  const auto first = bracketed_shuffle_dfa(ms, required, sep, open, close);
  for (auto _ : state) {
    auto dfa = bracketed_shuffle_dfa(ms, required, sep, open, close);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["answered"] = first ? 1 : 0;
  if (first) state.counters["states"] = static_cast<double>(first->state_count());
}

void BM_BracketedShuffle_Estimate_9x8(benchmark::State& state) {
  run_bracketed(state, disjoint_literals(9, 6), std::vector<std::uint8_t>(9, 0));
}
BENCHMARK(BM_BracketedShuffle_Estimate_9x8)->Unit(benchmark::kMillisecond);

void BM_BracketedShuffle_Estimate_10x4(benchmark::State& state) {
  run_bracketed(state, disjoint_literals(10, 2), std::vector<std::uint8_t>(10, 1));
}
BENCHMARK(BM_BracketedShuffle_Estimate_10x4)->Unit(benchmark::kMillisecond);

void BM_BracketedShuffle_Estimate_1x2048(benchmark::State& state) {
  run_bracketed(state, {regex("a{2046}")}, {1});
}
BENCHMARK(BM_BracketedShuffle_Estimate_1x2048)->Unit(benchmark::kMillisecond);

void BM_BracketedShuffle_StateCapWindow(benchmark::State& state) {
  run_bracketed(state, {regex("a[a,]*"), regex("[a,]{13}")}, {0, 0});
}
BENCHMARK(BM_BracketedShuffle_StateCapWindow)->Unit(benchmark::kMillisecond);

void run_multiple_of(benchmark::State& state, std::optional<std::int64_t> minimum,
                     std::optional<std::int64_t> maximum, std::uint64_t m, bool builds) {
  auto first = multiple_of_automaton(minimum, maximum, m);
  check(first.has_value() == builds, "unexpected multipleOf outcome");
  for (auto _ : state) {
    auto dfa = multiple_of_automaton(minimum, maximum, m);
    benchmark::DoNotOptimize(dfa);
  }
  if (first) state.counters["states"] = static_cast<double>(first->state_count());
  state.SetItemsProcessed(state.iterations());
}

void BM_MultipleOf_Residue509(benchmark::State& state) {
  run_multiple_of(state, std::nullopt, std::nullopt, 509, true);
}
BENCHMARK(BM_MultipleOf_Residue509)->Unit(benchmark::kMillisecond);

void BM_MultipleOf_Residue4096Refused(benchmark::State& state) {
  run_multiple_of(state, std::nullopt, std::nullopt, 4'096, false);
}
BENCHMARK(BM_MultipleOf_Residue4096Refused)->Unit(benchmark::kMillisecond);

void BM_MultipleOf_Suffix15625(benchmark::State& state) {
  run_multiple_of(state, std::nullopt, std::nullopt, 15'625, true);
}
BENCHMARK(BM_MultipleOf_Suffix15625)->Unit(benchmark::kMillisecond);

void BM_MultipleOf_Suffix640000(benchmark::State& state) {
  const bool builds = multiple_of_automaton(0, 0, 640'000).has_value();
  run_multiple_of(state, 0, 0, 640'000, builds);
  state.counters["built"] = builds ? 1 : 0;
}
BENCHMARK(BM_MultipleOf_Suffix640000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
