#pragma once
// Little-endian integers of 1 to 8 bytes: the one writer and reader behind the wire format, its
// envelope and the canonical hash's integer encodings.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquarix {

// Writes the low `width` bytes of `v` (width <= 8) to out[0 .. width), least significant first.
constexpr void store_le(std::uint8_t* out, std::uint64_t v, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends the low `width` bytes of `v` (width <= 8), least significant first.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads `width` bytes (width <= 8) stored least significant first.
constexpr std::uint64_t load_le(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

}  // namespace velquarix
