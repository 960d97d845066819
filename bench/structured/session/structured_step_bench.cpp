// Byte probes of a structured session: what the mask walk repeats once per trie edge.
//
// Each probe takes a checkpoint, steps one byte without the accepting test and rolls back, on a
// session that already stands inside a value. The probe set is every printable ASCII byte, so
// most probes are refused and some are taken and journalled, as in a mask walk; `/1` probes only
// the bytes the state takes. Inputs: a Regular root (an array of integers, planned as one
// automaton) inside "[12, 345, 6", and a Number root (bounds and multipleOf 0.01) inside "-12.3".
// Also: an array of any values probed after a key and after a number, and whole documents
// committed on it. The counter `allocs` counts heap allocations per probed byte inside the timed
// loop; it must be 0.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/check.hpp"
#include "bench/support/structured_session.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/structured/session/undo_log.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// The replaced global operators pair malloc with free; the compiler cannot see that they replace
// the library's, and warns about pairs it inlines from library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace velquarix {
namespace {

using bench_support::check;

void probe(benchmark::State& bench, std::string_view schema, std::string_view prefix,
           NodePlanKind want) {
  StructuredSession session = bench_support::structured_session_at(schema, prefix, want);
  SessionState& state = *session.root;
  std::vector<std::uint8_t> bytes;
  std::uint64_t taken = 0;
  for (int b = 0x20; b < 0x7F; ++b) {
    const Checkpoint cp = take_checkpoint(state);
    auto r = step_byte(state, static_cast<std::uint8_t>(b), false);
    check(r.has_value(), "probe failed");
    rollback_to_checkpoint(state, cp);
    if (bench.range(0) == 0 || *r) bytes.push_back(static_cast<std::uint8_t>(b));
    taken += *r ? 1 : 0;
  }
  check(taken > 0 && taken < 95, "probe set not mixed");
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : bench) {
    for (const std::uint8_t b : bytes) {
      const Checkpoint cp = take_checkpoint(state);
      auto r = step_byte(state, b, false);
      benchmark::DoNotOptimize(r);
      rollback_to_checkpoint(state, cp);
    }
  }
  const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  const auto probed = static_cast<double>(bench.iterations()) * static_cast<double>(bytes.size());
  bench.SetItemsProcessed(static_cast<std::int64_t>(probed));
  bench.counters["ns_per_byte"] =
      benchmark::Counter(probed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  bench.counters["allocs"] = static_cast<double>(allocations) / probed;
  bench.counters["taken"] = static_cast<double>(taken);
  bench.counters["probed"] = static_cast<double>(bytes.size());
}

void BM_StepByteProbe_Regular(benchmark::State& bench) {
  probe(bench, R"({"type":"array","items":{"type":"integer"}})", "[12, 345, 6",
        NodePlanKind::Regular);
}
BENCHMARK(BM_StepByteProbe_Regular)->Arg(0)->Arg(1);

void BM_StepByteProbe_Number(benchmark::State& bench) {
  probe(bench, R"({"type":"number","minimum":-1e6,"maximum":1e6,"multipleOf":0.01})", "-12.3",
        NodePlanKind::Number);
}
BENCHMARK(BM_StepByteProbe_Number)->Arg(0)->Arg(1);

// Arrays of any values (open items): any-value frames after an object key (the colon commits it
// to the key set), and after a number inside a nested array.
void BM_StepByteProbe_AnyKey(benchmark::State& bench) {
  probe(bench, R"({"type":"array"})", R"([{"ab":[1,{"cd")", NodePlanKind::Array);
}
BENCHMARK(BM_StepByteProbe_AnyKey)->Arg(0)->Arg(1);

void BM_StepByteProbe_AnyNumber(benchmark::State& bench) {
  probe(bench, R"({"type":"array"})", R"([{"ab":[1,2)", NodePlanKind::Array);
}
BENCHMARK(BM_StepByteProbe_AnyNumber)->Arg(0)->Arg(1);

// Commits of a generic document (objects with fresh keys, nested arrays, strings, literals) in
// 16-byte tokens on an array of any values, one new session per iteration: bytes per second and
// allocations per byte (records, key sets and buffers grow while the session warms).
void BM_CommitAnyDocument(benchmark::State& bench) {
  std::string doc = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i != 0) doc += ',';
    doc += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
           R"(","tags":["a","b",true,null],"pos":{"x":-1.5e3,"y":0.25},"k)" +
           std::to_string(i) + R"(":{}})";
  }
  doc += ']';
  auto lowered = compile_schema(R"({"type":"array"})", LoweringOptions{});
  check(lowered.has_value(), "schema did not lower");
  auto handle = compile_structured_plan(lowered->ir);
  check(handle.has_value(), "plan did not build");
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : bench) {
    auto session = new_structured_session(*handle);
    check(session.has_value(), "session did not start");
    for (std::size_t at = 0; at < doc.size(); at += 16) {
      const std::string_view token = std::string_view(doc).substr(at, 16);
      auto taken = commit_token_bytes(
          *session, {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
      check(taken.has_value() && *taken, "document refused");
    }
    check(session->root->value_complete != 0, "document incomplete");
  }
  const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  const auto bytes = static_cast<double>(bench.iterations()) * static_cast<double>(doc.size());
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  bench.counters["allocs_per_byte"] = static_cast<double>(allocations) / bytes;
}
BENCHMARK(BM_CommitAnyDocument);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
