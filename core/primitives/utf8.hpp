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

// Length of the well-formed sequence starting at `bytes[pos]`, or 0 when none starts there.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) noexcept;

}  // namespace velquarix
