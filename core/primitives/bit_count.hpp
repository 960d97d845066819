#pragma once
// The number of set bits of a word, inline. Without a target flag for the instruction,
// std::popcount is a library call; the session counts live branches at every byte and the mask
// counts the tokens of whole bitsets, where that call shows.

#include <cstdint>

namespace velquarix {

[[nodiscard]] constexpr std::uint32_t bit_count(std::uint64_t w) noexcept {
  w = w - ((w >> 1) & 0x5555555555555555ULL);
  w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::uint32_t>((w * 0x0101010101010101ULL) >> 56);
}

static_assert(bit_count(0) == 0 && bit_count(~std::uint64_t{0}) == 64 &&
              bit_count(0x8000'0000'0000'0001ULL) == 2);

}  // namespace velquarix
