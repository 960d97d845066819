// Structured plan compilation over the JSON Schema Test Suite.
//
// Input: every schema of every draft (optional/ too), fed as the conformance run feeds them (the
// folder's dialect where an object schema names none), lowered once by the schema entry; those
// that `compile_structured_plan` plans are kept. Each iteration builds every kept schema's plan
// once, each from a fresh copy of its IR, so the route analysis (a once-only cell of the IR) is
// timed with the plan; copying the IR and dropping the plan are not timed.
//
// Counters: the schema count, and over schemas (each schema's median over the iterations) the
// median, 99th percentile and maximum time of one build in microseconds. Targets: median under
// 100 µs, 99th percentile under 2 ms.
//
// BM_CompileStructuredPlan_ManyScopes/N: many unevaluatedProperties false keywords in one schema.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/core/frontend/json_schema/suite_schemas.hpp"

namespace velquarix {
namespace {

using Clock = std::chrono::steady_clock;

// The lowered IRs of the suite's schemas that plan, in draft and path order.
std::vector<std::shared_ptr<const SchemaIR>> planned_suite_irs() {
  std::vector<std::shared_ptr<const SchemaIR>> out;
  for (const ast_test::SuiteDraft& draft : ast_test::kSuiteDrafts) {
    for (const std::string& text : ast_test::suite_schemas(draft.folder, draft.dialect)) {
      auto lowered = compile_schema(text, {});
      if (!lowered) continue;
      if (compile_structured_plan(std::make_shared<const SchemaIR>(*lowered->ir))) {
        out.push_back(lowered->ir);
      }
    }
  }
  return out;
}

double quantile(const std::vector<double>& sorted, double q) {
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void BM_CompileStructuredPlan_Suite(benchmark::State& state) {
  const auto irs = planned_suite_irs();
  if (irs.empty()) {
    state.SkipWithError("the JSON Schema Test Suite is absent; set VQ_FIXTURES_DIR");
    return;
  }
  std::vector<std::vector<double>> micros(irs.size());
  for (auto _ : state) {
    double seconds = 0;
    for (std::size_t i = 0; i < irs.size(); ++i) {
      auto fresh = std::make_shared<const SchemaIR>(*irs[i]);
      const auto start = Clock::now();
      auto plan = compile_structured_plan(std::move(fresh));
      const auto stop = Clock::now();
      if (!plan) {
        std::fprintf(stderr, "structured_plan_suite_bench: a planned schema failed\n");
        std::abort();
      }
      benchmark::DoNotOptimize(plan);
      const std::chrono::duration<double> took = stop - start;
      seconds += took.count();
      micros[i].push_back(took.count() * 1e6);
    }
    state.SetIterationTime(seconds);
  }
  std::vector<double> medians;
  for (auto& m : micros) {
    std::sort(m.begin(), m.end());
    medians.push_back(m[m.size() / 2]);
  }
  std::sort(medians.begin(), medians.end());
  state.counters["schemas"] = static_cast<double>(irs.size());
  state.counters["median_us"] = quantile(medians, 0.5);
  state.counters["p99_us"] = quantile(medians, 0.99);
  state.counters["max_us"] = medians.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * irs.size()));
}
BENCHMARK(BM_CompileStructuredPlan_Suite)->UseManualTime()->Iterations(25)->Unit(
    benchmark::kMillisecond);

// N properties, each an object with its own property under unevaluatedProperties false, inside
// one more such object: N + 1 finite-key scopes over an IR of about 3N nodes. Every scope's
// pre-scan reads the whole IR, so the build grows with N^2.
void BM_CompileStructuredPlan_ManyScopes(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::string text = R"({"properties":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += "\"p" + std::to_string(i) + R"(":{"properties":{"a)" + std::to_string(i) +
            R"(":{}},"unevaluatedProperties":false})";
  }
  text += R"(},"unevaluatedProperties":false})";
  auto lowered = compile_schema(text, {});
  if (!lowered || !compile_structured_plan(lowered->ir)) {
    state.SkipWithError("the schema does not plan");
    return;
  }
  for (auto _ : state) {
    auto plan = compile_structured_plan(std::make_shared<const SchemaIR>(*lowered->ir));
    benchmark::DoNotOptimize(plan);
  }
  state.counters["nodes"] = static_cast<double>(lowered->ir->nodes.size());
}
BENCHMARK(BM_CompileStructuredPlan_ManyScopes)
    ->Arg(1'000)
    ->Arg(4'000)
    ->Arg(16'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
