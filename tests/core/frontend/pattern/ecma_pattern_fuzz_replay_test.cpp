// The fuzz entry point as a plain test: the seeds and deterministic mutations of them run through
// the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are also
// written there, one pattern per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// test_frontend holds another fuzz entry point; this one is called by name.
#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/ecma_pattern_fuzz.cpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kMutations = 800;
#else
constexpr int kMutations = 2000;
#endif

const std::vector<std::string> kSeeds = {
    "^[a-z][a-z0-9_]*$",
    R"(\d{3}-\d{4})",
    R"(^\S+@\S+\.\S+$)",
    R"(^(?=.*\d)(?!.*x)[a-z0-9]+$)",
    R"(^\p{L}+$)",
    "^a|b$",
    R"([\b][[][]\uD83D\uDE00[^])",
    R"([\s\S]*\w\W\s\S\D.[^\s])",
    "é😀{2,3}(?:x|y)*?",
    R"(^(?!x)(?=a$)\u{1F600}\x41\/)",
    "(?<=a)b",
    "a\\",
};

void run(std::string_view pattern) {
  check_ecma_pattern_input(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size());
}

TEST(EcmaPatternFuzzReplay, SeedsAndMutations) {
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, kSeeds, "seed", ".re");
  }
  for (const auto& seed : kSeeds) run(seed);

  // Edits drawn from the characters the translator and the pre-scan act on, plus raw bytes.
  constexpr std::string_view kAlphabet = "()[]{}|^$\\.*+?-,:=!<sSdDwWbBuxpP0123aAé😀";
  std::mt19937_64 rng(0xEC3A);
  for (int iter = 0; iter < kMutations; ++iter) {
    std::string p = kSeeds[rng() % kSeeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = p.empty() ? 0 : rng() % (p.size() + 1);
      switch (rng() % 4) {
        case 0:
          p.insert(at, 1, kAlphabet[rng() % kAlphabet.size()]);
          break;
        case 1:
          if (at < p.size()) p.erase(at, 1);
          break;
        case 2:
          p.insert(at, 1, static_cast<char>(rng() & 0xFF));
          break;
        default:
          p.insert(at, p.substr(rng() % (p.size() + 1), 4));
          break;
      }
    }
    run(p);
  }
}

}  // namespace
}  // namespace velquarix
