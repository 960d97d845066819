#include "core/primitives/bit_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace velquarix {
namespace {

// A whole bitset's count against the words counted one by one, over lengths that end inside, at
// and past the blocks the count folds, with words whose byte sums are as large as they get (all
// ones), sparse words, and random ones.
TEST(BitCount, WholeBitsetsCountAsTheirWords) {
  struct Fill {
    const char* name;
    std::uint64_t (*word)(std::mt19937_64&, std::size_t);
  };
  const Fill fills[] = {
      {"all ones",
       [](std::mt19937_64&, std::size_t) -> std::uint64_t { return ~std::uint64_t{0}; }},
      {"top and bottom bits",
       [](std::mt19937_64&, std::size_t) -> std::uint64_t {
         return std::uint64_t{0x8000'0000'0000'0001ULL};
       }},
      {"one bit walking",
       [](std::mt19937_64&, std::size_t i) -> std::uint64_t {
         return std::uint64_t{1} << (i % 64);
       }},
      {"bytes of ones, then zeros",
       [](std::mt19937_64&, std::size_t i) -> std::uint64_t {
         return i % 3 == 0 ? 0xFF00FF00FF00FF00ULL : 0;
       }},
      {"random", [](std::mt19937_64& rng, std::size_t) -> std::uint64_t { return rng(); }},
  };
  std::mt19937_64 rng(20261216);
  for (const Fill& fill : fills) {
    for (const std::size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 64, 65, 3125}) {
      std::vector<std::uint64_t> words(length);
      std::uint64_t expected = 0;
      for (std::size_t i = 0; i < length; ++i) {
        words[i] = fill.word(rng, i);
        expected += bit_count(words[i]);
      }
      EXPECT_EQ(bit_count_of_words(words), expected) << fill.name << ", " << length << " words";
    }
  }
}

}  // namespace
}  // namespace velquarix
