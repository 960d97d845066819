// Composed automata: string enums, concatenation, products, and the worst shapes under their
// caps.
//
//   BM_EnumStringsAutomaton_50Words   50 words of 4 to 10 letters (a fixed pseudo-random draw)
//                                     to a ByteDfa, every JSON spelling; about 1,500 graph states
//   BM_ConcatAutomata_WrapEnum50      whitespace, that enum's automaton, whitespace:
//                                     concat_automata (edges by joint class) and from_graph,
//                                     as the compiler wraps a value; _Bytes: the same with one
//                                     byte per edge, the form of the public graph
//   BM_ConcatDfa_WrapEnum50           the same wrap through concat_dfa, as the compiler now
//                                     builds it: no graph between the rows and the ByteDfa
//   BM_ProductAutomaton_AllTwoWords   All over two small word automata (eager, as the compiler)
//   BM_ProductAutomaton_StateCap      lockstep cycles of 256 and 255 states on one byte: 65,280
//                                     tuples, just under the 65,536-state cap
//   BM_ProductAutomaton_EdgeBudget    cycles of 64 and 63 states on every byte: 4,032 tuples and
//                                     1,032,192 transitions, just under the 1,048,576 budget
//   BM_RepeatAutomaton_NfaStateCap    65,535 copies of a one-state automaton: 65,536 NFA states,
//                                     the NFA cap
//   BM_UnionAutomata_SubsetCap        the union of 16 cycles of coprime lengths: subsets up to
//                                     the lcm, under the subset cap
//   BM_EnumStringsAutomaton_GraphCap  an enum of 1,800 eight-letter words, about 60,000 graph
//                                     states, under the 65,536-state graph cap
//   BM_LiteralTrieGraph_StateCap      38,323 decimal strings of 1 to 6 digits: a trie of exactly
//                                     65,536 states, the cap

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/product.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/string_trie.hpp"
#include "core/ir/scalar_lit.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "composition_bench: %s\n", what);
    std::abort();
  }
}

// `count` words of `min_len` to `max_len` lower-case letters from a fixed linear congruential
// draw, so every run measures the same input.
std::vector<ScalarLit> words(std::uint32_t count, std::uint32_t min_len, std::uint32_t max_len) {
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  const auto next = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(x >> 33);
  };
  std::vector<ScalarLit> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t len = min_len + next() % (max_len - min_len + 1);
    std::string w;
    for (std::uint32_t j = 0; j < len; ++j) w.push_back(static_cast<char>('a' + next() % 26));
    out.push_back(ScalarLit::str(std::move(w)));
  }
  return out;
}

Result<ByteDfa> enum_dfa(const std::vector<ScalarLit>& lits) {
  return enum_strings_automaton(lits, 0, static_cast<std::uint32_t>(lits.size()));
}

void BM_EnumStringsAutomaton_50Words(benchmark::State& state) {
  const std::vector<ScalarLit> lits = words(50, 4, 10);
  auto dfa = enum_dfa(lits);
  check(dfa.has_value(), "enum automaton failed");
  check(dfa->matches("\"" + lits[7].text + "\""), "enum match");
  for (auto _ : state) {
    auto d = enum_dfa(lits);
    benchmark::DoNotOptimize(d);
  }
  state.counters["states"] = static_cast<double>(dfa->state_count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnumStringsAutomaton_50Words)->Unit(benchmark::kMicrosecond);

void wrap_enum50(benchmark::State& state, GraphEdges edges) {
  const std::vector<ScalarLit> lits = words(50, 4, 10);
  auto inner = enum_dfa(lits);
  check(inner.has_value(), "enum automaton failed");
  auto ws = from_regex("[\\x20\\x09\\x0A\\x0D]*");
  check(ws.has_value(), "whitespace automaton failed");
  const ByteDfa* ops[] = {&*ws, &*inner, &*ws};
  const auto build = [&]() -> Result<ByteDfa> {
    auto graph = concat_automata(ops, edges);
    if (!graph) return fail(std::move(graph.error()));
    return from_graph(*graph);
  };
  auto wrapped = build();
  check(wrapped.has_value(), "concatenation failed");
  check(wrapped->matches(" \t\"" + lits[3].text + "\"\n"), "wrapped match");
  for (auto _ : state) {
    auto d = build();
    benchmark::DoNotOptimize(d);
  }
  state.counters["states"] = static_cast<double>(wrapped->state_count());
  state.SetItemsProcessed(state.iterations());
}
void BM_ConcatAutomata_WrapEnum50(benchmark::State& state) {
  wrap_enum50(state, GraphEdges::ByClass);
}
BENCHMARK(BM_ConcatAutomata_WrapEnum50)->Unit(benchmark::kMicrosecond);

void BM_ConcatAutomata_WrapEnum50_Bytes(benchmark::State& state) {
  wrap_enum50(state, GraphEdges::Bytes);
}
BENCHMARK(BM_ConcatAutomata_WrapEnum50_Bytes)->Unit(benchmark::kMicrosecond);

// The same wrap through concat_dfa, the compiler's road: rows read straight into the ByteDfa.
void BM_ConcatDfa_WrapEnum50(benchmark::State& state) {
  const std::vector<ScalarLit> lits = words(50, 4, 10);
  auto inner = enum_dfa(lits);
  auto ws = from_regex("[\\x20\\x09\\x0A\\x0D]*");
  check(inner.has_value() && ws.has_value(), "operands");
  const ByteDfa* ops[] = {&*ws, &*inner, &*ws};
  auto wrapped = concat_dfa(ops);
  check(wrapped.has_value(), "concatenation failed");
  check(wrapped->matches(" \t\"" + lits[3].text + "\"\n"), "wrapped match");
  for (auto _ : state) {
    auto d = concat_dfa(ops);
    benchmark::DoNotOptimize(d);
  }
  state.counters["states"] = static_cast<double>(wrapped->state_count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcatDfa_WrapEnum50)->Unit(benchmark::kMicrosecond);

// The two halves of the wrap: the subset construction alone, and from_graph of its graph.
void BM_ConcatAutomata_WrapEnum50_GraphOnly(benchmark::State& state) {
  const std::vector<ScalarLit> lits = words(50, 4, 10);
  auto inner = enum_dfa(lits);
  auto ws = from_regex("[\\x20\\x09\\x0A\\x0D]*");
  check(inner.has_value() && ws.has_value(), "operands");
  const ByteDfa* ops[] = {&*ws, &*inner, &*ws};
  for (auto _ : state) {
    auto graph = concat_automata(ops, GraphEdges::ByClass);
    benchmark::DoNotOptimize(graph);
  }
}
BENCHMARK(BM_ConcatAutomata_WrapEnum50_GraphOnly)->Unit(benchmark::kMicrosecond);

void BM_FromGraph_WrapEnum50(benchmark::State& state) {
  const std::vector<ScalarLit> lits = words(50, 4, 10);
  auto inner = enum_dfa(lits);
  auto ws = from_regex("[\\x20\\x09\\x0A\\x0D]*");
  check(inner.has_value() && ws.has_value(), "operands");
  const ByteDfa* ops[] = {&*ws, &*inner, &*ws};
  auto graph = concat_automata(ops, GraphEdges::ByClass);
  check(graph.has_value(), "concatenation failed");
  for (auto _ : state) {
    auto dfa = from_graph(*graph);
    benchmark::DoNotOptimize(dfa);
  }
}
BENCHMARK(BM_FromGraph_WrapEnum50)->Unit(benchmark::kMicrosecond);

// A cycle of `live` states, each accepting and reading every byte of `bytes` into the next.
ByteDfa cycle(std::uint32_t live, std::string_view bytes) {
  GraphSpec spec;
  spec.states.resize(live);
  for (std::uint32_t i = 0; i < live; ++i) {
    spec.states[i].accepting = true;
    for (const char b : bytes) {
      spec.states[i].transitions.push_back({static_cast<std::uint8_t>(b), (i + 1) % live});
    }
  }
  auto dfa = from_graph_spec(std::move(spec));
  check(dfa.has_value(), "cycle");
  return std::move(*dfa);
}

void run_product(benchmark::State& state, std::span<const ByteDfa* const> branches,
                 ProductMode mode, bool eager) {
  auto first = product_automaton(branches, mode, eager);
  check(first.has_value(), "product failed");
  for (auto _ : state) {
    auto spec = product_automaton(branches, mode, eager);
    benchmark::DoNotOptimize(spec);
  }
  state.counters["states"] = static_cast<double>(first->states.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_ProductAutomaton_AllTwoWords(benchmark::State& state) {
  auto a = from_regex("[a-z]{2,8}");
  auto b = from_regex("(?:ab|cd)[a-z]*");
  check(a.has_value() && b.has_value(), "regex");
  const ByteDfa* br[] = {&*a, &*b};
  run_product(state, br, ProductMode::All, true);
}
BENCHMARK(BM_ProductAutomaton_AllTwoWords)->Unit(benchmark::kMicrosecond);

void BM_ProductAutomaton_StateCap(benchmark::State& state) {
  const ByteDfa a = cycle(256, "a");
  const ByteDfa b = cycle(255, "a");
  const ByteDfa* br[] = {&a, &b};
  run_product(state, br, ProductMode::All, false);
}
BENCHMARK(BM_ProductAutomaton_StateCap)->Unit(benchmark::kMillisecond);

void BM_ProductAutomaton_EdgeBudget(benchmark::State& state) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const ByteDfa a = cycle(64, all);
  const ByteDfa b = cycle(63, all);
  const ByteDfa* br[] = {&a, &b};
  run_product(state, br, ProductMode::All, false);
}
BENCHMARK(BM_ProductAutomaton_EdgeBudget)->Unit(benchmark::kMillisecond);

void BM_RepeatAutomaton_NfaStateCap(benchmark::State& state) {
  const ByteDfa one = cycle(1, "a");
  auto first = repeat_automaton(one, 0, 65'535);
  check(first.has_value(), "repeat failed");
  for (auto _ : state) {
    auto graph = repeat_automaton(one, 0, 65'535);
    benchmark::DoNotOptimize(graph);
  }
  state.counters["states"] = static_cast<double>(first->states.size());
}
BENCHMARK(BM_RepeatAutomaton_NfaStateCap)->Unit(benchmark::kMillisecond);

void BM_UnionAutomata_SubsetCap(benchmark::State& state) {
  // Cycles of 5, 7, 9, 11, 13, 16 states on 'a' reading 'a': lcm 720,720 subsets would pass the
  // cap, so the lengths are chosen for lcm(16, 9, 5, 7, 11) = 55,440 subsets.
  std::vector<ByteDfa> cycles;
  for (const std::uint32_t n : {16u, 9u, 5u, 7u, 11u}) cycles.push_back(cycle(n, "a"));
  std::vector<const ByteDfa*> ops;
  for (const ByteDfa& c : cycles) ops.push_back(&c);
  auto first = union_automata(ops);
  check(first.has_value(), "union failed");
  for (auto _ : state) {
    auto graph = union_automata(ops);
    benchmark::DoNotOptimize(graph);
  }
  state.counters["states"] = static_cast<double>(first->states.size());
}
BENCHMARK(BM_UnionAutomata_SubsetCap)->Unit(benchmark::kMillisecond);

void BM_EnumStringsAutomaton_GraphCap(benchmark::State& state) {
  const std::vector<ScalarLit> lits = words(1'800, 8, 8);
  auto dfa = enum_dfa(lits);
  check(dfa.has_value(), "enum automaton under the graph cap failed");
  for (auto _ : state) {
    auto d = enum_dfa(lits);
    benchmark::DoNotOptimize(d);
  }
  state.counters["states"] = static_cast<double>(dfa->state_count());
}
BENCHMARK(BM_EnumStringsAutomaton_GraphCap)->Unit(benchmark::kMillisecond);

void BM_LiteralTrieGraph_StateCap(benchmark::State& state) {
  // Every decimal string of 1 to 4 digits (11,110 trie states beside the root), then 5- and
  // 6-digit strings until the trie holds exactly 65,536 states.
  std::vector<std::string> strings;
  std::uint32_t states = 1;
  for (std::uint32_t len = 1; len <= 4; ++len) {
    std::uint32_t limit = 1;
    for (std::uint32_t i = 0; i < len; ++i) limit *= 10;
    for (std::uint32_t v = 0; v < limit; ++v) {
      std::string s = std::to_string(v);
      strings.push_back(std::string(len - s.size(), '0') + s);
    }
    states += limit;
  }
  // Each 6-digit string under a fresh 5-digit prefix adds two states.
  std::uint32_t v = 0;
  for (; states + 2 <= 65'536; ++v, states += 2) {
    std::string s = std::to_string(v);
    strings.push_back(std::string(5 - s.size(), '0') + s + "0");
  }
  if (states < 65'536) {  // one 5-digit string more adds the last state
    std::string s = std::to_string(v);
    strings.push_back(std::string(5 - s.size(), '0') + s);
  }
  std::vector<std::string_view> views(strings.begin(), strings.end());
  auto first = literal_trie_graph(views);
  check(first.has_value(), "literal trie failed");
  check(first->states.size() == 65'536, "literal trie size");
  for (auto _ : state) {
    auto graph = literal_trie_graph(views);
    benchmark::DoNotOptimize(graph);
  }
  state.counters["states"] = static_cast<double>(first->states.size());
}
BENCHMARK(BM_LiteralTrieGraph_StateCap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
