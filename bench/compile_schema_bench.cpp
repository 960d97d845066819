// The schema entry over the JSON Schema Test Suite's schemas, and the resource path's widest
// shapes.
//
// Input: the "schema" of every group of every draft's files (optional/ too), as compact text,
// with the folder's dialect added where an object schema names none, exactly as the conformance
// run feeds them. Only texts the entry accepts are timed; each iteration compiles all of them
// once, and the "per_schema" counter is the mean time of one call. BM_CompileSchema_SuiteResources
// times only the texts that take the resource path.
//
// BM_CompileSchema_ResourceFanOut and BM_CompileSchema_ResourceChain: one identified document
// whose references lead to N distinct definitions, side by side or each to the next. Every
// referenced location is lowered once behind a definition slot and found again by its JSON
// Pointer, so the work must stay linear in N up to the lowering's expansion budget (100,000
// schemas; N = 45,000 is just under it, two schemas per definition).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/json_schema_suite.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "compile_schema_bench: %s\n", what);
    std::abort();
  }
}

std::vector<std::string> suite_schemas(bool resource_path_only = false) {
  std::vector<std::string> out;
  for (std::string& text : bench_support::suite_schema_texts()) {
    if (resource_path_only) {
      auto tree = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
      check(tree.has_value(), "suite schema text");
      const auto path = choose_lowering_path(tree->root.root());
      if (!path || *path != LoweringPath::Resource) continue;
    }
    if (compile_schema(text, {})) out.push_back(std::move(text));
  }
  return out;
}

void run_suite(benchmark::State& state, bool resource_path_only) {
  const std::vector<std::string> schemas = suite_schemas(resource_path_only);
  if (schemas.empty()) {
    state.SkipWithError("the JSON Schema Test Suite is absent");
    return;
  }
  std::size_t bytes = 0;
  for (const std::string& s : schemas) bytes += s.size();
  for (auto _ : state) {
    for (const std::string& s : schemas) {
      auto lowered = compile_schema(s, {});
      benchmark::DoNotOptimize(lowered);
    }
  }
  const auto n = static_cast<double>(schemas.size());
  state.counters["schemas"] = n;
  state.counters["per_schema"] =
      benchmark::Counter(n * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * schemas.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_CompileSchema_Suite(benchmark::State& state) {
  run_suite(state, false);
}
BENCHMARK(BM_CompileSchema_Suite)->Unit(benchmark::kMillisecond);

void BM_CompileSchema_SuiteResources(benchmark::State& state) {
  run_suite(state, true);
}
BENCHMARK(BM_CompileSchema_SuiteResources)->Unit(benchmark::kMillisecond);

// N definitions; with `chain` each refers to the next, else the root's properties refer to each.
std::string wide_resource_schema(int n, bool chain) {
  std::string defs;
  std::string properties;
  for (int i = 0; i < n; ++i) {
    const std::string name = "d" + std::to_string(i);
    if (i > 0) defs += ',';
    if (chain) {
      defs += "\"" + name + "\":{\"type\":\"integer\",\"minimum\":" + std::to_string(i);
      if (i + 1 < n) defs += ",\"not\":{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"}";
      defs += '}';
    } else {
      defs += "\"" + name + "\":{\"type\":\"integer\",\"minimum\":" + std::to_string(i) + '}';
      if (i > 0) properties += ',';
      properties += "\"p" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/" + name + "\"}";
    }
  }
  std::string text = R"({"$id":"http://bench.example/wide","type":"object","$defs":{)" + defs + "}";
  text += chain ? R"(,"properties":{"p":{"$ref":"#/$defs/d0"}}})"
                : R"(,"properties":{)" + properties + "}}";
  return text;
}

void run_wide(benchmark::State& state, bool chain) {
  const std::string text = wide_resource_schema(static_cast<int>(state.range(0)), chain);
  if (const auto first = compile_schema(text, {}); !first) {
    state.SkipWithError(std::string(first.error().message).c_str());
    return;
  }
  for (auto _ : state) {
    auto lowered = compile_schema(text, {});
    benchmark::DoNotOptimize(lowered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CompileSchema_ResourceFanOut(benchmark::State& state) {
  run_wide(state, false);
}
BENCHMARK(BM_CompileSchema_ResourceFanOut)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(45'000)
    ->Unit(benchmark::kMillisecond);

void BM_CompileSchema_ResourceChain(benchmark::State& state) {
  run_wide(state, true);
}
BENCHMARK(BM_CompileSchema_ResourceChain)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(45'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
