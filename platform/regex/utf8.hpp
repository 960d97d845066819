/*
 * Encodes and decodes single Unicode scalar values as UTF-8 without any state: encode_utf8 writes
 * one value into a caller's four-byte buffer, and decode_utf8 reads one sequence at a position and
 * returns length 0 for any malformed input.
 */
#pragma once
// UTF-8 helpers shared by the parser and the Unicode class compiler.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velquarix::regex::detail {

inline constexpr std::uint32_t kMaxScalar = 0x10FFFF;
inline constexpr std::uint32_t kSurrogateLo = 0xD800;
inline constexpr std::uint32_t kSurrogateHi = 0xDFFF;

// True only for 0..0x10FFFF outside the surrogate block D800..DFFF.
[[nodiscard]] constexpr bool is_scalar_value(std::uint32_t cp) noexcept {
  return cp <= kMaxScalar && (cp < kSurrogateLo || cp > kSurrogateHi);
}

// Writes the UTF-8 encoding of a scalar value into `out` (room for 4) and returns its length.
[[nodiscard]] constexpr std::size_t encode_utf8(std::uint32_t cp, std::uint8_t* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  // No range check is made, so cp must already be a scalar value; for example, U+20AC gives E2 82
  // AC.
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

struct Decoded {
  std::uint32_t cp = 0;
  std::size_t len = 0;  // 0: not a well-formed sequence
};

// Decodes one well-formed UTF-8 sequence at `pos` (rejecting overlong forms, surrogates and
// values above U+10FFFF).
[[nodiscard]] constexpr Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  if (pos >= n) return {};
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = at(pos);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte narrows only the second byte's range: E0 needs A0..BF and F0 needs 90..BF to
  // refuse overlong forms, ED stops at 9F to refuse surrogates, and F4 stops at 8F to stay at or
  // below U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // A sequence cut short by the end of the input is malformed.
  if (n - pos < len) return {};
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = at(pos + i);
    const std::uint8_t blo = i == 1 ? lo : 0x80;
    const std::uint8_t bhi = i == 1 ? hi : 0xBF;
    if (b < blo || b > bhi) return {};
    // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace velquarix::regex::detail
