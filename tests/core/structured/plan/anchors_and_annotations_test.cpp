/*
 * Tests two plan steps built from hand-made IR. plan_dynamic_anchors numbers dynamic anchor names
 * by first appearance and builds an entry table grouped by name id and then by resource, which
 * dynamic_anchor_run and find_dynamic_anchor read. plan_annotations takes that table with the IR
 * and marks, in a bitset of 64-bit words, the nodes reached through the applicator of an
 * Unevaluated node, passing through references, branches, dependentSchemas children and dynamic
 * anchor targets. Both steps must report malformed runs, names and ids with exact error details,
 * and the annotation walk must handle a chain of 200,000 wrappers without recursing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/dynamic_anchors.hpp"
#include "core/structured/plan/plan_build_context.hpp"
#include "tests/core/structured/plan/structured_test_support.hpp"

namespace velquarix {
namespace {

using testing::HandIr;

// Name id given to an anchor that has no dynamic name, such as a static anchor.
constexpr std::uint32_t kNone = kNoDynamicAnchorName;
// gtest's Test::Run hides the IR's run type inside test bodies.
using IrRun = velquarix::Run;

// Anchors are appended, so each one's index is its position in ir.anchors, which the resources'
// runs count from.
void add_anchor(HandIr& h, std::uint32_t resource, std::string_view name, NodeId target) {
  h.ir.anchors.push_back(IrAnchor{resource, h.str(name), target});
}

TEST(DynamicAnchors, SharedNamesStaticAnchorsAndOrder) {
  HandIr h;
  for (int i = 0; i < 6; ++i) h.node(node::Null{});
  // Resource 0: static "s" (anchor 0); dynamic "node" -> 3, "meta" -> 1 (anchors 1, 2).
  // Resource 1: dynamic "meta" -> 5, "node" -> 2 (anchors 3, 4).
  add_anchor(h, 0, "s", 4);
  add_anchor(h, 0, "node", 3);
  add_anchor(h, 0, "meta", 1);
  add_anchor(h, 1, "meta", 5);
  add_anchor(h, 1, "node", 2);
  // Runs are {start, count} over ir.anchors: resource 0 has static run {0, 1} and dynamic run {1,
  // 2}; resource 1 has only the dynamic run {3, 2}.
  h.ir.resources.push_back(IrResource{{}, 0, IrRun{0, 1}, IrRun{1, 2}});
  h.ir.resources.push_back(IrResource{{}, 0, IrRun{}, IrRun{3, 2}});
  auto planned = plan_dynamic_anchors(h.ir);
  ASSERT_TRUE(planned.has_value());
  const DynamicAnchorTable& t = planned->table;
  // Names numbered by first appearance: node 0, meta 1; the static anchor has none.
  EXPECT_EQ(t.anchor_name_ids, (std::vector<std::uint32_t>{kNone, 0, 1, 1, 0}));
  // Entries are {name id, resource, target}, grouped by name and ordered by resource within a
  // name; for example, "node" in resource 1 gives {0, 1, 2}.
  EXPECT_EQ(t.entries,
            (std::vector<DynamicAnchorEntry>{{0, 0, 3}, {0, 1, 2}, {1, 0, 1}, {1, 1, 5}}));
  // 16 retained bytes per anchor: five anchors give 80, and the three anchors of the next test
  // give 48 with no entries at all.
  EXPECT_EQ(planned->retained_bytes, 16u * 5);

  // Name 0 ("node") has two entries; name 2 is past the two names, so its run is empty.
  const auto node_run = dynamic_anchor_run(t.entries, 0);
  ASSERT_EQ(node_run.size(), 2u);
  EXPECT_EQ(node_run[1], (DynamicAnchorEntry{0, 1, 2}));
  EXPECT_TRUE(dynamic_anchor_run(t.entries, 2).empty());
  // Lookup by name id and resource: (1, 1) finds target 5, while resource 2 and name id 3 have no
  // entry.
  const DynamicAnchorEntry* found = find_dynamic_anchor(t.entries, 1, 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->target, 5u);
  EXPECT_EQ(find_dynamic_anchor(t.entries, 1, 2), nullptr);
  EXPECT_EQ(find_dynamic_anchor(t.entries, 3, 0), nullptr);
}

// Anchors in a static run only, with one name repeated, get no name ids and produce no entries.
TEST(DynamicAnchors, AnchorsWithoutDynamicRuns) {
  HandIr h;
  h.node(node::Null{});
  add_anchor(h, 0, "a", 0);
  add_anchor(h, 0, "b", 0);
  add_anchor(h, 0, "a", 0);
  h.ir.resources.push_back(IrResource{{}, 0, IrRun{0, 3}, IrRun{}});
  auto planned = plan_dynamic_anchors(h.ir);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->table.anchor_name_ids, (std::vector<std::uint32_t>{kNone, kNone, kNone}));
  EXPECT_TRUE(planned->table.entries.empty());
  EXPECT_EQ(planned->retained_bytes, 48u);
}

TEST(DynamicAnchors, MalformedRunsAndNames) {
  struct Case {
    std::string_view detail;
    void (*build)(HandIr& h);
  };
  const Case cases[] = {
      {"dynamic anchor run is invalid",
       [](HandIr& h) {
         add_anchor(h, 0, "a", 0);
         h.ir.resources.push_back(IrResource{{}, 0, IrRun{}, IrRun{0, 2}});
       }},
      {"dynamic anchor run is invalid",
       [](HandIr& h) {
         add_anchor(h, 0, "a", 0);
         h.ir.resources.push_back(IrResource{{}, 0, IrRun{}, IrRun{0xFFFF'FFFF, 2}});
       }},
      {"dynamic anchor name is invalid",
       [](HandIr& h) {
         h.ir.anchors.push_back(IrAnchor{0, StrRef{500, 2}, 0});
         h.ir.resources.push_back(IrResource{{}, 0, IrRun{}, IrRun{0, 1}});
       }},
      {"dynamic anchor name is invalid",
       [](HandIr& h) {
         add_anchor(h, 0, "\xff", 0);
         h.ir.resources.push_back(IrResource{{}, 0, IrRun{}, IrRun{0, 1}});
       }},
  };
  // A fresh IR per case holds one Null node, so an anchor target of 0 exists and only the defect
  // under test can fail.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.detail);
    HandIr h;
    h.node(node::Null{});
    k.build(h);
    auto planned = plan_dynamic_anchors(h.ir);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(), malformed_structured_ir(k.detail));
  }
}

// The default table holds no anchors, so any dynamic reference fails as an invalid anchor.
Result<AnnotationPlan> annotate(const SchemaIR& ir, const DynamicAnchorTable& table = {}) {
  return plan_annotations(ir, ir.node_count(), table.anchor_name_ids, table.entries);
}

// Lists the ids whose bit is set, in id order, for exact comparison.
std::vector<NodeId> marked(const AnnotationPlan& plan, std::size_t node_count) {
  std::vector<NodeId> out;
  for (NodeId id = 0; id < node_count; ++id) {
    if (annotation_node_marked(plan.annotation_nodes, id)) out.push_back(id);
  }
  return out;
}

TEST(AnnotationPlan, UnevaluatedAroundAllOfOfRefAndProperties) {
  // unevaluatedProperties: false around allOf [{$ref: #/$defs/d}, {properties: {p: ...}}];
  // d's own property value, an items schema and a `not` child stay unmarked.
  HandIr h;
  const NodeId never = h.node(node::Never{});  // 0
  const NodeId leaf = h.node(node::Null{});    // 1
  node::Object def_object;
  def_object.fields = h.props({{h.str("q"), leaf}});
  // Definition slot 0 holds the object, so Ref{0} below resolves to it.
  const NodeId def = h.node(def_object);  // 2: the ref's target
  h.ir.def_targets.push_back(def);
  const NodeId ref = h.node(node::Ref{0});      // 3
  const NodeId item = h.node(node::Boolean{});  // 4
  node::Array array;
  array.items = ItemsSpec{ItemsPolicy::Schema, item};
  const NodeId arr = h.node(array);                  // 5
  const NodeId inner_not = h.node(node::Not{leaf});  // 6
  node::Object props_object;
  props_object.fields = h.props({{h.str("p"), arr}, {h.str("n"), inner_not}});
  const NodeId props = h.node(props_object);                                               // 7
  const NodeId all = h.node(node::Intersection{h.refs({ref, props})});                     // 8
  const NodeId unev = h.node(node::Unevaluated{UnevaluatedKind::Properties, all, never});  // 9
  h.ir.root = unev;
  auto plan = annotate(h.ir);
  ASSERT_TRUE(plan.has_value());
  // Ten nodes fit in one 64-bit word.
  EXPECT_EQ(plan->annotation_nodes.size(), 1u);
  EXPECT_EQ(marked(*plan, h.ir.node_count()), (std::vector<NodeId>{def, ref, props, all}));
}

TEST(AnnotationPlan, EdgesThatPassAnnotationsOn) {
  HandIr h;
  const NodeId a = h.node(node::Null{});      // 0: dependentSchemas child
  const NodeId b = h.node(node::Boolean{});   // 1: oneOf branch
  const NodeId c = h.node(node::Null{});      // 2: anyOf branch
  const NodeId t0 = h.node(node::Null{});     // 3: dynamic anchor target, resource 0
  const NodeId t1 = h.node(node::Null{});     // 4: dynamic anchor target, resource 1
  const NodeId init = h.node(node::Null{});   // 5: the dynamic reference's initial target
  const NodeId other = h.node(node::Null{});  // 6: a target of another name
  node::OpenObject open;
  open.dependent_schemas = h.props({{h.str("k"), a}});
  const NodeId obj = h.node(open);                                                        // 7
  const NodeId one = h.node(node::ExactlyOne{h.refs({b, obj})});                          // 8
  const NodeId dyn = h.node(node::DynamicRef{init, 1});                                   // 9
  const NodeId any = h.node(node::Union{h.refs({c, one, dyn})});                          // 10
  const NodeId nested = h.node(node::Unevaluated{UnevaluatedKind::Items, any, b});        // 11
  const NodeId root = h.node(node::Unevaluated{UnevaluatedKind::Properties, nested, b});  // 12
  DynamicAnchorTable table;
  table.anchor_name_ids = {1, 0};
  // The reference reads anchor 1, whose name id is 0, so both targets under name 0 (t0, t1) are
  // marked and `other`, under name 1, is not.
  table.entries = {{0, 0, t0}, {0, 1, t1}, {1, 0, other}};
  auto plan = annotate(h.ir, table);
  ASSERT_TRUE(plan.has_value());
  // The outer Unevaluated node is the only one left unmarked; the nested one is marked because it
  // lies within the outer applicator.
  EXPECT_EQ(marked(*plan, h.ir.node_count()),
            (std::vector<NodeId>{a, b, c, t0, t1, init, obj, one, dyn, any, nested}));
  (void)root;
}

TEST(AnnotationPlan, NoUnevaluatedNodeNoWords) {
  HandIr h;
  for (int i = 0; i < 300; ++i) h.node(node::Null{});
  h.node(node::Union{h.refs({0, 1})});
  auto plan = annotate(h.ir);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->annotation_nodes.empty());

  // With one, ceil(302 / 64) = 5 words.
  h.node(node::Unevaluated{UnevaluatedKind::Items, 0, 1});
  auto with = annotate(h.ir);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->annotation_nodes.size(), 5u);
  // Only applicator 0 is marked; the Unevaluated node's other child 1 and the Union at 300 are not
  // reached.
  EXPECT_EQ(marked(*with, h.ir.node_count()), (std::vector<NodeId>{0}));
}

TEST(AnnotationPlan, MalformedDetails) {
  struct Case {
    std::string_view detail;
    void (*build)(HandIr& h);
  };
  // Each IR wraps node 1 (built by the case) in an Unevaluated node; node 0 is a Null.
  const Case cases[] = {
      {"annotation node id out of range", [](HandIr& h) { h.node(node::Union{h.refs({0, 40})}); }},
      {"annotation dependentSchemas slice",
       [](HandIr& h) {
         node::Object o;
         o.dependent_schemas = IrRun{0, 3};
         h.node(o);
       }},
      {"annotation dependentSchemas slice",
       [](HandIr& h) {
         node::OpenObject o;
         o.dependent_schemas = IrRun{0xFFFF'FFFF, 1};
         h.node(o);
       }},
      {"annotation branch slice", [](HandIr& h) { h.node(node::Intersection{IrRun{0, 2}}); }},
      {"annotation branch slice",
       [](HandIr& h) { h.node(node::ExactlyOne{IrRun{5, 0xFFFF'FFFF}}); }},
      {"reference definition slot is invalid", [](HandIr& h) { h.node(node::Ref{0}); }},
      {"dynamic annotation anchor is invalid",
       [](HandIr& h) { h.node(node::DynamicRef{0, 2}); }},  // past the anchor name ids
      {"dynamic annotation anchor is invalid",
       [](HandIr& h) { h.node(node::DynamicRef{0, 0}); }},  // a static anchor
      {"annotation node id out of range", [](HandIr& h) { h.node(node::DynamicRef{77, 1}); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.detail);
    HandIr h;
    h.node(node::Null{});
    k.build(h);
    h.node(node::Unevaluated{UnevaluatedKind::Properties, 1, 0});
    DynamicAnchorTable table;
    // Anchor 0 is static and anchor 1 has name id 0, with one entry targeting node 0.
    table.anchor_name_ids = {kNone, 0};
    table.entries = {{0, 0, 0}};
    auto plan = annotate(h.ir, table);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), malformed_structured_ir(k.detail));
  }
  // An applicator past the nodes.
  HandIr h;
  // Applicator 9 in an IR of one node.
  h.node(node::Unevaluated{UnevaluatedKind::Items, 9, 0});
  auto plan = annotate(h.ir);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), malformed_structured_ir("annotation node id out of range"));
}

TEST(AnnotationPlan, DeepChainNeedsNoRecursion) {
  // A chain of 200,000 anyOf wrappers: the walk's stack is explicit.
  HandIr h;
  NodeId child = h.node(node::Null{});
  for (int i = 0; i < 200'000; ++i) child = h.node(node::Union{h.refs({child})});
  h.node(node::Unevaluated{UnevaluatedKind::Items, child, 0});
  auto plan = annotate(h.ir);
  ASSERT_TRUE(plan.has_value());
  // The Null and the 200,000 wrappers are marked; the Unevaluated node itself is not.
  EXPECT_EQ(marked(*plan, h.ir.node_count()).size(), 200'001u);
}

}  // namespace
}  // namespace velquarix
