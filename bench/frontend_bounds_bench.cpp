// Hostile schemas of the front end at their worst shapes, each compiled (or refused) through
// `compile_schema` from its text, as a server compiles what strangers send:
//
//   BM_FrontendBounds_RefSpellings/N: {"allOf":[...]} of N distinct percent-encoded spellings of
//     "#/$defs/target", spread over the four combinations of the unevaluated flags, around a
//     target of 2,000 string constants. The in-place memo is keyed by the target, so the target is
//     lowered four times (once per flag combination) whatever N; N = 1,396 fills 64 KiB, N = 5,584
//     is four times over it (spellings repeat past 4,096).
//   BM_FrontendBounds_WalkFanOut/N: the resource road ("$id" at the root) with 1,000 nested "not"
//     around one "properties" of N members named "" (each a revisit of the first). The walk queues
//     N items whose two pointers each hold 4,000 bytes of "/not"; each item is charged before it is
//     queued. N = 6,500 fills 64 KiB and N = 30,000 is just under the 256 MiB build budget: both
//     pass the walk and are refused later, at the lowering's nesting cap. N = 50,000 (308 KB) is
//     over the budget and refused with ResourceBuildBytes, holding no more than the budget.
//   BM_FrontendBounds_LongKeyPath/L/M: the local road: L nested members whose names are 32 KiB
//     each, around M members. The location index resolves pointers by walking the tree, so it no
//     longer holds a pointer of L x 32 KiB per member. L = 1, M = 3,050 fills 64 KiB (an index of
//     whole pointers held 100 MiB); L = 32, M = 1,000 is the 1 MB shape (it held 1 GiB).
//
// Every iteration parses the text again (the call takes text). Counters: "heap_peak_MiB", the peak
// of live heap bytes during one call above what was live before it (this program replaces the
// global operator new/delete), and "input_KiB". The first call's outcome is checked before
// timing (the label shows it): every shape must compile or be refused as stated above.
//
//   bash /work/wt/build.sh release frontend_bounds_bench
//   build/release/frontend_bounds_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/support/heap_counter.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"


namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "frontend_bounds_bench: %s\n", what);
    std::abort();
  }
}

// Spelling `k` of "#/$defs/target": bit b percent-encodes the b-th character other than "/",
// and bit 11 writes the hexadecimal digits in lower case.
std::string spelled_ref(unsigned k) {
  static constexpr std::string_view kTail = "$defs/target";
  std::string out = "#/";
  unsigned bit = 0;
  for (const char c : kTail) {
    if (c != '/' && (k >> bit++ & 1u) != 0) {
      char buf[4];
      std::snprintf(buf, sizeof buf, (k >> 11 & 1u) != 0 ? "%%%02x" : "%%%02X",
                    static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ref_spellings_document(unsigned n) {
  static constexpr std::string_view kFlags[] = {
      "", R"("unevaluatedItems":false,)", R"("unevaluatedProperties":false,)",
      R"("unevaluatedItems":false,"unevaluatedProperties":false,)"};
  std::string text = R"({"allOf":[)";
  for (unsigned group = 0; group < 4; ++group) {
    text += group == 0 ? "{" : ",{";
    text += kFlags[group];
    text += R"("allOf":[)";
    for (unsigned i = group; i < n; i += 4) {
      text += i == group ? "" : ",";
      text += R"({"$ref":")" + spelled_ref(i) + R"("})";
    }
    text += "]}";
  }
  text += R"(],"$defs":{"target":{"enum":[)";
  for (int j = 0; j < 2000; ++j) text += (j == 0 ? "\"w" : ",\"w") + std::to_string(j) + "\"";
  return text + "]}}}";
}

std::string walk_fan_out_document(unsigned members) {
  std::string text = R"({"$id":"http://example.com/s",)";
  for (int i = 0; i < 1000; ++i) text += R"("not":{)";
  text += R"("properties":{)";
  for (unsigned i = 0; i < members; ++i) text += i == 0 ? R"("":{})" : R"(,"":{})";
  text += "}";
  for (int i = 0; i < 1000; ++i) text += "}";
  return text + "}";
}

std::string long_key_path_document(unsigned levels, unsigned members) {
  std::string text;
  for (unsigned i = 0; i < levels; ++i) {
    text += "{\"" + std::string(32768, static_cast<char>('a' + i % 26)) + "\":";
  }
  text += "{";
  for (unsigned i = 0; i < members; ++i) {
    text += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":{}";
  }
  text += "}";
  for (unsigned i = 0; i < levels; ++i) text += "}";
  return text;
}

// What the first call must give: an IR; a refusal by the resource build budget; or a refusal by
// anything else (the shape passed that budget and was refused later, e.g. by the nesting cap).
enum class Outcome { Compiles, BuildBytesRefusal, OtherRefusal };

bool matches(const Result<LoweredSchema>& got, Outcome want) {
  switch (want) {
    case Outcome::Compiles:
      return got.has_value();
    case Outcome::BuildBytesRefusal:
    case Outcome::OtherRefusal: {
      if (got) return false;
      const bool by_budget = got.error().code == ErrorCode::InternalLimitExceeded &&
                             got.error().limit &&
                             got.error().limit->kind == LimitKind::ResourceBuildBytes;
      return by_budget == (want == Outcome::BuildBytesRefusal);
    }
  }
  return false;
}

void compile_each(benchmark::State& state, const std::string& text, Outcome want) {
  const std::int64_t before = bench_support::start_heap_peak();
  {
    auto first = compile_schema(text, LoweringOptions{});
    check(matches(first, want), "unexpected outcome");
    state.SetLabel(first ? "compiled" : std::string(first.error().message));
  }
  const double peak_mib = static_cast<double>(bench_support::heap_peak_since(before)) / 1048576.0;
  for (auto _ : state) {
    auto got = compile_schema(text, LoweringOptions{});
    benchmark::DoNotOptimize(got);
  }
  state.counters["heap_peak_MiB"] = peak_mib;
  state.counters["input_KiB"] = static_cast<double>(text.size()) / 1024.0;
}

void BM_FrontendBounds_RefSpellings(benchmark::State& state) {
  const auto n = static_cast<unsigned>(state.range(0));
  compile_each(state, ref_spellings_document(n), Outcome::Compiles);
}
BENCHMARK(BM_FrontendBounds_RefSpellings)->Arg(1396)->Arg(5584)->Unit(benchmark::kMillisecond);

void BM_FrontendBounds_WalkFanOut(benchmark::State& state) {
  const auto n = static_cast<unsigned>(state.range(0));
  compile_each(state, walk_fan_out_document(n),
               n <= 30000 ? Outcome::OtherRefusal : Outcome::BuildBytesRefusal);
}
BENCHMARK(BM_FrontendBounds_WalkFanOut)
    ->Arg(6500)
    ->Arg(30000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);

void BM_FrontendBounds_LongKeyPath(benchmark::State& state) {
  const auto levels = static_cast<unsigned>(state.range(0));
  const auto members = static_cast<unsigned>(state.range(1));
  compile_each(state, long_key_path_document(levels, members), Outcome::Compiles);
}
BENCHMARK(BM_FrontendBounds_LongKeyPath)
    ->ArgNames({"levels", "members"})
    ->Args({1, 3050})
    ->Args({32, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
