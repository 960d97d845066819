// Unions of automata at their work bound, whose estimate (min(product of the branches' state
// counts, 65,537) * the sum of the branches' longest rows in joint classes * 4) refuses a union
// before its NFA is built.
//
// - Union_ParityWidth/<m>: a branch counting the letter a modulo 3 and 14 tracking the parity of
//   one of the letters b..o, among the letters a..p (every one of the 49,152 counts is reached,
//   with 16 transitions each), and m branches of [a-p]* that only widen each subset, 16 joint
//   classes a row. 17 joint classes: 48 extra branches keep the estimate just under the bound
//   (with 65,537 subsets against the 49,153 reached); 49 are refused at once.
// - Union_IntegerArrays/<n>: the schema {"anyOf":[{"type":"array","items":{"type":"integer",
//   "minimum":i}}, ...]} of n branches through compile_regular_ir: 157 build, 158 are refused at
//   once, as is 256 (15 KB of schema, which built 63,646 states in 5.7 s).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/check.hpp"
#include "core/automaton/epsilon_nfa.hpp"
#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"

namespace velquarix {
namespace {

using bench_support::check;

// The count of `letter` among the letters a..p modulo `m`: states 1 (start, accepting) to m, any
// other byte dead. Classes by smallest byte: the rest, then `letter` and the other letters in the
// order of their first byte.
ByteDfa counter(char letter, std::uint32_t m) {
  ByteDfaTables t;
  const std::uint16_t mine = letter == 'a' ? 1 : 2;
  const std::uint16_t other = letter == 'a' ? 2 : 1;
  for (char c = 'a'; c <= 'p'; ++c) t.class_map[static_cast<std::uint8_t>(c)] = other;
  t.class_map[static_cast<std::uint8_t>(letter)] = mine;
  t.row_offsets = {0, 0};
  t.accepting = {0};
  for (std::uint32_t s = 1; s <= m; ++s) {
    const std::uint32_t next = s % m + 1;
    if (mine < other) {
      t.edges.push_back({mine, next});
      t.edges.push_back({other, s});
    } else {
      t.edges.push_back({other, s});
      t.edges.push_back({mine, next});
    }
    t.row_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
    t.accepting.push_back(s == 1 ? 1 : 0);
  }
  t.start = 1;
  auto dfa = ByteDfa::from_tables(std::move(t));
  check(dfa.has_value(), "counter branch");
  return std::move(*dfa);
}

template <class F>
void run(benchmark::State& state, F build) {
  const auto first = build();
  state.counters["built"] = first ? 1 : 0;
  state.counters["states"] = first ? static_cast<double>(first->state_count()) : 0;
  if (!first) {
    state.SetLabel(first.error().observed ? *first.error().observed
                                          : std::string(first.error().message));
  }
  for (auto _ : state) {
    auto dfa = build();
    benchmark::DoNotOptimize(dfa);
  }
}

void BM_Union_ParityWidth(benchmark::State& state) {
  std::vector<ByteDfa> dfas;
  dfas.push_back(counter('a', 3));
  for (char c = 'b'; c <= 'o'; ++c) dfas.push_back(counter(c, 2));
  ByteDfaTables t;  // [a-p]*: one accepting state looping on the letters
  for (char c = 'a'; c <= 'p'; ++c) t.class_map[static_cast<std::uint8_t>(c)] = 1;
  t.row_offsets = {0, 0, 1};
  t.edges = {{1, 1}};
  t.accepting = {0, 1};
  t.start = 1;
  auto letters = ByteDfa::from_tables(std::move(t));
  check(letters.has_value(), "letter branch");
  for (std::int64_t i = 0; i < state.range(0); ++i) dfas.push_back(*letters);
  std::vector<const ByteDfa*> refs;
  for (const ByteDfa& d : dfas) refs.push_back(&d);
  run(state, [&] { return union_dfa(refs); });
}
BENCHMARK(BM_Union_ParityWidth)->Arg(0)->Arg(48)->Arg(49)->Unit(benchmark::kMillisecond);

void BM_Union_IntegerArrays(benchmark::State& state) {
  std::string schema = R"({"anyOf":[)";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i != 0) schema += ",";
    schema += R"({"type":"array","items":{"type":"integer","minimum":)" + std::to_string(i) + "}}";
  }
  schema += "]}";
  const auto lowered = compile_schema(schema, LoweringOptions{});
  check(lowered.has_value(), "schema did not lower");
  state.counters["schema_bytes"] = static_cast<double>(schema.size());
  // A fresh copy each time: its routes are computed again, as for a newly received IR.
  run(state, [&] { return compile_regular_ir(SchemaIR(*lowered->ir)); });
}
BENCHMARK(BM_Union_IntegerArrays)->Arg(78)->Arg(79)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix
BENCHMARK_MAIN();
