// Structured masks over o200k_base at the positions real schemas make slow: string values and keys
// under side validators, keys of maps, string items of arrays, a bounded string shared by many
// branches, a number under oneOf.
//
// BM_StructuredMask_Shapes_O200k/<case>: the case's schema walked along its valid instance cut by
// greedy longest match, a fresh session each round on one plan (the vocabulary's catalogue built
// before timing, as a server does when it loads a vocabulary). One untimed round first warms the
// plan's shared store; then every position's mask is timed in each round (the thread's CPU time) and the
// position's time is its median over the rounds. Counters: median_us (the median position), worst_us (the slowest
// position), worst_at (its token index), exact (positions served by the exact walk) and masks.
// VQ_BENCH_PRINT=1 prints every position with its road, work and time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/structured_mask.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/compile_structured_plan.hpp"
#include "tests/support/mask_shapes.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using test_support::ShapeCase;
using test_support::shape_cases;

std::shared_ptr<const StructuredPlanHandle> plan_or_abort(std::string_view schema) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) std::abort();
  auto plan = compile_structured_plan(lowered->ir);
  if (!plan) std::abort();
  return *plan;
}

// This thread's CPU time: the machine the figures are taken on is shared, and wall-clock time per
// mask then mostly measures the other processes.
double thread_cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

bool commit_text(StructuredSession& session, std::string_view text) {
  auto r = commit_token_bytes(
      session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return r && *r;
}

void BM_StructuredMask_Shapes_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  if (get_or_build_structured_token_catalogue(v->handle) == nullptr) std::abort();
  const ShapeCase& c = shape_cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.name);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  std::vector<std::string> tokens;
  for (const std::uint32_t id : test_support::greedy_tokenize(*v->trie, c.instance)) {
    tokens.push_back(texts[id]);
  }
  if (tokens.empty()) std::abort();
  const auto plan = plan_or_abort(c.schema);
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  std::vector<std::vector<double>> micros(tokens.size());
  std::vector<MaskTrace> traces(tokens.size());
  // VQ_BENCH_ONLY=k computes the mask at position k alone (for profiling one position).
  const char* only_text = std::getenv("VQ_BENCH_ONLY");
  const long only = only_text != nullptr ? std::atol(only_text) : -1;
  const auto round = [&](bool timed) {
    auto session = new_structured_session(plan);
    if (!session) std::abort();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (only >= 0 && static_cast<long>(i) != only) {
        if (timed) micros[i].push_back(0);
        if (!commit_text(*session, tokens[i])) std::abort();
        continue;
      }
      MaskTrace trace;
      const double t0 = thread_cpu_micros();
      auto r =
          detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out, &trace);
      const double t1 = thread_cpu_micros();
      if (!r) {
        std::fprintf(stderr, "%s: mask failed at token %zu\n", c.name, i);
        std::abort();
      }
      const std::uint32_t id = test_support::greedy_tokenize(*v->trie, tokens[i]).front();
      if (((out[id / 8] >> (id % 8)) & 1) == 0) {
        std::fprintf(stderr, "%s: token %zu [%s] not in its mask\n", c.name, i,
                     tokens[i].c_str());
        std::abort();
      }
      if (timed) {
        micros[i].push_back(t1 - t0);
        traces[i] = trace;
      }
      if (!commit_text(*session, tokens[i])) std::abort();
    }
  };
  round(false);
  // VQ_BENCH_REPEAT=n runs n rounds per iteration (for profiling one case).
  const char* repeat_text = std::getenv("VQ_BENCH_REPEAT");
  const long repeat = repeat_text != nullptr ? std::max(1L, std::atol(repeat_text)) : 1;
  for (auto _ : state) {
    for (long k = 0; k < repeat; ++k) round(true);
  }
  std::vector<double> medians;
  double worst = 0;
  std::size_t worst_at = 0;
  std::uint64_t exact = 0;
  const bool print = std::getenv("VQ_BENCH_PRINT") != nullptr;
  std::string prefix;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto& m = micros[i];
    std::sort(m.begin(), m.end());
    const double median = m[m.size() / 2];
    medians.push_back(median);
    if (median > worst) {
      worst = median;
      worst_at = i;
    }
    if (traces[i].road == MaskRoad::Exact) ++exact;
    if (print) {
      std::fprintf(stderr, "%s %zu: road %d kind %d work %llu %.1f us after [%s]\n", c.name, i,
                   static_cast<int>(traces[i].road), static_cast<int>(traces[i].kind),
                   static_cast<unsigned long long>(traces[i].work), median, prefix.c_str());
    }
    prefix += tokens[i];
  }
  std::sort(medians.begin(), medians.end());
  state.counters["median_us"] = medians[medians.size() / 2];
  state.counters["worst_us"] = worst;
  state.counters["worst_at"] = static_cast<double>(worst_at);
  state.counters["exact"] = static_cast<double>(exact);
  state.counters["masks"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_StructuredMask_Shapes_O200k)
    ->DenseRange(0, 10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
