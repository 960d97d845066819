#pragma once
// Token masks: one bit per token id, packed into little-endian 32-bit words. Bit t of a row is
// bit t mod 32 of word t / 32, and a row of width w has ceil(w / 32) words; the bits at or above
// the width in the last word stay clear.
//
// `TokenMask` is one row with its width, as lazy rows, the naive mode and the session scratch
// hold it. `PackedMaskTable` is the packed bind mode's table: one row per automaton state, rows
// back to back, `words_per_row` words each, so row s starts at word s * words_per_row.

#include <cstdint>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

// ceil(width / 32) without overflow.
[[nodiscard]] constexpr std::uint64_t mask_words_for_width(std::uint64_t width) noexcept {
  return width / 32 + (width % 32 != 0 ? 1 : 0);
}

// One mask row.
struct TokenMask {
  std::vector<std::uint32_t> words;  // ceil(mask_width / 32) words
  std::uint64_t mask_width = 0;      // number of valid bits
};

// An all-zero row of `mask_width` bits. The words are reserved fallibly: a width whose words do
// not fit, or a refused allocation, fails with "token mask allocation failed"
// (InternalLimitExceeded, ArtifactValidate, observed "token mask words").
[[nodiscard]] Result<TokenMask> new_token_mask(std::uint64_t mask_width);

// Sets the bit of `token_id`. An id at or above the width fails with "token id is outside the mask
// vocab size" (ArtifactOutOfBounds, ArtifactValidate, observed = the id in decimal) and leaves the
// mask unchanged.
[[nodiscard]] Result<void> set_mask_bit(TokenMask& mask, std::uint32_t token_id);

// Whether bit `token_id` of `words` is set; false beyond the words.
[[nodiscard]] inline bool mask_bit(std::span<const std::uint32_t> words,
                                   std::uint64_t token_id) noexcept {
  const std::uint64_t word = token_id >> 5;
  return word < words.size() && ((words[word] >> (token_id & 31)) & 1u) != 0;
}

// The packed table of one bound automaton: `words.size()` = state_count * words_per_row.
struct PackedMaskTable {
  std::vector<std::uint32_t> words;
  std::uint64_t words_per_row = 0;

  [[nodiscard]] std::span<const std::uint32_t> row(std::uint64_t state) const noexcept {
    if (words_per_row == 0 || state >= words.size() / words_per_row) return {};
    return std::span<const std::uint32_t>(words).subspan(state * words_per_row, words_per_row);
  }
};

}  // namespace velquarix
