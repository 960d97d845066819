// The fuzz entry point as a plain test: the seeds and a few thousand deterministic mutations of
// them run through the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to a directory,
// the seeds are also written there, one envelope per file, as the fuzzer's starting corpus; the
// large ones serve runs with a large -max_len.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz/decode_wire_fuzz.cpp"
#include "tests/core/wire/raw_payload.hpp"
#include "tests/core/wire/sample_irs.hpp"
#include "tests/core/wire/work_shapes.hpp"

namespace velquarix {
namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& sample : wire_test::kSampleIrs) out.push_back(encode_wire(sample.make()));
  return out;
}

// Large seeds (20 KB to 1 MB): a few heavy nodes of each worst shape, long runs and long texts
// for the fuzzer to multiply when it runs with a large -max_len.
std::vector<std::vector<std::uint8_t>> large_seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : wire_test::kWorkShapes) {
    out.push_back(encode_wire(wire_test::make_work_shape(s.shape, 4)));
  }
  return out;
}

void write_seeds(const char* dir, const std::vector<std::vector<std::uint8_t>>& corpus,
                 const auto& name_of) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    std::ofstream(std::filesystem::path(dir) / (std::string(name_of(i)) + ".vqir"),
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(corpus[i].data()),
               static_cast<std::streamsize>(corpus[i].size()));
  }
}

void run(const std::vector<std::uint8_t>& bytes) {
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

TEST(DecodeWireFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  const auto large = large_seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    write_seeds(dir, corpus, [](std::size_t i) { return wire_test::kSampleIrs[i].name; });
    write_seeds(dir, large, [](std::size_t i) { return wire_test::kWorkShapes[i].name; });
  }
  for (const auto* set : {&corpus, &large}) {
    for (const auto& seed : *set) {
      run(seed);
      ASSERT_TRUE(decode_wire(seed).has_value());
    }
  }

  std::mt19937_64 rng(0xf022);
  for (int iter = 0; iter < 4000; ++iter) {
    std::vector<std::uint8_t> bytes = corpus[rng() % corpus.size()];
    wire_test::mutate(bytes, rng, 3, wire_test::Shorten::EraseByte);
    run(bytes);
  }
}

}  // namespace
}  // namespace velquarix
