/*
 * Implements SipHash-1-3 over a byte string, a variant that absorbs one 64-bit word ahead of the
 * bytes, the process-wide random key and a mixer for fixed-size records. sip_start turns the
 * 128-bit key into four state words, and sip_finish absorbs each full 8-byte block with one round,
 * closes with a tail block that carries the message length's low byte, and runs three finishing
 * rounds. The key is drawn once per process by a function-local static, so every hash in the
 * process uses the same seed.
 */
#include "core/primitives/seeded_hash.hpp"

#include <cstring>
#include <random>

namespace velquarix {
namespace {

// The shift count must lie in 1 to 63, because a shift by 64 is undefined; every call in this file
// passes a constant in that range.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // Each message block is xored into v3 before this round and into v0 after it; the finish runs
  // the same round three more times.
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// The two constants are only a starting value: the random draws replace them, and if the random
// source throws they are xored with the address of the local.
HashSeed draw_seed() noexcept {
  HashSeed seed{0x736f6d6570736575ULL, 0x646f72616e646f6dULL};
  try {
    std::random_device rd;
    // Each half of the key takes two draws: the first shifted into the upper 32 bits, the second
    // xored into the lower ones.
    seed.k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    seed.k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No random source: fall back to an address-derived key, still unknown to callers.
    const auto addr = reinterpret_cast<std::uintptr_t>(&seed);
    seed.k0 ^= addr * 0x9E3779B97F4A7C15ULL;
    seed.k1 ^= rotl(addr, 29) * 0xC2B2AE3D27D4EB4FULL;
  }
  return seed;
}

}  // namespace

namespace {

// The message's blocks after any leading ones already absorbed; `total` is the whole message's
// length, whose low byte the last block carries.
std::uint64_t sip_finish(SipState s, std::string_view bytes, std::uint64_t total) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // The length rounded down to a multiple of 8: for 13 bytes, full is 8, one block is absorbed
  // here and 5 bytes are left for the tail.
  const std::size_t full = n & ~static_cast<std::size_t>(7);
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);  // little-endian hosts only, which is all we build for
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The 0 to 7 tail bytes, little-endian, under the length byte; unrolled, as most keys are short.
  std::uint64_t last = (total & 0xff) << 56;
  const unsigned char* tail = p + full;
  const auto byte = [tail](int i) { return static_cast<std::uint64_t>(tail[i]) << (8 * i); };
  switch (n & 7) {
    case 7:
      last |= byte(6);
      [[fallthrough]];
    case 6:
      last |= byte(5);
      [[fallthrough]];
    case 5:
      last |= byte(4);
      [[fallthrough]];
    case 4:
      last |= byte(3);
      [[fallthrough]];
    case 3:
      last |= byte(2);
      [[fallthrough]];
    case 2:
      last |= byte(1);
      [[fallthrough]];
    case 1:
      last |= byte(0);
      break;
    default:
      break;
  }
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  // The xor into v2 marks the end of the message; the three rounds after it and the single round
  // per block give the 1-3 variant.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipState sip_start(std::uint64_t k0, std::uint64_t k1) noexcept {
  return SipState{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                  k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  return sip_finish(sip_start(k0, k1), bytes, bytes.size());
}

// Gives the same result as siphash13 over the word's 8 little-endian bytes followed by `bytes`:
// the word is absorbed as the first block, and the length byte counts those 8 extra bytes.
std::uint64_t siphash13_after_word(std::uint64_t k0, std::uint64_t k1, std::uint64_t word,
                                   std::string_view bytes) noexcept {
  SipState s = sip_start(k0, k1);
  s.v3 ^= word;
  s.round();
  s.v0 ^= word;
  return sip_finish(s, bytes, bytes.size() + 8);
}

const HashSeed& process_hash_seed() noexcept {
  // A function-local static is initialised once, even when threads race on the first call, so
  // every caller sees one seed.
  static const HashSeed seed = draw_seed();
  return seed;
}

// The two words are copied in host byte order, which on the little-endian hosts this file assumes
// makes this the hash of state's 8 bytes followed by value's 8 bytes.
std::uint64_t seeded_mix(std::uint64_t state, std::uint64_t value) noexcept {
  const HashSeed& seed = process_hash_seed();
  unsigned char buf[16];
  std::memcpy(buf, &state, 8);
  std::memcpy(buf + 8, &value, 8);
  return siphash13(seed.k0, seed.k1, std::string_view(reinterpret_cast<char*>(buf), 16));
}

}  // namespace velquarix
