// The string and numeric keywords at their bounds, from a parsed tree to a finished IR:
// - PatternBudgetEdge: one "pattern" at both converter budgets at once, 262,143 four-byte
//   characters (1,048,572 bytes, weight 262,144), on the plain road and behind a leading
//   look-ahead;
// - LongNumbers: "multipleOf" and bounds written with about a mebibyte of digits (leading zeros,
//   a long fraction) and with exponents of 17 digits, read in time linear in the text and never
//   in the exponent.
// - LargeEnumJudged: 100,000 string "enum" values, each judged by "maxLength" and by the pattern
//   automaton (built once), and the same widest pattern as above beside a "const", whose value is
//   judged by the pattern's automaton.
// The trees are read once, outside the timed loop.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_local_schema.hpp"

namespace velquarix {
namespace {

SchemaAst read(const std::string& text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!doc) {
    std::fprintf(stderr, "lower_typed_keywords_bench: unreadable input\n");
    std::abort();
  }
  return std::move(doc->root);
}

void lower_each(benchmark::State& state, const std::string& text) {
  const SchemaAst tree = read(text);
  LoweringOptions options;
  options.format_assertion = true;
  if (auto ir = lower_local_schema(tree.root(), options); !ir) {
    state.SkipWithError(std::string(ir.error().message).c_str());
    return;
  }
  for (auto _ : state) {
    auto ir = lower_local_schema(tree.root(), options);
    benchmark::DoNotOptimize(ir);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// 262,143 copies of U+1F600: the largest weight the converter admits, in nearly the most bytes.
std::string widest_pattern_body() {
  std::string body;
  for (int i = 0; i < 262143; ++i) body += "\xF0\x9F\x98\x80";
  return body;
}

void BM_LowerTypedKeywords_PatternBudgetEdge(benchmark::State& state) {
  lower_each(state, R"({"type":"string","pattern":")" + widest_pattern_body() + "\"}");
}
BENCHMARK(BM_LowerTypedKeywords_PatternBudgetEdge)->Unit(benchmark::kMillisecond);

void BM_LowerTypedKeywords_LookaheadPatternEdge(benchmark::State& state) {
  // The look-ahead and "^" take five units of the weight.
  std::string body = widest_pattern_body();
  body.resize(body.size() - 5 * 4);
  lower_each(state, R"({"type":"string","pattern":"^(?=a))" + body + "\"}");
}
BENCHMARK(BM_LowerTypedKeywords_LookaheadPatternEdge)->Unit(benchmark::kMillisecond);

void BM_LowerTypedKeywords_LargeEnumJudged(benchmark::State& state) {
  std::string text = R"({"type":"string","maxLength":6,"pattern":"^v[0-9]*7$","enum":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i != 0) text += ',';
    text += "\"v" + std::to_string(i) + '"';
  }
  text += "]}";
  lower_each(state, text);
}
BENCHMARK(BM_LowerTypedKeywords_LargeEnumJudged)->Unit(benchmark::kMillisecond);

void BM_LowerTypedKeywords_ConstBesideWidestPattern(benchmark::State& state) {
  lower_each(state, R"({"const":"x","pattern":")" + widest_pattern_body() + "\"}");
}
BENCHMARK(BM_LowerTypedKeywords_ConstBesideWidestPattern)->Unit(benchmark::kMillisecond);

void BM_LowerTypedKeywords_LongNumbers(benchmark::State& state) {
  const std::string zeros(1 << 20, '0');
  lower_each(state, R"({"anyOf":[{"type":"number","multipleOf":0.)" + zeros +
                        R"(1},{"type":"integer","minimum":0.)" + zeros +
                        R"(5e1048577},{"type":"number","multipleOf":1e-99999999999999999},)"
                        R"({"type":"integer","maximum":-0e99999999999999999,)"
                        R"("exclusiveMinimum":-1e-99999999999999999}]})");
}
BENCHMARK(BM_LowerTypedKeywords_LongNumbers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
