#pragma once
// The two views of a fuzz input that the wire-reading targets share: the input as an envelope
// as given, and its payload sealed into an envelope with a correct checksum (an input that
// starts with "VQIR" has its payload part resealed), so that mutated payloads get past the
// checksum, which random bytes almost never match.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/primitives/blake3_digest.hpp"
#include "core/wire/wire_envelope.hpp"

namespace velquarix::fuzz_support {

// A correct envelope around `payload`.
inline std::vector<std::uint8_t> seal(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {'V', 'Q', 'I', 'R'};
  const auto put = [&](std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(WIRE_FORMAT_VERSION, 2);
  put(IR_VERSION, 2);
  put(static_cast<std::uint32_t>(payload.size()), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  Blake3Hasher h;
  h.update(out.data(), out.size());
  const Digest32 digest = h.finalize();
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// Runs `check` on the input as given, then on its payload resealed.
template <class Check>
void for_each_envelope(const std::uint8_t* data, std::size_t size, Check&& check) {
  const std::span<const std::uint8_t> input(data, size);
  check(input);
  std::span<const std::uint8_t> payload = input;
  if (size >= kWireMinEnvelopeBytes && std::memcmp(data, "VQIR", 4) == 0) {
    payload = input.subspan(kWireHeaderBytes, size - kWireMinEnvelopeBytes);
  }
  if (payload.size() <= MAX_WIRE_PAYLOAD) {
    const std::vector<std::uint8_t> sealed = seal(payload);
    check(std::span<const std::uint8_t>(sealed));
  }
}

}  // namespace velquarix::fuzz_support
