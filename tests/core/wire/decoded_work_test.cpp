// Former fault: runs and texts of a decoded IR may overlap, so a payload of a few megabytes could
// make the validator, the canonical hash and the routing analysis read terabytes. The decoder
// bounds that reading work before anything walks the IR.

#include <gtest/gtest.h>

#include "core/wire/payload_codec.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/wire/sample_irs.hpp"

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

TEST(DecodedReadingWork, OverlappingRunsAreRefusedBeforeValidation) {
  // 30,000 nodes over one shared prefix: about 450 million reads, far above the cap.
  const SchemaIR heavy = overlapping_unions(30'000);
  EXPECT_GT(decoded_reading_work(heavy), kMaxDecodedReadingWork);
  auto caps = check_decoded_caps(heavy);
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(caps.error().stage, Stage::L2);
  EXPECT_EQ(caps.error().message, "decoded arena exceeds a cap");
  EXPECT_EQ(caps.error().observed, "decode work");

  // Through the envelope too: the same IR as wire bytes is refused with the same error.
  const auto bytes = encode_wire(heavy);
  auto decoded = decode_wire(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().observed, "decode work");

  // A few hundred such nodes are well within the cap and reach the validator as before.
  EXPECT_TRUE(check_decoded_caps(overlapping_unions(300)).has_value());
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
  EXPECT_LT(decoded_reading_work(ir), 20u << 20);
}

TEST(DecodedReadingWork, SampleIrsStayFarBelowTheCap) {
  for (const SchemaIR& ir :
       {wire_test::minimal_ir(true), wire_test::recursive_ir(), wire_test::kitchen_sink_ir()}) {
    EXPECT_LT(decoded_reading_work(ir), 10'000u);
    EXPECT_TRUE(check_decoded_caps(ir).has_value());
  }
}

}  // namespace
}  // namespace velquarix
