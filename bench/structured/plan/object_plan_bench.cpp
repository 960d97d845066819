// Structured plan compilation of realistic object schemas, end to end from a lowered IR.
//
// Each iteration compiles a fresh copy of the IR: a copy starts with empty route and hash cells,
// so the route analysis is part of what is timed, as it is for the first plan of a schema. The
// copy itself is made with the timer paused.
//
// BM_CompileStructuredPlan_Wide100_AutomataOnly repeats only the automaton compiles that the
// Wide100 plan keeps (each Regular entry's `compile_node`, each String pattern), on a routed IR;
// set against BM_CompileStructuredPlan_Wide100 it shows how much of a build is spent outside the
// automaton compiler.
//
// BM_CompileStructuredPlan_ClosedLetterPatterns/<n> builds a closed object of n patternProperties
// x<i>\p{L}*$: the closed-key product of 16 is built; 17 are refused by the product's work
// estimate once their pattern automata are compiled, before the product starts. 255 (5 KB of
// schema, once 14 s of building before the product's edge budget refused it) never reach it:
// their pattern automata alone pass the plan budget.
//
// BM_ValueTracking_RefChain resolves the value tracking of n arrays whose items are the head of
// one chain of n references to a string constant: linear in n, each chain walked once.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bench/support/check.hpp"
#include "bench/support/structured_plan_schemas.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/routing/routing.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"

namespace velquarix {
namespace {

using bench_support::check;

std::shared_ptr<const SchemaIR> lowered(std::string_view schema) {
  auto result = compile_schema(schema, LoweringOptions{});
  check(result.has_value(), "schema did not lower");
  return result->ir;
}

void run_build(benchmark::State& state, const SchemaIR& base) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ir = std::make_shared<const SchemaIR>(base);
    state.ResumeTiming();
    auto plan = compile_structured_plan(std::move(ir));
    check(plan.has_value(), "plan build failed");
    benchmark::DoNotOptimize(plan);
  }
}

void BM_CompileStructuredPlan_ApiObject(benchmark::State& state) {
  static const auto ir = lowered(bench_schemas::kApiObject);
  run_build(state, *ir);
}
BENCHMARK(BM_CompileStructuredPlan_ApiObject)->Unit(benchmark::kMicrosecond);

void BM_CompileStructuredPlan_Tree(benchmark::State& state) {
  static const auto ir = lowered(bench_schemas::kTree);
  run_build(state, *ir);
}
BENCHMARK(BM_CompileStructuredPlan_Tree)->Unit(benchmark::kMicrosecond);

void BM_CompileStructuredPlan_OneOf(benchmark::State& state) {
  static const auto ir = lowered(bench_schemas::kOneOf);
  run_build(state, *ir);
}
BENCHMARK(BM_CompileStructuredPlan_OneOf)->Unit(benchmark::kMicrosecond);

const SchemaIR& wide100_ir() {
  static const auto ir = lowered(bench_schemas::wide100());
  return *ir;
}

void BM_CompileStructuredPlan_Wide100(benchmark::State& state) {
  run_build(state, wide100_ir());
}
BENCHMARK(BM_CompileStructuredPlan_Wide100)->Unit(benchmark::kMicrosecond);

void BM_CompileStructuredPlan_Wide100_AutomataOnly(benchmark::State& state) {
  const auto ir = std::make_shared<const SchemaIR>(wide100_ir());
  auto built = compile_structured_plan(ir);
  check(built.has_value(), "plan build failed");
  const StructuredPlan& plan = *(*built)->plan;
  std::vector<NodeId> regular;
  std::vector<std::string_view> patterns;
  for (NodeId id = 0; id < ir->nodes.size(); ++id) {
    const NodePlan& entry = plan.node(id);
    if (entry.is<NodePlan::Regular>()) regular.push_back(id);
    if (const auto* s = entry.as<NodePlan::String>(); s != nullptr && s->pattern) {
      patterns.push_back(*ir->str_at(ir->nodes[id].as<node::String>()->pattern));
    }
  }
  (void)compute_routes(*ir);
  for (auto _ : state) {
    for (const NodeId id : regular) {
      auto dfa = compile_node(*ir, id);
      check(dfa.has_value(), "automaton failed");
      benchmark::DoNotOptimize(dfa);
    }
    for (const std::string_view text : patterns) {
      auto dfa = from_regex_unicode(text);
      check(dfa.has_value(), "pattern failed");
      benchmark::DoNotOptimize(dfa);
    }
  }
  state.counters["automata"] = static_cast<double>(regular.size() + patterns.size());
}
BENCHMARK(BM_CompileStructuredPlan_Wide100_AutomataOnly)->Unit(benchmark::kMicrosecond);

void BM_CompileStructuredPlan_ClosedLetterPatterns(benchmark::State& state) {
  std::string schema = R"({"type":"object","additionalProperties":false,"patternProperties":{)";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    schema += (i == 0 ? "\"x" : ",\"x") + std::to_string(i) + R"(\\p{L}*$":{})";
  }
  schema += "}}";
  const auto base = lowered(schema);
  const auto first = compile_structured_plan(std::make_shared<const SchemaIR>(*base));
  state.counters["built"] = first ? 1 : 0;
  state.counters["schema_bytes"] = static_cast<double>(schema.size());
  if (!first) state.SetLabel(first.error().observed.value_or(std::string(first.error().message)));
  for (auto _ : state) {
    state.PauseTiming();
    auto ir = std::make_shared<const SchemaIR>(*base);
    state.ResumeTiming();
    auto plan = compile_structured_plan(std::move(ir));
    check(plan.has_value() == first.has_value(), "outcome changed");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_CompileStructuredPlan_ClosedLetterPatterns)
    ->Arg(16)
    ->Arg(17)
    ->Arg(255)
    ->Unit(benchmark::kMillisecond);

void BM_ValueTracking_RefChain(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  SchemaIR ir;
  ir.strings = "x";
  ir.nodes.push_back(node::StringConst{StrRef{0, 1}});
  for (std::uint32_t i = 0; i < n; ++i) {
    ir.def_targets.push_back(i);
    ir.nodes.push_back(node::Ref{i});
  }
  const ContainsConstraint at_most_one{ContainsPolicy::True, 0, 1, 1};
  for (std::uint32_t i = 0; i < n; ++i) {
    ir.nodes.push_back(
        node::Array{ItemsSpec{ItemsPolicy::Schema, n}, 0, std::nullopt, false, at_most_one, true});
  }
  for (auto _ : state) {
    auto sizes = resolve_string_set_sizes(ir);
    check(sizes.has_value() && (*sizes)[n] == 1u, "chain not resolved");
    auto tracked = detail::compute_value_tracked(ir, *sizes);
    check(tracked.has_value() && (*tracked)[n] == 1, "head not tracked");
    benchmark::DoNotOptimize(tracked);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ValueTracking_RefChain)
    ->RangeMultiplier(4)
    ->Range(4'096, 65'536)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
