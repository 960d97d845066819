#pragma once
// The number of set bits of a word, inline. Without a target flag for the instruction,
// std::popcount is a library call; the session counts live branches at every byte and the mask
// counts the tokens of whole bitsets, where that call shows.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velquarix {

[[nodiscard]] constexpr std::uint32_t bit_count(std::uint64_t w) noexcept {
  w = w - ((w >> 1) & 0x5555555555555555ULL);
  w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::uint32_t>((w * 0x0101010101010101ULL) >> 56);
}

// The set bits of a whole bitset. Each word's bits are summed per byte as in `bit_count`, and the
// byte sums of eight words (at most 64 a byte) are added before they are folded into one count,
// so most words cost a few shifts and adds rather than a multiplication each. Whole runs of eight
// have a fixed inner count, which the compiler unrolls and vectorises; the words after the last
// run are counted one by one.
[[nodiscard]] constexpr std::uint64_t bit_count_of_words(
    std::span<const std::uint64_t> words) noexcept {
  constexpr std::uint64_t kPairs = 0x5555555555555555ULL;
  constexpr std::uint64_t kQuads = 0x3333333333333333ULL;
  constexpr std::uint64_t kNibbles = 0x0F0F0F0F0F0F0F0FULL;
  constexpr std::uint64_t kBytePairs = 0x00FF00FF00FF00FFULL;
  std::uint64_t total = 0;
  std::size_t i = 0;
  for (; words.size() - i >= 8; i += 8) {
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      std::uint64_t w = words[i + k];
      w = w - ((w >> 1) & kPairs);
      w = (w & kQuads) + ((w >> 2) & kQuads);
      bytes += (w + (w >> 4)) & kNibbles;
    }
    // Four 16-bit sums of at most 128 each, then their total in the top 16 bits.
    bytes = (bytes & kBytePairs) + ((bytes >> 8) & kBytePairs);
    total += (bytes * 0x0001000100010001ULL) >> 48;
  }
  for (; i < words.size(); ++i) total += bit_count(words[i]);
  return total;
}

static_assert(bit_count(0) == 0 && bit_count(~std::uint64_t{0}) == 64 &&
              bit_count(0x8000'0000'0000'0001ULL) == 2);
namespace bit_count_checks {
inline constexpr std::uint64_t kNine[9] = {
    ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0},
    ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0},
    ~std::uint64_t{0}, ~std::uint64_t{0}, 0x8000'0000'0000'0001ULL};
static_assert(bit_count_of_words(kNine) == 8 * 64 + 2 &&
              bit_count_of_words(std::span(kNine).subspan(7)) == 66 && bit_count_of_words({}) == 0);
}  // namespace bit_count_checks

}  // namespace velquarix
