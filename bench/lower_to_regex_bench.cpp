// IR lowering to regex text, at the worst shapes just under its one bound, the 65,536-byte body
// cap of arrays and tuples, and at the sizes the IR caps allow.
//
// - NestedArraysUnderCap: arrays of arrays of null, as deep as the cap lets them go; every level
//   doubles the text, so the last level's body is just under 65,536 bytes.
// - TupleBodyUnderCap: a closed tuple of 1,395 nulls, whose one alternative fills the body to just
//   under the cap.
// - LongTupleRefused: a tuple of 262,144 prefix items (the node-reference cap) with an open tail:
//   its alternatives would total tens of gigabytes; the body is measured and refused.
// - ScalarInLargeIr: one string constant of an IR with 262,144 nodes: the cost of lowering a
//   scalar does not grow with the IR.
// - LargeEnum: 100,000 string literals, written longest first.
// - IntegerRangeFullWidth: the range from the smallest to the largest signed 64-bit integer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/automaton/integer_range_regex.hpp"
#include "core/compile/lower_to_regex.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lower_to_regex_bench: %s\n", what);
    std::abort();
  }
}

NodeId add(SchemaIR& ir, Node node) {
  ir.nodes.push_back(std::move(node));
  return static_cast<NodeId>(ir.nodes.size() - 1);
}

NodeId add_array(SchemaIR& ir, NodeId item) {
  node::Array a;
  a.items = {ItemsPolicy::Schema, item};
  a.min_items = 1;
  return add(ir, a);
}

NodeId add_tuple(SchemaIR& ir, NodeId item, std::uint32_t n, std::optional<NodeId> tail,
                 std::uint32_t min, std::optional<std::uint32_t> max) {
  node::Tuple t;
  t.prefix = {static_cast<std::uint32_t>(ir.node_refs.size()), n};
  ir.node_refs.insert(ir.node_refs.end(), n, item);
  t.tail = tail;
  t.min_items = min;
  t.max_items = max;
  return add(ir, t);
}

void run(benchmark::State& state, const SchemaIR& ir, NodeId root, bool want_ok) {
  auto first = lower_to_regex(ir, root);
  check(first.has_value() == want_ok, "unexpected outcome");
  std::size_t bytes = first ? first->size() : 0;
  for (auto _ : state) {
    auto text = lower_to_regex(ir, root);
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_LowerToRegex_NestedArraysUnderCap(benchmark::State& state) {
  SchemaIR ir;
  NodeId item = add(ir, node::Null{});
  NodeId last_ok = item;
  for (;;) {
    const NodeId next = add_array(ir, item);
    if (!lower_to_regex(ir, next)) break;
    last_ok = item = next;
  }
  run(state, ir, last_ok, true);
}
BENCHMARK(BM_LowerToRegex_NestedArraysUnderCap);

void BM_LowerToRegex_TupleBodyUnderCap(benchmark::State& state) {
  SchemaIR ir;
  const NodeId null = add(ir, node::Null{});
  const NodeId root = add_tuple(ir, null, 1'395, std::nullopt, 1'395, 1'395);
  run(state, ir, root, true);
}
BENCHMARK(BM_LowerToRegex_TupleBodyUnderCap);

void BM_LowerToRegex_LongTupleRefused(benchmark::State& state) {
  SchemaIR ir;
  const NodeId null = add(ir, node::Null{});
  const NodeId root = add_tuple(ir, null, kMaxNodeRefs, null, kMaxNodeRefs - 10, std::nullopt);
  run(state, ir, root, false);
}
BENCHMARK(BM_LowerToRegex_LongTupleRefused);

void BM_LowerToRegex_ScalarInLargeIr(benchmark::State& state) {
  SchemaIR ir;
  ir.strings = "a.b\"c";
  for (std::uint32_t i = 0; i + 1 < kMaxNodes; ++i) add(ir, node::Null{});
  const NodeId root = add(ir, node::StringConst{StrRef{0, 5}});
  run(state, ir, root, true);
}
BENCHMARK(BM_LowerToRegex_ScalarInLargeIr);

void BM_LowerToRegex_LargeEnum(benchmark::State& state) {
  SchemaIR ir;
  for (int i = 0; i < 100'000; ++i) {
    ir.literals.push_back(ScalarLit::str("value." + std::to_string(i) + "\"\\"));
  }
  const NodeId root = add(ir, node::Enum{Run{0, static_cast<std::uint32_t>(ir.literals.size())}});
  run(state, ir, root, true);
}
BENCHMARK(BM_LowerToRegex_LargeEnum);

void BM_IntegerRangeRegex_FullWidth(benchmark::State& state) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (auto _ : state) {
    auto text = integer_range_regex(kMin, kMax);
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(integer_range_regex(kMin, kMax).size());
}
BENCHMARK(BM_IntegerRangeRegex_FullWidth);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
