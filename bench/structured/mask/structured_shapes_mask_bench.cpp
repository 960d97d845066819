// Structured masks over o200k_base at the positions real schemas make slow: string values and keys
// under side validators, keys of maps, string items of arrays, a bounded string shared by many
// branches, a number under oneOf.
//
// BM_StructuredMask_Shapes_O200k/<case>: the case's schema walked along its valid instance cut by
// greedy longest match, a fresh session each round on one plan (the vocabulary's catalogue built
// before timing, as a server does when it loads a vocabulary). One untimed round first warms the
// plan's shared store; then every position's mask is timed in each round (the thread's CPU
// time) and the position's time is its median over the rounds. Counters: median_us (the median
// position), worst_us (the slowest position), worst_at (its token index), exact (positions
// served by the exact walk) and masks. VQ_BENCH_REPEAT=n runs n rounds an iteration and
// VQ_BENCH_ONLY=k masks position k alone (for profiling).
// VQ_BENCH_PRINT=1 prints every position with its road, work and time.
//
// BM_StructuredMask_SuiteReplay_O200k: every JSON Schema Test Suite schema (all drafts, optional/
// too, fed with the folder's dialect) whose root routes to the structured backend, walked along
// each of its valid instances (written compact, cut by greedy longest match) from a fresh
// session, the first mask included; instances the session does not take whole are left out. One
// round, the vocabulary's catalogue and the thread's value-start and number token splits built
// before (as a structured bind builds them). Counters: masks, mean_us, p50_us, p99_us,
// max_us (the thread's CPU time per mask) and the share and mean of each road; VQ_BENCH_PRINT=1
// prints the time summed per schema and the slowest positions; VQ_BENCH_MATCH=text keeps only the
// walks whose schema or instance holds the text; VQ_BENCH_DUMP=file writes every mask to file;
// VQ_BENCH_REPEAT=n computes each mask n times and times the first (for profiling);
// VQ_BENCH_FAULTS=1 adds the page faults taken and the system time spent inside the masks
// (mask_faults, mask_system_us; read around each mask, outside its timing).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "bench/support/structured_mask.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/routing/routing.hpp"
#include "core/structured/mask/quoted_prefix_road.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/core/frontend/json_schema/suite_schemas.hpp"
#include "tests/support/mask_shapes.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using bench_support::commit_text;
using bench_support::plan_or_abort;
using bench_support::thread_cpu_micros;

using test_support::ShapeCase;
using test_support::shape_cases;




void BM_StructuredMask_Shapes_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  if (get_or_build_structured_token_catalogue(v->handle) == nullptr) std::abort();
  // What a structured bind makes for the binding thread, before any session of it masks.
  prepare_value_start_splits(v->handle, *v->trie);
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
    ->DenseRange(0, 11)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

struct SuiteWalk {
  std::shared_ptr<const StructuredPlanHandle> plan;
  std::vector<std::string> tokens;
  std::string where;
};

// The structured-routed suite schemas with each valid instance the session takes whole.
std::vector<SuiteWalk> suite_walks(const test_support::BoundVocabulary& v,
                                   const std::vector<std::string>& texts) {
  std::vector<SuiteWalk> out;
  const char* only = std::getenv("VQ_BENCH_MATCH");
  for (const ast_test::SuiteDraft& draft : ast_test::kSuiteDrafts) {
    for (const std::string& file : ast_test::suite_documents(draft.folder)) {
      auto doc = parse_document(file, kUnlimitedAstBudget, kUnlimitedAstBudget);
      if (!doc) continue;
      for (const AstNode group : doc->root.root().elements()) {
        const auto schema = find_member(group.members(), "schema");
        const auto tests = find_member(group.members(), "tests");
        if (!schema || !tests) continue;
        const auto text = ast_test::suite_schema_text(*schema, draft.dialect);
        if (!text) continue;
        auto lowered = compile_schema(*text, LoweringOptions{});
        if (!lowered) continue;
        const SchemaIR& ir = *lowered->ir;
        const auto& routes = compute_routes(ir);
        if (ir.root < routes.size() && routes[ir.root].needs_structured == 0) continue;
        auto plan = compile_structured_plan(lowered->ir);
        if (!plan) continue;
        for (const AstNode test : tests->elements()) {
          const auto data = find_member(test.members(), "data");
          const auto valid = find_member(test.members(), "valid");
          if (!data || !valid || !valid->bool_value()) continue;
          std::string instance;
          if (!write_canonical_json(*data, instance)) continue;
          SuiteWalk walk{*plan, {}, *text + "  " + instance};
          for (const std::uint32_t id : test_support::greedy_tokenize(*v.trie, instance)) {
            walk.tokens.push_back(texts[id]);
          }
          if (walk.tokens.empty()) continue;
          if (only != nullptr && walk.where.find(only) == std::string::npos) continue;
          auto session = new_structured_session(*plan);
          if (!session) continue;
          bool whole = true;
          for (const std::string& token : walk.tokens) {
            whole = whole && commit_text(*session, token);
          }
          if (whole) out.push_back(std::move(walk));
        }
      }
    }
  }
  return out;
}

void BM_StructuredMask_SuiteReplay_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  if (get_or_build_structured_token_catalogue(v->handle) == nullptr) std::abort();
  // What a structured bind makes for the binding thread, before any session of it masks.
  prepare_value_start_splits(v->handle, *v->trie);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  const auto walks = suite_walks(*v, texts);
  if (walks.empty()) {
    state.SkipWithError("the JSON Schema Test Suite is absent; set VQ_FIXTURES_DIR");
    return;
  }
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  struct Timed {
    double micros;
    MaskTrace trace;
    std::size_t walk;
    std::size_t at;
  };
  std::vector<Timed> masks;
  std::uint64_t failed = 0;
  const bool count_faults = std::getenv("VQ_BENCH_FAULTS") != nullptr;
  struct Kernel {
    std::uint64_t faults = 0;
    double system_us = 0;
  };
  const auto thread_kernel = [] {
    rusage usage{};
    (void)getrusage(RUSAGE_THREAD, &usage);
    return Kernel{static_cast<std::uint64_t>(usage.ru_minflt + usage.ru_majflt),
                  1e6 * static_cast<double>(usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_stime.tv_usec)};
  };
  Kernel in_masks;
  // VQ_BENCH_REPEAT=n computes each mask n times, the first one timed (for profiling).
  const char* again_text = std::getenv("VQ_BENCH_REPEAT");
  const long again = again_text != nullptr ? std::max(1L, std::atol(again_text)) : 1;
  for (auto _ : state) {
    masks.clear();
    for (std::size_t w = 0; w < walks.size(); ++w) {
      auto session = new_structured_session(walks[w].plan);
      if (!session) std::abort();
      for (std::size_t i = 0; i < walks[w].tokens.size(); ++i) {
        MaskTrace trace;
        const Kernel kernel_before = count_faults ? thread_kernel() : Kernel{};
        const double t0 = thread_cpu_micros();
        auto r =
            detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out, &trace);
        const double t1 = thread_cpu_micros();
        for (long k = 1; k < again && r; ++k) {
          r = detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out,
                                                     &trace);
        }
        if (count_faults) {
          const Kernel kernel_after = thread_kernel();
          in_masks.faults += kernel_after.faults - kernel_before.faults;
          in_masks.system_us += kernel_after.system_us - kernel_before.system_us;
        }
        if (!r) {
          ++failed;
          if (std::getenv("VQ_BENCH_PRINT") != nullptr) {
            std::fprintf(stderr, "mask %zu failed (%s, %.1f us): %s\n", i,
                         fmt_structured_error(r.error()).c_str(), t1 - t0,
                         walks[w].where.c_str());
          }
          break;
        }
        masks.push_back(Timed{t1 - t0, trace, w, i});
        if (!commit_text(*session, walks[w].tokens[i])) std::abort();
      }
    }
  }
  std::vector<double> sorted;
  double sum = 0;
  // By road (exact, incremental string, lexical, incremental plain, number, remembered, quoted
  // prefix).
  constexpr std::size_t kRoadCount = 7;
  static_assert(static_cast<std::size_t>(MaskRoad::QuotedPrefix) + 1 == kRoadCount,
                "a road of the mask is missing from the counts");
  double road_sum[kRoadCount] = {};
  std::uint64_t road_count[kRoadCount] = {};
  for (const Timed& m : masks) {
    sorted.push_back(m.micros);
    sum += m.micros;
    const auto road = static_cast<std::size_t>(m.trace.road);
    road_sum[road] += m.micros;
    ++road_count[road];
  }
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  };
  state.counters["walks"] = static_cast<double>(walks.size());
  state.counters["masks"] = static_cast<double>(masks.size());
  state.counters["failed"] = static_cast<double>(failed);
  if (count_faults) {
    state.counters["mask_faults"] = static_cast<double>(in_masks.faults);
    state.counters["mask_system_us"] = in_masks.system_us;
  }
  state.counters["mean_us"] = sum / static_cast<double>(masks.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = sorted.back();
  constexpr const char* kRoads[kRoadCount] = {"exact",      "incr_string", "lexical",
                                              "incr_plain", "number",      "remembered",
                                              "quoted_prefix"};
  for (std::size_t r = 0; r < kRoadCount; ++r) {
    state.counters[std::string(kRoads[r]) + "_share"] =
        static_cast<double>(road_count[r]) / static_cast<double>(masks.size());
    state.counters[std::string(kRoads[r]) + "_mean_us"] =
        road_count[r] > 0 ? road_sum[r] / static_cast<double>(road_count[r]) : 0;
  }
  // VQ_BENCH_DUMP=file writes every mask as a line: micros, road, the bytes before it, the
  // schema and instance (tabs and newlines in the bytes shown as \t and \n), and the work units
  // the mask spent.
  if (const char* dump_path = std::getenv("VQ_BENCH_DUMP"); dump_path != nullptr) {
    if (std::FILE* f = std::fopen(dump_path, "w"); f != nullptr) {
      const auto escaped = [](const std::string& s) {
        std::string e;
        for (const char c : s) {
          if (c == '\t') {
            e += "\\t";
          } else if (c == '\n') {
            e += "\\n";
          } else {
            e += c;
          }
        }
        return e;
      };
      for (const Timed& m : masks) {
        std::string prefix;
        for (std::size_t i = 0; i < m.at; ++i) prefix += walks[m.walk].tokens[i];
        std::fprintf(f, "%.1f\t%d\t%s\t%s\t%llu\n", m.micros, static_cast<int>(m.trace.road),
                     escaped(prefix).c_str(), escaped(walks[m.walk].where).c_str(),
                     static_cast<unsigned long long>(m.trace.work));
      }
      std::fclose(f);
    }
  }
  if (std::getenv("VQ_BENCH_PRINT") != nullptr) {
    std::vector<const Timed*> slowest;
    for (const Timed& m : masks) slowest.push_back(&m);
    std::sort(slowest.begin(), slowest.end(),
              [](const Timed* a, const Timed* b) { return a->micros > b->micros; });
    // Time summed per schema, the largest first.
    std::vector<std::pair<double, std::string>> by_schema;
    for (const Timed& m : masks) {
      const std::string& where = walks[m.walk].where;
      const std::string schema = where.substr(0, where.rfind("  "));
      auto it = std::find_if(by_schema.begin(), by_schema.end(),
                             [&](const auto& e) { return e.second == schema; });
      if (it == by_schema.end()) {
        by_schema.emplace_back(m.micros, schema);
      } else {
        it->first += m.micros;
      }
    }
    std::sort(by_schema.begin(), by_schema.end(), std::greater<>());
    for (std::size_t k = 0; k < std::min<std::size_t>(60, by_schema.size()); ++k) {
      std::fprintf(stderr, "schema total %.1f ms (%.1f%%): %s\n", by_schema[k].first / 1000,
                   100 * by_schema[k].first / sum, by_schema[k].second.c_str());
    }
    for (std::size_t k = 0; k < std::min<std::size_t>(40, slowest.size()); ++k) {
      const Timed& m = *slowest[k];
      std::string prefix;
      for (std::size_t i = 0; i < m.at; ++i) prefix += walks[m.walk].tokens[i];
      std::fprintf(stderr, "%.1f us road %d work %llu at [%s] of %s\n", m.micros,
                   static_cast<int>(m.trace.road), static_cast<unsigned long long>(m.trace.work),
                   prefix.c_str(), walks[m.walk].where.c_str());
    }
  }
}
BENCHMARK(BM_StructuredMask_SuiteReplay_O200k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
