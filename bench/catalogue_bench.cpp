// The JSON string decoder and the structured token catalogue on o200k_base (199,998 tokens, width
// 200,000). The catalogue is built once per vocabulary, on its first structured mask, which waits
// for it; the decoder runs over every token of a vocabulary in that build and over every byte a
// structured session reads inside a string.
//
// BM_DecodeStringByte_O200k: every token through a fresh decoder, stopping at `invalid` as the
// callers do; bytes/s counts the bytes fed.
// BM_BuildStructuredCatalogue_AtEstimateBound: the worst shape under the 64 MiB estimate bound,
// short random plain tokens (every byte a trie node, 24 estimated bytes per token byte), as many
// as the bound admits.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench/support/o200k.hpp"
#include "core/gates/process_gates.hpp"
#include "core/index/slice.hpp"
#include "core/vocab/buffer_build.hpp"
#include "core/vocab/json_string_decoder.hpp"
#include "core/vocab/vocabulary.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "catalogue_bench: %s\n", what);
    std::abort();
  }
}

using bench_support::o200k_vocabulary;

// A gate with room for every build here.
BuildMemoryGate& bench_gate() {
  static BuildMemoryGate* gate =
      new BuildMemoryGate(std::chrono::seconds(30), 4, 1ULL << 30, Stage::L4Bind);
  return *gate;
}

void BM_BuildStructuredCatalogue_O200k(benchmark::State& state) {
  const CanonicalVocabulary* v = o200k_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const auto first = detail::build_structured_token_catalogue(*v, bench_gate());
  check(first != nullptr && first->plain_max_bytes == 128 && first->escaped_max_bytes == 15,
        "o200k catalogue");
  for (auto _ : state) {
    auto c = detail::build_structured_token_catalogue(*v, bench_gate());
    benchmark::DoNotOptimize(c);
  }
  state.counters["retained_bytes"] = static_cast<double>(first->retained_bytes);
  state.counters["estimate"] = static_cast<double>(*structured_catalogue_estimate(*v));
}
BENCHMARK(BM_BuildStructuredCatalogue_O200k)->Unit(benchmark::kMillisecond);

void BM_DecodeStringByte_O200k(benchmark::State& state) {
  const CanonicalVocabulary* v = o200k_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const PreparedVocabulary& p = v->prepared();
  const std::uint8_t* const blob = p.blob.data();
  // Bytes fed, which stops at each token's first `invalid`, and characters completed.
  auto pass = [&](std::uint64_t& fed) {
    std::uint64_t chars = 0;
    for (const TokenRecord& r : p.records) {
      JsonStringDecoder d;
      std::uint32_t i = r.byte_start;
      for (; i < r.byte_end; ++i) {
        if (decode_string_byte(d, blob[i]) == JsonStringDecoder::invalid) break;
      }
      fed += i - r.byte_start + (i < r.byte_end ? 1 : 0);
      chars += d.char_count;
    }
    return chars;
  };
  std::uint64_t fed_once = 0;
  check(pass(fed_once) > 0, "decoded characters");
  std::uint64_t fed = 0;
  for (auto _ : state) {
    std::uint64_t chars = pass(fed);
    benchmark::DoNotOptimize(chars);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fed));
  state.counters["bytes_per_pass"] = static_cast<double>(fed_once);
}
BENCHMARK(BM_DecodeStringByte_O200k)->Unit(benchmark::kMillisecond);

void BM_BuildStructuredCatalogue_AtEstimateBound(benchmark::State& state) {
  // 8-byte random printable tokens: 24 x 8 + 8 (one id) + 528 / 64 = 208.25 estimated bytes
  // each, so about 322,000 of them reach the bound.
  static const std::shared_ptr<const CanonicalVocabulary> vocabulary = [] {
    std::mt19937_64 rng(64);
    TokenMap map;
    const std::uint64_t count = (kCatalogueByteLimit - 4'096) * 4 / 833;
    std::uint32_t id = 0;
    while (map.tokens.size() < count) {
      std::string t(8, ' ');
      for (char& c : t) {
        c = static_cast<char>('!' + rng() % 94);  // printable, no space
        if (c == '"' || c == '\\') c = 'x';       // and neither quote nor backslash: plain
      }
      if (map.tokens.try_emplace(t, std::vector<std::uint32_t>{id}).second) ++id;
    }
    map.eos_token_id = id;
    auto permit = acquire_memory_permit(bench_gate(), token_map_build_peak(map));
    check(permit.has_value(), "permit");
    auto h = build_token_map_vocabulary(map, std::nullopt, *permit);
    check(h.has_value(), "bound vocabulary");
    return h->canonical;
  }();
  const auto estimate = structured_catalogue_estimate(*vocabulary);
  check(estimate && *estimate <= kCatalogueByteLimit && *estimate > kCatalogueByteLimit - 8'192,
        "estimate just under the bound");
  for (auto _ : state) {
    auto c = detail::build_structured_token_catalogue(*vocabulary, bench_gate());
    check(c != nullptr, "catalogue at the bound");
    benchmark::DoNotOptimize(c);
  }
  state.counters["estimate"] = static_cast<double>(*estimate);
  state.counters["tokens"] = static_cast<double>(vocabulary->record_count());
}
BENCHMARK(BM_BuildStructuredCatalogue_AtEstimateBound)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
