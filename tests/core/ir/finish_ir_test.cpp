/*
 * Tests finish_ir, which takes a builder, the root, an optional retrieval URI and per-resource
 * inputs, and returns a SchemaIR or an L2 error. The cases check one anonymous resource's tables
 * and how URIs and anchor names are laid out in the string blob and anchor table. They also check
 * that a URI or anchor order that is not canonical, an empty resource table, a def slot never
 * assigned, and the blob cap during URI interning are each refused. Errors are matched through
 * expect_error.
 */
#include "core/ir/finish_ir.hpp"
#include "tests/core/ir/expect_l2_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquarix {
namespace {

// A resource input with only its root set: no URI and empty anchor lists.
IrResourceInput anonymous(NodeId root) {
  IrResourceInput r;
  r.root = root;
  return r;
}

// The blob holds the pattern, then the unsupported node's keyword and path, giving "[a-z]not/not".
// The four nodes are s, n, the union and u. The one diagnostic points at u, so is_supported is
// false. The resource has no URI and two empty anchor runs.
TEST(FinishIr, SingleAnonymousResource) {
  LoweringOptions options;
  options.object_closure = ObjectClosure::Closed;
  options.max_diagnostics = 3;
  IrBuilder b(options);
  const NodeId s = *b.push_string_node("[a-z]", std::nullopt, std::nullopt, Charset::Body);
  const NodeId n = *b.push_node(node::Null{});
  const NodeId root = *b.push_union_node(std::vector<NodeId>{s, n});
  const NodeId u = *b.push_unsupported("not", UnsupportedReason::Complement, "/not");
  const std::uint32_t slot = *b.new_def_slot();
  // Assigning the slot to s is what makes def_targets equal {s}.
  ASSERT_TRUE(b.assign_def_slot(slot, s));

  std::vector<IrResourceInput> resources;
  resources.push_back(anonymous(root));
  const auto got = finish_ir(std::move(b), root, std::nullopt, std::move(resources));
  ASSERT_TRUE(got) << got.error();
  const SchemaIR& ir = **got;
  EXPECT_EQ(ir.ir_version, IR_VERSION);
  EXPECT_EQ(ir.root, root);
  EXPECT_EQ(ir.nodes.size(), 4u);
  EXPECT_EQ(ir.strings, "[a-z]not/not");
  EXPECT_EQ(ir.node_refs, (std::vector<NodeId>{s, n}));
  EXPECT_EQ(ir.node_resources, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(ir.def_targets, (std::vector<NodeId>{s}));
  EXPECT_FALSE(ir.retrieval_uri.has_value());
  ASSERT_EQ(ir.resources.size(), 1u);
  EXPECT_EQ(ir.resources[0], (IrResource{std::nullopt, root, {0, 0}, {0, 0}}));
  EXPECT_TRUE(ir.anchors.empty());
  EXPECT_EQ(ir.policy, options);
  ASSERT_EQ(ir.diagnostics.size(), 1u);
  EXPECT_EQ(ir.diagnostics[0].node, u);
  EXPECT_FALSE(ir.is_supported());
}

// The first slot is created but never assigned. finish_ir refuses it even though no node refers to
// it.
TEST(FinishIr, UnassignedSlotFailsEvenWithoutRef) {
  IrBuilder b;
  const NodeId root = *b.push_node(node::Null{});
  ASSERT_TRUE(b.new_def_slot());
  const std::uint32_t second = *b.new_def_slot();
  ASSERT_TRUE(b.assign_def_slot(second, root));
  std::vector<IrResourceInput> resources;
  resources.push_back(anonymous(root));
  expect_error(finish_ir(std::move(b), root, std::nullopt, std::move(resources)),
               ErrorCode::Malformed, "def slot never assigned a target");
}

// The retrieval URI is interned first, and resource 1's equal canonical URI reuses its text.
// Anchor names follow per resource, static before dynamic: a, b, c, meta. Resource 0 thus gets
// runs {0,2} and {2,1}, and resource 1 gets an empty static run at 3 and a dynamic run {3,1}.
TEST(FinishIr, LaysOutResourcesAndAnchorsAsGiven) {
  IrBuilder b;
  const NodeId r0 = *b.push_node(node::Null{});
  const NodeId a0 = *b.push_node(node::Boolean{});
  // The stamp tags nodes pushed after it with resource 1; setting it back to 0 keeps later pushes
  // on resource 0.
  b.set_resource_stamp(1);
  const NodeId r1 = *b.push_node(node::Null{});
  b.set_resource_stamp(0);

  std::vector<IrResourceInput> resources(2);
  resources[0].root = r0;
  resources[0].static_anchors = {{"a", a0}, {"b", r0}};
  resources[0].dynamic_anchors = {{"c", a0}};
  resources[1].root = r1;
  resources[1].canonical_uri = "https://example.com/s";
  resources[1].dynamic_anchors = {{"meta", r1}};
  const auto got =
      finish_ir(std::move(b), r0, std::string("https://example.com/s"), std::move(resources));
  ASSERT_TRUE(got) << got.error();
  const SchemaIR& ir = **got;
  // Retrieval URI first, then per resource: URI, static names, dynamic names.
  EXPECT_EQ(ir.strings, "https://example.com/sabcmeta");
  ASSERT_TRUE(ir.retrieval_uri.has_value());
  ASSERT_EQ(ir.resources.size(), 2u);
  EXPECT_EQ(ir.resources[1].uri, ir.retrieval_uri);  // one text, one StrRef
  EXPECT_EQ(ir.resources[0].static_anchors, (velquarix::Run{0, 2}));
  EXPECT_EQ(ir.resources[0].dynamic_anchors, (velquarix::Run{2, 1}));
  EXPECT_EQ(ir.resources[1].static_anchors, (velquarix::Run{3, 0}));
  EXPECT_EQ(ir.resources[1].dynamic_anchors, (velquarix::Run{3, 1}));
  ASSERT_EQ(ir.anchors.size(), 4u);
  EXPECT_EQ(ir.anchors[3].resource, 1u);
  EXPECT_EQ(ir.anchors[3].target, r1);
  EXPECT_EQ(*ir.str_at(ir.anchors[3].name), "meta");
}

// Resource URIs must be ascending, so "b" before "a" fails. Anchor names within a run must be
// ascending and unique. The resource table must not be empty.
TEST(FinishIr, NonCanonicalLayoutsReachTheValidator) {
  {
    IrBuilder b;
    const NodeId r0 = *b.push_node(node::Null{});
    b.set_resource_stamp(1);
    const NodeId r1 = *b.push_node(node::Null{});
    std::vector<IrResourceInput> resources(2);
    resources[0].root = r0;
    resources[0].canonical_uri = "https://example.com/b";
    resources[1].root = r1;
    resources[1].canonical_uri = "https://example.com/a";
    expect_error(finish_ir(std::move(b), r0, std::nullopt, std::move(resources)),
                 ErrorCode::Malformed, "resource URIs are duplicate or not canonical");
  }
  {
    IrBuilder b;
    const NodeId r0 = *b.push_node(node::Null{});
    std::vector<IrResourceInput> resources(1);
    resources[0].root = r0;
    resources[0].static_anchors = {{"b", r0}, {"a", r0}};
    expect_error(finish_ir(std::move(b), r0, std::nullopt, std::move(resources)),
                 ErrorCode::Malformed, "anchor names are duplicate or not canonical");
  }
  {
    IrBuilder b;
    const NodeId r0 = *b.push_node(node::Null{});
    expect_error(finish_ir(std::move(b), r0, std::nullopt, {}), ErrorCode::Malformed,
                 "resource table is empty or exceeds its cap");
  }
}

// The blob is filled to two bytes under kMaxStringBlobBytes, so interning the four-byte retrieval
// URI "a:bc" passes the cap.
TEST(FinishIr, BlobCapWhileInterningUris) {
  IrBuilder b;
  ASSERT_TRUE(b.intern_str(std::string(kMaxStringBlobBytes - 2, 'x')));
  const NodeId r0 = *b.push_node(node::Null{});
  std::vector<IrResourceInput> resources;
  resources.push_back(anonymous(r0));
  expect_error(finish_ir(std::move(b), r0, std::string("a:bc"), std::move(resources)),
               ErrorCode::InternalLimitExceeded, "strings blob cap");
}

}  // namespace
}  // namespace velquarix
