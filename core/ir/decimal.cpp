#include "core/ir/decimal.hpp"

#include <array>

namespace velquarix {
namespace {

using u128 = unsigned __int128;

// |m| without overflow: the most negative mantissa has no signed negation.
constexpr u128 magnitude(i128 m) noexcept {
  return m < 0 ? u128{0} - static_cast<u128>(m) : static_cast<u128>(m);
}

// Decimal digits of a non-zero magnitude, most significant first; returns the digit count.
// 2^128 has 39 digits.
std::size_t digits_of(u128 v, std::array<std::uint8_t, 40>& out) noexcept {
  std::array<std::uint8_t, 40> rev{};
  std::size_t n = 0;
  while (v != 0) {
    rev[n++] = static_cast<std::uint8_t>(v % 10);
    v /= 10;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

constexpr int sign_of(i128 m) noexcept {
  return m < 0 ? -1 : (m > 0 ? 1 : 0);
}

}  // namespace

std::strong_ordering compare_decimals(i128 mantissa_a, std::uint32_t scale_a, i128 mantissa_b,
                                      std::uint32_t scale_b) noexcept {
  const int sa = sign_of(mantissa_a);
  const int sb = sign_of(mantissa_b);
  if (sa == 0 || sb == 0 || sa != sb) return sa <=> sb;

  std::array<std::uint8_t, 40> da{};
  std::array<std::uint8_t, 40> db{};
  const std::size_t na = digits_of(magnitude(mantissa_a), da);
  const std::size_t nb = digits_of(magnitude(mantissa_b), db);
  // Position of the leading digit relative to the decimal point; scales reach 2^32 - 1, so the
  // difference needs 64 bits.
  const std::int64_t pa = static_cast<std::int64_t>(na) - static_cast<std::int64_t>(scale_a);
  const std::int64_t pb = static_cast<std::int64_t>(nb) - static_cast<std::int64_t>(scale_b);

  std::strong_ordering magnitude_order = pa <=> pb;
  if (magnitude_order == std::strong_ordering::equal) {
    const std::size_t n = na > nb ? na : nb;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t x = i < na ? da[i] : 0;
      const std::uint8_t y = i < nb ? db[i] : 0;
      if (x != y) {
        magnitude_order = x <=> y;
        break;
      }
    }
  }
  if (sa > 0) return magnitude_order;
  return 0 <=> magnitude_order;  // negative values: larger magnitude is smaller
}

}  // namespace velquarix
