// ByteDfa construction and walking.
//
// The input is a 65,536-state graph in the shape of a decimal remainder automaton: state i reads
// each digit d into (10 * i + d) mod 65,536, and every state accepts. Every state is live, the ten
// digit columns all differ, and the graph has 655,360 edges: the largest graph from_graph takes,
// with a realistic fan-out.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/graph.hpp"

namespace velquarix {
namespace {

constexpr std::uint32_t kStates = 65'536;

GraphSpec remainder_spec() {
  GraphSpec spec;
  spec.states.resize(kStates);
  for (std::uint32_t i = 0; i < kStates; ++i) {
    spec.states[i].accepting = true;
    spec.states[i].transitions.reserve(10);
    for (std::uint32_t d = 0; d < 10; ++d) {
      spec.states[i].transitions.push_back(
          {static_cast<std::uint8_t>('0' + d), (10 * i + d) % kStates});
    }
  }
  return spec;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "byte_dfa_bench: %s\n", what);
    std::abort();
  }
}

void check_dfa(const Result<ByteDfa>& dfa) {
  check(dfa.has_value(), "from_graph failed");
  check(dfa->state_count() == kStates + 1, "state count");
  check(dfa->class_count() == 11, "class count");
  check(dfa->edge_count() == 10u * kStates, "edge count");
  check(dfa->matches("1234567890"), "match");
  check(!dfa->matches("12a"), "non-match");
}

void BM_FromGraph_65536States(benchmark::State& state) {
  const GraphSpec spec = remainder_spec();
  auto graph = AutomatonGraph::create(spec.states, spec.start);
  check(graph.has_value(), "AutomatonGraph::create failed");
  check_dfa(from_graph(*graph));
  for (auto _ : state) {
    auto dfa = from_graph(*graph);
    benchmark::DoNotOptimize(dfa);
  }
  state.SetItemsProcessed(state.iterations() * kStates);
  state.counters["edges"] = static_cast<double>(graph->edges.size());
}
BENCHMARK(BM_FromGraph_65536States)->Unit(benchmark::kMillisecond);

void BM_FromGraphSpec_65536States(benchmark::State& state) {
  const GraphSpec spec = remainder_spec();
  check_dfa(from_graph_spec(spec));
  for (auto _ : state) {
    state.PauseTiming();
    GraphSpec copy = spec;
    state.ResumeTiming();
    auto dfa = from_graph_spec(std::move(copy));
    benchmark::DoNotOptimize(dfa);
  }
  state.SetItemsProcessed(state.iterations() * kStates);
}
BENCHMARK(BM_FromGraphSpec_65536States)->Unit(benchmark::kMillisecond);

void BM_ByteDfa_Walk_Digits(benchmark::State& state) {
  auto dfa = from_graph_spec(remainder_spec());
  check_dfa(dfa);
  std::string input;
  for (int i = 0; i < 4096; ++i) input.push_back(static_cast<char>('0' + (i * 7) % 10));
  check(dfa->walk(dfa->start(), input).has_value(), "walk");
  for (auto _ : state) {
    auto end = dfa->walk(dfa->start(), input);
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ByteDfa_Walk_Digits);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
