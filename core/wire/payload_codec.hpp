#pragma once
// The payload of a VQIR envelope: every stored field of a SchemaIR, in declared order, in a fixed
// little-endian binary layout (32-bit enumeration tags, 64-bit sequence lengths, one-byte option
// and boolean tags). Writing is exact-size and cannot fail; reading is fail-closed under a decode
// budget that charges every length claim before anything is reserved for it.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// Largest payload an envelope may declare, and the decode budget of one payload, in bytes.
inline constexpr std::uint32_t MAX_WIRE_PAYLOAD = 67'108'864;

// Budget charge per element of each sequence, counted when the sequence's length is read: the
// size of one in-memory record as the format defines it.
inline constexpr std::uint64_t kDecodeChargeNode = 96;
inline constexpr std::uint64_t kDecodeChargeLiteral = 32;
inline constexpr std::uint64_t kDecodeChargeProp = 12;
inline constexpr std::uint64_t kDecodeChargeDependentRequired = 16;
inline constexpr std::uint64_t kDecodeChargeRequiredWord = 8;
inline constexpr std::uint64_t kDecodeChargeU32 = 4;  // node_refs, def_targets, node_resources
inline constexpr std::uint64_t kDecodeChargeResource = 32;
inline constexpr std::uint64_t kDecodeChargeAnchor = 16;
inline constexpr std::uint64_t kDecodeChargeDiagnostic = 36;
inline constexpr std::uint64_t kDecodeChargeByte = 1;  // strings blob, literal texts

// Payload bytes of a SchemaIR whose sequences are all empty and that has no retrieval URI.
inline constexpr std::uint64_t kEmptyPayloadBytes = 116;

// Why a payload did not decode. The format failures (short input, invalid tag or boolean, a
// literal text that is not UTF-8) are deliberately not told apart: callers only learn that the
// payload failed to decode.
enum class DecodeFailure : std::uint8_t {
  Budget = 0,      // the decode budget was exceeded, or its counter overflowed
  Format = 1,      // the bytes are not a payload
  Allocation = 2,  // the allocator refused room that the budget allowed
};

struct DecodedPayload {
  SchemaIR fields;  // raw tables, not validated
  std::uint64_t consumed = 0;
};

// The exact number of bytes encode_ir_payload writes for `ir`.
[[nodiscard]] std::uint64_t encoded_payload_len(const SchemaIR& ir) noexcept;

// Appends the payload of `ir` to `out`. The fields are written as stored, without validation.
void encode_ir_payload(const SchemaIR& ir, std::vector<std::uint8_t>& out);

// Reads one payload from the start of `bytes`; `consumed` tells how many bytes it took.
[[nodiscard]] std::expected<DecodedPayload, DecodeFailure> decode_ir_payload(
    std::span<const std::uint8_t> bytes);

// Budget failure: InternalLimitExceeded "decoded arena exceeds a cap", observed
// "decode allocation". Format failure: Malformed "payload failed to decode". A refused
// allocation: InternalLimitExceeded "decoded arena exceeds a cap", observed "decode reservation".
[[nodiscard]] EngineError decode_error_to_engine_error(DecodeFailure failure);

// The table caps a decoded IR must meet before validation, checked in a fixed order. The last
// check bounds the reading work of the IR (see decoded_reading_work).
[[nodiscard]] Result<void> check_decoded_caps(const SchemaIR& fields);

// Runs and texts of a decoded IR may overlap freely, so a small payload could make every node
// name most of the blob or most of an arena, and the validator, the canonical hash and the
// routing analysis, which read each node's texts and runs, would do quadratic work. The decoder
// therefore weighs what those passes will read and refuses an IR whose reading work exceeds
// kMaxDecodedReadingWork ("decoded arena exceeds a cap", observed "decode work").
//
// A unit of work is about one byte that the canonical hash feeds, the costliest of the passes per
// item read. The weights below put each item at what the hash feeds for it plus what validation
// and routing spend on it, measured on the worst shape of each kind (bench/wire_work_bench.cpp):
//   - a node: a hasher of its own (set-up and at least one compression at the end), the
//     validator's and routing's visit;
//   - a child reference in a run (union, intersection and exactly-one branches, tuple prefixes,
//     field and property values; definition targets too): the child's 32-byte digest, the
//     validator's back-edge check and routing's visit, gathering and product scan;
//   - a record of a run (a literal, a property, a dependentRequired pair) and a resource, anchor
//     or diagnostic: its length prefixes and flags, the validator's set or order check, routing's
//     scan;
//   - a text byte (names, literals, constants, keywords, URIs): hashed, checked as UTF-8, and for
//     names hashed again into the validator's name set;
//   - a pattern text (String and NumberLexeme patterns, pattern-property regexes): each reference
//     is hashed, while the validator's pattern scan runs once per distinct text (it remembers
//     what passed), so the scan is counted once per distinct (offset, length) and kind of check;
//   - a dependentRequired text byte: hashed, validated, and compared again when the hash sorts
//     the pairs.
inline constexpr std::uint64_t kWorkPerNode = 128;
inline constexpr std::uint64_t kWorkPerChild = 48;
inline constexpr std::uint64_t kWorkPerRecord = 16;
inline constexpr std::uint64_t kWorkPerTextByte = 2;
inline constexpr std::uint64_t kWorkPerPatternRefByte = 1;
inline constexpr std::uint64_t kWorkPerPatternScanByte = 3;
inline constexpr std::uint64_t kWorkPerSortedTextByte = 4;

// The bound: 2^28 units. On the worst shapes the measured cost is 0.2 to 1.2 ns per unit, so
// the slowest shape just under the bound is decoded, validated, hashed and routed in about a third
// of a second on one core (Release; bench/wire_work_bench.cpp), and no accepted envelope holds a
// core for long. An IR lowered from a schema grows with its schema text and stays far below it:
// an ordinary schema's IR uses well under a thousandth of it, and even one at the node cap whose
// 262,144 nodes all name the 449-byte JSON character pattern comes to about 60%.
inline constexpr std::uint64_t kMaxDecodedReadingWork = std::uint64_t{1} << 28;

// The reading work of an IR in the units above: over every node, its own weight and texts plus,
// for each of its runs, the weighted elements and the texts those elements name; plus the
// definition targets, the node-to-resource table and the texts of the resources, anchors and
// diagnostics. Out-of-range parts count only what lies in range. Linear in the IR's tables, plus
// one sort of the pattern references.
// Its working tables may throw std::bad_alloc; check_decoded_caps reports that as a refused
// decode reservation.
[[nodiscard]] std::uint64_t decoded_reading_work(const SchemaIR& fields);

}  // namespace velquarix
