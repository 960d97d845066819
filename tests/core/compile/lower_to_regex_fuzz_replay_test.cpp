// The fuzz entry point as a plain test: a few hand-written programs and a few thousand random
// ones (every byte string is a program) run through the same oracles as the fuzzer. With
// VQ_WRITE_FUZZ_SEEDS set to a directory, the hand-written programs are also written there, one
// per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/lower_to_regex_fuzz.cpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Operation bytes: 0 Null, 1 Boolean, 3 StringConst, 4 Integer, 6 Enum, 8 Array, 10 Tuple,
// 12 Union, 13 Object; see push_step for the operands.
const std::vector<Bytes> kSeeds = {
    {0, 8, 0, 2, 1},                             // Null; Array of it, 2 to 1+ items
    {1, 0, 10, 1, 0, 1, 1, 1, 1, 2},             // Boolean, Null; Tuple (Boolean, Null) tail Null
    {6, 3, 0, 1, 1, 2, 5, 4, 3, 0, 8, 0, 1, 2},  // Enum of four literals; Array over it
    {4, 3, 3, 9, 4, 7, 0, 1, 12, 0, 1},          // Integer range; Integer multipleOf; Union
    {3, 3, 'a', '.', '"', 13, 0, 8, 1, 0, 0},    // StringConst; Object; Array of the object
};

void run(const Bytes& bytes) {
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

TEST(LowerToRegexFuzzReplay, SeedsAndRandomPrograms) {
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, kSeeds, "seed", "");
  }
  for (const Bytes& seed : kSeeds) run(seed);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kPrograms = 150;
#else
  constexpr int kPrograms = 1500;
#endif
  std::mt19937_64 rng(0x10e4);
  for (int i = 0; i < kPrograms; ++i) {
    Bytes bytes(rng() % 160);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    run(bytes);
  }
}

}  // namespace
}  // namespace velquarix
