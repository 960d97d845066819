#include "core/automaton/integer_range_regex.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace velquarix {
namespace {

// Magnitudes are 64-bit; only a 20-digit length (10^20 - 1 is beyond 64 bits) needs the one
// 128-bit step at the top of `same_length`. Every text is appended to one output string.
using u64 = std::uint64_t;
using u128 = unsigned __int128;
using i128 = __int128;

constexpr std::array<u64, 20> kPow10 = [] {
  std::array<u64, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

constexpr std::uint32_t digit_count(u64 v) noexcept {
  std::uint32_t d = 1;
  while (d < kPow10.size() && v >= kPow10[d]) ++d;
  return d;
}

// The output text: written through a raw cursor into a string grown ahead (pushing byte by
// byte onto a std::string costs a capacity check and a store of the size for every byte).
class Text {
 public:
  Text() { buf_.resize(512); }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    len_ += n;
  }
  // A literal without its terminating zero.
  template <std::size_t N>
  void put(const char (&text)[N]) {
    put(text, N - 1);
  }
  std::string take() && {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) [[unlikely]]
      grow(n);
    return buf_.data() + len_;
  }
  [[gnu::noinline]] void grow(std::size_t n) { buf_.resize(std::max(2 * buf_.size(), len_ + n)); }
  std::string buf_;
  std::size_t len_ = 0;
};

// Repetition counts: at most 20.
void put_u32(Text& out, std::uint32_t v) {
  if (v < 10) {
    out.put(static_cast<char>('0' + v));
    return;
  }
  if (v < 100) {
    const char text[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    out.put(text, sizeof text);
    return;
  }
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.put(digits[--n]);
}

void put_digit_class(Text& out, std::uint32_t a, std::uint32_t b) {
  if (a == b) {
    out.put(static_cast<char>('0' + a));
    return;
  }
  const char text[5] = {'[', static_cast<char>('0' + a), '-', static_cast<char>('0' + b), ']'};
  out.put(text, sizeof text);
}

// "[0-9]" for one digit, "[0-9]{n}" otherwise (nothing for none).
void put_any_digits(Text& out, std::uint32_t n) {
  if (n == 0) return;
  out.put("[0-9]");
  if (n == 1) return;
  out.put('{');
  put_u32(out, n);
  out.put('}');
}

// Every len-digit string (len <= 19) whose value lies in a .. b.
void put_same_length(Text& out, u64 a, u64 b, std::uint32_t len) {
  // The shared leading digits go straight out; the split, when there is one, is the last step.
  while (true) {
    if (a == 0 && b == kPow10[len] - 1) {
      put_any_digits(out, len);
      return;
    }
    if (len == 1) {
      put_digit_class(out, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
      return;
    }
    const u64 p = kPow10[len - 1];
    const auto da = static_cast<std::uint32_t>(a / p);
    const auto db = static_cast<std::uint32_t>(b / p);
    a -= da * p;
    b -= db * p;
    --len;
    if (da != db) {
      out.put("(?:");
      put_digit_class(out, da, da);
      put_same_length(out, a, p - 1, len);
      if (db >= da + 2) {
        out.put('|');
        put_digit_class(out, da + 1, db - 1);
        put_any_digits(out, len);
      }
      out.put('|');
      put_digit_class(out, db, db);
      put_same_length(out, 0, b, len);
      out.put(')');
      return;
    }
    put_digit_class(out, da, da);
  }
}

// The same for any len <= 20, b < 10^len given as 128 bits.
void put_same_length_wide(Text& out, u64 a, u128 b, std::uint32_t len) {
  if (len < kPow10.size()) {
    put_same_length(out, a, static_cast<u64>(b), len);
    return;
  }
  // Twenty digits: split on the leading one (0 or 1 for a; b may be all nines) in 128 bits.
  const u64 p = kPow10[len - 1];
  const auto da = static_cast<std::uint32_t>(a / p);
  const auto db = static_cast<std::uint32_t>(b / p);
  const u64 ra = a % p;
  const auto rb = static_cast<u64>(b % p);
  if (da == db) {
    put_digit_class(out, da, da);
    put_same_length(out, ra, rb, len - 1);
    return;
  }
  out.put("(?:");
  put_digit_class(out, da, da);
  put_same_length(out, ra, p - 1, len - 1);
  if (db >= da + 2) {
    out.put('|');
    put_digit_class(out, da + 1, db - 1);
    put_any_digits(out, len - 1);
  }
  out.put('|');
  put_digit_class(out, db, db);
  put_same_length(out, 0, rb, len - 1);
  out.put(')');
}

// 10^len - 1, for len <= 20.
u128 nines(std::uint32_t len) noexcept {
  return (len < kPow10.size() ? u128{kPow10[len]} : u128{kPow10[len - 1]} * 10) - 1;
}

void put_at_least(Text& out, u64 a) {
  const std::uint32_t d = digit_count(a);
  out.put("(?:");
  put_same_length_wide(out, a, nines(d), d);
  if (d == 1) {
    out.put("|[1-9][0-9]+)");
  } else {
    out.put("|[1-9][0-9]{");
    put_u32(out, d);
    out.put(",})");
  }
}

void put_range(Text& out, u64 a, u64 b) {
  const std::uint32_t i = digit_count(a);
  const std::uint32_t j = digit_count(b);
  if (i == j) {
    put_same_length_wide(out, a, b, i);
    return;
  }
  // Longer spellings first.
  out.put("(?:");
  put_same_length_wide(out, kPow10[j - 1], b, j);
  for (std::uint32_t len = j - 1; len > i; --len) {
    out.put("|[1-9][0-9]{");
    put_u32(out, len - 1);
    out.put('}');
  }
  out.put('|');
  put_same_length_wide(out, a, nines(i), i);
  out.put(')');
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
  Text out;
  put_same_length_wide(out, a, b, len);
  return std::move(out).take();
}

std::string digits_at_least_regex(std::uint64_t a) {
  Text out;
  put_at_least(out, a);
  return std::move(out).take();
}

std::string digits_range_regex(std::uint64_t a, std::uint64_t b) {
  Text out;
  put_range(out, a, b);
  return std::move(out).take();
}

std::string integer_range_regex(std::optional<std::int64_t> minimum,
                                std::optional<std::int64_t> maximum) {
  // Plain flags and 128-bit values rather than optionals: the bounds are compared as i128.
  const bool has_lo = minimum.has_value();
  const bool has_hi = maximum.has_value();
  const i128 lo = minimum.value_or(0);
  const i128 hi = maximum.value_or(0);
  Text out;
  out.put("(?:");
  bool first = true;
  const auto next_alternative = [&] {
    if (!first) out.put('|');
    first = false;
  };

  // Negative part: magnitudes from -nh up to -lo, where nh is the largest negative value allowed.
  const i128 nh = (has_hi && hi < -1) ? hi : -1;
  if (!has_lo) {
    next_alternative();
    out.put('-');
    put_at_least(out, static_cast<u64>(-nh));
  } else if (lo < 0 && lo <= nh) {
    next_alternative();
    out.put('-');
    put_range(out, static_cast<u64>(-nh), static_cast<u64>(-lo));
  }
  if ((!has_lo || lo <= 0) && (!has_hi || hi >= 0)) {
    next_alternative();
    out.put('0');
  }
  // Positive part: from pl = max(lo, 1).
  const i128 pl = (has_lo && lo > 1) ? lo : 1;
  if (!has_hi) {
    next_alternative();
    put_at_least(out, static_cast<u64>(pl));
  } else if (hi >= pl) {
    next_alternative();
    put_range(out, static_cast<u64>(pl), static_cast<u64>(hi));
  }
  // Only a broken promise (minimum above maximum) leaves nothing: write the empty language.
  if (first) out.put(R"([^\x00-\xff])");
  out.put(')');
  return std::move(out).take();
}

}  // namespace velquarix
