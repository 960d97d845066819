// The object branch on the widest object one input may lower: 100,000 fields, all required, from
// schema text to a finished IR. The schema has 99,999 property schemas (with the root, exactly the
// 100,000 schemas of the lowering's expansion budget) and names all 100,000 in "required", so the
// last name is a missing required field. The required set, the field-name set and the
// constructors' duplicate checks all see every name: a pairwise scan anywhere shows as minutes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_local_schema.hpp"

namespace velquarix {
namespace {

constexpr int kFields = 100000;

std::string wide_object_text() {
  std::string text = R"({"type":"object","properties":{)";
  for (int i = 0; i + 1 < kFields; ++i) {
    if (i != 0) text += ',';
    text += "\"p" + std::to_string(i) + "\":{}";
  }
  text += R"(},"required":[)";
  for (int i = 0; i < kFields; ++i) {
    if (i != 0) text += ',';
    text += "\"p" + std::to_string(i) + '"';
  }
  text += "]}";
  return text;
}

Result<std::shared_ptr<const SchemaIR>> lower_text(const std::string& text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return lower_local_schema(doc->root.root(), LoweringOptions{});
}

void BM_LowerSchema_WideObject(benchmark::State& state) {
  const std::string text = wide_object_text();
  if (auto ir = lower_text(text); !ir) {
    std::fprintf(stderr, "wide object: %s\n", std::string(ir.error().message).c_str());
    state.SkipWithError("the wide object did not lower");
    return;
  }
  for (auto _ : state) {
    auto ir = lower_text(text);
    benchmark::DoNotOptimize(ir);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LowerSchema_WideObject)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
