// The VQIR envelope around the IR payload.
//
// encode_wire: header, payload (sized exactly in advance, written once into one buffer),
// checksum. decode_wire: a fixed sequence of checks, each deciding from as little as possible
// before anything costlier runs: lengths and header fields from the 12 header bytes and the input
// length alone, then the checksum over header and payload, and only then the payload decoder
// (under its decode budget), the decoded table caps and the IR validator. The first failed check
// is the error. Both are linear in the envelope size.

#include "core/wire/wire_envelope.hpp"

#include <cstring>
#include <new>

#include "core/ir/ir_caps.hpp"
#include "core/ir/validate_ir.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/little_endian.hpp"

namespace velquarix {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'Q', 'I', 'R'};

Digest32 checksum_of(const std::uint8_t* bytes, std::size_t len) {
  Blake3Hasher h;
  h.update(bytes, len);
  return h.finalize();
}

// Looks at every byte position before deciding, so the time taken does not depend on where the
// first difference lies.
bool digests_equal(const Digest32& a, const std::uint8_t* b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::unexpected<EngineError> malformed(std::string_view message) {
  return fail(ErrorCode::Malformed, Stage::L2, message);
}

}  // namespace

std::vector<std::uint8_t> encode_wire(const SchemaIR& ir) {
  // The IR caps keep every validated IR's payload far below 4 GiB (and below MAX_WIRE_PAYLOAD).
  const std::uint64_t payload_len = encoded_payload_len(ir);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(payload_len) + kWireMinEnvelopeBytes);
  for (std::uint8_t b : kMagic) out.push_back(b);
  append_le(out, WIRE_FORMAT_VERSION, 2);
  append_le(out, ir.ir_version, 2);
  append_le(out, static_cast<std::uint32_t>(payload_len), 4);
  encode_ir_payload(ir, out);
  const Digest32 digest = checksum_of(out.data(), out.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<std::shared_ptr<const SchemaIR>> decode_wire(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len < kWireMinEnvelopeBytes) return malformed("envelope shorter than the minimum header");
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return malformed("bad envelope magic");
  if (load_le(p + 4, 2) != WIRE_FORMAT_VERSION) {
    return malformed("unsupported envelope format version");
  }
  if (load_le(p + 6, 2) != IR_VERSION) return malformed("ir_version mismatch");
  const std::uint64_t payload_len = load_le(p + 8, 4);
  if (payload_len > MAX_WIRE_PAYLOAD) return malformed("declared payload exceeds the size cap");
  if (len != payload_len + kWireMinEnvelopeBytes) {
    return malformed("envelope length does not match the declared payload");
  }
  const std::size_t checked = kWireHeaderBytes + static_cast<std::size_t>(payload_len);
  if (!digests_equal(checksum_of(p, checked), p + checked)) {
    return fail(ErrorCode::ArtifactMismatch, Stage::L2, "envelope checksum mismatch");
  }

  auto decoded = decode_ir_payload(bytes.subspan(kWireHeaderBytes, checked - kWireHeaderBytes));
  if (!decoded) return fail(decode_error_to_engine_error(decoded.error()));
  if (decoded->consumed != payload_len) {
    return malformed("payload has trailing bytes after decode");
  }
  if (auto caps = check_decoded_caps(decoded->fields); !caps) return fail(std::move(caps.error()));
  if (auto valid = validate_ir(decoded->fields); !valid) return fail(std::move(valid.error()));
  try {
    return std::make_shared<const SchemaIR>(std::move(decoded->fields));
  } catch (const std::bad_alloc&) {
    return fail(decode_error_to_engine_error(DecodeFailure::Allocation));
  }
}

}  // namespace velquarix
