/*
 * Builds and fills mask rows: new_token_mask reserves a zeroed row sized from the width, and
 * set_mask_bit sets one token's bit after bounds checks.
 */
#include "core/mask/bitmask.hpp"

#include <limits>
#include <string>

#include "core/diagnostics/reservation_error.hpp"

namespace velquarix {

Result<TokenMask> new_token_mask(std::uint64_t mask_width) {
  TokenMask mask;
  mask.mask_width = mask_width;
  const std::uint64_t words = mask_words_for_width(mask_width);
  // The first test keeps the byte size of the words within size_t before the cast, so an oversized
  // width fails instead of truncating.
  if (words > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t) ||
      !try_resize(mask.words, static_cast<std::size_t>(words))) {
    return std::unexpected(reservation_error(Stage::ArtifactValidate,
                                             "token mask allocation failed", "token mask words"));
  }
  return mask;
}

Result<void> set_mask_bit(TokenMask& mask, std::uint32_t token_id) {
  const std::uint64_t word = token_id >> 5;
  // Checking the word count as well as the width keeps the write in bounds even when words is
  // shorter than the width implies.
  if (token_id >= mask.mask_width || word >= mask.words.size()) {
    return std::unexpected(EngineError::make(ErrorCode::ArtifactOutOfBounds,
                                             Stage::ArtifactValidate,
                                             "token id is outside the mask vocab size")
                               .with_observed(std::to_string(token_id)));
  }
  // For example, id 37 sets bit 5 of word 1.
  mask.words[word] |= std::uint32_t{1} << (token_id & 31);
  return {};
}

}  // namespace velquarix
