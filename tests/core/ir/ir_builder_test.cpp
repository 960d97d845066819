/*
 * Exercises IrBuilder's arenas one at a time: text interning into a single string blob,
 * hash-consed nodes keyed by resource stamp, node-ref and property runs, definition slots, and
 * unsupported nodes with their diagnostics. Each cap test fills an arena exactly to its limit. It
 * then checks that one more new entry fails with InternalLimitExceeded and leaves the arena's size
 * unchanged, while content already stored is still found. Every test builds its own IrBuilder, so
 * no state is shared between tests.
 */
#include "core/ir/ir_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/ir_caps.hpp"
#include "tests/core/ir/expect_l2_error.hpp"

namespace velquarix {
namespace {

// Builds an Integer node whose first field is v and whose other two fields are absent, so distinct
// values of v give distinct nodes.
Node integer_min(std::int64_t v) {
  return node::Integer{v, std::nullopt, std::nullopt};
}

// A new text's reference is the blob's size at that moment plus the text's length, so "abc" gets
// {0, 3}. The empty text then gets {3, 0}.
TEST(IrBuilder, InternsEachTextOnce) {
  IrBuilder b;
  const auto abc = b.intern_str("abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(*abc, (StrRef{0, 3}));
  const auto empty = b.intern_str("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (StrRef{3, 0}));  // the blob offset of its first interning
  ASSERT_TRUE(b.intern_str("de"));
  EXPECT_EQ(*b.intern_str("abc"), *abc);
  EXPECT_EQ(*b.intern_str(""), *empty);
  // The empty text adds no bytes, so the blob holds only "abc" and "de".
  EXPECT_EQ(b.strings(), "abcde");
  // A text that is only a part of a stored one is stored anew.
  EXPECT_EQ(*b.intern_str("bc"), (StrRef{5, 2}));
  // A view into the blob itself is a valid argument.
  const std::string blob_copy_of_de = std::string(b.text(StrRef{3, 2}));
  // "de" already sits at offset 3, so the lookup succeeds and appends nothing; the copy taken
  // beforehand lets the next check avoid reading through a view into the blob.
  EXPECT_EQ(*b.intern_str(b.text(StrRef{3, 2})), (StrRef{3, 2}));
  EXPECT_EQ(blob_copy_of_de, "de");
}

// A text of kMaxStringBlobBytes - 1 bytes plus the one-byte "y" fills the blob to exactly the cap.
TEST(IrBuilder, StringBlobCapAtTheBoundary) {
  IrBuilder b;
  const std::string big(kMaxStringBlobBytes - 1, 'x');
  ASSERT_TRUE(b.intern_str(big));
  const auto last = b.intern_str("y");  // exactly at the cap
  ASSERT_TRUE(last);
  EXPECT_EQ(b.strings().size(), kMaxStringBlobBytes);
  // Any new non-empty text would now exceed the cap by at least one byte.
  expect_error(b.intern_str("z"), ErrorCode::InternalLimitExceeded, "strings blob cap");
  EXPECT_EQ(b.strings().size(), kMaxStringBlobBytes);
  // Texts already stored are still found at the cap, and the empty text still fits.
  EXPECT_EQ(*b.intern_str("y"), *last);
  EXPECT_EQ(*b.intern_str(big), (StrRef{0, kMaxStringBlobBytes - 1}));
  // This is the builder's first empty text, so its offset is the current blob size, which equals
  // the cap; it appends nothing, so it fits.
  EXPECT_EQ(*b.intern_str(""), (StrRef{kMaxStringBlobBytes, 0}));
}

// Ids are handed out in push order, so the i-th distinct node gets id i.
TEST(IrBuilder, NodeCapAtTheBoundary) {
  IrBuilder b;
  for (std::uint32_t i = 0; i < kMaxNodes; ++i) {
    const auto id = b.push_node(integer_min(i));
    ASSERT_TRUE(id) << i;
    ASSERT_EQ(*id, i);
  }
  EXPECT_EQ(b.nodes().size(), kMaxNodes);
  // integer_min(-1) matches no stored node, so it needs a new slot and hits the cap.
  expect_error(b.push_node(integer_min(-1)), ErrorCode::InternalLimitExceeded, "node cap");
  // An identical node of the same resource is still returned...
  EXPECT_EQ(*b.push_node(integer_min(0)), 0u);
  EXPECT_EQ(*b.push_node(integer_min(kMaxNodes - 1)), kMaxNodes - 1);
  // ...but the same node under another stamp is a new node.
  b.set_resource_stamp(1);
  // Under stamp 1 the lookup misses, so a new slot is needed even though stamp 0 holds an
  // identical node.
  expect_error(b.push_node(integer_min(0)), ErrorCode::InternalLimitExceeded, "node cap");
  EXPECT_EQ(b.nodes().size(), kMaxNodes);
  // node_resources runs parallel to nodes, holding one stamp per node.
  EXPECT_EQ(b.node_resources().size(), kMaxNodes);
}

// The same node pushed under stamps 0 and 1 gets two ids. Returning to a stamp finds that stamp's
// copy again.
TEST(IrBuilder, HashConsingIsPerResourceStamp) {
  IrBuilder b;
  const StrRef pattern = *b.intern_str("[a-z]*");
  const Node s = node::String{pattern, std::nullopt, std::nullopt, Charset::Body};
  const NodeId in0 = *b.push_node(s);
  b.set_resource_stamp(1);
  const NodeId in1 = *b.push_node(s);
  EXPECT_NE(in0, in1);
  EXPECT_EQ(*b.push_node(s), in1);
  b.set_resource_stamp(0);
  EXPECT_EQ(*b.push_node(s), in0);
  EXPECT_EQ(b.node_resources(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(b.nodes().size(), 2u);
}

TEST(IrBuilder, NodeIdentityFollowsNodeEquality) {
  IrBuilder b;
  // Fields that equality ignores (the schema id under a non-schema policy) do not split nodes.
  node::Array a1{ItemsSpec{ItemsPolicy::None, 0}, 0, std::nullopt, false, std::nullopt, true};
  node::Array a2 = a1;
  a2.items.schema = 7;
  // Under ItemsPolicy::None the schema id is ignored, so setting it to 7 still yields a7 the same
  // node.
  EXPECT_EQ(*b.push_node(a1), *b.push_node(a2));
  // A contains constraint ignores its schema id unless the policy is Schema.
  node::Array c1 = a1;
  c1.contains = ContainsConstraint{ContainsPolicy::True, 0, 1, std::nullopt};
  node::Array c2 = c1;
  c2.contains->schema = 9;
  const NodeId c = *b.push_node(c1);
  EXPECT_EQ(*b.push_node(c2), c);
  // a1 has no contains constraint at all, so it differs from c.
  EXPECT_NE(*b.push_node(a1), c);
  // Everything else does: a different flag, an absent versus a zero optional.
  node::Array d = a1;
  d.items_keyword = false;
  EXPECT_NE(*b.push_node(d), *b.push_node(a1));
  const NodeId no_max = *b.push_node(node::Integer{std::nullopt, std::nullopt, std::nullopt});
  const NodeId zero_max = *b.push_node(node::Integer{std::nullopt, 0, std::nullopt});
  // An absent optional and a zero optional make distinct nodes.
  EXPECT_NE(no_max, zero_max);
  // Kinds without fields are equal by kind alone.
  EXPECT_EQ(*b.push_node(node::Null{}), *b.push_node(node::Null{}));
  EXPECT_NE(*b.push_node(node::Null{}), *b.push_node(node::Never{}));
  // Numbers: 128-bit mantissas compare in full.
  node::Number n1;
  // The mantissa 2^100 needs more than 64 bits; n2's mantissa is 2^100 + 1.
  n1.minimum = NumberBound{static_cast<i128>(1) << 100, 3, false};
  node::Number n2 = n1;
  n2.minimum->mantissa += 1;
  EXPECT_NE(*b.push_node(n1), *b.push_node(n2));
  EXPECT_EQ(*b.push_node(n1), *b.push_node(n1));
}

TEST(IrBuilder, RunsAreStoredOnce) {
  IrBuilder b;
  const std::vector<NodeId> ids{3, 1, 2};
  const velquarix::Run r = *b.intern_node_ref_run(ids);
  EXPECT_EQ(r, (velquarix::Run{0, 3}));
  EXPECT_EQ(*b.intern_node_ref_run(ids), r);
  // {1, 2} matches the tail of the first run at offset 1, but it is appended anew at offset 3.
  EXPECT_EQ(*b.intern_node_ref_run(std::vector<NodeId>{1, 2}),
            (velquarix::Run{3, 2}));  // no sharing of tails
  const velquarix::Run empty = *b.intern_node_ref_run({});
  EXPECT_EQ(empty, (velquarix::Run{5, 0}));
  ASSERT_TRUE(b.intern_node_ref_run(std::vector<NodeId>{9}));
  // The first empty run took the arena size at that time (5). Later requests return that same run
  // even after {9} raised the size to 6.
  EXPECT_EQ(*b.intern_node_ref_run({}), empty);
  EXPECT_EQ(b.node_refs(), (std::vector<NodeId>{3, 1, 2, 1, 2, 9}));

  const StrRef a = *b.intern_str("a");
  const std::vector<PropRecord> props{{a, 1}, {a, 2}};
  // Props live in their own arena, so this first prop run starts at 0 despite the node refs stored
  // before it.
  const velquarix::Run p = *b.intern_prop_run(props);
  EXPECT_EQ(p, (velquarix::Run{0, 2}));
  EXPECT_EQ(*b.intern_prop_run(props), p);
  EXPECT_EQ(b.props().size(), 2u);
}

TEST(IrBuilder, RunCapsAtTheBoundary) {
  IrBuilder b;
  std::vector<NodeId> ids(kMaxNodeRefs);
  for (std::uint32_t i = 0; i < kMaxNodeRefs; ++i) ids[i] = i;
  const velquarix::Run full = *b.intern_node_ref_run(ids);
  EXPECT_EQ(full.count, kMaxNodeRefs);
  // Even a single new ref exceeds the full arena.
  expect_error(b.intern_node_ref_run(std::vector<NodeId>{1}), ErrorCode::InternalLimitExceeded,
               "node refs cap");
  EXPECT_EQ(*b.intern_node_ref_run(ids), full);
  EXPECT_EQ(*b.intern_node_ref_run({}),
            (velquarix::Run{kMaxNodeRefs, 0}));  // nothing to append fits

  std::vector<PropRecord> props(kMaxProps);
  // Names reuse StrRef{0, 0} without interning anything; only the count matters here.
  for (std::uint32_t i = 0; i < kMaxProps; ++i) props[i] = PropRecord{StrRef{0, 0}, i};
  const velquarix::Run all = *b.intern_prop_run(props);
  expect_error(b.intern_prop_run(std::vector<PropRecord>{{StrRef{0, 0}, 7}}),
               ErrorCode::InternalLimitExceeded, "props cap");
  EXPECT_EQ(*b.intern_prop_run(props), all);
  EXPECT_EQ(b.props().size(), kMaxProps);
}

TEST(IrBuilder, DefinitionSlots) {
  IrBuilder b;
  EXPECT_EQ(*b.new_def_slot(), 0u);
  EXPECT_EQ(*b.new_def_slot(), 1u);
  EXPECT_FALSE(b.def_slot_target(0).has_value());
  // Only slots 0 and 1 exist, so index 2 is out of range.
  expect_error(b.assign_def_slot(2, 0), ErrorCode::Malformed, "def slot index out of range");
  ASSERT_TRUE(b.assign_def_slot(1, 5));
  EXPECT_EQ(b.def_slot_target(1), std::optional<NodeId>(5));
  // A slot can be assigned once; the refused second assignment leaves target 5 in place.
  expect_error(b.assign_def_slot(1, 6), ErrorCode::Malformed, "def slot already assigned");
  EXPECT_EQ(b.def_slot_target(1), std::optional<NodeId>(5));
  // Starts at 2 because two slots already exist, so the loop ends with exactly kMaxDefSlots slots.
  for (std::uint32_t i = 2; i < kMaxDefSlots; ++i) ASSERT_TRUE(b.new_def_slot());
  expect_error(b.new_def_slot(), ErrorCode::InternalLimitExceeded, "def slot cap");
  EXPECT_EQ(b.def_slot_count(), kMaxDefSlots);
}

// The keyword and reason identify the node, while the pointer goes only into the diagnostic. Every
// call therefore adds a diagnostic, but u1 and u2 share one node.
TEST(IrBuilder, UnsupportedNodesAreSharedAndEachDiagnosticKept) {
  IrBuilder b;
  const NodeId u1 = *b.push_unsupported("uniqueItems", UnsupportedReason::SetDistinctness, "/a");
  const NodeId u2 = *b.push_unsupported("uniqueItems", UnsupportedReason::SetDistinctness, "/b");
  const NodeId u3 = *b.push_unsupported("uniqueItems", UnsupportedReason::UnsupportedKeyword, "/a");
  EXPECT_EQ(u1, u2);
  EXPECT_NE(u1, u3);
  ASSERT_EQ(b.diagnostics().size(), 3u);
  // Keyword interned before pointer.
  EXPECT_EQ(b.strings(), "uniqueItems/a/b");
  const Diagnostic& d = b.diagnostics()[1];
  EXPECT_EQ(d.node, u1);
  EXPECT_EQ(d.keyword, (StrRef{0, 11}));
  // This is the second call's diagnostic, so its pointer is "/b", which follows "uniqueItems" (11
  // bytes) and "/a" (2 bytes) at offset 13.
  EXPECT_EQ(d.pointer, (StrRef{13, 2}));
  EXPECT_FALSE(d.span.has_value());
  EXPECT_EQ(d.reason, UnsupportedReason::SetDistinctness);
  const auto* node = b.nodes()[u1].as<node::Unsupported>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->keyword, d.keyword);
}

// With max_diagnostics set to 1, the second unsupported push is refused.
TEST(IrBuilder, DiagnosticsCapFromOptions) {
  LoweringOptions options;
  options.max_diagnostics = 1;
  IrBuilder b(options);
  ASSERT_TRUE(b.push_unsupported("not", UnsupportedReason::Complement, ""));
  const std::size_t blob = b.strings().size();
  expect_error(b.push_unsupported("oneOf", UnsupportedReason::ExactlyOne, "/x"),
               ErrorCode::TooManyDiagnostics, "diagnostics buffer is full");
  // The cap is checked first: nothing was interned or pushed.
  EXPECT_EQ(b.strings().size(), blob);
  // The only node is the "not" node from the first call.
  EXPECT_EQ(b.nodes().size(), 1u);
  EXPECT_EQ(b.diagnostics().size(), 1u);
}

// The options allow more diagnostics than the builder's own kMaxDiagnostics, so the builder's cap
// is the one that stops the pushes.
TEST(IrBuilder, DiagnosticsHardCap) {
  LoweringOptions options;
  options.max_diagnostics = 100'000;  // above the builder's own cap
  IrBuilder b(options);
  for (std::uint32_t i = 0; i < kMaxDiagnostics; ++i) {
    ASSERT_TRUE(b.push_unsupported("not", UnsupportedReason::Complement, "/p")) << i;
  }
  // Identical pushes share one node; only the diagnostics grow.
  EXPECT_EQ(b.nodes().size(), 1u);
  expect_error(b.push_unsupported("not", UnsupportedReason::Complement, "/p"),
               ErrorCode::TooManyDiagnostics, "diagnostics buffer is full");
}

// A limit of zero leaves no room even for the first diagnostic.
TEST(IrBuilder, ZeroMaxDiagnosticsRefusesTheFirst) {
  LoweringOptions options;
  options.max_diagnostics = 0;
  IrBuilder b(options);
  expect_error(b.push_unsupported("not", UnsupportedReason::Complement, ""),
               ErrorCode::TooManyDiagnostics, "diagnostics buffer is full");
}

}  // namespace
}  // namespace velquarix
