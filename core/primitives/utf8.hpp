#pragma once
// Strict UTF-8: no overlong forms, no surrogate code points, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velquarix {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Writes the UTF-8 encoding of a scalar value (below 0x110000, not a surrogate) into `out`, which
// has room for 4 bytes, and returns its length.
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

// The bytes that continue well-formed UTF-8 from `phase`, as ranges: calls `each(low, high, next)`
// with the phase each range leads to, and stops at the first call that returns false. Phases: 0 a
// character boundary (its one-byte range starts at `ascii_low`), 1 to 3 that many continuation
// bytes due, 4 to 7 the narrowed second byte after E0, F0, F4 and ED. Returns false when a call did.
template <class Each>
[[nodiscard]] constexpr bool each_utf8_step(std::uint8_t phase, unsigned ascii_low, Each&& each) {
  switch (phase) {
    case 0:
      return each(ascii_low, 0x7Fu, std::uint8_t{0}) && each(0xC2u, 0xDFu, std::uint8_t{1}) &&
             each(0xE0u, 0xE0u, std::uint8_t{4}) && each(0xE1u, 0xECu, std::uint8_t{2}) &&
             each(0xEDu, 0xEDu, std::uint8_t{7}) && each(0xEEu, 0xEFu, std::uint8_t{2}) &&
             each(0xF0u, 0xF0u, std::uint8_t{5}) && each(0xF1u, 0xF3u, std::uint8_t{3}) &&
             each(0xF4u, 0xF4u, std::uint8_t{6});
    case 1:
    case 2:
    case 3:
      return each(0x80u, 0xBFu, static_cast<std::uint8_t>(phase - 1));
    case 4:
      return each(0xA0u, 0xBFu, std::uint8_t{1});
    case 5:
      return each(0x90u, 0xBFu, std::uint8_t{2});
    case 6:
      return each(0x80u, 0x8Fu, std::uint8_t{2});
    default:
      return each(0x80u, 0x9Fu, std::uint8_t{1});
  }
}

// Length of the well-formed sequence starting at `bytes[pos]`, or 0 when none starts there.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) noexcept;

}  // namespace velquarix
