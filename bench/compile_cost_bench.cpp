// The node compiler on hostile shapes of at most 64 KiB, each just under the bound that now holds
// it and just over it (refused), every one well under a second.
//
// - Tuple_RoutedConstItems/<n>: a closed tuple of n {"const":"a"} items through
//   compile_regular_ir. Routing sums the items' estimates (32 each): 2,047 items fold and build
//   one chain; 2,048 route to the structured backend before anything is built. 4,600 items (the
//   64 KB shape that took 23 s and 4.3 GB as one concatenation per count) are refused the same way.
// - Tuple_DirectConstItems/<n>: the same tuples through compile_node, past routing: the chain is
//   linear in the items; 4,600 items build.
// - Tuple_DirectSharedItem/<n>: n references to one {"const":"a"} node through compile_node: the
//   chain's NFA cap (65,536 states, 7 per item and separator) holds 9,362 of them and refuses
//   9,363 before any subset is built; 15,000 (40 s and 7.6 GB before) are refused the same way.
// - Enum_RoutedNestedArrays/<words>: 511 nested arrays of exactly one item around a string enum
//   of 22-byte words, through compile_regular_ir. The enum is estimated by its bytes (23 per
//   word): 2,820 words fold, and the nesting is concatenated once at the top instead of
//   re-determinised per level; 2,900 words route structured at once. 2,450 words is the 59 KB
//   shape that took 9 s.
// - Enum_NestedOptionalArrays/<depth>: arrays of at most one item (each level re-determinises the
//   one below) around the 2,450-word enum, through compile_node: the call's work bound
//   (kMaxCompositionWork states built and read) takes 21 levels and refuses 22 and 511.
// - Union_LargeEnums/<n>: a union of n distinct 129-word enums (about 2,600 states each) through
//   compile_node. Branches are counted as they are built: 25 build, 26 pass the union's admission
//   cap and the union stops at that branch, as it does for 429 (which held 1 GB before the cap
//   was checked).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {
namespace {

// n distinct words of 22 bytes: a shared stem of 15 letters, four letters spelling the index in
// base 26, then three random letters. Like a real word list, they share prefixes: 2,450 of them
// build some 50,000 states, each unshared letter costing six (its raw byte and its \u00XX
// spelling).
std::vector<ScalarLit> words(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<ScalarLit> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w(15, 'q');
    w[0] = static_cast<char>('a' + seed % 26);
    for (std::size_t d = 0, k = i; d < 4; ++d, k /= 26) {
      w.insert(w.begin() + 15, static_cast<char>('a' + k % 26));
    }
    while (w.size() < 22) w.push_back(static_cast<char>('a' + rng() % 26));
    out.push_back(ScalarLit::str(std::move(w)));
  }
  return out;
}

NodeId add_enum(SchemaIR& ir, std::vector<ScalarLit> words) {
  const auto start = static_cast<std::uint32_t>(ir.literals.size());
  const auto count = static_cast<std::uint32_t>(words.size());
  for (auto& w : words) ir.literals.push_back(std::move(w));
  ir.nodes.push_back(node::Enum{Run{start, count}});
  return static_cast<NodeId>(ir.nodes.size() - 1);
}

NodeId add_const_a(SchemaIR& ir) {
  const auto offset = static_cast<std::uint32_t>(ir.strings.size());
  ir.strings += "a";
  ir.nodes.push_back(node::StringConst{StrRef{offset, 1}});
  return static_cast<NodeId>(ir.nodes.size() - 1);
}

NodeId add_tuple(SchemaIR& ir, const std::vector<NodeId>& items) {
  node::Tuple t;
  t.prefix = Run{static_cast<std::uint32_t>(ir.node_refs.size()),
                 static_cast<std::uint32_t>(items.size())};
  ir.node_refs.insert(ir.node_refs.end(), items.begin(), items.end());
  t.min_items = 0;
  ir.nodes.push_back(t);
  return static_cast<NodeId>(ir.nodes.size() - 1);
}

NodeId add_array(SchemaIR& ir, NodeId item, std::uint32_t min, std::uint32_t max) {
  node::Array a;
  a.items = {ItemsPolicy::Schema, item};
  a.min_items = min;
  a.max_items = max;
  ir.nodes.push_back(a);
  return static_cast<NodeId>(ir.nodes.size() - 1);
}

// Runs `compile` once outside the timing to report states (or the refusal), then times it.
template <class F>
void run(benchmark::State& state, F compile) {
  const auto first = compile();
  state.counters["built"] = first ? 1 : 0;
  state.counters["states"] = first ? static_cast<double>(first->state_count()) : 0;
  if (!first) {
    state.SetLabel(first.error().observed ? *first.error().observed
                                          : std::string(first.error().message));
  }
  for (auto _ : state) {
    auto dfa = compile();
    benchmark::DoNotOptimize(dfa);
  }
}

SchemaIR const_tuple(std::size_t n, bool shared) {
  SchemaIR ir;
  std::vector<NodeId> items;
  const NodeId one = add_const_a(ir);
  for (std::size_t i = 0; i < n; ++i) items.push_back(shared || i == 0 ? one : add_const_a(ir));
  ir.root = add_tuple(ir, items);
  return ir;
}

void BM_Tuple_RoutedConstItems(benchmark::State& state) {
  const SchemaIR ir = const_tuple(static_cast<std::size_t>(state.range(0)), false);
  // A fresh copy each time: its routes are computed again, as for a newly received IR.
  run(state, [&] { return compile_regular_ir(SchemaIR(ir)); });
}
BENCHMARK(BM_Tuple_RoutedConstItems)
    ->Arg(2'047)
    ->Arg(2'048)
    ->Arg(4'600)
    ->Unit(benchmark::kMillisecond);

void BM_Tuple_DirectConstItems(benchmark::State& state) {
  const SchemaIR ir = const_tuple(static_cast<std::size_t>(state.range(0)), false);
  run(state, [&] { return compile_node(ir, ir.root); });
}
BENCHMARK(BM_Tuple_DirectConstItems)->Arg(2'047)->Arg(4'600)->Unit(benchmark::kMillisecond);

void BM_Tuple_DirectSharedItem(benchmark::State& state) {
  const SchemaIR ir = const_tuple(static_cast<std::size_t>(state.range(0)), true);
  run(state, [&] { return compile_node(ir, ir.root); });
}
BENCHMARK(BM_Tuple_DirectSharedItem)
    ->Arg(9'362)
    ->Arg(9'363)
    ->Arg(15'000)
    ->Unit(benchmark::kMillisecond);

// An enum of `count` words inside `depth` arrays of min_items `min` and at most one item.
SchemaIR enum_in_arrays(std::size_t count, std::int64_t depth, std::uint32_t min) {
  SchemaIR ir;
  NodeId level = add_enum(ir, words(count, 38));
  for (std::int64_t k = 0; k < depth; ++k) level = add_array(ir, level, min, 1);
  ir.root = level;
  return ir;
}

void BM_Enum_RoutedNestedArrays(benchmark::State& state) {
  const SchemaIR ir = enum_in_arrays(static_cast<std::size_t>(state.range(0)), 511, 1);
  run(state, [&] { return compile_regular_ir(SchemaIR(ir)); });
}
BENCHMARK(BM_Enum_RoutedNestedArrays)
    ->Arg(2'450)
    ->Arg(2'820)
    ->Arg(2'900)
    ->Unit(benchmark::kMillisecond);

void BM_Enum_NestedOptionalArrays(benchmark::State& state) {
  const SchemaIR ir = enum_in_arrays(2'450, state.range(0), 0);
  run(state, [&] { return compile_node(ir, ir.root); });
}
BENCHMARK(BM_Enum_NestedOptionalArrays)->Arg(21)->Arg(22)->Arg(511)->Unit(benchmark::kMillisecond);

void BM_Union_LargeEnums(benchmark::State& state) {
  SchemaIR ir;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t i = 0; i < n; ++i) ir.node_refs.push_back(add_enum(ir, words(129, i)));
  ir.nodes.push_back(node::Union{Run{0, n}});
  ir.root = static_cast<NodeId>(ir.nodes.size() - 1);
  run(state, [&] { return compile_node(ir, ir.root); });
}
BENCHMARK(BM_Union_LargeEnums)->Arg(25)->Arg(26)->Arg(429)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix
BENCHMARK_MAIN();
