/*
 * Checks integer_range_regex and its helpers in two ways: against fixed golden texts, and by
 * compiling each text with from_regex into a ByteDfa and comparing its matches with plain integer
 * comparison. The comparison probes values around both bounds and past the 64-bit ends, and also
 * confirms that non-canonical spellings are refused. Chosen bounds and seeded random bounds both
 * go through check_range, which needs decimal to spell i128 values and in_range as the oracle.
 */
#include "core/automaton/integer_range_regex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/automaton/regex_road.hpp"

namespace velquarix {
namespace {

using i128 = __int128;
using Bound = std::optional<std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The magnitude of a negative value is taken as -(v + 1) + 1 in unsigned arithmetic, so the most
// negative i128 is never negated directly. For example, v = -10 gives 9 + 1 = 10, spelled "-10".
std::string decimal(i128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 m =
      negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (m != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + digits : digits;
}

// One expected text, compared byte for byte, for a pair of optional bounds.
struct Golden {
  Bound lo;
  Bound hi;
  std::string_view text;
};

TEST(IntegerRangeRegex, GoldenTexts) {
  const Golden cases[] = {
      {5, 123, "(?:(?:1(?:0[0-9]|1[0-9]|2[0-3])|[1-9][0-9]{1}|[5-9]))"},
      {std::nullopt, std::nullopt, "(?:-(?:[1-9]|[1-9][0-9]+)|0|(?:[1-9]|[1-9][0-9]+))"},
      {0, std::nullopt, "(?:0|(?:[1-9]|[1-9][0-9]+))"},
      {10, 99, "(?:(?:1[0-9]|[2-8][0-9]|9[0-9]))"},
      {0, 0, "(?:0)"},
      {-5, 0, "(?:-[1-5]|0)"},
      {std::nullopt, -1, "(?:-(?:[1-9]|[1-9][0-9]+))"},
      // Negative magnitudes 10..37 and 1..9 reversed (longest first), then zero, then 1..42.
      {-37, 42, "(?:-(?:(?:1[0-9]|2[0-9]|3[0-7])|[1-9])|0|(?:(?:1[0-9]|[2-3][0-9]|4[0-2])|[1-9]))"},
      {1, 1, "(?:1)"},
      {-1, -1, "(?:-1)"},
      // Above 10^k - 1 with d digits, longer spellings need d + 1 digits or more.
      {100, std::nullopt, "(?:(?:(?:1[0-9]{2}|[2-8][0-9]{2}|9[0-9]{2})|[1-9][0-9]{3,}))"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(integer_range_regex(c.lo, c.hi), c.text);
  }
}

// A single digit class is written bare, one alternative is left ungrouped, and a length of 0 gives
// the empty string.
TEST(IntegerRangeRegex, Helpers) {
  EXPECT_EQ(digit_class(3, 3), "3");
  EXPECT_EQ(digit_class(0, 9), "[0-9]");
  const std::vector<std::string> one = {"a"};
  const std::vector<std::string> two = {"a", "bc"};
  EXPECT_EQ(join_alternatives(one), "a");
  EXPECT_EQ(join_alternatives(two), "(?:a|bc)");
  EXPECT_EQ(same_length_digits_regex(0, 0, 0), "");
  EXPECT_EQ(same_length_digits_regex(0, 9, 1), "[0-9]");
  EXPECT_EQ(same_length_digits_regex(0, 999, 3), "[0-9]{3}");
  EXPECT_EQ(same_length_digits_regex(0, 23, 2), "(?:0[0-9]|1[0-9]|2[0-3])");
  EXPECT_EQ(digits_range_regex(5, 123), "(?:1(?:0[0-9]|1[0-9]|2[0-3])|[1-9][0-9]{1}|[5-9])");
  EXPECT_EQ(digits_at_least_regex(1), "(?:[1-9]|[1-9][0-9]+)");
  // The largest magnitudes stay exact: 2^63 and the full unsigned range (20 digits).
  const std::string at_2_63 = digits_at_least_regex(std::uint64_t{1} << 63);
  EXPECT_EQ(at_2_63.substr(0, 8), "(?:9(?:2");
  EXPECT_NE(at_2_63.find("[1-9][0-9]{19,}"), std::string::npos);
  EXPECT_NE(digits_at_least_regex(std::numeric_limits<std::uint64_t>::max()).find("[0-9]{20,}"),
            std::string::npos);
}

// On failure the expectation is recorded, and a ByteDfa built from small fixed tables is returned
// so that the caller can go on.
ByteDfa compile(const std::string& text) {
  auto dfa = from_regex(text);
  EXPECT_TRUE(dfa.has_value()) << text;
  if (!dfa) return *ByteDfa::from_tables(ByteDfaTables{{}, {0, 0}, {}, {0}, 0});
  return std::move(*dfa);
}

// A missing bound is open. The comparison is done in i128, so probes beyond the 64-bit ends are
// judged correctly.
bool in_range(i128 v, Bound lo, Bound hi) {
  return (!lo || v >= *lo) && (!hi || v <= *hi);
}

// Compiles the range's text and compares it with integer comparison on values near both bounds
// (and past the signed 64-bit ends), and checks the spellings that are never canonical.
void check_range(Bound lo, Bound hi) {
  SCOPED_TRACE(std::string("lo=") + (lo ? decimal(*lo) : "none") +
               " hi=" + (hi ? decimal(*hi) : "none"));
  const std::string text = integer_range_regex(lo, hi);
  const ByteDfa dfa = compile(text);
  std::vector<i128> values = {0,
                              1,
                              -1,
                              9,
                              -9,
                              10,
                              -10,
                              11,
                              -11,
                              99,
                              100,
                              -100,
                              101,
                              static_cast<i128>(kMin) - 1,
                              static_cast<i128>(kMax) + 1,
                              static_cast<i128>(kMax) * 100};
  // Each present bound adds 25 neighbours, b - 12 to b + 12, plus b * 10 and b / 10, which have
  // one digit more and one fewer. The arithmetic is done in i128, so nothing overflows at kMin or
  // kMax.
  for (const Bound b : {lo, hi}) {
    if (!b) continue;
    for (int d = -12; d <= 12; ++d) values.push_back(static_cast<i128>(*b) + d);
    values.push_back(static_cast<i128>(*b) * 10);
    values.push_back(static_cast<i128>(*b) / 10);
  }
  for (const i128 v : values) {
    const std::string spelled = decimal(v);
    EXPECT_EQ(dfa.matches(spelled), in_range(v, lo, hi)) << spelled << " against " << text;
  }
  // These spellings must be refused whatever the bounds, including the empty string, a bare '-'
  // and "-0".
  for (const std::string_view bad : {"-0", "01", "+1", "1.0", "", "-", "00", "-01", "1e2", " 1"}) {
    EXPECT_FALSE(dfa.matches(bad)) << bad << " against " << text;
  }
}

TEST(IntegerRangeRegex, AgreesWithIntegerComparisonOnChosenBounds) {
  const std::vector<Bound> bounds = {std::nullopt, 0,   1,   -1,   9,     -9,     10,   -10,
                                     99,           -99, 100, -100, 12345, -12345, kMin, kMax};
  for (const Bound lo : bounds) {
    for (const Bound hi : bounds) {
      // Only pairs with lo <= hi are checked, which gives 16 bounds in every valid order.
      if (lo && hi && *lo > *hi) continue;
      check_range(lo, hi);
    }
  }
}

TEST(IntegerRangeRegex, AgreesWithIntegerComparisonOnRandomBounds) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 300;
#else
  constexpr int kRounds = 1000;
#endif
  std::mt19937_64 rng(0x1e6a7u);
  // Bounds of every digit count, both signs, with runs of 0 and 9 digits that stress the splits.
  auto random_bound = [&]() -> Bound {
    // Case 0 leaves the bound open, case 1 takes any 64-bit value, and case 2 takes a power of ten
    // up to 10^17, of either sign, plus -1, 0 or +1. The other three cases build up to 18 digits,
    // where a quarter of the digits are 0, a quarter are 9 and half are random.
    switch (rng() % 6) {
      case 0:
        return std::nullopt;
      case 1:
        return static_cast<std::int64_t>(rng());
      case 2: {
        std::int64_t v = 1;
        for (int k = static_cast<int>(rng() % 18); k > 0; --k) v *= 10;
        return (rng() % 2 ? v : -v) + static_cast<std::int64_t>(rng() % 3) - 1;
      }
      default: {
        const int digits = 1 + static_cast<int>(rng() % 18);
        std::int64_t v = 0;
        for (int k = 0; k < digits; ++k) {
          const auto pick = rng() % 4;
          v = v * 10 + (pick == 0 ? 0 : pick == 1 ? 9 : static_cast<std::int64_t>(rng() % 10));
        }
        return rng() % 2 ? v : -v;
      }
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    Bound lo = random_bound();
    Bound hi = random_bound();
    // Swapping keeps every random pair nonempty.
    if (lo && hi && *lo > *hi) std::swap(lo, hi);
    check_range(lo, hi);
  }
}

}  // namespace
}  // namespace velquarix
