#pragma once
// Keyed hashing for hash tables whose keys come from callers (schema texts, property names): the
// key is drawn from the system's random source once per process, so crafted keys cannot force
// collisions. SipHash-1-3 keeps it cheap on short keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velquarix {

// SipHash-1-3 of `bytes` under the 128-bit key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                                      std::string_view bytes) noexcept;

// SipHash-1-3 of the 8 bytes of `word` (little-endian) followed by `bytes`, without copying them
// into one message.
[[nodiscard]] std::uint64_t siphash13_after_word(std::uint64_t k0, std::uint64_t k1,
                                                 std::uint64_t word,
                                                 std::string_view bytes) noexcept;

// The process-wide random key, drawn on first use.
struct HashSeed {
  std::uint64_t k0;
  std::uint64_t k1;
};
[[nodiscard]] const HashSeed& process_hash_seed() noexcept;

// Hash functor for unordered containers keyed by caller-controlled text.
struct SeededStringHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept {
    const HashSeed& seed = process_hash_seed();
    return static_cast<std::size_t>(siphash13(seed.k0, seed.k1, s));
  }
};

// Mixes a 64-bit value under the process key; for hashing fixed-size records field by field.
[[nodiscard]] std::uint64_t seeded_mix(std::uint64_t state, std::uint64_t value) noexcept;

// Hash functor for unordered containers keyed by 32-byte digests (cache keys). A digest of caller
// input is still caller-chosen in its low bits, so it is mixed under the process key too. (The
// type is Digest32's, spelled out so that this header does not pull in the BLAKE3 header.)
struct SeededDigestHash {
  [[nodiscard]] std::size_t operator()(const std::array<std::uint8_t, 32>& digest) const noexcept {
    const HashSeed& seed = process_hash_seed();
    return static_cast<std::size_t>(
        siphash13(seed.k0, seed.k1,
                  std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
  }
};

}  // namespace velquarix
