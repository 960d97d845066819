// `$dynamicRef` resolution through the scope chain of a lease: outermost declaration, fallback,
// the depth bound, the binding-slot memo and the reference-cycle bound.

#include <gtest/gtest.h>

#include <vector>

#include "session_test_support.hpp"

namespace velquarix {
namespace {

using test::kMax;

// Nodes of the plan below. Resource 0 declares the dynamic anchor "a" at kOuterTarget, resource 1
// at kInnerTarget; the reference sits in resource 8, which declares nothing, and falls back to
// kFallback in resource 2.
enum : NodeId {
  kDynamicRef = 0,
  kFallback = 1,
  kOuterTarget = 2,
  kInnerTarget = 3,
  kOther = 4,
  kLoopOuter = 5,    // a reference to kLoopInner, in resource 3 which declares "b" at itself
  kLoopInner = 6,    // `$dynamicRef` to "b", in resource 4
  kUndeclared = 7,   // `$dynamicRef` whose anchor has no dynamic declaration
  kRootRef = 8,      // `$dynamicRef` to "a" in resource 0
  kReaching = 9,     // a reference in resource 1 to kDynamicRef
  kNodes = 10,
};

std::shared_ptr<StructuredPlan> dynamic_plan() {
  auto plan = std::make_shared<StructuredPlan>();
  plan->nodes.resize(kNodes);
  plan->nodes[kDynamicRef] = NodePlan(NodePlan::DynamicReference{kFallback, 0});
  plan->nodes[kFallback] = NodePlan(NodePlan::Regular{test::dfa("1")});
  plan->nodes[kOuterTarget] = NodePlan(NodePlan::Regular{test::dfa("2")});
  plan->nodes[kInnerTarget] = NodePlan(NodePlan::Regular{test::dfa("3")});
  plan->nodes[kOther] = NodePlan(NodePlan::Regular{test::dfa("4")});
  plan->nodes[kLoopOuter] = NodePlan(NodePlan::Reference{kLoopInner});
  plan->nodes[kLoopInner] = NodePlan(NodePlan::DynamicReference{kLoopInner, 1});
  plan->nodes[kUndeclared] = NodePlan(NodePlan::DynamicReference{kFallback, 2});
  plan->nodes[kRootRef] = NodePlan(NodePlan::DynamicReference{kFallback, 0});
  plan->nodes[kReaching] = NodePlan(NodePlan::Reference{kDynamicRef});
  plan->node_resources = {8, 2, 0, 1, 0, 3, 4, 8, 0, 1};
  // IR anchor records: 0 = "a" (resource 0), 1 = "b", 2 = a plain anchor.
  plan->dynamic_anchors.anchor_name_ids = {0, 1, kNoDynamicAnchorName};
  plan->dynamic_anchors.entries = {{0, 0, kOuterTarget}, {0, 1, kInnerTarget}, {1, 3, kLoopOuter}};
  plan->uses_dynamic_scopes = true;
  return plan;
}

// A chain of scope nodes for `resources`, outermost first; the leaf's lease and the others kept.
struct Chain {
  std::vector<ScopeLease> leases;
  [[nodiscard]] ScopeLease leaf() const { return clone_scope_lease(leases.back()); }
};

Chain chain(const std::shared_ptr<ScopeTable>& table, const std::vector<std::uint32_t>& resources) {
  Chain c;
  for (const std::uint32_t r : resources) {
    auto lease = take_scope_node(table, r, c.leases.empty() ? nullptr : &c.leases.back());
    EXPECT_TRUE(lease.has_value());
    c.leases.push_back(std::move(*lease));
  }
  return c;
}

TEST(DynamicScope, OutermostDeclarationWinsElseTheInitialTarget) {
  const auto plan = dynamic_plan();
  auto table = try_new_scope_table(16, 3);
  struct Case {
    const char* why;
    std::vector<std::uint32_t> resources;
    NodeId node;
    NodeId want;
  };
  const Case cases[] = {
      {"declared in both resources of the scope: the outer", {0, 1}, kDynamicRef, kOuterTarget},
      {"declared in the inner one only", {5, 1}, kDynamicRef, kInnerTarget},
      {"outer declaration below an undeclaring root", {6, 0, 7, 1, 7}, kDynamicRef, kOuterTarget},
      {"no declaration on the chain", {5, 6}, kDynamicRef, kFallback},
      {"anchor without dynamic declarations", {0, 1}, kUndeclared, kFallback},
      {"the reference's own resource is in scope", {5, 6}, kRootRef, kOuterTarget},
      // A reference passes through resource 1 on its way: that resource joins the scope.
      {"a resource passed through by a reference", {5, 6}, kReaching, kInnerTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Chain scope = chain(table, c.resources);
    auto got = acquire_scope_lease(*plan, c.node, scope.leaf());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, c.want);
    // The lease is the scope of the node reached: its resource, below the chain's leaf.
    const ScopeNode& entered = table->nodes[got->second.node()];
    EXPECT_EQ(entered.scope_id, plan->node_resources[c.want]);
    EXPECT_GE(entered.depth, c.resources.size());
  }
  EXPECT_EQ(test::free_scope_nodes(*table), 16u);
}

TEST(DynamicScope, ChainLengthIsBoundedByTheScopeDepth) {
  const auto plan = dynamic_plan();
  ASSERT_EQ(plan->limits.dynamic_scope_depth, 256u);
  auto table = try_new_scope_table(600, 3);
  std::vector<std::uint32_t> resources(256, 9);
  // The declaration sits at the far end of the walk; the leaf is in the target's resource, so
  // the answer enters no further scope.
  resources.front() = 0;
  resources.back() = 0;
  Chain scope = chain(table, resources);
  auto walked = acquire_scope_lease(*plan, kRootRef, scope.leaf());
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->first, kOuterTarget);
  // One more scope node: the walk stops at 257, and so does entering another resource from 256.
  Chain deeper = chain(table, {0});
  auto root = std::move(deeper.leases.front());
  Chain longer;
  longer.leases.push_back(std::move(root));
  // 257 nodes, the leaf again in resource 0, so that the reference enters nothing.
  for (int i = 0; i < 256; ++i) {
    longer.leases.push_back(*take_scope_node(table, i == 255 ? 0 : 9, &longer.leases.back()));
  }
  auto refused = acquire_scope_lease(*plan, kRootRef, longer.leaf());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (StructuredRuntimeError{LimitKind::DynamicScopeDepth, 257, 256}));
  auto entering = acquire_scope_lease(*plan, kInnerTarget, scope.leaf());
  ASSERT_FALSE(entering.has_value());
  EXPECT_EQ(entering.error(), (StructuredRuntimeError{LimitKind::DynamicScopeDepth, 257, 256}));
  // A site without a declared anchor still gets the depth check.
  plan->node_resources[kUndeclared] = 9;
  auto undeclared = acquire_scope_lease(*plan, kUndeclared, longer.leaf());
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error().kind, LimitKind::DynamicScopeDepth);
}

TEST(DynamicScope, MemoAnswersOnlyForTheSameLiveScopeNode) {
  const auto plan = dynamic_plan();
  auto table = try_new_scope_table(8, 3);
  Chain scope = chain(table, {0, 1, 0});
  const std::uint32_t leaf = scope.leases.back().node();
  ASSERT_EQ(acquire_scope_lease(*plan, kRootRef, scope.leaf())->first, kOuterTarget);
  BindingSlot& slot = table->bindings[0];
  EXPECT_EQ(slot.version.load(), 2u);
  EXPECT_EQ(slot.scope_node.load(), leaf);
  EXPECT_EQ(slot.resolved.load(), kOuterTarget);
  // Planting another answer in the slot shows that a repeat is answered from it.
  slot.resolved.store(kOther);
  EXPECT_EQ(acquire_scope_lease(*plan, kRootRef, scope.leaf())->first, kOther);
  // Another initial target for the same name and node does not use the slot.
  // (kUndeclared's anchor is not dynamic, so it never touches the slot either.)
  EXPECT_EQ(acquire_scope_lease(*plan, kUndeclared, scope.leaf())->first, kFallback);
  // A writer holding the slot (odd version) makes readers walk again.
  slot.version.store(3);
  EXPECT_EQ(acquire_scope_lease(*plan, kRootRef, scope.leaf())->first, kOuterTarget);
  slot.version.store(2);
  EXPECT_EQ(acquire_scope_lease(*plan, kRootRef, scope.leaf())->first, kOther);
  // Free the chain and take the same nodes again, now under resources 5 and 1: the slot names
  // the same index but an old generation.
  scope.leases.clear();
  Chain again = chain(table, {5, 1, 0});
  ASSERT_EQ(again.leases.back().node(), leaf);
  EXPECT_EQ(acquire_scope_lease(*plan, kRootRef, again.leaf())->first, kInnerTarget);
  EXPECT_EQ(slot.resolved.load(), kInnerTarget);
  // An exhausted version is never written again.
  slot.version.store(kMax - 1);
  again.leases.clear();
  Chain third = chain(table, {0});
  EXPECT_EQ(acquire_scope_lease(*plan, kRootRef, third.leaf())->first, kOuterTarget);
  EXPECT_EQ(slot.version.load(), kMax - 1);
  EXPECT_EQ(slot.resolved.load(), kInnerTarget);
}

TEST(DynamicScope, ReferenceCycleThroughADynamicReferenceFails) {
  // o -> i -> $dynamicRef "b" -> o: o's resource declares "b" at o itself.
  const auto plan = dynamic_plan();
  auto table = try_new_scope_table(64, 3);
  Chain scope = chain(table, {3});
  auto got = acquire_scope_lease(*plan, kLoopOuter, scope.leaf());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (StructuredRuntimeError{LimitKind::RecursionDepth, kMax,
                                                 plan->limits.recursion_depth}));
  scope.leases.clear();
  EXPECT_EQ(test::free_scope_nodes(*table), 64u);
}

}  // namespace
}  // namespace velquarix
