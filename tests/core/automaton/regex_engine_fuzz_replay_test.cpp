// The regex engine's fuzz entry point as a plain test: the seeds and a few hundred deterministic
// mutations of them run through the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to
// a directory, the seeds are also written there, one pattern per file, as the fuzzer's starting
// corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/regex_engine_fuzz.cpp"

namespace velquarix {
namespace {

void run(std::string_view pattern) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size());
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One edit that keeps repetition counts as small as they were (a larger count could turn a
// quick seed into one that spends the whole work limit): a byte deleted, a non-digit byte
// doubled, or a metacharacter or letter inserted.
void mutate(std::string& s, std::mt19937_64& rng) {
  static constexpr std::string_view kInserts = "()|*+?[]^$.\\{},-ab\xc3\xa9";
  const std::size_t at = s.empty() ? 0 : rng() % s.size();
  switch (rng() % 3) {
    case 0:
      if (!s.empty()) s.erase(at, 1);
      break;
    case 1:
      if (!s.empty() && !is_digit(s[at])) s.insert(at, 1, s[at]);
      break;
    default:
      s.insert(at, 1, kInserts[rng() % kInserts.size()]);
      break;
  }
}

TEST(RegexEngineFuzzReplay, SeedsAndMutations) {
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    std::filesystem::create_directories(dir);
    int i = 0;
    const auto write = [&](std::string_view seed) {
      std::ofstream(std::filesystem::path(dir) / ("seed" + std::to_string(i++) + ".re"),
                    std::ios::binary)
          .write(seed.data(), static_cast<std::streamsize>(seed.size()));
    };
    for (const std::string_view seed : regex_fuzz::kRegexFuzzSeeds) write(seed);
    for (const std::string_view seed : regex_fuzz::kRegexFuzzHeavySeeds) write(seed);
  }
  for (const std::string_view seed : regex_fuzz::kRegexFuzzSeeds) run(seed);

#ifdef __SANITIZE_ADDRESS__
  constexpr int kMutations = 200;
#else
  constexpr int kMutations = 600;
#endif
  // Seeds with counts in the hundreds of thousands are not mutated: one edit can give their
  // empty-width body a byte, and then it is copied that many times.
  std::vector<std::string_view> mutable_seeds;
  for (const std::string_view seed : regex_fuzz::kRegexFuzzSeeds) {
    if (seed.find("00000") == std::string_view::npos) mutable_seeds.push_back(seed);
  }
  std::mt19937_64 rng(0x12e);
  for (int iter = 0; iter < kMutations; ++iter) {
    std::string pattern(mutable_seeds[rng() % mutable_seeds.size()]);
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) mutate(pattern, rng);
    SCOPED_TRACE(pattern);
    run(pattern);
  }
}

TEST(RegexEngineFuzzReplay, HeavySeeds) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "each heavy seed takes seconds under the sanitizers; the Release run of "
                  "this test covers them";
#else
  for (const std::string_view seed : regex_fuzz::kRegexFuzzHeavySeeds) {
    SCOPED_TRACE(seed);
    run(seed);
  }
#endif
}

}  // namespace
}  // namespace velquarix
