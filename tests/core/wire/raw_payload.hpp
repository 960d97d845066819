#pragma once
// A second, independent writer of the wire layout for tests: payloads and envelopes are written
// byte by byte, so tests can place any value (valid or not) in any field and check the codec
// against a layout it did not produce itself.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "core/primitives/blake3_digest.hpp"

namespace velquarix::wire_test {

using Bytes = std::vector<std::uint8_t>;

// How a random mutation shortens its input: drop one byte, or cut everything from a position on.
enum class Shorten { EraseByte, Truncate };

// Applies 1 to `max_edits` random edits (flip a bit, overwrite a byte, shorten, insert a byte).
inline void mutate(Bytes& bytes, std::mt19937_64& rng, int max_edits, Shorten shorten) {
  for (int m = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_edits));
       m > 0 && !bytes.empty(); --m) {
    const std::size_t at = rng() % bytes.size();
    switch (rng() % 4) {
      case 0:
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        bytes[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        if (shorten == Shorten::EraseByte) {
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
          bytes.resize(at);
        }
        break;
      default:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     static_cast<std::uint8_t>(rng()));
    }
  }
}

// Little-endian byte appender.
struct Raw {
  Bytes b;
  Raw& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw& u8(std::uint64_t v) { return le(v, 1); }
  Raw& u16(std::uint64_t v) { return le(v, 2); }
  Raw& u32(std::uint64_t v) { return le(v, 4); }
  Raw& u64(std::uint64_t v) { return le(v, 8); }
  Raw& text(std::string_view s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Raw& raw(std::span<const std::uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// A payload assembled from optional parts; every part not set is an empty sequence (or, for the
// policy, the default options).
struct RawPayload {
  std::uint64_t ir_version = 6;
  std::uint64_t root = 0;
  std::uint64_t node_count = 0;
  Raw nodes;
  std::string_view strings;
  std::uint64_t literal_count = 0;
  Raw literals;
  Raw retrieval_uri = Raw{}.u8(0);
  std::uint64_t resource_count = 0;
  Raw resources;
  Raw policy = Raw{}.u32(3).u8(0).u32(0).u32(8192);
  std::uint64_t diagnostic_count = 0;
  Raw diagnostics;

  [[nodiscard]] Bytes bytes() const {
    Raw r;
    r.u16(ir_version).u32(root).u64(node_count).raw(nodes.b);
    r.text(strings).u64(literal_count).raw(literals.b);
    r.u64(0).u64(0).u64(0).u64(0).u64(0);  // props, dependent_required, words, refs, defs
    r.raw(retrieval_uri.b).u64(resource_count).raw(resources.b);
    r.u64(0).u64(0);  // anchors, node_resources
    r.raw(policy.b).u64(diagnostic_count).raw(diagnostics.b);
    return r.b;
  }
};

// An envelope with the given header fields around `payload`, with a correct checksum.
inline Bytes seal(std::span<const std::uint8_t> payload, std::uint64_t format_version = 1,
                  std::uint64_t ir_version = 6) {
  Raw r;
  r.u8('V').u8('Q').u8('I').u8('R').u16(format_version).u16(ir_version).u32(payload.size());
  r.raw(payload);
  Blake3Hasher h;
  h.update(r.b.data(), r.b.size());
  const Digest32 d = h.finalize();
  r.raw(d);
  return r.b;
}

}  // namespace velquarix::wire_test
