#include "core/automaton/integer_range_regex.hpp"

#include <algorithm>
#include <vector>

namespace velquarix {
namespace {

// Internally magnitudes are 128-bit, so 10^len - 1 stays representable for the 20 digits a
// 64-bit magnitude may have.
using u128 = unsigned __int128;
using i128 = __int128;

constexpr u128 pow10(std::uint32_t n) noexcept {
  u128 p = 1;
  for (std::uint32_t i = 0; i < n; ++i) p *= 10;
  return p;
}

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

std::string same_length(u128 a, u128 b, std::uint32_t len) {
  if (a == 0 && b == pow10(len) - 1) {
    if (len == 0) return {};
    return any_digits(len);
  }
  if (len == 1) {
    return digit_class(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  }
  const u128 p = pow10(len - 1);
  const auto da = static_cast<std::uint32_t>(a / p);
  const auto db = static_cast<std::uint32_t>(b / p);
  if (da == db) {
    std::string out = digit_class(da, da);
    out += same_length(a % p, b % p, len - 1);
    return out;
  }
  std::vector<std::string> alternatives;
  alternatives.reserve(3);
  alternatives.push_back(digit_class(da, da) + same_length(a % p, p - 1, len - 1));
  if (db >= da + 2) alternatives.push_back(digit_class(da + 1, db - 1) + any_digits(len - 1));
  alternatives.push_back(digit_class(db, db) + same_length(0, b % p, len - 1));
  return join_alternatives(alternatives);
}

std::string negated(const std::string& magnitudes) {
  std::string out;
  out.reserve(magnitudes.size() + 1);
  out.push_back('-');
  out += magnitudes;
  return out;
}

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

}  // namespace

std::string digit_class(std::uint32_t a, std::uint32_t b) {
  if (a == b) return std::string(1, static_cast<char>('0' + a));
  std::string out = "[";
  out.push_back(static_cast<char>('0' + a));
  out.push_back('-');
  out.push_back(static_cast<char>('0' + b));
  out.push_back(']');
  return out;
}

std::string join_alternatives(std::span<const std::string> texts) {
  if (texts.size() == 1) return texts.front();
  std::size_t total = 4;
  for (const std::string& t : texts) total += t.size() + 1;
  std::string out;
  out.reserve(total);
  out += "(?:";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += texts[i];
  }
  out.push_back(')');
  return out;
}

std::string same_length_digits_regex(std::uint64_t a, std::uint64_t b, std::uint32_t len) {
  return same_length(a, b, len);
}

std::string digits_at_least_regex(std::uint64_t a) {
  return at_least(a);
}

std::string digits_range_regex(std::uint64_t a, std::uint64_t b) {
  return range(a, b);
}

std::string integer_range_regex(std::optional<std::int64_t> minimum,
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

  std::string out = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += alternatives[i];
  }
  out.push_back(')');
  return out;
}

}  // namespace velquarix
