// The integer range texts against the first generator, kept here as the reference: the same
// bytes for every pair of optional bounds (edges around zero, powers of ten, the 64-bit
// extremes, random ranges) and for the magnitude helpers up to 20 digits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/automaton/integer_range_regex.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer the random tests run fewer rounds: 1,000 ranges and 60 extra magnitudes,
// against 5,000 and 200 otherwise.
constexpr int kRandomRanges = 1000;
constexpr int kRandomMagnitudes = 60;
#else
constexpr int kRandomRanges = 5000;
constexpr int kRandomMagnitudes = 200;
#endif

namespace reference {

// Internally magnitudes are 128-bit, so 10^len - 1 stays representable for the 20 digits a
// 64-bit magnitude may have.
using u128 = unsigned __int128;
using i128 = __int128;

// Multiplies by ten n times in 128 bits, so pow10(0) is 1 and pow10(20), which is above 2^64
// (about 1.8 * 10^19), is still exact; 10^20 - 1 is therefore the top of the 20-digit span.
constexpr u128 pow10(std::uint32_t n) noexcept {
  u128 p = 1;
  for (std::uint32_t i = 0; i < n; ++i) p *= 10;
  return p;
}

// Starts at 1 so that zero counts as one digit, then divides until one digit is left; for example
// 909 becomes 90 and then 9, giving 3.
constexpr std::uint32_t digit_count(u128 v) noexcept {
  std::uint32_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

void append_u32(std::string& out, std::uint32_t v) {
  out += std::to_string(v);
}

// "[0-9]" for one digit, "[0-9]{n}" otherwise.
std::string any_digits(std::uint32_t n) {
  if (n == 1) return "[0-9]";
  std::string out = "[0-9]{";
  append_u32(out, n);
  out.push_back('}');
  return out;
}

// Writes the pattern for len-digit, zero-padded strings from a to b, with a <= b < 10^len, by
// splitting on the leading digit. The full span collapses to any_digits, or to nothing when len is
// 0. Example a = 0, b = 23, len = 2: p = 10, da = 0, db = 2, giving "0[0-9]", "1[0-9]" and
// "2[0-3]", joined as "(?:0[0-9]|1[0-9]|2[0-3])".
std::string same_length(u128 a, u128 b, std::uint32_t len) {
  if (a == 0 && b == pow10(len) - 1) {
    if (len == 0) return {};
    return any_digits(len);
  }
  // One digit is left, so a single class a..b covers it.
  if (len == 1) {
    return digit_class(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  }
  const u128 p = pow10(len - 1);
  const auto da = static_cast<std::uint32_t>(a / p);
  const auto db = static_cast<std::uint32_t>(b / p);
  // A shared leading digit is written once, and the rest recurses on the remainders with one digit
  // fewer.
  if (da == db) {
    std::string out = digit_class(da, da);
    out += same_length(a % p, b % p, len - 1);
    return out;
  }
  std::vector<std::string> alternatives;
  alternatives.reserve(3);
  alternatives.push_back(digit_class(da, da) + same_length(a % p, p - 1, len - 1));
  // The middle alternative exists only when some digit lies strictly between da and db; with da =
  // 1 and db = 2 there is none.
  if (db >= da + 2) alternatives.push_back(digit_class(da + 1, db - 1) + any_digits(len - 1));
  alternatives.push_back(digit_class(db, db) + same_length(0, b % p, len - 1));
  return join_alternatives(alternatives);
}

// The '-' applies to the whole magnitude pattern, because the helpers return either a single
// concatenated term or a group.
std::string negated(const std::string& magnitudes) {
  std::string out;
  out.reserve(magnitudes.size() + 1);
  out.push_back('-');
  out += magnitudes;
  return out;
}

// Magnitudes of at least a are written as the d-digit ones from a up to all nines, or any longer
// spelling with no leading zero. For d = 1, "[1-9][0-9]+" means two or more digits; otherwise
// "[1-9][0-9]{d,}" means d + 1 or more. Every caller here passes a >= 1.
std::string at_least(u128 a) {
  const std::uint32_t d = digit_count(a);
  std::string out = "(?:";
  out += same_length(a, pow10(d) - 1, d);
  out.push_back('|');
  if (d == 1) {
    out += "[1-9][0-9]+";
  } else {
    out += "[1-9][0-9]{";
    append_u32(out, d);
    out += ",}";
  }
  out.push_back(')');
  return out;
}

// Example 5..123: i = 1, j = 3 gives "[5-9]", then "[1-9][0-9]{1}" for the two-digit length, then
// same_length(100, 123, 3) = "1(?:0[0-9]|1[0-9]|2[0-3])". Reversing puts the longest spellings
// first, as in the golden texts. This requires a <= b.
std::string range(u128 a, u128 b) {
  const std::uint32_t i = digit_count(a);
  const std::uint32_t j = digit_count(b);
  if (i == j) return same_length(a, b, i);
  std::vector<std::string> parts;
  parts.reserve(j - i + 1);
  parts.push_back(same_length(a, pow10(i) - 1, i));
  for (std::uint32_t len = i + 1; len < j; ++len) {
    std::string full = "[1-9][0-9]{";
    append_u32(full, len - 1);
    full.push_back('}');
    parts.push_back(std::move(full));
  }
  parts.push_back(same_length(pow10(j - 1), b, j));
  std::reverse(parts.begin(), parts.end());
  return join_alternatives(parts);
}

std::string ref_integer_range_regex(std::optional<std::int64_t> minimum,
                                    std::optional<std::int64_t> maximum) {
  // Plain flags and 128-bit values rather than optionals: the bounds are compared as i128.
  const bool has_lo = minimum.has_value();
  const bool has_hi = maximum.has_value();
  const i128 lo = minimum.value_or(0);
  const i128 hi = maximum.value_or(0);
  std::vector<std::string> alternatives;
  alternatives.reserve(3);

  // Negative part: magnitudes from -nh up to -lo, where nh is the largest negative value allowed.
  const i128 nh = (has_hi && hi < -1) ? hi : -1;
  if (!has_lo) {
    alternatives.push_back(negated(at_least(static_cast<u128>(-nh))));
  } else if (lo < 0 && lo <= nh) {
    alternatives.push_back(negated(range(static_cast<u128>(-nh), static_cast<u128>(-lo))));
  }
  // Zero is written only as its own "0" alternative and never under the minus sign, so "-0" is
  // never produced.
  if ((!has_lo || lo <= 0) && (!has_hi || hi >= 0)) alternatives.emplace_back("0");
  // Positive part: from pl = max(lo, 1).
  const i128 pl = (has_lo && lo > 1) ? lo : 1;
  if (!has_hi) {
    alternatives.push_back(at_least(static_cast<u128>(pl)));
  } else if (hi >= pl) {
    alternatives.push_back(range(static_cast<u128>(pl), static_cast<u128>(hi)));
  }
  // Only a broken promise (minimum above maximum) leaves nothing: write the empty language.
  if (alternatives.empty()) alternatives.emplace_back(R"([^\x00-\xff])");

  // The outer group is written even around a single alternative, so 0..0 gives "(?:0)".
  std::string out = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += alternatives[i];
  }
  out.push_back(')');
  return out;
}

}  // namespace reference

using Bound = std::optional<std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Around each power p = 10^k for k = 1..18 the list takes p - 1, p, p + 1, 2p and 9p plus a third
// of p. At k = 18 a fifth is used instead: 9 * 10^18 + 10^18 / 3 would exceed the 64-bit maximum
// of about 9.22 * 10^18, while + 2 * 10^17 stays under it.
std::vector<std::int64_t> edge_values() {
  std::vector<std::int64_t> v = {
      0, 1, 2, 9, 10, 11, 19, 20, 99, 100, 101, 909, 2'147'483'647, kMax, kMax - 1, kMin, kMin + 1};
  std::int64_t p = 1;
  for (int k = 1; k <= 18; ++k) {
    p *= 10;
    for (const std::int64_t x : {p - 1, p, p + 1, 2 * p, 9 * p + (k < 18 ? p / 3 : p / 5)})
      v.push_back(x);
  }
  // The bound is fixed before appending, so only the original entries are negated; zero and kMin
  // are not positive and get no counterpart.
  const std::size_t positives = v.size();
  for (std::size_t i = 0; i < positives; ++i) {
    if (v[i] > 0) v.push_back(-v[i]);
  }
  return v;
}

std::string show(Bound b) {
  return b ? std::to_string(*b) : std::string("none");
}

void expect_same_text(Bound lo, Bound hi) {
  EXPECT_EQ(integer_range_regex(lo, hi), reference::ref_integer_range_regex(lo, hi))
      << show(lo) << " .. " << show(hi);
}

// Every ordered pair is tried, including a > b, which exercises the empty-language text.
TEST(IntegerRangeRegexReference, EdgeRangesWriteTheSameText) {
  const std::vector<std::int64_t> v = edge_values();
  expect_same_text(std::nullopt, std::nullopt);
  for (const std::int64_t a : v) {
    expect_same_text(a, std::nullopt);
    expect_same_text(std::nullopt, a);
    for (const std::int64_t b : v) expect_same_text(a, b);  // empty ranges included
  }
}

TEST(IntegerRangeRegexReference, RandomRangesWriteTheSameText) {
  // The fixed seed makes every run draw the same values. A 19-digit limit of 10^19 still fits in
  // 64 unsigned bits.
  std::mt19937_64 rng(0x7E47);
  const auto value = [&] {
    const int digits = static_cast<int>(rng() % 19) + 1;
    std::uint64_t limit = 1;
    for (int k = 0; k < digits; ++k) limit *= 10;
    auto x = static_cast<std::int64_t>(rng() % limit);  // may wrap: any 64-bit value is fine
    return (rng() & 1) ? -x : x;
  };
  for (int r = 0; r < kRandomRanges; ++r) {
    std::int64_t a = value();
    std::int64_t b = value();
    // Sorting keeps the two-sided ranges nonempty, and the one-sided calls test each bound alone.
    if (b < a) std::swap(a, b);
    expect_same_text(a, b);
    expect_same_text(a, std::nullopt);
    expect_same_text(std::nullopt, b);
  }
}

TEST(IntegerRangeRegexReference, MagnitudeHelpersWriteTheSameText) {
  std::vector<std::uint64_t> v = {1,
                                  2,
                                  9,
                                  10,
                                  99,
                                  100,
                                  12345,
                                  kU64Max,
                                  kU64Max - 1,
                                  10'000'000'000'000'000'000ULL,
                                  9'999'999'999'999'999'999ULL,
                                  10'000'000'000'000'000'001ULL,
                                  11'000'000'000'000'000'000ULL};
  std::mt19937_64 rng(0x0DD5);
  // Shifting right by a random 0..63 bits spreads the random magnitudes over every digit count.
  for (int r = 0; r < kRandomMagnitudes; ++r) v.push_back(rng() >> (rng() % 64));
  for (const std::uint64_t a : v) {
    // Zero is skipped, so the magnitude helpers are compared only on values of at least 1.
    if (a == 0) continue;
    EXPECT_EQ(digits_at_least_regex(a), reference::at_least(a)) << a;
    for (const std::uint64_t b : v) {
      // Pairs with b < a are skipped, keeping range's precondition a <= b.
      if (b < a) continue;
      EXPECT_EQ(digits_range_regex(a, b), reference::range(a, b)) << a << " .. " << b;
    }
  }
  for (std::uint32_t len = 1; len <= 20; ++len) {
    const unsigned __int128 top = reference::pow10(len) - 1;
    // For len = 20, 10^20 - 1 exceeds the 64-bit maximum, so hi is clamped to it; the modulus then
    // uses hi itself, because hi + 1 would wrap to zero.
    const std::uint64_t hi = top > kU64Max ? kU64Max : static_cast<std::uint64_t>(top);
    for (int r = 0; r < 50; ++r) {
      std::uint64_t a = rng() % (hi == kU64Max ? hi : hi + 1);
      std::uint64_t b = rng() % (hi == kU64Max ? hi : hi + 1);
      // The first round forces the full span 0..hi. Up to 19 digits this takes the any_digits
      // shortcut; at 20 digits the clamped hi goes through the splits instead.
      if (r == 0) a = 0, b = hi;
      if (b < a) std::swap(a, b);
      EXPECT_EQ(same_length_digits_regex(a, b, len), reference::same_length(a, b, len))
          << a << " .. " << b << " in " << len;
    }
  }
}

}  // namespace
}  // namespace velquarix
