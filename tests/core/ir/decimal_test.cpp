/*
 * Checks compare_decimals, which orders two decimals given as a 128-bit mantissa and a scale
 * (value m·10^-s). A hand-picked table covers zeros, trailing zeros, digit counts, the largest
 * scale and the i128 extremes, and every row is also checked with its arguments swapped. A random
 * test compares the result with exact scaling to a common scale.
 */
#include "core/ir/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace velquarix {
namespace {

// The i128 extremes probe sign handling and overflow, since |kMin| has no positive i128
// counterpart.
constexpr i128 kMin = std::numeric_limits<i128>::min();
constexpr i128 kMax = std::numeric_limits<i128>::max();

// One row: two decimals as mantissa and scale, the expected ordering of the first against the
// second, and a label shown by SCOPED_TRACE.
struct Case {
  i128 m1;
  std::uint32_t s1;
  i128 m2;
  std::uint32_t s2;
  std::strong_ordering want;
  const char* why;
};

TEST(CompareDecimals, Table) {
  using std::strong_ordering;
  const Case cases[] = {
      {10, 1, 1, 0, strong_ordering::equal, "same value, other representation"},
      {-5, 0, 0, 7, strong_ordering::less, "negative below zero"},
      {-1, 0, -15, 1, strong_ordering::greater, "-1 above -1.5"},
      {9, 0, 10, 0, strong_ordering::less, "digit count decides"},
      {0, 0, 0, 4'000'000'000u, strong_ordering::equal, "zeros at any scale"},
      {15, 1, 2, 0, strong_ordering::less, "1.5 below 2"},
      {1, 4'294'967'295u, 1, 0, strong_ordering::less, "largest scale, no overflow"},
      {-1, 4'294'967'295u, -1, 0, strong_ordering::greater, "negative tiny above -1"},
      {100, 2, 1, 0, strong_ordering::equal, "trailing zeros"},
      {101, 2, 1, 0, strong_ordering::greater, "1.01 above 1"},
      {kMin, 0, kMin, 0, strong_ordering::equal, "most negative equals itself"},
      {kMin, 0, kMin + 1, 0, strong_ordering::less, "most negative below its neighbour"},
      {kMin, 0, kMax, 0, strong_ordering::less, "extremes"},
      {kMin, 38, -2, 0, strong_ordering::greater, "-1.70141... above -2"},
      // |kMin| = 170141183460469231731687303715884105728 (39 digits; 2^127).
      {kMin, 39, -1, 0, strong_ordering::greater, "-0.170... above -1"},
      {kMin, 0, -1, 0, strong_ordering::less, "huge negative below -1"},
      {kMax, 0, kMin, 0, strong_ordering::greater, "extremes reversed"},
      {kMax, 38, 2, 0, strong_ordering::less, "1.70141... below 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The swapped call expects 0 <=> want, which turns less into greater and leaves equal as it
    // is.
    EXPECT_EQ(compare_decimals(c.m1, c.s1, c.m2, c.s2), c.want);
    // Antisymmetry.
    EXPECT_EQ(compare_decimals(c.m2, c.s2, c.m1, c.s1), 0 <=> c.want);
  }
}

// Against exact scaling to a common scale where that fits easily in 128 bits.
TEST(CompareDecimals, AgreesWithCommonScaleOnRandomValues) {
  std::mt19937_64 rng(7);
  // Ten to the power e by repeated multiplication; here e is at most 12.
  auto pow10 = [](std::uint32_t e) {
    i128 v = 1;
    while (e-- > 0) v *= 10;
    return v;
  };
  for (int i = 0; i < 100000; ++i) {
    // Mantissas fall in [-1000000, 1000000] and scales in [0, 11], so some pairs are equal at
    // different scales.
    const i128 m1 = static_cast<i128>(static_cast<std::int64_t>(rng() % 2'000'001) - 1'000'000);
    const i128 m2 = static_cast<i128>(static_cast<std::int64_t>(rng() % 2'000'001) - 1'000'000);
    const auto s1 = static_cast<std::uint32_t>(rng() % 12);
    const auto s2 = static_cast<std::uint32_t>(rng() % 12);
    // Both values are scaled to scale 12, so |a| is at most 10^18 and a <=> b is exact in i128.
    // For example 15 at scale 1 becomes 15·10^11 and 2 at scale 0 becomes 2·10^12, so the result
    // is less.
    const i128 a = m1 * pow10(12 - s1);
    const i128 b = m2 * pow10(12 - s2);
    ASSERT_EQ(compare_decimals(m1, s1, m2, s2), a <=> b)
        << static_cast<long long>(m1) << "e-" << s1 << " vs " << static_cast<long long>(m2) << "e-"
        << s2;
  }
}

}  // namespace
}  // namespace velquarix
