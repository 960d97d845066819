// Whole documents committed to sessions with unevaluated keywords, beside the same documents
// without them.
//
// BM_UnevaluatedSession_Commit/<keyword>: an object of 64 members "p0".."p63" (integers) under
// properties p0..p63, committed in tokens of 8 bytes to a fresh session. Arg 0: no unevaluated
// keyword (the object frame alone); 1: unevaluatedProperties false (an unevaluated frame with
// its inner cursor, syntax cursor, a candidate per member and the finite-key probe per key
// byte). BM_UnevaluatedSession_Commit_Items/<keyword>: an array of 64 integers under prefixItems
// of 32, with and without unevaluatedItems {"type":"integer"}. The plan is built once; each
// iteration starts a session. Every document is checked accepted before timing; counters give
// bytes per second.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "bench/support/check.hpp"
#include "bench/support/structured_session.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"

namespace velquarix {
namespace {

using bench_support::check;

constexpr int kMembers = 64;

std::string object_schema(bool unevaluated) {
  std::string schema = R"({"type":"object","properties":{)";
  for (int i = 0; i < kMembers; ++i) {
    if (i > 0) schema += ",";
    schema += "\"p" + std::to_string(i) + R"(":{"type":"integer"})";
  }
  schema += "}";
  if (unevaluated) schema += R"(,"unevaluatedProperties":false)";
  return schema + "}";
}

std::string object_document() {
  std::string doc = "{";
  for (int i = 0; i < kMembers; ++i) {
    if (i > 0) doc += ",";
    doc += "\"p" + std::to_string(i) + "\":" + std::to_string(i * 7);
  }
  return doc + "}";
}

std::string items_schema(bool unevaluated) {
  std::string schema = R"({"type":"array","prefixItems":[)";
  for (int i = 0; i < kMembers / 2; ++i) {
    schema += i > 0 ? R"(,{"type":"integer"})" : R"({"type":"integer"})";
  }
  schema += "]";
  if (unevaluated) schema += R"(,"unevaluatedItems":{"type":"integer"})";
  return schema + "}";
}

std::string items_document() {
  std::string doc = "[";
  for (int i = 0; i < kMembers; ++i) doc += (i > 0 ? "," : "") + std::to_string(i * 13);
  return doc + "]";
}

// The plan of `schema`, whose root must be of kind `root`.
std::shared_ptr<const StructuredPlanHandle> plan_of(const std::string& schema, NodePlanKind root) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  check(lowered.has_value(), "schema did not lower");
  auto handle = compile_structured_plan(lowered->ir);
  check(handle.has_value(), "plan did not build");
  check((*handle)->plan->node((*handle)->plan->root).kind() == root, "unexpected root plan");
  return *handle;
}

// Commits `doc` in tokens of 8 bytes to a fresh session; true when it is taken and accepted.
bool commit_document(const std::shared_ptr<const StructuredPlanHandle>& plan,
                     const std::string& doc) {
  auto session = new_structured_session(plan);
  if (!session) return false;
  for (std::size_t at = 0; at < doc.size(); at += 8) {
    const std::string_view token = std::string_view(doc).substr(at, 8);
    auto taken = commit_token_bytes(
        *session, {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
    if (!taken || !*taken) return false;
  }
  return session->root->accepting != 0;
}

void run(benchmark::State& state, const std::string& schema, const std::string& doc,
         NodePlanKind root) {
  const auto plan = plan_of(schema, root);
  check(commit_document(plan, doc), "document refused");
  for (auto _ : state) benchmark::DoNotOptimize(commit_document(plan, doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_UnevaluatedSession_Commit(benchmark::State& state) {
  const bool unevaluated = state.range(0) != 0;
  run(state, object_schema(unevaluated), object_document(),
      unevaluated ? NodePlanKind::Unevaluated : NodePlanKind::Object);
}
BENCHMARK(BM_UnevaluatedSession_Commit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_UnevaluatedSession_Commit_Items(benchmark::State& state) {
  const bool unevaluated = state.range(0) != 0;
  run(state, items_schema(unevaluated), items_document(),
      unevaluated ? NodePlanKind::Unevaluated : NodePlanKind::Array);
}
BENCHMARK(BM_UnevaluatedSession_Commit_Items)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
