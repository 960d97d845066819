#pragma once
// The timed part of the exact-walk structured mask benchmarks. Not part of the engine; include
// bench/support/heap_counter.hpp from the benchmark's one source file.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bench/support/heap_counter.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/mask/bitmask.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/support/small_vocabulary.hpp"

namespace velquarix::bench_support {

// The structured plan of `schema`; stops the program when it does not compile.
inline std::shared_ptr<const StructuredPlanHandle> plan_or_abort(std::string_view schema) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) std::abort();
  auto plan = compile_structured_plan(lowered->ir);
  if (!plan) std::abort();
  return *plan;
}

// Whether the session takes `text` as one token.
inline bool commit_text(StructuredSession& session, std::string_view text) {
  auto r = commit_token_bytes(
      session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return r && *r;
}

// This thread's CPU time: the machine the figures are taken on is shared, and wall-clock time per
// mask then mostly measures the other processes.
inline double thread_cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Checks the mask of `session` over `v` against the expected tokens set and the work units of the
// trie edges examined (one an edge, and per validator alive where
// it is examined one more for an automaton, four for a nested state,
// eight past 32 of them)
// (stops the program otherwise; VQ_BENCH_PRINT prints the figures found), letting the first mask
// grow the session's scratch; then times the mask and reports the edges, the tokens set, the time
// per edge and the heap bytes the timed masks allocated.
inline void time_structured_mask(benchmark::State& state, StructuredSession& session,
                                 const test_support::BoundVocabulary& v,
                                 std::uint64_t expected_tokens, std::uint64_t expected_edges) {
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v.handle.canonical->mask_width()));
  std::uint64_t work = 0;
  if (!exact_trie_walk(session, *v.handle.canonical, *v.trie, out, 50'000'000, 1 << 20, work)) {
    std::abort();
  }
  std::uint64_t set = 0;
  for (const std::uint8_t b : out) set += std::popcount(b);
  const std::uint64_t edges = work - set;
  if (std::getenv("VQ_BENCH_PRINT") != nullptr) {
    std::fprintf(stderr, "mask: %llu tokens, %llu edges\n", static_cast<unsigned long long>(set),
                 static_cast<unsigned long long>(edges));
  }
  if (set != expected_tokens || edges != expected_edges) {
    std::fprintf(stderr, "unexpected mask: %llu tokens, %llu edges\n",
                 static_cast<unsigned long long>(set), static_cast<unsigned long long>(edges));
    std::abort();
  }

  const std::int64_t base = start_heap_peak();
  for (auto _ : state) {
    auto r = compute_structured_mask(session, v.handle, v.trie.get(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["heap_bytes_after_first"] = static_cast<double>(heap_peak_since(base));
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["tokens_set"] = static_cast<double>(set);
  state.counters["ns_per_edge"] =
      benchmark::Counter(static_cast<double>(edges) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace velquarix::bench_support
