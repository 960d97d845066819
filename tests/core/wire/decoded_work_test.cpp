// Former fault: runs and texts of a decoded IR may overlap, so a payload of a few megabytes could
// make the validator, the canonical hash and the routing analysis read terabytes. The decoder
// bounds that reading work before anything walks the IR.
//
// Former fault: the bound counted a child reference as one unit while the canonical hash feeds a
// 32-byte digest for it, so a 460 KB envelope of 23,000 unions passed and then held a core for
// about ten seconds in the hash. Units are now weighted by what the passes pay.

#include <gtest/gtest.h>

#include "core/ir/json_string_patterns.hpp"
#include "core/wire/payload_codec.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/wire/sample_irs.hpp"
#include "tests/core/wire/work_shapes.hpp"

namespace velquarix {
namespace {

using wire_test::minimal_ir;

// node i is a Union over node_refs[0 .. i): every node re-reads almost the whole arena.
SchemaIR overlapping_unions(std::uint32_t nodes) {
  SchemaIR ir = minimal_ir();
  ir.node_refs.assign(nodes, 0);
  for (std::uint32_t i = 1; i < nodes; ++i) ir.nodes.push_back(node::Union{velquarix::Run{0, i}});
  ir.node_resources.assign(ir.nodes.size(), 0);
  return ir;
}

void expect_work_cap(const EngineError& e) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L2);
  EXPECT_EQ(e.message, "decoded arena exceeds a cap");
  EXPECT_EQ(e.observed, "decode work");
}

TEST(DecodedReadingWork, OverlappingRunsAreRefusedBeforeValidation) {
  // 30,000 nodes over one shared prefix: about 450 million reads, far above the cap.
  const SchemaIR heavy = overlapping_unions(30'000);
  EXPECT_GT(decoded_reading_work(heavy), kMaxDecodedReadingWork);
  auto caps = check_decoded_caps(heavy);
  ASSERT_FALSE(caps.has_value());
  expect_work_cap(caps.error());

  // Through the envelope too: the same IR as wire bytes is refused with the same error.
  const auto bytes = encode_wire(heavy);
  auto decoded = decode_wire(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().observed, "decode work");

  // A few hundred such nodes are well within the cap and reach the validator as before.
  EXPECT_TRUE(check_decoded_caps(overlapping_unions(300)).has_value());
}

// The envelope of the report: 23,000 Unions, node i over node_refs[0 .. i) with node_refs[j] = j
// (so every branch is a back-edge and the IR would validate). It passes every other decode check,
// so only the work bound stands between it and seconds of hashing.
TEST(DecodedReadingWork, ReportedUnionEnvelopeIsRefused) {
  constexpr std::uint32_t kNodes = 23'000;
  SchemaIR ir = minimal_ir();
  ir.nodes[0] = node::Null{};
  for (std::uint32_t j = 0; j < kNodes; ++j) ir.node_refs.push_back(j);
  for (std::uint32_t i = 1; i < kNodes; ++i) ir.nodes.push_back(node::Union{velquarix::Run{0, i}});
  ir.root = kNodes - 1;
  ir.resources[0].root = ir.root;
  ir.node_resources.assign(kNodes, 0);
  const auto bytes = encode_wire(ir);
  EXPECT_GT(bytes.size(), 450'000u);
  EXPECT_LT(bytes.size(), 470'000u);

  auto decoded = decode_wire(bytes);
  ASSERT_FALSE(decoded.has_value());
  expect_work_cap(decoded.error());
  // Weighted, it is about thirty times the bound.
  EXPECT_GT(decoded_reading_work(ir), 25 * kMaxDecodedReadingWork);
}

// For each worst shape, the largest count of heavy nodes the bound accepts decodes and passes the
// caps, and one heavy node more is refused with the cap error, through the envelope as well.
TEST(DecodedReadingWork, WorstShapesJustUnderAndJustOverTheBound) {
  for (const auto& [shape, name] : wire_test::kWorkShapes) {
    SCOPED_TRACE(std::string(name));
    const std::uint32_t heavy = wire_test::largest_accepted_heavy_count(shape);
    ASSERT_GT(heavy, 0u);
    ASSERT_LT(heavy, 1u << 16);

    const SchemaIR under = wire_test::make_work_shape(shape, heavy);
    const std::uint64_t work = decoded_reading_work(under);
    EXPECT_LE(work, kMaxDecodedReadingWork);
    // Just under: within one heavy node of the bound.
    const SchemaIR over = wire_test::make_work_shape(shape, heavy + 1);
    const std::uint64_t over_work = decoded_reading_work(over);
    EXPECT_GT(over_work, kMaxDecodedReadingWork);
    EXPECT_GT(work, kMaxDecodedReadingWork - (over_work - work));

    const auto under_bytes = encode_wire(under);
    std::vector<std::uint8_t> payload;
    encode_ir_payload(under, payload);
    auto decoded = decode_ir_payload(payload);
    ASSERT_TRUE(decoded.has_value());
    const auto caps = check_decoded_caps(decoded->fields);
    EXPECT_TRUE(caps.has_value()) << fmt_engine_error(caps.error());
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
    // The whole envelope, validation included (a few tens of milliseconds in an optimised build).
    const auto whole = decode_wire(under_bytes);
    EXPECT_TRUE(whole.has_value()) << fmt_engine_error(whole.error());
#endif

    const auto refused = decode_wire(encode_wire(over));
    ASSERT_FALSE(refused.has_value());
    expect_work_cap(refused.error());
  }
}

// The largest IR the builder could make of length-bounded strings: every node but two a String of
// the 449-byte JSON character pattern (one text in the blob, named by each), under one Union.
// Each pattern is hashed per node, but scanned once; the IR stays well within the bound.
TEST(DecodedReadingWork, BuilderSizedIrOfOnePatternIsAccepted) {
  SchemaIR ir = minimal_ir();
  ir.nodes[0] = node::Null{};
  wire_test::BlobWriter blob;
  const StrRef pattern = blob.add(JSON_STRING_CHAR_PATTERN);
  ir.strings = std::move(blob.bytes);
  for (std::uint32_t i = 1; i + 1 < kMaxNodes; ++i) {
    node::String s;
    s.pattern = pattern;
    s.charset = Charset::PerChar;
    s.max_length = i;
    ir.nodes.push_back(s);
    ir.node_refs.push_back(i);
  }
  ir.nodes.push_back(
      node::Union{velquarix::Run{0, static_cast<std::uint32_t>(ir.node_refs.size())}});
  ir.root = kMaxNodes - 1;
  ir.resources[0].root = ir.root;
  ir.node_resources.assign(kMaxNodes, 0);
  ASSERT_EQ(ir.nodes.size(), kMaxNodes);

  EXPECT_LT(decoded_reading_work(ir), kMaxDecodedReadingWork / 3 * 2);
  EXPECT_TRUE(check_decoded_caps(ir).has_value());
}

TEST(DecodedReadingWork, TextsNamingTheWholeBlobAreCounted) {
  SchemaIR ir = minimal_ir();
  ir.strings.assign(1 << 20, 'a');
  // 300 field records, each naming the whole 1 MiB blob, read by one Object node.
  ir.props.assign(300, PropRecord{StrRef{0, 1u << 20}, 0});
  node::Object obj;
  obj.fields = velquarix::Run{0, 300};
  obj.required = RequiredBits{0, 300};
  ir.nodes.push_back(obj);
  ir.node_resources.assign(ir.nodes.size(), 0);
  EXPECT_GT(decoded_reading_work(ir), kMaxDecodedReadingWork);
  EXPECT_EQ(check_decoded_caps(ir).error().observed, "decode work");

  // Runs and texts past their arenas count only what lies in range.
  ir.props.resize(10);
  EXPECT_LT(decoded_reading_work(ir), 11 * (kWorkPerTextByte << 20));
}

// A pattern text is scanned once per distinct (offset, length), but windows that overlap in the
// blob are distinct texts and each counts.
TEST(DecodedReadingWork, DistinctPatternTextsCountTheirScan) {
  SchemaIR shared = minimal_ir();
  shared.strings.assign(1 << 16, 'a');
  SchemaIR windows = shared;
  for (std::uint32_t i = 0; i < 64; ++i) {
    node::String s;
    s.charset = Charset::Body;
    s.pattern = StrRef{0, 1u << 15};
    shared.nodes.push_back(s);
    s.pattern = StrRef{i, 1u << 15};
    windows.nodes.push_back(s);
  }
  const std::uint64_t once = decoded_reading_work(shared);
  const std::uint64_t each = decoded_reading_work(windows);
  EXPECT_EQ(each - once, 63 * kWorkPerPatternScanByte << 15);
}

TEST(DecodedReadingWork, SampleIrsStayFarBelowTheCap) {
  for (const SchemaIR& ir :
       {wire_test::minimal_ir(true), wire_test::recursive_ir(), wire_test::kitchen_sink_ir()}) {
    EXPECT_LT(decoded_reading_work(ir), kMaxDecodedReadingWork / 10'000);
    EXPECT_TRUE(check_decoded_caps(ir).has_value());
  }
}

}  // namespace
}  // namespace velquarix
