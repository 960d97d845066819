// Structured plan compilation: the worst zero-consumption cycle the rewrite accepts.
//
// The shape: A = anyOf [S, r1], r1 -> r2 -> ... -> rk -> L, L = allOf [A, S], with S a string.
// Its one component mixes allOf and anyOf, so it is solved as equations, k + 2 rounds of k + 2
// members each: about 2k^2 work units, while the plan bytes grow only by two appended combinators
// a round. The budget alone would accept k up to about 12,000 (3 * 10^8 units, each table slot
// charged at its NodePlan record); the rewrite's work bound (kRecursionRewriteWork, 2^26 units)
// stops at k = 5,790.
//
//   BM_StructuredPlan_MixedCycle/k          the whole build, up to the largest accepted k
//   BM_SameInstanceGraph_MixedCycleUnbounded/k
//                                            the graph pass alone without the work bound (nor
//                                            the plan budget), to show what the bound prevents

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bench/support/check.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/plan/same_instance_graph.hpp"

namespace velquarix {
namespace {

using bench_support::check;

// Nodes: 0 S, 1 A (the root), 2 L, then the k references.
std::shared_ptr<const SchemaIR> mixed_cycle_ir(std::uint32_t k) {
  auto ir = std::make_shared<SchemaIR>();
  const StrRef pattern{0, static_cast<std::uint32_t>(JSON_STRING_BODY_PATTERN.size())};
  ir->strings = std::string(JSON_STRING_BODY_PATTERN);
  ir->nodes.push_back(node::String{pattern, std::nullopt, 8, Charset::Body});
  ir->node_refs = {0, 3, 1, 0};
  ir->nodes.push_back(node::Union{Run{0, 2}});
  ir->nodes.push_back(node::Intersection{Run{2, 2}});
  for (std::uint32_t i = 0; i < k; ++i) {
    ir->def_targets.push_back(i + 1 < k ? 3 + i + 1 : 2);
    ir->nodes.push_back(node::Ref{i});
  }
  ir->root = 1;
  ir->resources.push_back(IrResource{{}, 1, {}, {}});
  ir->node_resources.assign(ir->nodes.size(), 0);
  return ir;
}

void BM_StructuredPlan_MixedCycle(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  const auto ir = mixed_cycle_ir(k);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    auto plan = compile_structured_plan(ir);
    check(plan.has_value(), "build failed");
    entries = (*plan)->plan->nodes.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["work_units"] = 2.0 * (k + 2) * (k + 3);
}
BENCHMARK(BM_StructuredPlan_MixedCycle)
    ->Arg(256)
    ->Arg(1'024)
    ->Arg(4'096)
    ->Arg(5'790)
    ->Unit(benchmark::kMillisecond);

// One past the bound is refused rather than run.
void BM_StructuredPlan_MixedCycleRefused(benchmark::State& state) {
  const auto ir = mixed_cycle_ir(5'791);
  for (auto _ : state) {
    auto plan = compile_structured_plan(ir);
    check(!plan.has_value() && plan.error().message == kRecursionWorkMessage, "not refused");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_StructuredPlan_MixedCycleRefused)->Unit(benchmark::kMillisecond);

std::vector<NodePlan> mixed_cycle_table(std::uint32_t k) {
  std::vector<NodePlan> table;
  table.push_back(NodePlan(NodePlan::String{}));
  table.push_back(NodePlan(CombinatorPlan{{0, 3}, CombinatorMode::Any}));
  table.push_back(NodePlan(CombinatorPlan{{1, 0}, CombinatorMode::All}));
  for (std::uint32_t i = 0; i < k; ++i) {
    table.push_back(NodePlan(NodePlan::Reference{i + 1 < k ? 3 + i + 1 : 2}));
  }
  return table;
}

void BM_SameInstanceGraph_MixedCycleUnbounded(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodePlan> table = mixed_cycle_table(k);
    const std::vector<std::uint8_t> planned(table.size(), 1);
    std::uint64_t charged = kPlanTableSlotBytes * table.size();
    state.ResumeTiming();
    auto r = build_same_instance_graph(table, planned, planned.size(), charged,
                                       std::uint64_t{1} << 40, {}, std::uint64_t{1} << 62);
    check(r.has_value(), "graph failed");
  }
  state.counters["work_units"] = 2.0 * (k + 2) * (k + 3);
}
BENCHMARK(BM_SameInstanceGraph_MixedCycleUnbounded)
    ->Arg(5'790)
    ->Arg(16'384)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velquarix
BENCHMARK_MAIN();
