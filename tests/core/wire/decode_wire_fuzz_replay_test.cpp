// The fuzz entry point as a plain test: the seeds and a few thousand deterministic mutations of
// them run through the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to a directory,
// the seeds are also written there, one envelope per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz/decode_wire_fuzz.cpp"
#include "tests/core/wire/raw_payload.hpp"
#include "tests/core/wire/sample_irs.hpp"

namespace velquarix {
namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& sample : wire_test::kSampleIrs) out.push_back(encode_wire(sample.make()));
  return out;
}

void run(const std::vector<std::uint8_t>& bytes) {
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

TEST(DecodeWireFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      const auto path =
          std::filesystem::path(dir) / (std::string(wire_test::kSampleIrs[i].name) + ".vqir");
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(corpus[i].data()),
                 static_cast<std::streamsize>(corpus[i].size()));
    }
  }
  for (const auto& seed : corpus) {
    run(seed);
    ASSERT_TRUE(decode_wire(seed).has_value());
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
