// The vocabulary-buffer fuzz entry point as a plain test: hand-made seeds of every mode and a few
// thousand deterministic mutations of them run through the fuzzer's oracles. With
// VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are also written there, one per file, as the
// fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz/vocab_buffers_fuzz.cpp"
#include "tests/core/wire/raw_payload.hpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SeedToken {
  std::string bytes;
  std::vector<std::uint32_t> ids;
};

void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes header(std::uint8_t flags, std::uint32_t eos, std::uint32_t logits) {
  Bytes out = {flags};
  put_le(out, eos, 4);
  put_le(out, logits, 4);
  return out;
}

// Structured packed body; bit 2 of `flags` selects three-byte ids.
Bytes packed_seed(std::uint8_t flags, std::uint32_t eos, std::uint32_t logits,
                  const std::vector<SeedToken>& tokens) {
  Bytes out = header(flags, eos, logits);
  for (const auto& t : tokens) {
    out.push_back(static_cast<std::uint8_t>(t.bytes.size() - 1));
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    out.push_back(static_cast<std::uint8_t>(t.ids.size()));
    for (const std::uint32_t id : t.ids) put_le(out, id, (flags & 4) != 0 ? 3 : 2);
  }
  return out;
}

// Structured id-ordered body: entry i is tokens[i], the empty text marking an absent entry.
Bytes id_ordered_seed(std::uint8_t flags, std::uint32_t eos, std::uint32_t logits,
                      const std::vector<std::string>& tokens) {
  Bytes out = header(flags | 1, eos, logits);
  for (const auto& t : tokens) {
    if (t.empty()) {
      out.push_back(1);
      continue;
    }
    out.push_back(static_cast<std::uint8_t>((t.size() - 1) << 1));
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

// Raw packed body: three u16 lengths, then the arrays.
Bytes raw_packed_seed(std::uint32_t eos, const std::string& bytes,
                      const std::vector<std::uint32_t>& byte_offsets,
                      const std::vector<std::uint32_t>& ids,
                      const std::vector<std::uint32_t>& id_offsets) {
  Bytes out = header(2, eos, 0);
  put_le(out, bytes.size(), 2);
  put_le(out, 4 * byte_offsets.size(), 2);
  put_le(out, 4 * ids.size(), 2);
  out.insert(out.end(), bytes.begin(), bytes.end());
  for (const auto* words : {&byte_offsets, &ids, &id_offsets}) {
    for (const std::uint32_t w : *words) put_le(out, w, 4);
  }
  return out;
}

std::vector<Bytes> seeds() {
  const std::string long_a = "abcdefghij";
  const std::string long_b = "abcdefgh";
  return {
      packed_seed(0, 9, 0, {{"a", {1}}, {"hi", {7}}, {"a", {3}}}),
      packed_seed(0x10, 9, 64, {{long_a, {1, 2}}, {long_b, {3}}, {"\xff", {}}, {"\xff", {4}}}),
      packed_seed(4, 70'000, 0, {{"x", {65'536}}, {"y", {2'097'151}}}),
      packed_seed(0, 5, 0, {{"q", {5}}}),
      packed_seed(0, 1, 0, {{"q", {2}}, {"r", {2}}}),
      packed_seed(8, 1, 0, {{"q", {2}}}),
      id_ordered_seed(0, 3, 0, {"a", "b", "", "", "a", long_a, long_b}),
      id_ordered_seed(0x10, 2, 100, {"", "z", "", "zz"}),
      id_ordered_seed(0x20, 0, 0, {"", "k"}),
      raw_packed_seed(0, "abc", {0, 1, 3}, {1, 2}, {0, 1, 2}),
      raw_packed_seed(0, "abc", {0, 3, 1}, {1}, {0, 1}),
      header(3, 0, 0),
  };
}

TEST(VocabBuffersFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed", "");
  }
  for (const auto& seed : corpus) LLVMFuzzerTestOneInput(seed.data(), seed.size());

  std::mt19937_64 rng(0x70cab);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kMutations = 3000;
#else
  constexpr int kMutations = 20000;
#endif
  for (int iter = 0; iter < kMutations; ++iter) {
    Bytes bytes = corpus[rng() % corpus.size()];
    wire_test::mutate(bytes, rng, 4, wire_test::Shorten::EraseByte);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace velquarix
