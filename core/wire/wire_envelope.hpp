#pragma once
// The VQIR envelope: the public binary interchange form of a SchemaIR.
//
// Layout (little-endian): "VQIR", u16 format version, u16 ir_version, u32 payload length N, the
// N payload bytes, then the 32-byte BLAKE3 digest of everything before it; N + 44 bytes in all.
// Equal IRs encode to equal bytes, so the envelope doubles as the identity of an IR's content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/wire/payload_codec.hpp"

namespace velquarix {

inline constexpr std::uint16_t WIRE_FORMAT_VERSION = 1;
inline constexpr std::size_t kWireHeaderBytes = 12;
inline constexpr std::size_t kWireChecksumBytes = 32;
// The shortest input the reader looks at: header and checksum around an empty payload.
inline constexpr std::size_t kWireMinEnvelopeBytes = kWireHeaderBytes + kWireChecksumBytes;

// The envelope of `ir`. Writes the fields as stored; the buffer is sized exactly up front.
[[nodiscard]] std::vector<std::uint8_t> encode_wire(const SchemaIR& ir);

// Untrusted bytes back into a validated IR, failing closed at the first check that does not
// hold; every error has stage L2. Only reads `bytes`; nothing survives a failure.
[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> decode_wire(
    std::span<const std::uint8_t> bytes);

}  // namespace velquarix
