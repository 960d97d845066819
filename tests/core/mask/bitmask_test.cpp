// Token masks: word layout, the width edge and set_mask_bit's error.

#include <gtest/gtest.h>

#include "core/mask/bitmask.hpp"

namespace velquarix {
namespace {

// The expected word counts are the width divided by 32 and rounded up. 33 bits need 2 words, and
// 200,000 need 6,250. The all-ones width expects exactly 2^59, so the rounding must not wrap at
// the top of the 64-bit range.
TEST(TokenMask, WordsPerWidth) {
  struct Case {
    std::uint64_t width, words;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{32, 1}, Case{33, 2}, Case{40, 2},
                       Case{200'000, 6'250}, Case{~std::uint64_t{0}, std::uint64_t{1} << 59}}) {
    EXPECT_EQ(mask_words_for_width(c.width), c.words) << c.width;
  }
  // A new mask starts with every word zero. Its recorded width is the requested one, not the word
  // count times 32.
  auto mask = new_token_mask(33);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(mask->words, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(mask->mask_width, 33u);
#ifndef __SANITIZE_ADDRESS__
  // A refused allocation (the sanitizer aborts on a request this large instead of refusing it).
  auto huge = new_token_mask(~std::uint64_t{0});
  // A refused allocation comes back as an error value carrying a limit code and a fixed message.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(huge.error().message, "token mask allocation failed");
#endif
}

TEST(TokenMask, SetMaskBit) {
  auto mask = new_token_mask(40);
  ASSERT_TRUE(mask.has_value());
  // Bit 39 falls in word 39/32 = 1 at position 39%32 = 7, so word 1 holds `1u << 7`.
  ASSERT_TRUE(set_mask_bit(*mask, 39).has_value());
  EXPECT_EQ(mask->words, (std::vector<std::uint32_t>{0, 1u << 7}));
  ASSERT_TRUE(set_mask_bit(*mask, 0).has_value());
  ASSERT_TRUE(set_mask_bit(*mask, 31).has_value());
  // Bits 0 and 31 are the two ends of word 0, which makes 0x8000'0001.
  EXPECT_EQ(mask->words, (std::vector<std::uint32_t>{0x8000'0001u, 1u << 7}));
  const auto before = mask->words;
  // Every id at or past the width 40 is refused, even 41 to 63, which would still fit in word 1.
  // Each error records the id in its observed text.
  for (const std::uint32_t id : {40u, 41u, 64u, 0xFFFF'FFFFu}) {
    auto r = set_mask_bit(*mask, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate,
                                           "token id is outside the mask vocab size")
                             .with_observed(std::to_string(id)));
  }
  EXPECT_EQ(mask->words, before);  // unchanged by the failures
  EXPECT_TRUE(mask_bit(mask->words, 39));
  EXPECT_FALSE(mask_bit(mask->words, 38));
  // Bit 1000 would sit in word 31, far past the two words, and reads as false rather than failing.
  EXPECT_FALSE(mask_bit(mask->words, 1'000));
}

TEST(PackedMaskTable, Rows) {
  // Six values with a row length of 2 form three rows. Row 1 starts at value 3, row 2 ends at 6,
  // and row 3 lies past the end, so it comes back empty.
  PackedMaskTable table{{1, 2, 3, 4, 5, 6}, 2};
  EXPECT_EQ(table.row(1)[0], 3u);
  EXPECT_EQ(table.row(2)[1], 6u);
  EXPECT_TRUE(table.row(3).empty());
}

}  // namespace
}  // namespace velquarix
