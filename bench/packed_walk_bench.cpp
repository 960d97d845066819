// Packed binds on o200k_base (width 200,000) near the walk-work cap: for each shape, the largest
// one whose fill the cap admits (bound packed: the estimate, the permit, a zeroed table and every
// row's walk) and the next one, which the cap declines to lazy rows (the estimate alone, then a
// lazy artifact). The shapes:
//  - PrintableString: "[ -~]{0,n}" (5 byte classes; its string states let most tokens through);
//  - JsonStringMaxLength: a JSON string of at most n characters, as {"type":"string",
//    "maxLength":n} compiles (43 classes; every character form, escapes included);
//  - MemoRoad256Classes: n looping states that each let nearly every token through to any depth,
//    beside branches that give every byte its own class and add 1,000 states of a single live
//    byte: more than 1,024 states and 256 classes, so the estimate weighs it as the memo road,
//    the costliest road per unit (weight 19; 70 ns a raw unit when the pre-order walk declines
//    deep rows of many distinct states, which no shape within the cap has room for).
// Plus the shapes that used to bind slowly, now declined: JsonStringMaxLength256 (about 1 s before)
// and PrintableString2000 (11 s before). Counters: states, classes, the estimate in weighted units.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench/support/o200k.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/index/trie.hpp"
#include "core/index/walk_work.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/runtime/index_artifact.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "packed_walk_bench: %s\n", what);
    std::abort();
  }
}

struct O200k {
  VocabularyHandle handle;
  BoundTrie bound;
};

const O200k* o200k() {
  static const std::unique_ptr<const O200k> data = []() -> std::unique_ptr<const O200k> {
    const auto& v = bench_support::o200k_shared_vocabulary();
    if (v == nullptr) return nullptr;
    auto out = std::make_unique<O200k>();
    out->handle = VocabularyHandle{v, nullptr, v->fingerprint()};
    auto t = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
    check(t.has_value(), "o200k trie");
    out->bound = BoundTrie{std::make_shared<const ByteTrie>(std::move(*t)), v->fingerprint()};
    return out;
  }();
  return data.get();
}

ArtifactProvenance provenance() {
  ArtifactProvenance p;
  Digest32 h{};
  h.fill(7);
  p.source_input_hash = h;
  return p;
}

using Shape = std::function<std::string(int)>;

std::string printable(int n) { return "\"[ -~]{0," + std::to_string(n) + "}\""; }

std::string json_string(int n) {
  return "\"" + std::string(JSON_STRING_CHAR_PATTERN) + "{0," + std::to_string(n) + "}\"";
}

std::string memo_road(int n) {
  // n looping states that each let nearly every token through, to any depth.
  std::string pattern = "\\xfd\\xfc" + std::string(1'000, 'q');
  char piece[48];
  for (int i = 0; i < n; ++i) {
    std::snprintf(piece, sizeof piece, "|\\xf0\\x%02x[\\x00-\\x%02x]*", i, 0xff - i);
    pattern += piece;
  }
  pattern += "|\\xff\\xfe(?:";
  for (int b = 0; b < 256; ++b) {
    std::snprintf(piece, sizeof piece, "%s\\x%02x\\x%02x", b > 0 ? "|" : "", b, b);
    pattern += piece;
  }
  return pattern + ")";
}

std::shared_ptr<const ByteDfa> automaton(const std::string& pattern) {
  auto dfa = from_regex(pattern);
  check(dfa.has_value(), "automaton");
  return std::make_shared<const ByteDfa>(std::move(*dfa));
}

bool within_cap(const O200k& o, const std::string& pattern) {
  return packed_walk_work(*o.bound.trie, *automaton(pattern), kPackedWalkWorkCap) <=
         kPackedWalkWorkCap;
}

// The largest n in [1, hi) whose shape the cap admits (it admits 1, not hi).
int largest_within_cap(const O200k& o, const Shape& shape, int hi) {
  int lo = 1;
  check(within_cap(o, shape(lo)) && !within_cap(o, shape(hi)), "cap bracket");
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (within_cap(o, shape(mid)) ? lo : hi) = mid;
  }
  return lo;
}

void time_bind(benchmark::State& state, const std::string& pattern, BindMode want) {
  const O200k* o = o200k();
  if (o == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const auto dfa = automaton(pattern);
  // Check the output before timing.
  {
    auto a = bind_executable(o->handle, dfa, provenance(), BindMode::Packed, o->bound);
    check(a.has_value() && a->bind_mode == want &&
              a->packed.has_value() == (want == BindMode::Packed),
          "bind mode");
  }
  for (auto _ : state) {
    auto a = bind_executable(o->handle, dfa, provenance(), BindMode::Packed, o->bound);
    benchmark::DoNotOptimize(a);
  }
  state.counters["states"] = static_cast<double>(dfa->state_count());
  state.counters["classes"] = static_cast<double>(dfa->class_count());
  state.counters["work_M"] =
      static_cast<double>(packed_walk_work(*o->bound.trie, *dfa, ~std::uint64_t{0})) / 1e6;
}

// The bracket of each shape, found once.
int bound_of(const Shape& shape, int hi) {
  const O200k* o = o200k();
  return o == nullptr ? 1 : largest_within_cap(*o, shape, hi);
}
int printable_bound() {
  static const int n = bound_of(printable, 2'000);
  return n;
}
int json_string_bound() {
  static const int n = bound_of(json_string, 256);
  return n;
}
int memo_road_bound() {
  static const int n = bound_of(memo_road, 64);
  return n;
}

void BM_BindPacked_PrintableString_UnderCap_O200k(benchmark::State& state) {
  state.SetLabel("n=" + std::to_string(printable_bound()));
  time_bind(state, printable(printable_bound()), BindMode::Packed);
}
void BM_BindPacked_PrintableString_OverCap_O200k(benchmark::State& state) {
  state.SetLabel("n=" + std::to_string(printable_bound() + 1));
  time_bind(state, printable(printable_bound() + 1), BindMode::Lazy);
}
void BM_BindPacked_JsonStringMaxLength_UnderCap_O200k(benchmark::State& state) {
  state.SetLabel("n=" + std::to_string(json_string_bound()));
  time_bind(state, json_string(json_string_bound()), BindMode::Packed);
}
void BM_BindPacked_JsonStringMaxLength_OverCap_O200k(benchmark::State& state) {
  state.SetLabel("n=" + std::to_string(json_string_bound() + 1));
  time_bind(state, json_string(json_string_bound() + 1), BindMode::Lazy);
}
void BM_BindPacked_MemoRoad256Classes_UnderCap_O200k(benchmark::State& state) {
  state.SetLabel("n=" + std::to_string(memo_road_bound()));
  time_bind(state, memo_road(memo_road_bound()), BindMode::Packed);
}
void BM_BindPacked_MemoRoad256Classes_OverCap_O200k(benchmark::State& state) {
  state.SetLabel("n=" + std::to_string(memo_road_bound() + 1));
  time_bind(state, memo_road(memo_road_bound() + 1), BindMode::Lazy);
}
void BM_BindPacked_JsonStringMaxLength256_O200k(benchmark::State& state) {
  time_bind(state, json_string(256), BindMode::Lazy);
}
void BM_BindPacked_PrintableString2000_O200k(benchmark::State& state) {
  time_bind(state, printable(2'000), BindMode::Lazy);
}

BENCHMARK(BM_BindPacked_PrintableString_UnderCap_O200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindPacked_PrintableString_OverCap_O200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindPacked_JsonStringMaxLength_UnderCap_O200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindPacked_JsonStringMaxLength_OverCap_O200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindPacked_MemoRoad256Classes_UnderCap_O200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindPacked_MemoRoad256Classes_OverCap_O200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindPacked_JsonStringMaxLength256_O200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindPacked_PrintableString2000_O200k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
