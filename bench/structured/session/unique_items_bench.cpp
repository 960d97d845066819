// uniqueItems up to the canonical budget: a uniqueItems array of distinct strings committed item by
// item (one token each) until the canonical budget refuses one, so that the set holds just under
// `canonical_bytes` (the argument, in MiB; 32 is the default budget). Every item is hashed,
// compared with its bucket and inserted, so the time per item must stay flat as the set grows:
// the reported complexity should be linear in the budget. Counters: items per run, canonical MiB
// held when the budget refused, ns per item.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/support/check.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/structured_session.hpp"

namespace velquarix {
namespace {

using bench_support::check;

std::shared_ptr<const StructuredPlanHandle> unique_strings_plan(std::uint64_t canonical_bytes) {
  auto lowered = compile_schema(R"({"type":"array","uniqueItems":true,"items":{"type":"string"}})",
                                LoweringOptions{});
  check(lowered.has_value(), "schema did not lower");
  StructuredLimits limits;
  limits.canonical_bytes = canonical_bytes;
  auto handle = detail::compile_structured_plan(lowered->ir, limits, {});
  check(handle.has_value(), "plan did not build");
  const StructuredPlan& plan = *(*handle)->plan;
  check(plan.node(plan.root).kind() == NodePlanKind::Array, "root is no array plan");
  return *handle;
}

void BM_UniqueItems_NearCanonicalBudget(benchmark::State& bench) {
  const std::uint64_t budget = static_cast<std::uint64_t>(bench.range(0)) << 20;
  const auto plan = unique_strings_plan(budget);
  std::uint64_t items = 0;
  std::uint64_t held = 0;
  std::string item;
  for (auto _ : bench) {
    auto session = new_structured_session(plan);
    check(session.has_value(), "session did not start");
    SessionState& state = *session->root;
    auto opened = commit_token_bytes(state, {reinterpret_cast<const std::uint8_t*>("["), 1});
    check(opened.has_value() && *opened, "bracket refused");
    items = 0;
    for (;;) {
      // 48 bytes of distinct text: the counter in hexadecimal, padded.
      char text[64];
      std::snprintf(text, sizeof text, "%s\"%040llx-item\"", items == 0 ? "" : ",",
                    static_cast<unsigned long long>(items));
      item.assign(text);
      auto taken = commit_token_bytes(
          state, {reinterpret_cast<const std::uint8_t*>(item.data()), item.size()});
      if (!taken) {
        check(taken.error().kind == LimitKind::CanonicalBytes, "another limit was met");
        break;
      }
      check(*taken, "a distinct item was refused");
      ++items;
    }
    held = state.canonical_in_use;
    check(held <= budget && held > budget - budget / 16, "the set stopped short of its budget");
    benchmark::DoNotOptimize(held);
  }
  bench.counters["items"] = static_cast<double>(items);
  bench.counters["canonical_MiB"] = static_cast<double>(held) / (1 << 20);
  bench.counters["ns_per_item"] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
  bench.SetComplexityN(static_cast<std::int64_t>(budget));
}

BENCHMARK(BM_UniqueItems_NearCanonicalBudget)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->Iterations(3);

}  // namespace
}  // namespace velquarix
BENCHMARK_MAIN();
