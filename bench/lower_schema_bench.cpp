// The local schema lowering, from a parsed tree to a finished IR, at its two bounds and on real
// schemas:
// - BudgetEdge: {"anyOf":[true, ... ]} with 99,999 branches, the most schemas one input may lower
//   (the root and every branch cost one unit of the 100,000 budget);
// - DepthEdge: 64 levels of nested applicators (not, anyOf, allOf, if/then, oneOf,
//   unevaluatedProperties in turn), the deepest nesting lowered;
// - SuiteSchemas: every schema of the JSON Schema test suite (all five drafts), one after the
//   other; the fixture directory is $VQ_FIXTURES_DIR, else the one the build names, and a missing
//   fixture reports an error instead of a figure.
// The trees are read once, outside the timed loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_local_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "tests/support/fixtures.hpp"

namespace velquarix {
namespace {

SchemaAst read(const std::string& text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!doc) {
    std::fprintf(stderr, "lower_schema_bench: unreadable input\n");
    std::abort();
  }
  return std::move(doc->root);
}

void lower_all(benchmark::State& state, const std::vector<SchemaAst>& trees) {
  std::int64_t lowered = 0;
  for (auto _ : state) {
    for (const SchemaAst& tree : trees) {
      auto ir = lower_local_schema(tree.root(), LoweringOptions{});
      benchmark::DoNotOptimize(ir);
      lowered += ir.has_value() ? 1 : 0;
    }
  }
  state.counters["schemas"] =
      benchmark::Counter(static_cast<double>(lowered), benchmark::Counter::kIsRate);
}

void BM_LowerSchema_BudgetEdge(benchmark::State& state) {
  std::string text = R"({"anyOf":[true)";
  for (int i = 1; i < 99999; ++i) text += ",true";
  text += "]}";
  std::vector<SchemaAst> trees;
  trees.push_back(read(text));
  if (!lower_local_schema(trees[0].root(), LoweringOptions{})) {
    state.SkipWithError("the budget edge did not lower");
    return;
  }
  lower_all(state, trees);
}
BENCHMARK(BM_LowerSchema_BudgetEdge)->Unit(benchmark::kMillisecond);

void BM_LowerSchema_DepthEdge(benchmark::State& state) {
  static constexpr const char* kOpen[] = {R"({"not":)",    R"({"anyOf":[true,)",
                                          R"({"allOf":[)", R"({"if":true,"then":)",
                                          R"({"oneOf":[)", R"({"unevaluatedProperties":)"};
  static constexpr const char* kClose[] = {"}", "]}", R"(,{"type":"null"}]})", "}", "]}", "}"};
  std::string open, close;
  for (int i = 0; i < 64; ++i) {
    open += kOpen[i % 6];
    close.insert(0, kClose[i % 6]);
  }
  std::vector<SchemaAst> trees;
  trees.push_back(read(open + R"({"type":"string"})" + close));
  if (!lower_local_schema(trees[0].root(), LoweringOptions{})) {
    state.SkipWithError("the depth edge did not lower");
    return;
  }
  lower_all(state, trees);
}
BENCHMARK(BM_LowerSchema_DepthEdge)->Unit(benchmark::kMicrosecond);

std::filesystem::path fixtures_dir() { return test_support::fixtures_dir(); }

void BM_LowerSchema_SuiteSchemas(benchmark::State& state) {
  std::vector<std::filesystem::path> paths;
  const auto root = fixtures_dir() / "json-schema-test-suite" / "tests";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".json") paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<SchemaAst> trees;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = parse_document(ss.str(), kUnlimitedAstBudget, kUnlimitedAstBudget);
    if (!doc) continue;
    for (const AstNode group : doc->root.root().elements()) {
      const auto schema = find_member(group.members(), "schema");
      std::string text;
      if (schema && write_canonical_json(*schema, text)) trees.push_back(read(text));
    }
  }
  if (trees.empty()) {
    state.SkipWithError("the JSON Schema test suite is missing; set VQ_FIXTURES_DIR");
    return;
  }
  lower_all(state, trees);
}
BENCHMARK(BM_LowerSchema_SuiteSchemas)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
