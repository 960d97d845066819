// The directly built integer range automaton against the regex road it stands for: for every
// pair of optional bounds, the same tables (class map, rows, acceptance, start) or the same
// error; ranges near zero, at powers of ten, at the 64-bit extremes, open on either side, and
// random ones of every length.

#include "core/automaton/integer_range_dfa.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

using Bound = std::optional<std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string show(Bound b) {
  return b ? std::to_string(*b) : std::string("none");
}

void expect_same_as_regex_road(Bound lo, Bound hi) {
  SCOPED_TRACE("range " + show(lo) + " .. " + show(hi));
  const auto direct = integer_range_dfa(lo, hi);
  const auto road = integer_range_dfa_by_regex(lo, hi);
  ASSERT_EQ(direct.has_value(), road.has_value());
  if (!road) {
    EXPECT_EQ(direct.error(), road.error());
    EXPECT_EQ(direct.error().observed, road.error().observed);
    return;
  }
  testing_support::expect_identical_dfa(*direct, *road, "integer range");
  EXPECT_EQ(direct->completion_count(direct->start()), road->completion_count(road->start()));
}

// Values where the decimal split changes shape: around zero, 10^k and 2*10^k, repeated digits,
// and the 64-bit extremes.
std::vector<std::int64_t> edge_values() {
  std::vector<std::int64_t> v = {0,
                                 1,
                                 2,
                                 5,
                                 9,
                                 11,
                                 19,
                                 20,
                                 21,
                                 55,
                                 99,
                                 101,
                                 123,
                                 199,
                                 909,
                                 999,
                                 12345,
                                 2'147'483'647,
                                 2'147'483'648,
                                 kMax,
                                 kMax - 1,
                                 kMin,
                                 kMin + 1};
  std::int64_t p = 1;
  for (int k = 1; k <= 18; ++k) {
    p *= 10;
    for (const std::int64_t x :
         {p - 1, p, p + 1, 2 * p - 1, 2 * p, 9 * p, 9 * p + (k < 18 ? p / 2 : p / 5)}) {
      if (x > 0) v.push_back(x);
    }
  }
  const std::size_t positives = v.size();
  for (std::size_t i = 0; i < positives; ++i) {
    if (v[i] > 0) v.push_back(-v[i]);
  }
  return v;
}

TEST(IntegerRangeDfa, OpenAndSingleValueRangesMatchTheRegexRoad) {
  expect_same_as_regex_road(std::nullopt, std::nullopt);
  for (const std::int64_t x : edge_values()) {
    expect_same_as_regex_road(x, std::nullopt);
    expect_same_as_regex_road(std::nullopt, x);
    expect_same_as_regex_road(x, x);
  }
}

TEST(IntegerRangeDfa, RangesBetweenEdgeValuesMatchTheRegexRoad) {
  const std::vector<std::int64_t> v = edge_values();
#ifdef __SANITIZE_ADDRESS__
  const std::size_t stride = 32;
#else
  const std::size_t stride = 2;
#endif
  for (std::size_t i = 0; i < v.size(); i += stride) {
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (v[i] <= v[j]) expect_same_as_regex_road(v[i], v[j]);
    }
  }
}

TEST(IntegerRangeDfa, RandomRangesMatchTheRegexRoad) {
  std::mt19937_64 rng(0x1A7E6E5);
#ifdef __SANITIZE_ADDRESS__
  const int rounds = 300;
#else
  const int rounds = 3000;
#endif
  // A value of a random number of digits, either sign.
  const auto value = [&] {
    const int digits = static_cast<int>(rng() % 18) + 1;  // the extremes are edge values
    std::uint64_t limit = 1;
    for (int k = 0; k < digits; ++k) limit *= 10;
    auto x = static_cast<std::int64_t>(rng() % limit);
    return (rng() & 1) ? -x : x;
  };
  for (int r = 0; r < rounds; ++r) {
    std::int64_t a = value();
    std::int64_t b = (r % 4 == 0) ? a + static_cast<std::int64_t>(rng() % 1000) : value();
    if (b < a) std::swap(a, b);
    switch (r % 8) {
      case 0:
        expect_same_as_regex_road(a, std::nullopt);
        break;
      case 1:
        expect_same_as_regex_road(std::nullopt, b);
        break;
      default:
        expect_same_as_regex_road(a, b);
        break;
    }
  }
}

TEST(IntegerRangeDfa, AnEmptyRangeTakesTheRegexRoad) {
  expect_same_as_regex_road(5, 4);
  expect_same_as_regex_road(kMax, kMin);
  expect_same_as_regex_road(0, -1);
}

}  // namespace
}  // namespace velquarix
