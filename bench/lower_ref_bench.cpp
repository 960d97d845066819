// Local references in the schema lowering, at their bounds (trees read once, outside the timed
// loop; every iteration is one `lower_local_schema` call from the parsed tree):
// - FanOutEdge: 100 references, each to its own target of 997 branches, each expanded in place:
//   99,901 schemas, just under the expansion budget of 100,000;
// - SpellingsOfOneTarget: 100 spellings of one reference whose target has 997 branches; the
//   spellings share one expansion (the memo is keyed by the target), 1,099 schemas;
// - ChainToDepthCap: a chain of 50,000 distinct references off any cycle; the cycle analysis walks
//   all of them, then the in-place expansion stops at the nesting cap (the call fails there);
// - CycleChainToDepthCap: the same chain closed into one cycle (every link a slot);
// - BackEdges: a chain of 50,000 whose last link refers back to every earlier link, nearest
//   first, so the analysis closes 49,999 cycles over an ever longer, already marked chain;
// - SlotDepthEdge: a cycle of 64 links, each slot nested in the previous target, the deepest the
//   nesting cap admits.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_local_schema.hpp"

namespace velquarix {
namespace {

SchemaAst read(const std::string& text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!doc) {
    std::fprintf(stderr, "lower_ref_bench: unreadable input\n");
    std::abort();
  }
  return std::move(doc->root);
}

// {"$ref":"#/$defs/d0","$defs":{"d0":{"$ref":"#/$defs/d1"}, ..., "d<n-1>": <last>}}
std::string chain(int n, std::string_view last) {
  std::string text = R"({"$ref":"#/$defs/d0","$defs":{)";
  for (int i = 0; i + 1 < n; ++i) {
    text +=
        R"("d)" + std::to_string(i) + R"(":{"$ref":"#/$defs/d)" + std::to_string(i + 1) + R"("},)";
  }
  text += R"("d)" + std::to_string(n - 1) + R"(":)";
  text += last;
  return text + "}}";
}

// Spelling `mask` of "#/$defs/big": bit b percent-encodes the b-th character other than "/".
std::string spelled_ref(unsigned mask) {
  static constexpr std::string_view kTail = "$defs/big";
  std::string out = "#/";
  unsigned bit = 0;
  for (const char c : kTail) {
    if (c != '/' && (mask >> bit++ & 1u) != 0) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Lowers `tree` once per iteration; `expect_ok` says whether the lowering must succeed.
void lower_each(benchmark::State& state, const SchemaAst& tree, bool expect_ok) {
  if (lower_local_schema(tree.root(), LoweringOptions{}).has_value() != expect_ok) {
    state.SkipWithError(expect_ok ? "the schema did not lower" : "the schema lowered");
    return;
  }
  for (auto _ : state) {
    auto ir = lower_local_schema(tree.root(), LoweringOptions{});
    benchmark::DoNotOptimize(ir);
  }
}

// {"allOf":[<100 references>],"$defs":{<targets>}}: reference i is `spelled_ref(i)` (all naming
// "big") when `one_target`, else "#/$defs/big<i>" with a target of its own; each target is an
// "anyOf" of 997 false schemas.
std::string fan_out(bool one_target) {
  std::string text = R"({"allOf":[)";
  for (unsigned i = 0; i < 100; ++i) {
    text += (i == 0 ? "" : ",");
    text += R"({"$ref":")" +
            (one_target ? spelled_ref(i) : "#/$defs/big" + std::to_string(i)) + R"("})";
  }
  text += R"(],"$defs":{)";
  for (unsigned i = 0; i < (one_target ? 1u : 100u); ++i) {
    text += (i == 0 ? "" : ",");
    text += R"("big)" + (one_target ? std::string() : std::to_string(i)) + R"(":{"anyOf":[false)";
    for (int j = 1; j < 997; ++j) text += ",false";
    text += "]}";
  }
  return text + "}}";
}

void BM_LowerRef_FanOutEdge(benchmark::State& state) {
  lower_each(state, read(fan_out(false)), true);
}
BENCHMARK(BM_LowerRef_FanOutEdge)->Unit(benchmark::kMillisecond);

void BM_LowerRef_SpellingsOfOneTarget(benchmark::State& state) {
  lower_each(state, read(fan_out(true)), true);
}
BENCHMARK(BM_LowerRef_SpellingsOfOneTarget)->Unit(benchmark::kMillisecond);

void BM_LowerRef_ChainToDepthCap(benchmark::State& state) {
  lower_each(state, read(chain(50000, "{}")), false);
}
BENCHMARK(BM_LowerRef_ChainToDepthCap)->Unit(benchmark::kMillisecond);

void BM_LowerRef_CycleChainToDepthCap(benchmark::State& state) {
  lower_each(state, read(chain(50000, R"({"$ref":"#/$defs/d0"})")), false);
}
BENCHMARK(BM_LowerRef_CycleChainToDepthCap)->Unit(benchmark::kMillisecond);

void BM_LowerRef_BackEdges(benchmark::State& state) {
  constexpr int kLinks = 50000;
  std::string last = R"({"anyOf":[)";
  for (int i = kLinks - 2; i >= 0; --i) {
    last += R"({"$ref":"#/$defs/d)" + std::to_string(i) + R"("})" + (i == 0 ? "" : ",");
  }
  last += "]}";
  // The expansion from the root still nests one slot per link and stops at the cap.
  lower_each(state, read(chain(kLinks, last)), false);
}
BENCHMARK(BM_LowerRef_BackEdges)->Unit(benchmark::kMillisecond);

void BM_LowerRef_SlotDepthEdge(benchmark::State& state) {
  lower_each(state, read(chain(64, R"({"$ref":"#/$defs/d0"})")), true);
}
BENCHMARK(BM_LowerRef_SlotDepthEdge)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
