// Vocabulary builds on the o200k_base token list (200,019 ids, 199,998 tokens, EOS 199,999): the
// id-ordered build and the packed build of the same tokens as (bytes, [id]) pairs in id order, the
// form the binding copies a list of pairs into; and the token-map build of the same tokens, the
// tokenizer-definition road. Servers build one at every tokenizer load.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/gates/process_gates.hpp"
#include "core/vocab/buffer_build.hpp"
#include "core/vocab/vocabulary.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix {
namespace {

using test_support::HexTokenFile;

constexpr std::uint32_t kEos = 199'999;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vocabulary_bench: %s\n", what);
    std::abort();
  }
}

const HexTokenFile* o200k() {
  static const auto file = test_support::read_fixture_tokens("o200k_base");
  return file ? &*file : nullptr;
}

struct Packed {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets{0};
  std::vector<std::uint32_t> token_ids;
  std::vector<std::uint32_t> id_offsets{0};
};

Packed packed_pairs(const HexTokenFile& f) {
  Packed p;
  for (std::uint32_t id = 0; id < f.present.size(); ++id) {
    if (f.present[id] == 0) continue;
    p.token_bytes.insert(p.token_bytes.end(), f.token_bytes.begin() + f.byte_offsets[id],
                         f.token_bytes.begin() + f.byte_offsets[id + 1]);
    p.byte_offsets.push_back(static_cast<std::uint32_t>(p.token_bytes.size()));
    p.token_ids.push_back(id);
    p.id_offsets.push_back(static_cast<std::uint32_t>(p.token_ids.size()));
  }
  return p;
}

// A build of `p` under a permit of its ingestion estimate: the binding's permit covers inputs
// and build; the build checks only its own share.
auto packed_build(const Packed& p, std::uint32_t eos) {
  const auto estimate = packed_ingestion_peak(p.token_bytes.size(), 4 * p.byte_offsets.size(),
                                              4 * p.token_ids.size(), 4 * p.id_offsets.size());
  check(estimate.has_value(), "estimate");
  return [&p, eos, bytes = *estimate] {
    auto permit = acquire_vocab_build_permit(bytes);
    check(permit.has_value(), "permit");
    return build_vocabulary_from_packed(p.token_bytes, p.byte_offsets, p.token_ids, p.id_offsets,
                                        eos, std::nullopt, *permit);
  };
}

void check_vocabulary(const Result<VocabularyHandle>& v) {
  check(v.has_value(), "build failed");
  check(v->canonical->record_count() == 199'998, "record count");
  check(v->canonical->mask_width() == 200'000, "mask width");
  check(v->canonical->id_index().is_dense(), "dense index");
  const auto space = lookup_token_bytes(*v->canonical, 220);
  check(space && space->size() == 1 && (*space)[0] == ' ', "token 220");
  const auto her = lookup_token_bytes(*v->canonical, 999);
  check(her && as_text(*her) == "her", "token 999");
}

void BM_BuildVocabulary_IdOrdered_O200k(benchmark::State& state) {
  const HexTokenFile* f = o200k();
  if (f == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  // The id-ordered estimate, B + 40 P + max(24 P, 8 MiB).
  const std::uint64_t present = 199'998;
  const std::uint64_t estimate =
      f->token_bytes.size() + 40 * present + std::max<std::uint64_t>(24 * present, 8'388'608);
  const auto build = [&] {
    auto permit = acquire_vocab_build_permit(estimate);
    check(permit.has_value(), "permit");
    return build_vocabulary_from_id_ordered(f->token_bytes, f->byte_offsets, f->present, kEos,
                                            std::nullopt, *permit);
  };
  check_vocabulary(build());
  for (auto _ : state) {
    auto v = build();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(present));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f->token_bytes.size()));
}
BENCHMARK(BM_BuildVocabulary_IdOrdered_O200k)->Unit(benchmark::kMillisecond);

void BM_BuildVocabulary_Packed_O200k(benchmark::State& state) {
  const HexTokenFile* f = o200k();
  if (f == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const Packed p = packed_pairs(*f);
  const auto build = packed_build(p, kEos);
  check_vocabulary(build());
  for (auto _ : state) {
    auto v = build();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.token_ids.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.token_bytes.size()));
}
BENCHMARK(BM_BuildVocabulary_Packed_O200k)->Unit(benchmark::kMillisecond);

void BM_BuildVocabulary_TokenMap_O200k(benchmark::State& state) {
  const HexTokenFile* f = o200k();
  if (f == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  TokenMap map;
  map.eos_token_id = kEos;
  map.tokens.reserve(f->present.size());
  for (std::uint32_t id = 0; id < f->present.size(); ++id) {
    if (f->present[id] == 0) continue;
    const auto* bytes = f->token_bytes.data();
    map.tokens[std::string(bytes + f->byte_offsets[id], bytes + f->byte_offsets[id + 1])].push_back(
        id);
  }
  check_vocabulary(build_vocabulary_from_token_map(map, std::nullopt));
  for (auto _ : state) {
    auto v = build_vocabulary_from_token_map(map, std::nullopt);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(map.tokens.size()));
}
BENCHMARK(BM_BuildVocabulary_TokenMap_O200k)->Unit(benchmark::kMillisecond);

// The largest shapes the buffer builds accept: N = MAX_PACKED_TOKENS entries and the widest mask.
// Packed: 16,777,216 tokens over 2,097,151 distinct 4-byte strings, each given eight times with
// its one id (EOS 2,097,151, width 2,097,152), so the sort sees the full count and every run is
// merged. Id-ordered: 16,777,216 entries of which the first 2,097,151 are present.
std::string synthetic_token(std::uint32_t id) {
  // Four bytes, distinct per id, spread over the whole key space.
  const std::uint32_t mixed = id * 2'654'435'761u;
  return {static_cast<char>(mixed >> 24), static_cast<char>(mixed >> 16),
          static_cast<char>(mixed >> 8), static_cast<char>(mixed)};
}

constexpr std::uint32_t kMaxIds = 2'097'151;

// Checks one build of the largest vocabulary in the named input form, then times `build`.
template <class Build>
void time_max_build(benchmark::State& state, const Build& build, const std::string& form) {
  {
    auto v = build();
    check(v.has_value(), ("max " + form + " build failed").c_str());
    check(v->canonical->record_count() == kMaxIds, ("max " + form + " record count").c_str());
    check(v->canonical->mask_width() == MAX_MASK_TOKENS, ("max " + form + " width").c_str());
  }
  for (auto _ : state) {
    auto v = build();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(MAX_PACKED_TOKENS));
}

void BM_BuildVocabulary_Packed_MaxTokens(benchmark::State& state) {
  Packed p;
  p.token_bytes.reserve(4 * MAX_PACKED_TOKENS);
  p.byte_offsets.reserve(MAX_PACKED_TOKENS + 1);
  p.token_ids.reserve(MAX_PACKED_TOKENS);
  p.id_offsets.reserve(MAX_PACKED_TOKENS + 1);
  for (std::uint64_t t = 0; t < MAX_PACKED_TOKENS; ++t) {
    const auto id = static_cast<std::uint32_t>(t % kMaxIds);
    const std::string bytes = synthetic_token(id);
    p.token_bytes.insert(p.token_bytes.end(), bytes.begin(), bytes.end());
    p.byte_offsets.push_back(static_cast<std::uint32_t>(p.token_bytes.size()));
    p.token_ids.push_back(id);
    p.id_offsets.push_back(static_cast<std::uint32_t>(p.token_ids.size()));
  }
  const auto build = packed_build(p, kMaxIds);
  time_max_build(state, build, "packed");
}
BENCHMARK(BM_BuildVocabulary_Packed_MaxTokens)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildVocabulary_IdOrdered_MaxTokens(benchmark::State& state) {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets{0};
  std::vector<std::uint8_t> present(MAX_PACKED_TOKENS, 0);
  token_bytes.reserve(4 * kMaxIds);
  byte_offsets.reserve(MAX_PACKED_TOKENS + 1);
  for (std::uint64_t i = 0; i < MAX_PACKED_TOKENS; ++i) {
    if (i < kMaxIds) {
      const std::string bytes = synthetic_token(static_cast<std::uint32_t>(i));
      token_bytes.insert(token_bytes.end(), bytes.begin(), bytes.end());
      present[i] = 1;
    }
    byte_offsets.push_back(static_cast<std::uint32_t>(token_bytes.size()));
  }
  const std::uint64_t estimate = token_bytes.size() + 40ULL * kMaxIds + 24ULL * kMaxIds;
  const auto build = [&] {
    auto permit = acquire_vocab_build_permit(estimate);
    check(permit.has_value(), "permit");
    return build_vocabulary_from_id_ordered(token_bytes, byte_offsets, present, kMaxIds,
                                            std::nullopt, *permit);
  };
  time_max_build(state, build, "id-ordered");
}
BENCHMARK(BM_BuildVocabulary_IdOrdered_MaxTokens)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
