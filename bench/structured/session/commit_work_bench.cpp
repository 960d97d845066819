// Commits against their work bound: documents whose every byte is stepped through many side
// cursors, committed as one token (argument 0, a caller sending a whole document at once) or in
// tokens of 4 bytes (a decoding loop). Each benchmark reports whether the document was taken or
// refused (refused = 1, the limit error or the refused byte as its label) and the most work one
// commit counted (max_commit_steps: the units of the side cursors it stepped, a nested state's
// step weighing several); the time per iteration is the whole document.
//
// - dependentSchemas: 200 dependent schemas, all triggered, on an object of about 60 KB.
// - anyOf 30 x 30: an array of objects, each matched against 30 branches of 30 properties.
// - nested uniqueItems: arrays nested 250 deep, each a uniqueItems branch of an anyOf.
// - finite keys: an object of 64 KB of keys under unevaluatedProperties false with patterns.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bench/support/check.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/structured_session.hpp"

namespace velquarix {
namespace {

using bench_support::check;

std::shared_ptr<const StructuredPlanHandle> plan_of(const std::string& schema) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  check(lowered.has_value(), "schema did not lower");
  auto handle = detail::compile_structured_plan(lowered->ir, StructuredLimits{}, {});
  check(handle.has_value(), "plan did not build");
  return *handle;
}

void commit_whole(benchmark::State& bench, const std::string& schema, const std::string& document) {
  const auto plan = plan_of(schema);
  double refused = 0;
  double work = 0;
  std::string label = "taken";
  for (auto _ : bench) {
    auto session = new_structured_session(plan);
    check(session.has_value(), "session did not start");
    SessionState& state = *session->root;
    // The argument is the token length: 0 commits the whole document as one token.
    const std::size_t cut = bench.range(0) == 0 ? document.size()
                                                : static_cast<std::size_t>(bench.range(0));
    refused = 0;
    label = "taken";
    double max_work = 0;
    for (std::size_t at = 0; at < document.size() && refused == 0; at += cut) {
      const std::string_view token = std::string_view(document).substr(at, cut);
      const auto r = commit_token_bytes(
          state, {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
      if (r && !*r) {
        refused = 1;
        label = "refused at byte " + std::to_string(at);
      } else if (!r) {
        // A limit error is a clean refusal: which one is the label.
        refused = 1;
        label = fmt_structured_error(StructuredError{r.error()});
      }
      max_work = std::max(max_work, static_cast<double>(state.budget->commit_work));
    }
    check(refused == 1 || state.accepting != 0, "the document did not end accepted");
    work = max_work;
    benchmark::DoNotOptimize(work);
  }
  bench.counters["refused"] = refused;
  bench.counters["max_commit_steps"] = work;
  bench.counters["bytes"] = static_cast<double>(document.size());
  bench.SetLabel(label);
}

void BM_Commit_DependentSchemas200(benchmark::State& bench) {
  std::string schema = R"({"type":"object","dependentSchemas":{)";
  std::string document = "{";
  for (int i = 0; i < 200; ++i) {
    schema += (i == 0 ? "\"d" : ",\"d") + std::to_string(i) +
              R"(":{"properties":{"v":{"type":"array","items":{"type":"integer"}}}})";
    document += "\"d" + std::to_string(i) + "\":1,";
  }
  schema += "}}";
  document += "\"v\":[";
  while (document.size() < 60'000) document += "1234,";
  document += "1]}";
  commit_whole(bench, schema, document);
}
BENCHMARK(BM_Commit_DependentSchemas200)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_Commit_AnyOf30x30(benchmark::State& bench) {
  std::string schema = R"({"type":"array","items":{"anyOf":[)";
  for (int b = 0; b < 30; ++b) {
    schema += (b == 0 ? "" : ",") + std::string(R"({"type":"object","properties":{)");
    for (int p = 0; p < 30; ++p) {
      schema += (p == 0 ? "\"p" : ",\"p") + std::to_string(p) +
                "\":{\"type\":\"integer\",\"minimum\":" + std::to_string(b) + "}";
    }
    schema += R"(},"required":["p)" + std::to_string(b) + "\"]}";
  }
  schema += "]}}";
  std::string document = "[";
  while (document.size() < 16'000) {
    if (document.size() > 1) document += ",";
    document += "{";
    for (int p = 0; p < 30; ++p) {
      document += (p == 0 ? "\"p" : ",\"p") + std::to_string(p) + "\":99";
    }
    document += "}";
  }
  document += "]";
  commit_whole(bench, schema, document);
}
BENCHMARK(BM_Commit_AnyOf30x30)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_Commit_NestedUniqueItems250(benchmark::State& bench) {
  const std::string schema =
      R"({"$defs":{"n":{"anyOf":[{"type":"array","uniqueItems":true,"items":{"$ref":"#/$defs/n"}},)"
      R"({"type":"array","uniqueItems":true,"minItems":2,"items":{"$ref":"#/$defs/n"}}]}},)"
      R"("$ref":"#/$defs/n"})";
  std::string document;
  for (int i = 0; i < 250; ++i) document += "[";
  for (int i = 0; i < 250; ++i) document += "]";
  commit_whole(bench, schema, document);
}
BENCHMARK(BM_Commit_NestedUniqueItems250)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_Commit_FiniteKeysWithPatterns(benchmark::State& bench) {
  const std::string schema =
      R"({"type":"object","allOf":[{"properties":{"a":{}},)"
      R"("patternProperties":{"^k[0-9]+$":{}}}],"unevaluatedProperties":false})";
  std::string document = "{";
  for (int i = 0; document.size() < 64'000; ++i) {
    document += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  }
  document += "}";
  commit_whole(bench, schema, document);
}
BENCHMARK(BM_Commit_FiniteKeysWithPatterns)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
