// libFuzzer target for decode_wire, the reader of untrusted VQIR envelopes.
//
// Every input is tried twice: as an envelope exactly as given (the header, length and checksum
// checks), and as a payload sealed into a correct envelope, so that mutated payloads get past the
// checksum, which random bytes almost never match, and reach the payload decoder, the decoded caps
// and the validator. An input that already looks like an envelope has its payload part resealed,
// so envelope seeds serve both views.
//
// Oracles besides the sanitizers: a failure carries stage L2 and a message; a success re-encodes
// to exactly the bytes it was decoded from, and its canonical hash and routes can be computed
// (quickly: the decoder bounds their work, and -timeout catches an input that escapes the bound).
//
// Build and run: fuzz/README.md. The entry point is a plain function, so the wire unit tests also
// run it over the seeds and their mutations.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/ir/canonical_hash.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/little_endian.hpp"
#include "core/routing/routing.hpp"
#include "core/wire/wire_envelope.hpp"

namespace {

using velquarix::Stage;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_decode(std::span<const std::uint8_t> bytes) {
  auto ir = velquarix::decode_wire(bytes);
  if (!ir) {
    require(ir.error().stage == Stage::L2);
    require(!ir.error().message.empty());
    return;
  }
  const std::vector<std::uint8_t> again = velquarix::encode_wire(**ir);
  require(again.size() == bytes.size() &&
          std::memcmp(again.data(), bytes.data(), bytes.size()) == 0);
  // The passes every accepted IR meets next; run with -timeout, the fuzzer reports an input that
  // gets past the decoder's work bound and still holds them up.
  (void)velquarix::compute_canonical_hash(**ir);
  require(velquarix::compute_routes(**ir).size() == (**ir).nodes.size());
}

// A correct envelope around `payload`.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {'V', 'Q', 'I', 'R'};
  velquarix::append_le(out, velquarix::WIRE_FORMAT_VERSION, 2);
  velquarix::append_le(out, velquarix::IR_VERSION, 2);
  velquarix::append_le(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  velquarix::Blake3Hasher h;
  h.update(out.data(), out.size());
  const velquarix::Digest32 digest = h.finalize();
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_decode(input);

  std::span<const std::uint8_t> payload = input;
  if (size >= velquarix::kWireMinEnvelopeBytes && std::memcmp(data, "VQIR", 4) == 0) {
    payload = input.subspan(velquarix::kWireHeaderBytes, size - velquarix::kWireMinEnvelopeBytes);
  }
  if (payload.size() <= velquarix::MAX_WIRE_PAYLOAD) check_decode(seal(payload));
  return 0;
}
