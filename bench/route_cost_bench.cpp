// estimate_route_cost asked about one node of a large IR: what a caller pays per question.
//
//   BM_EstimateRouteCost/Leaf          a Null node of a 262,144-node IR
//   BM_EstimateRouteCost/SmallUnion    a Union of three leaves at the top of the same IR
//   BM_EstimateRouteCost/ArrayChain64  an Array over a chain of 63 Arrays down to a leaf

#include <benchmark/benchmark.h>

#include "core/ir/ir_caps.hpp"
#include "core/routing/route_cost.hpp"

namespace {

using namespace velquarix;

// kMaxNodes nodes: leaves, a chain of 64 Arrays, and a Union of three leaves at the top.
struct LargeIr {
  SchemaIR ir;
  NodeId leaf = 0;
  NodeId chain_top = 0;
  NodeId small_union = 0;
  LargeIr() {
    const std::uint32_t leaves = kMaxNodes - 65;
    for (std::uint32_t i = 0; i < leaves; ++i) ir.nodes.push_back(node::Null{});
    leaf = leaves / 2;
    for (std::uint32_t i = 0; i < 64; ++i) {
      node::Array a;
      a.items = ItemsSpec{ItemsPolicy::Schema, static_cast<NodeId>(ir.nodes.size() - 1)};
      ir.nodes.push_back(a);
    }
    chain_top = static_cast<NodeId>(ir.nodes.size() - 1);
    ir.node_refs = {1, 2, 3};
    ir.nodes.push_back(node::Union{Run{0, 3}});
    small_union = static_cast<NodeId>(ir.nodes.size() - 1);
  }
};

const LargeIr& large_ir() {
  static const LargeIr x;
  return x;
}

void run(benchmark::State& state, NodeId LargeIr::*which) {
  const LargeIr& x = large_ir();
  const NodeId id = x.*which;
  for (auto _ : state) benchmark::DoNotOptimize(estimate_route_cost(x.ir, id));
  state.counters["nodes"] = static_cast<double>(x.ir.nodes.size());
}

void BM_EstimateRouteCost_Leaf(benchmark::State& state) {
  run(state, &LargeIr::leaf);
}
void BM_EstimateRouteCost_SmallUnion(benchmark::State& state) {
  run(state, &LargeIr::small_union);
}
void BM_EstimateRouteCost_ArrayChain64(benchmark::State& state) {
  run(state, &LargeIr::chain_top);
}

BENCHMARK(BM_EstimateRouteCost_Leaf)->Name("BM_EstimateRouteCost/Leaf");
BENCHMARK(BM_EstimateRouteCost_SmallUnion)->Name("BM_EstimateRouteCost/SmallUnion");
BENCHMARK(BM_EstimateRouteCost_ArrayChain64)->Name("BM_EstimateRouteCost/ArrayChain64");

}  // namespace

BENCHMARK_MAIN();
