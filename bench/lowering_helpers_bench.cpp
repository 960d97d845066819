// The bounded shapes of the front end's keyword readers and pointer helpers, each just under its
// bound:
// - "dependentRequired" with 262,144 names over 64 triggers (the pair cap);
// - the location index, canonical writer, "$ref" collector and clone over a tree nested 1,024
//   levels deep (the reader's nesting bound), and over a wide document of 100,000 members;
// - the number readers on 39-digit mantissas (the decimal bound) and on exponents of magnitude
//   1,000 (the integer reader's bound);
// - navigation through 1,023 levels and URI resolution of a 4 KiB reference.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/uri_reference.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lowering_helpers_bench: %s\n", what);
    std::abort();
  }
}

SchemaAst parse(const std::string& text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  check(doc.has_value(), "document does not parse");
  return std::move(doc->root);
}

std::string dependency_document() {
  std::string text = "{";
  for (int t = 0; t < 64; ++t) {
    text += (t ? ",\"t" : "\"t") + std::to_string(t) + "\":[";
    for (int i = 0; i < 4096; ++i) text += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
    text += "]";
  }
  return text + "}";
}

// 1,023 nested objects around a reference, one pointer naming the innermost.
std::string deep_document(std::string* pointer) {
  std::string open, close;
  for (int i = 0; i + 1 < 1024; ++i) {
    open += "{\"items\":";
    close += "}";
    *pointer += "/items";
  }
  return open + R"({"$ref":"#/x"})" + close;
}

std::string wide_document() {
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i) {
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"$ref\":\"#/k" + std::to_string(i) +
            "\",\"n\":[1,2.5,\"s\\n\"]}";
  }
  return text + "}";
}

void BM_ReadDependencyPairs_AtPairCap(benchmark::State& state) {
  const SchemaAst doc = parse(dependency_document());
  for (auto _ : state) {
    auto pairs = read_dependency_pairs("dependentRequired", doc.root().members(), "");
    check(pairs.has_value() && pairs->size() == 64, "pairs");
    benchmark::DoNotOptimize(pairs);
  }
  state.SetItemsProcessed(state.iterations() * 262'144);
}
BENCHMARK(BM_ReadDependencyPairs_AtPairCap)->Unit(benchmark::kMillisecond);

// The four tree walks, each on its own; shape 0 is the deep document, 1 the wide one.
enum class Walk { Index, Writer, Collector, Clone };

const SchemaAst& shape(std::int64_t which) {
  static const SchemaAst deep = [] {
    std::string pointer;
    return parse(deep_document(&pointer));
  }();
  static const SchemaAst wide = parse(wide_document());
  return which == 0 ? deep : wide;
}

template <Walk kWalk>
void BM_TreeWalk(benchmark::State& state) {
  const SchemaAst& doc = shape(state.range(0));
  for (auto _ : state) {
    if constexpr (kWalk == Walk::Index) {
      LocationIndex index;
      check(build_location_index(doc.root(), "", index).has_value(), "index");
      benchmark::DoNotOptimize(index);
    } else if constexpr (kWalk == Walk::Writer) {
      std::string out;
      check(write_canonical_json(doc.root(), out).has_value(), "writer");
      benchmark::DoNotOptimize(out);
    } else if constexpr (kWalk == Walk::Collector) {
      std::vector<std::string> refs;
      check(collect_ref_strings(doc.root(), refs).has_value() && !refs.empty(), "refs");
      benchmark::DoNotOptimize(refs);
    } else {
      auto copy = clone_ast_node(doc.root());
      check(copy.has_value(), "clone");
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(doc.node_count()));
}
BENCHMARK(BM_TreeWalk<Walk::Index>)->ArgName("wide")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeWalk<Walk::Writer>)
    ->ArgName("wide")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeWalk<Walk::Collector>)
    ->ArgName("wide")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeWalk<Walk::Clone>)->ArgName("wide")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_NavigateDocumentPointer_Depth1023(benchmark::State& state) {
  std::string pointer;
  const SchemaAst doc = parse(deep_document(&pointer));
  for (auto _ : state) {
    auto node = navigate_document_pointer(doc.root(), pointer);
    check(node.has_value() && node->is_object(), "navigation");
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_NavigateDocumentPointer_Depth1023)->Unit(benchmark::kMicrosecond);

void BM_NumberReaders_BoundShapes(benchmark::State& state) {
  const std::string texts[] = {
      "170141183460469231731687303715884105727",
      "-0.00000000000000000000000000000000000000012345678901234567890123456789012345678",
      "1234567890123456789e-1000",
      "9e18",
      "1e1000",
  };
  for (auto _ : state) {
    for (const auto& t : texts) {
      benchmark::DoNotOptimize(parse_decimal_number(t));
      benchmark::DoNotOptimize(parse_integer_number(t));
      benchmark::DoNotOptimize(is_integral_number(t));
    }
  }
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_NumberReaders_BoundShapes);

void BM_ResolveUriReference_4KiB(benchmark::State& state) {
  std::string reference;
  for (int i = 0; i < 512; ++i) reference += "a/./b/../";
  reference += "#/definitions/%C3%A9";
  for (auto _ : state) {
    auto r = resolve_uri_reference("https://example.com:443/root/schema.json", reference);
    check(r.has_value(), "resolution");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reference.size()));
}
BENCHMARK(BM_ResolveUriReference_4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
