#pragma once
// Plain unkeyed BLAKE3 with 32-byte output, for content hashes, checksums and cache keys.

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velquarix {

using Digest32 = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;
  void update(const void* data, std::size_t len) noexcept;
  void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }
  void update(std::span<const std::uint8_t> bytes) noexcept { update(bytes.data(), bytes.size()); }
  [[nodiscard]] Digest32 finalize() const noexcept;

 private:
  blake3_hasher state_;
};

[[nodiscard]] Digest32 blake3_digest(std::string_view bytes) noexcept;

// Lower-case hexadecimal text of a digest.
[[nodiscard]] std::string to_hex(const Digest32& digest);

}  // namespace velquarix
