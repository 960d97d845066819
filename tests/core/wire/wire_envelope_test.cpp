/*
 * Tests the wire envelope, which is a 12-byte header, then the encoded IR payload, then a 32-byte
 * BLAKE3 checksum over everything before it. The encoding tests check three things: the byte
 * layout, that equal IRs give equal bytes, and that each field change shows in the bytes. The
 * round trips run the whole reader, validator included, and require equal fields, identical
 * re-encoding and equal canonical hashes. The decode tests check each rejection in the order the
 * reader applies them. They also flip every bit, cut every payload short, and push each decoded
 * cap one over its limit. `seal` from the test helpers builds checksummed envelopes apart from
 * `encode_wire`, so malformed payloads still reach the payload decoder.
 */
#include "core/wire/wire_envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/ir/canonical_hash.hpp"
#include "core/ir/ir_caps.hpp"
#include "core/ir/validate_ir.hpp"
#include "tests/core/wire/raw_payload.hpp"
#include "tests/core/wire/sample_irs.hpp"

namespace velquarix {
namespace {

using wire_test::Bytes;
using wire_test::Raw;
using wire_test::RawPayload;
using wire_test::seal;

// Wraps the byte vector as a span so each test can pass its `Bytes` straight to the reader.
Result<std::shared_ptr<const SchemaIR>> decode(const Bytes& bytes) {
  return decode_wire(std::span<const std::uint8_t>(bytes));
}

Bytes payload_of(const SchemaIR& ir) {
  Bytes out;
  encode_ir_payload(ir, out);
  return out;
}

// Builds an expected error at stage L2. `observed` is set only when given, and it takes part in
// the equality checks against the decoder's error.
EngineError wire_error(ErrorCode code, std::string_view message,
                       std::optional<std::string_view> observed = std::nullopt) {
  EngineError e = EngineError::make(code, Stage::L2, message);
  if (observed) e.observed.emplace(*observed);
  return e;
}

// Shared by every case that fails inside the payload decoder, since that decoder reports each
// structural failure with this one error.
const EngineError kPayloadFailed = wire_error(ErrorCode::Malformed, "payload failed to decode");

// ---------------------------------------------------------------------------------------------
// Writing

TEST(WireEncode, HeaderPayloadAndChecksum) {
  const SchemaIR ir = wire_test::minimal_ir();
  const Bytes wire = encode_wire(ir);
  const Bytes payload = payload_of(ir);
  // 44 bytes of envelope: a 12-byte header (4 magic, 2 format, 2 ir_version, 4 length) plus the
  // 32-byte checksum.
  ASSERT_EQ(wire.size(), payload.size() + 44);
  // "VQIR", format 1, ir_version 6, then the payload length, all little-endian.
  const Bytes header = Raw{}.u8('V').u8('Q').u8('I').u8('R').u16(1).u16(6).u32(payload.size()).b;
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), header);
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end() - 32), payload);
  // The checksum is plain BLAKE3 over everything before it; the test writer seals the same way.
  EXPECT_EQ(wire, seal(payload));
}

// Each change touches a different part of the IR: the root, the policy, the diagnostics, the
// literal table, the string blob, a node's fields and the pair order. No part may be left out of
// the encoding or be encoded in an order-insensitive way.
TEST(WireEncode, EqualIrsEncodeEquallyAndAnyDifferenceShows) {
  const Bytes base = encode_wire(wire_test::kitchen_sink_ir());
  EXPECT_EQ(encode_wire(wire_test::kitchen_sink_ir()), base);
  struct Change {
    std::string_view what;
    std::function<void(SchemaIR&)> apply;
  };
  const Change changes[] = {
      {"root", [](SchemaIR& ir) { ir.root = 31; }},
      {"options", [](SchemaIR& ir) { ir.policy.max_diagnostics = 5; }},
      {"object closure option",
       [](SchemaIR& ir) { ir.policy.object_closure = ObjectClosure::Open; }},
      {"diagnostics", [](SchemaIR& ir) { ir.diagnostics.pop_back(); }},
      {"diagnostic span", [](SchemaIR& ir) { ir.diagnostics[0].span.reset(); }},
      {"a literal", [](SchemaIR& ir) { ir.literals[4] = ScalarLit::integer(6); }},
      {"the blob", [](SchemaIR& ir) { ir.strings[0] = 'H'; }},
      {"a node", [](SchemaIR& ir) { ir.nodes[13].as<node::Array>()->items_keyword = false; }},
      {"closure of an object",
       [](SchemaIR& ir) { ir.nodes[19].as<node::Object>()->closure = ObjectClosure::Closed; }},
      {"pair order",
       [](SchemaIR& ir) { std::swap(ir.dependent_required[0], ir.dependent_required[1]); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // A fresh copy per change, so each mismatch comes from that change alone.
    SchemaIR ir = wire_test::kitchen_sink_ir();
    c.apply(ir);
    EXPECT_NE(encode_wire(ir), base);
  }
}

// ---------------------------------------------------------------------------------------------
// Round trips through the whole reader, validator included

TEST(WireRoundTrip, SampleIrsDecodeEqualReencodeIdenticallyAndHashEqually) {
  for (const auto& sample : wire_test::kSampleIrs) {
    SCOPED_TRACE(sample.name);
    const SchemaIR ir = sample.make();
    // Validity is asserted first because the reader runs the validator, so an invalid sample would
    // fail the round trip for a reason outside the wire format.
    ASSERT_TRUE(validate_ir(ir).has_value())
        << "sample IRs must be valid: " << validate_ir(ir).error();
    const Bytes wire = encode_wire(ir);
    auto decoded = decode(wire);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const SchemaIR& back = **decoded;
    EXPECT_TRUE(wire_test::same_fields(back, ir));
    // Cached derived values are not written to the wire, so a decoded IR must start without them
    // and compute them again.
    EXPECT_EQ(back.canonical_hash_cell.get(), nullptr) << "derived cells start empty";
    EXPECT_EQ(back.routes_cell.get(), nullptr);
    // Byte-identical re-encoding of the decoded IR shows that decoding loses nothing the encoder
    // writes.
    EXPECT_EQ(encode_wire(back), wire);
    EXPECT_EQ(compute_canonical_hash(back), compute_canonical_hash(ir));
  }
}

// ---------------------------------------------------------------------------------------------
// Envelope checks, in their order

struct EnvelopeCase {
  std::string_view what;
  std::function<Bytes()> bytes;
  EngineError want;
};

// The envelope of the minimal IR, which the cases below damage by one byte or one field.
Bytes valid_envelope() {
  return encode_wire(wire_test::minimal_ir());
}

// Writes a header with the given fields, then zero bytes up to `total`. No checksum is computed,
// so such inputs fail at a header check or at the checksum.
Bytes with_header(std::uint64_t format, std::uint64_t version, std::uint64_t payload_len,
                  std::size_t total) {
  Raw r;
  r.u8('V').u8('Q').u8('I').u8('R').u16(format).u16(version).u32(payload_len);
  r.b.resize(total, 0);
  return r.b;
}

TEST(WireDecode, EnvelopeErrorTable) {
  const EngineError too_short =
      wire_error(ErrorCode::Malformed, "envelope shorter than the minimum header");
  const EngineError bad_magic = wire_error(ErrorCode::Malformed, "bad envelope magic");
  const EngineError bad_format =
      wire_error(ErrorCode::Malformed, "unsupported envelope format version");
  const EngineError bad_version = wire_error(ErrorCode::Malformed, "ir_version mismatch");
  const EngineError over_cap =
      wire_error(ErrorCode::Malformed, "declared payload exceeds the size cap");
  const EngineError bad_length =
      wire_error(ErrorCode::Malformed, "envelope length does not match the declared payload");
  const EngineError bad_checksum =
      wire_error(ErrorCode::ArtifactMismatch, "envelope checksum mismatch");

  // Cases go in the reader's check order: minimum length of 44, magic, format, ir_version, payload
  // cap, exact length, checksum, payload decode, trailing bytes, decoded ir_version, allocation
  // budget, validator. Several cases make an early and a later check both fail, to pin which one
  // runs first.
  const EnvelopeCase cases[] = {
      {"empty", [] { return Bytes{}; }, too_short},
      {"43 bytes of a valid envelope",
       [] {
         Bytes b = valid_envelope();
         // 43 is one byte below the 44-byte minimum, so even a valid prefix is too short.
         b.resize(43);
         return b;
       },
       too_short},
      {"43 zero bytes", [] { return Bytes(43, 0); }, too_short},
      {"magic",
       [] {
         Bytes b = valid_envelope();
         b[3] = 'X';
         return b;
       },
       bad_magic},
      {"magic checked before versions",
       [] {
         // Format 9 and version 9 are both wrong and the length is impossible, yet the lowered
         // first letter of the magic must be reported.
         Bytes b = with_header(9, 9, 0, 44);
         b[0] = 'v';
         return b;
       },
       bad_magic},
      {"format version 0", [] { return seal(payload_of(wire_test::minimal_ir()), 0); }, bad_format},
      {"format version 2", [] { return seal(payload_of(wire_test::minimal_ir()), 2); }, bad_format},
      {"ir_version 5", [] { return seal(payload_of(wire_test::minimal_ir()), 1, 5); }, bad_version},
      {"ir_version 7 before any length check", [] { return with_header(1, 7, 0xFFFF'FFFF, 44); },
       bad_version},
      {"payload over the cap although the input is long enough",
       [] { return with_header(1, 6, MAX_WIRE_PAYLOAD + 1, MAX_WIRE_PAYLOAD + 1 + 44); }, over_cap},
      {"payload over the cap, short input", [] { return with_header(1, 6, 0xFFFF'FFFF, 100); },
       over_cap},
      {"payload at the cap passes the cap check",
       [] { return with_header(1, 6, MAX_WIRE_PAYLOAD, 100); }, bad_length},
      {"payload at the cap with the exact length reaches the checksum",
       [] { return with_header(1, 6, MAX_WIRE_PAYLOAD, MAX_WIRE_PAYLOAD + 44); }, bad_checksum},
      {"one byte more",
       [] {
         Bytes b = valid_envelope();
         b.push_back(0);
         return b;
       },
       bad_length},
      {"one byte less",
       [] {
         Bytes b = valid_envelope();
         b.pop_back();
         return b;
       },
       bad_length},
      {"empty payload with a correct checksum", [] { return seal(Bytes{}); }, kPayloadFailed},
      {"trailing bytes after one complete IR",
       [] {
         Bytes p = payload_of(wire_test::minimal_ir());
         p.push_back(0);
         return seal(p);
       },
       wire_error(ErrorCode::Malformed, "payload has trailing bytes after decode")},
      {"payload ir_version 5 under a header saying 6",
       [] {
         SchemaIR ir = wire_test::minimal_ir();
         ir.ir_version = 5;
         return seal(payload_of(ir));
       },
       wire_error(ErrorCode::Malformed, "decoded ir_version mismatch")},
      {"node claim past the decode budget", [] { return seal(Raw{}.u16(6).u32(0).u64(699'051).b); },
       wire_error(ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap",
                  "decode allocation")},
      {"node claim of 2^40", [] { return seal(Raw{}.u16(6).u32(0).u64(std::uint64_t{1} << 40).b); },
       wire_error(ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap",
                  "decode allocation")},
      {"node claim at the decode budget", [] { return seal(Raw{}.u16(6).u32(0).u64(699'050).b); },
       kPayloadFailed},
      {"bad node tag",
       [] {
         RawPayload p;
         p.node_count = 1;
         // One node whose tag word is 21, which the payload decoder rejects.
         p.nodes.u32(21);
         return seal(p.bytes());
       },
       kPayloadFailed},
      {"no nodes and no resources: decodes, then fails validation",
       [] { return seal(RawPayload{}.bytes()); },
       wire_error(ErrorCode::Malformed, "root node id out of range")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode(c.bytes());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want) << got.error();
  }
}

TEST(WireDecode, EveryFlippedBitAfterTheHeaderIsAChecksumMismatch) {
  const EngineError want = wire_error(ErrorCode::ArtifactMismatch, "envelope checksum mismatch");
  for (const auto& sample : wire_test::kSampleIrs) {
    SCOPED_TRACE(sample.name);
    Bytes wire = encode_wire(sample.make());
    // Only bits after the header are flipped, since header flips fail earlier checks. Every
    // payload or checksum flip must be reported as a checksum mismatch, so the checksum is checked
    // before the payload is decoded.
    for (std::size_t i = kWireHeaderBytes; i < wire.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        wire[i] ^= static_cast<std::uint8_t>(1u << bit);
        auto got = decode(wire);
        ASSERT_FALSE(got.has_value()) << "byte " << i << " bit " << bit;
        ASSERT_EQ(got.error(), want) << "byte " << i << " bit " << bit;
        // The bit is flipped back before the next one, and the decode after the loops confirms the
        // envelope was restored.
        wire[i] ^= static_cast<std::uint8_t>(1u << bit);
      }
    }
    ASSERT_TRUE(decode(wire).has_value());
  }
}

TEST(WireDecode, EveryTruncatedPayloadFailsToDecode) {
  for (const auto& sample : wire_test::kSampleIrs) {
    SCOPED_TRACE(sample.name);
    const Bytes payload = payload_of(sample.make());
    // Each prefix is sealed with a correct checksum, so it reaches the payload decoder. Every cut
    // from 0 to one byte short must fail there, never in the validator.
    for (std::size_t cut = 0; cut < payload.size(); ++cut) {
      auto got = decode(seal(std::span<const std::uint8_t>(payload.data(), cut)));
      ASSERT_FALSE(got.has_value()) << "cut at " << cut;
      ASSERT_EQ(got.error(), kPayloadFailed) << "cut at " << cut;
    }
  }
}

// The decoded caps are enforced on a well-formed envelope, before the validator runs.
TEST(WireDecode, DecodedCapsStopOversizedTables) {
  struct Case {
    std::string_view what;
    std::function<void(SchemaIR&)> grow;
    EngineError want;
  };
  // Each case goes exactly one over its cap. The dependentRequired pairs are refused as Malformed
  // with no observed field, unlike the three arena caps.
  const Case cases[] = {
      {"262,145 nodes", [](SchemaIR& ir) { ir.nodes.resize(kMaxNodes + 1); },
       wire_error(ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "node count")},
      {"65,537 resources", [](SchemaIR& ir) { ir.resources.resize(kMaxResources + 1); },
       wire_error(ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap",
                  "resource count")},
      {"262,145 dependentRequired pairs",
       [](SchemaIR& ir) { ir.dependent_required.resize(kMaxDependentRequired + 1); },
       wire_error(ErrorCode::Malformed, "dependentRequired pair count exceeds cap")},
      {"literal texts one byte over, in a single literal",
       [](SchemaIR& ir) {
         ir.literals.push_back(ScalarLit::str(std::string(kMaxLiteralTextBytes + 1, 'x')));
       },
       wire_error(ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap",
                  "literal string bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaIR ir = wire_test::minimal_ir();
    c.grow(ir);
    auto got = decode(encode_wire(ir));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(WireDecode, AtTheCapsTheValidatorDecides) {
  // Exactly 262,144 nodes and literal texts of exactly 8 MiB pass the decoded caps; the
  // validator then judges the IR (here it is valid, every node being Boolean).
  SchemaIR ir = wire_test::minimal_ir();
  // Every node is Boolean, so exactly `kMaxNodes` nodes pass the node cap and still validate.
  ir.nodes.resize(kMaxNodes, node::Boolean{});
  // One resource index per node, since the node-to-resource table is kept the same length as the
  // nodes.
  ir.node_resources.assign(kMaxNodes, 0);
  // A single literal of exactly the text cap, one byte below the refused case above.
  ir.literals = {ScalarLit::str(std::string(kMaxLiteralTextBytes, 'x'))};
  auto got = decode(encode_wire(ir));
  ASSERT_TRUE(got.has_value()) << got.error();
  // All nodes survive the round trip at the cap.
  EXPECT_EQ((*got)->nodes.size(), kMaxNodes);
}

}  // namespace
}  // namespace velquarix
