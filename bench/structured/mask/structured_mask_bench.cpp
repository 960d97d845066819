// Structured masks by the exact trie walk over o200k_base: every trie edge below an accepted
// prefix is one session step and one rollback.
//
// BM_StructuredMask_StringBody_O200k: inside the string value of {"a": string}; the shortcut
// settles the plain and escaped tokens as words and walks only the closing trie.
//
// BM_StructuredMask_Replay_O200k: ten or more structured-routed schemas (objects of four or more
// fields, $ref, bounded numbers, patterns and length bounds) walked along valid instances cut by
// greedy longest match; every position's mask is timed on its own. Counters: mean, p50, p99,
// p99.9 and max per mask in microseconds (wall clock; cpu_* the thread's CPU time), and the masks
// that fell back to the exact walk. VQ_BENCH_PRINT=1 prints the mean by road and shortcut kind; =2
// also every position.
//
// BM_StructuredMask_FirstMask_O200k: plan compile, session and first mask of those schemas (the
// vocabulary's catalogue already built); counter: the median in microseconds.
//
// BM_StructuredMask_Exact_NumberStart_O200k: {"type":"number"} before its first byte. The output is
// checked before timing (1,386 tokens set, 2,192 edges examined); counters give the time per
// examined edge and the heap bytes allocated by the timed masks (0: only the first mask of a
// session grows its walk stack and undo log).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/support/structured_mask.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using bench_support::commit_text;
using bench_support::plan_or_abort;
using bench_support::thread_cpu_micros;

// Any failure while compiling the schema, building the plan or opening the session aborts the
// whole program; only a missing vocabulary fixture skips this benchmark alone.
void BM_StructuredMask_Exact_NumberStart_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto lowered = compile_schema(R"({"type":"number"})", LoweringOptions{});
  if (!lowered) std::abort();
  auto plan = compile_structured_plan(lowered->ir);
  if (!plan) std::abort();
  auto session = new_structured_session(*plan);
  if (!session) std::abort();
  // Nothing is committed to the session, so every timed mask is the same one, taken before the
  // number's first byte.
  bench_support::time_structured_mask(state, *session, *v, 1'386, 2'192);
}
BENCHMARK(BM_StructuredMask_Exact_NumberStart_O200k)->Unit(benchmark::kMicrosecond);



void BM_StructuredMask_StringBody_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  // The session is opened directly from the schema text, with plan_or_abort standing in for the
  // compile and plan steps spelled out above.
  auto session = new_structured_session(
      plan_or_abort(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  // Committing {"a":" moves the session inside the string value of "a". If the session refuses
  // this text, the program aborts rather than timing the wrong position.
  if (!session || !commit_text(*session, R"({"a":")")) std::abort();
  // The mask buffer holds four bytes for each mask word, so the byte-wise loops below can see
  // every word that mask_words_for_width asks for.
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  MaskTrace trace;
  // A single traced call before timing checks that this position really takes the StringBody
  // shortcut. If it does not, the program prints the road and kind it took and aborts, so the
  // timed loop never measures another road by mistake.
  if (!detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out, &trace) ||
      trace.kind != MaskShortcut::Kind::StringBody) {
    std::fprintf(stderr, "string body: road %d, kind %d\n", static_cast<int>(trace.road),
                 static_cast<int>(trace.kind));
    std::abort();
  }
  // Set bits are counted over every byte of the buffer. The total is the number of tokens the mask
  // allows at this position.
  std::uint64_t set = 0;
  for (const std::uint8_t b : out) set += std::popcount(b);
  // The session never moves, so each iteration recomputes the same mask into the same buffer. The
  // untraced entry point is timed, and DoNotOptimize keeps both the result and the buffer alive.
  for (auto _ : state) {
    auto r = compute_structured_mask(*session, v->handle, v->trie.get(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["tokens_set"] = static_cast<double>(set);
  // The work counter comes from the single traced call before timing, not from the timed masks.
  state.counters["work"] = static_cast<double>(trace.work);
}
BENCHMARK(BM_StructuredMask_StringBody_O200k)->Unit(benchmark::kMicrosecond);

// A key of an object with named properties, read part way: the closing tokens split into the
// classes of the names and the rest.
void BM_StructuredMask_KeyBody_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto session = new_structured_session(plan_or_abort(
      R"({"type":"object","properties":{"name":{"type":"string"},"email":{"type":"string"},)"
      R"("city":{"type":"string"},"note":{"type":"string"}},"required":["name","email"]})"));
  // Argument 0 stops just after "{", before any key byte. Argument 1 stops inside the key after
  // {"name, so the mask must finish or extend a name already begun. Both arguments are registered
  // below.
  if (!session || !commit_text(*session, state.range(0) == 0 ? R"({")" : R"({"name)")) {
    std::abort();
  }
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  MaskTrace trace;
  // Unlike the string body, this traced call only has to succeed; its road and kind are not
  // checked.
  if (!detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out, &trace)) {
    std::abort();
  }
  for (auto _ : state) {
    auto r = compute_structured_mask(*session, v->handle, v->trie.get(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["work"] = static_cast<double>(trace.work);
}
BENCHMARK(BM_StructuredMask_KeyBody_O200k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);


// A ReplayCase is a schema paired with an instance valid under it. The instance is replayed token
// by token through a session of that schema.
struct ReplayCase {
  std::string_view schema;
  std::string_view instance;
};

// There are eleven cases, mixing required fields, numeric bounds, $defs and recursive $ref, arrays
// of objects, enums, maxLength, open maps and a pattern.
constexpr ReplayCase kReplayCases[] = {
    {R"({"type":"object","properties":{"name":{"type":"string"},"email":{"type":"string"},)"
     R"("city":{"type":"string"},"note":{"type":"string"}},"required":["name","email"]})",
     R"({"name":"Ada Lovelace","email":"ada@example.org","city":"London",)"
     R"("note":"Wrote the first published algorithm for a machine, in 1843."})"},
    {R"({"type":"object","properties":{"id":{"type":"integer","minimum":1,"maximum":99999},)"
     R"("title":{"type":"string","maxLength":80},"price":{"type":"number","minimum":0},)"
     R"("stock":{"type":"integer","minimum":0,"maximum":1000},"sku":{"type":"string"}}})",
     R"({"id":4711,"title":"A reasonably long product title for testing","price":19.99,)"
     R"("stock":250,"sku":"SKU-000-4711"})"},
    {R"({"$defs":{"person":{"type":"object","properties":{"first":{"type":"string"},)"
     R"("last":{"type":"string"},"age":{"type":"integer","minimum":0,"maximum":150}}}},)"
     R"("type":"object","properties":{"author":{"$ref":"#/$defs/person"},)"
     R"("editor":{"$ref":"#/$defs/person"},"title":{"type":"string"},"year":{"type":"integer"}}})",
     R"({"author":{"first":"Mary","last":"Shelley","age":20},)"
     R"("editor":{"first":"Percy","last":"Shelley","age":25},"title":"Frankenstein","year":1818})"},
    {R"({"type":"object","properties":{"lat":{"type":"number","minimum":-90,"maximum":90},)"
     R"("lon":{"type":"number","minimum":-180,"maximum":180},"label":{"type":"string"},)"
     R"("zoom":{"type":"integer","minimum":0,"maximum":20}}})",
     R"({"lat":51.5072,"lon":-0.1276,"label":"Central London, near the river","zoom":12})"},
    {R"({"type":"array","items":{"type":"object","properties":{"k":{"type":"string"},)"
     R"("v":{"type":"integer","minimum":-1000,"maximum":1000},"t":{"type":"string"},)"
     R"("ok":{"type":"boolean"}}},"maxItems":10})",
     R"([{"k":"alpha","v":1,"t":"first entry","ok":true},)"
     R"({"k":"beta","v":-20,"t":"second","ok":false}])"},
    {R"({"type":"object","properties":{"message":{"type":"string"},)"
     R"("level":{"enum":["info","warn","error"]},)"
     R"("code":{"type":"integer","minimum":100,"maximum":599},"source":{"type":"string"},)"
     R"("detail":{"type":"string","maxLength":200}}})",
     R"({"message":"The request could not be completed because the upstream service )"
     R"(timed out.",)"
     R"("level":"error","code":504,"source":"gateway","detail":"retry after 30 seconds"})"},
    {R"({"type":"object","additionalProperties":{"type":"string"}})",
     R"({"greeting":"Hello, world!","farewell":"Goodbye, and thanks for all the fish.",)"
     R"("question":"What is the answer?"})"},
    {R"({"$ref":"#/$defs/node","$defs":{"node":{"type":"object","properties":{)"
     R"("value":{"type":"integer","minimum":0,"maximum":100},"name":{"type":"string"},)"
     R"("children":{"type":"array","items":{"$ref":"#/$defs/node"}}}}}})",
     R"({"value":1,"name":"root node","children":[{"value":2,"name":"left child","children":[]},)"
     R"({"value":3,"name":"right child","children":[]}]})"},
    {R"({"type":"object","properties":{"text":{"type":"string"},)"
     R"("lang":{"type":"string","maxLength":5},"score":{"type":"number","minimum":0,"maximum":1},)"
     R"("tokens":{"type":"integer","minimum":0}}})",
     R"({"text":"Il était une fois, dans un pays lointain, une princesse )"
     R"(qui aimait les mathématiques.",)"
     R"("lang":"fr","score":0.93,"tokens":21})"},
    {R"({"type":"object","properties":{"user":{"type":"string"},"query":{"type":"string"},)"
     R"("limit":{"type":"integer","minimum":1,"maximum":100},)"
     R"("offset":{"type":"integer","minimum":0},)"
     R"("sort":{"enum":["asc","desc"]}},"required":["query"]})",
     R"({"user":"u-1234","query":"structured generation with json schema constraints",)"
     R"("limit":20,"offset":40,"sort":"desc"})"},
    {R"({"type":"object","properties":{"street":{"type":"string"},"city":{"type":"string"},)"
     R"("zip":{"type":"string","pattern":"^[0-9]{5}$"},)"
     R"("country":{"type":"string","maxLength":2}}})",
     R"({"street":"221B Baker Street","city":"London","zip":"12345","country":"GB"})"},
};

// A ReplayStep is built once, outside the timed loop. It holds the compiled plan that every fresh
// session of the case shares, and the instance cut into token texts.
struct ReplayStep {
  std::shared_ptr<const StructuredPlanHandle> plan;
  std::vector<std::string> tokens;
};

void BM_StructuredMask_Replay_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  // A server builds the vocabulary's catalogue when it loads the vocabulary, not inside a mask.
  if (get_or_build_structured_token_catalogue(v->handle) == nullptr) std::abort();
  // texts maps a token id to its text. greedy_tokenize yields ids, but commit_text takes text, so
  // each id is turned into its text here.
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  std::vector<ReplayStep> cases;
  for (const ReplayCase& c : kReplayCases) {
    ReplayStep step{plan_or_abort(c.schema), {}};
    for (const std::uint32_t id : test_support::greedy_tokenize(*v->trie, c.instance)) {
      step.tokens.push_back(texts[id]);
    }
    cases.push_back(std::move(step));
  }
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  std::vector<double> micros;
  std::vector<double> cpu_micros;
  std::uint64_t exact = 0;
  double exact_sum = 0;
  // Each mask falls into one slot. Slot road*3 + kind takes the trace's road and kind; for example
  // road 1 with kind 2 goes to slot 5. Slot 12 takes every mask whose trace sets
  // closing_by_suffix, whatever its road, and the summary below prints it as road 4 kind 0.
  std::pair<double, std::uint64_t> by_road[13] = {};
  std::uint64_t work_by_road[13] = {};
  // VQ_BENCH_PRINT=2 also prints every position with its road, work and time.
  const char* print = std::getenv("VQ_BENCH_PRINT");
  // Any other value of VQ_BENCH_PRINT prints only the per-slot summary after the loop.
  const bool print_positions = print != nullptr && std::string_view(print) == "2";
  // Each of the 20 iterations replays every case from a fresh session. micros and cpu_micros
  // gather the samples of all iterations, so the percentiles pool them.
  for (auto _ : state) {
    for (const ReplayStep& c : cases) {
      std::string prefix;
      // Pausing keeps session creation out of the framework's own timer. The per-mask samples are
      // taken separately, around each mask call only.
      state.PauseTiming();
      auto session = new_structured_session(c.plan);
      if (!session) std::abort();
      state.ResumeTiming();
      // At each position the mask is computed first and only then is the token committed, so mask
      // i covers the text before token i.
      for (const std::string& token : c.tokens) {
        MaskTrace trace;
        // CPU time is read outside the wall-clock pair. The CPU sample is recorded before the
        // result is checked, and the wall sample after it.
        const double c0 = thread_cpu_micros();
        const auto t0 = std::chrono::steady_clock::now();
        auto r =
            detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out, &trace);
        const auto t1 = std::chrono::steady_clock::now();
        cpu_micros.push_back(thread_cpu_micros() - c0);
        if (!r) std::abort();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // A mask whose trace sets closing_by_suffix goes to slot 12 and is kept out of the
        // road/kind slots.
        const int slot = trace.closing_by_suffix
                             ? 12
                             : static_cast<int>(trace.road) * 3 + static_cast<int>(trace.kind);
        by_road[slot].first += micros.back();
        ++by_road[slot].second;
        work_by_road[slot] += trace.work;
        // prefix grows only when positions are printed. It then holds exactly the text committed
        // before this mask.
        if (print_positions) {
          std::fprintf(stderr, "road %d kind %d work %llu %.1f us after [%s]\n",
                       static_cast<int>(trace.road), static_cast<int>(trace.kind),
                       static_cast<unsigned long long>(trace.work), micros.back(), prefix.c_str());
          prefix += token;
        }
        if (trace.road == MaskRoad::Exact) {
          ++exact;
          exact_sum += micros.back();
        }
        // Every token of the instance must be accepted. If the session refuses one, the program
        // aborts, so each case's instance has to be taken whole.
        if (!commit_text(*session, token)) std::abort();
      }
    }
  }
  if (std::getenv("VQ_BENCH_PRINT") != nullptr) {
    for (int i = 0; i < 13; ++i) {
      if (by_road[i].second == 0) continue;
      std::fprintf(stderr, "road %d kind %d: %llu masks, mean %.1f us, %.0f units\n", i / 3, i % 3,
                   static_cast<unsigned long long>(by_road[i].second),
                   by_road[i].first / static_cast<double>(by_road[i].second),
                   static_cast<double>(work_by_road[i]) / static_cast<double>(by_road[i].second));
    }
  }
  // Sorting the samples puts the max last and lets at() pick each percentile by its index.
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (const double m : micros) sum += m;
  // at(q) reads index floor(q*n), clamped to n-1. For example, with n = 1,000 samples, q = 0.99
  // reads index 990, and q = 0.999 reads index 999, the max.
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["masks"] = static_cast<double>(micros.size());
  state.counters["mean_us"] = sum / static_cast<double>(micros.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = micros.back();
  std::sort(cpu_micros.begin(), cpu_micros.end());
  double cpu_sum = 0;
  for (const double m : cpu_micros) cpu_sum += m;
  state.counters["cpu_mean_us"] = cpu_sum / static_cast<double>(cpu_micros.size());
  // The CPU percentiles use integer arithmetic instead of at(). For example, with n = 1,000 the
  // p50 reads index 500 and the p99 reads index 990.
  state.counters["cpu_p50_us"] = cpu_micros[cpu_micros.size() / 2];
  state.counters["cpu_p99_us"] =
      cpu_micros[std::min(cpu_micros.size() - 1, cpu_micros.size() * 99 / 100)];
  state.counters["exact_share"] = static_cast<double>(exact) / static_cast<double>(micros.size());
  state.counters["exact_mean_us"] = exact > 0 ? exact_sum / static_cast<double>(exact) : 0;
  // This is the mean wall time of the masks served by any road other than the exact walk. It is 0
  // when every mask took the exact walk.
  state.counters["shortcut_mean_us"] =
      micros.size() > exact ? (sum - exact_sum) / static_cast<double>(micros.size() - exact) : 0;
}
// The fixed iteration count gives every run the same number of replays, and so the same number of
// samples.
BENCHMARK(BM_StructuredMask_Replay_O200k)->Unit(benchmark::kMillisecond)->Iterations(20);

// Each sample spans plan compilation, session creation and the first mask. The catalogue is built
// before the loop, so its cost stays out of every sample.
void BM_StructuredMask_FirstMask_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  if (get_or_build_structured_token_catalogue(v->handle) == nullptr) std::abort();
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  std::vector<double> micros;
  for (auto _ : state) {
    for (const ReplayCase& c : kReplayCases) {
      // t0 is taken before plan_or_abort, so the schema compile is counted in each sample.
      const auto t0 = std::chrono::steady_clock::now();
      auto session = new_structured_session(plan_or_abort(c.schema));
      if (!session) std::abort();
      auto r = compute_structured_mask(*session, v->handle, v->trie.get(), out);
      const auto t1 = std::chrono::steady_clock::now();
      // The result is checked after t1, so the check is not counted.
      if (!r) std::abort();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  // Twenty iterations of eleven cases give 220 samples; the median is the sample at index 110
  // after sorting.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_StructuredMask_FirstMask_O200k)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
