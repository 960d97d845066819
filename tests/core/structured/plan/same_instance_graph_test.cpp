/*
 * Tests how the planners handle same-instance recursion. Covered here: building the same-instance
 * graph over a plan table, rewriting zero-consumption cycles of references, allOf and anyOf into
 * acyclic plans, and refusing cycles through oneOf, not, unevaluated applicators,
 * dependentSchemas, or an anchor that two resources declare. Also covered are plan-byte and
 * fixed-point work limits and the count of key cursors against the validator limit. Some cases go
 * through whole hand-built IRs and build; others call build_same_instance_graph,
 * check_plan_recursion, append_plan_node and count_key_cursors directly on small tables. A
 * randomized case compares the rewrite with an independently computed least fixed point.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "core/ir/json_string_patterns.hpp"
#include "core/structured/plan/combinator_plan.hpp"
#include "core/structured/plan/same_instance_graph.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix {
namespace {

using testing::build;
using testing::expect_malformed;
using testing::expect_unsupported;
using testing::finish_hand_ir;
using testing::HandIr;
using IrRun = velquarix::Run;

// This equals the plan-bytes maximum that expect_plan_bytes checks, so limit errors raised here
// pass that helper.
constexpr std::uint64_t kLimit = 67'108'864;

NodePlan ref(NodeId target) { return NodePlan(NodePlan::Reference{target}); }
NodePlan comb(CombinatorMode mode, std::vector<NodeId> branches) {
  // The branches come first and the mode second, in the order CombinatorPlan is
  // aggregate-initialized here.
  return NodePlan(CombinatorPlan{std::move(branches), mode});
}
// The object's dependentSchemas children are its only content and are same-instance edges; its
// properties and patterns stay empty.
NodePlan object_with(std::vector<NodeId> dependent) {
  ObjectPlan plan;
  plan.dependent_schemas = std::move(dependent);
  return NodePlan(std::move(plan));
}

NodeId target_of(const StructuredPlan& plan, NodeId id) {
  const auto* r = plan.node(id).as<NodePlan::Reference>();
  EXPECT_NE(r, nullptr) << id;
  // A non-reference records a failure and yields 0xFFFF'FFFF, so the test goes on without
  // dereferencing null.
  return r != nullptr ? r->target : 0xFFFF'FFFF;
}

// A Reference node whose slot points at `target`.
NodeId ref_node(HandIr& h, NodeId target) {
  // Each reference gets its own def_targets slot, and its Ref holds that slot's index, which is
  // the size minus one after the push.
  h.ir.def_targets.push_back(target);
  return h.node(node::Ref{static_cast<std::uint32_t>(h.ir.def_targets.size() - 1)});
}

// A node that refers only to itself has an empty least solution, so the planner appends a
// never-matching Regular plan as node 1 and points node 0 at it.
TEST(PlanRecursion, SelfReferenceAcceptsNothing) {
  HandIr h;
  ref_node(h, 0);
  auto built = build(finish_hand_ir(h, 0));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  ASSERT_EQ(plan.nodes.size(), 2u);
  EXPECT_EQ(target_of(plan, 0), 1u);
  const auto* never = plan.node(1).as<NodePlan::Regular>();
  ASSERT_NE(never, nullptr);
  for (const std::string_view text : {"", "a", "null", "\xff"}) {
    EXPECT_FALSE(never->automaton.matches(text));
  }
  EXPECT_EQ(plan.node_resources, (std::vector<std::uint32_t>{0, 0}));
  // Two slots (the appended one holds the automaton's record), its arrays, two resource ids.
  EXPECT_EQ(plan.retained_bytes, 2 * sizeof(NodePlan) + dfa_heap_bytes(never->automaton) + 8u);
}

TEST(PlanRecursion, AnyOfWithExits) {
  // anyOf [string, $ref to itself]: one exit, no plan appended.
  {
    HandIr h;
    const NodeId s = h.string(JSON_STRING_BODY_PATTERN, std::nullopt, 4);
    // node_refs names node 2 before it exists; ref_node below creates it as the third node, a
    // reference back to root.
    h.ir.node_refs = {s, 2};
    const NodeId root = h.node(node::Union{IrRun{0, 2}});
    ref_node(h, root);
    auto built = build(finish_hand_ir(h, root));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    const StructuredPlan& plan = *(*built)->plan;
    ASSERT_EQ(plan.nodes.size(), 3u);
    EXPECT_EQ(target_of(plan, root), s);
    EXPECT_EQ(target_of(plan, 2), s);
    // The combinator's branch bytes are given back when it becomes a reference.
    EXPECT_EQ(plan.retained_bytes, 3 * sizeof(NodePlan) + 3 * 4u);
  }
  // A third branch, an integer: two exits and one appended anyOf over them, ascending.
  HandIr h;
  const NodeId s = h.string(JSON_STRING_BODY_PATTERN, std::nullopt, 4);
  const NodeId i = h.node(node::Number{true, std::nullopt, std::nullopt, std::nullopt});
  // Ids here are s=0, i=1, root=2 and the reference 3, so the union's branches are i, s and the
  // reference back to root.
  h.ir.node_refs = {i, s, 3};
  const NodeId root = h.node(node::Union{IrRun{0, 3}});
  ref_node(h, root);
  auto built = build(finish_hand_ir(h, root));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  ASSERT_EQ(plan.nodes.size(), 5u);
  const auto* any = plan.node(4).as<NodePlan::Combinator>();
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->mode, CombinatorMode::Any);
  // The appended branches are ordered by ascending id, s before i, although the union listed i
  // first.
  EXPECT_EQ(any->branches, (std::vector<NodeId>{s, i}));
  EXPECT_EQ(target_of(plan, root), 4u);
  EXPECT_EQ(target_of(plan, 3), 4u);
  EXPECT_EQ(plan.node_resources.size(), 5u);
}

// The least solution of X = s and X is empty, so both members are pointed at an appended
// never-matching plan, node 3.
TEST(PlanRecursion, AllOfWithoutAnyOfAcceptsNothing) {
  HandIr h;
  const NodeId s = h.string(JSON_STRING_BODY_PATTERN, std::nullopt, 4);
  h.ir.node_refs = {s, 2};
  const NodeId root = h.node(node::Intersection{IrRun{0, 2}});
  ref_node(h, root);
  auto built = build(finish_hand_ir(h, root));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  ASSERT_EQ(plan.nodes.size(), 4u);
  EXPECT_TRUE(plan.node(3).is<NodePlan::Regular>());
  EXPECT_EQ(target_of(plan, root), 3u);
  EXPECT_EQ(target_of(plan, 2), 3u);
}

TEST(PlanRecursion, NonMonotoneCyclesAreRefusedUnchanged) {
  struct Case {
    std::string_view detail;
    std::function<std::vector<NodePlan>()> table;
  };
  const Case cases[] = {
      // Collected from node 0: the first member decides.
      {"oneOf recursion",
       [] {
         std::vector<NodePlan> t;
         t.push_back(comb(CombinatorMode::ExactlyOne, {1}));
         t.push_back(NodePlan(NodePlan::Negation{0}));
         return t;
       }},
      {"not recursion",
       [] {
         std::vector<NodePlan> t;
         t.push_back(NodePlan(NodePlan::Negation{1}));
         t.push_back(comb(CombinatorMode::ExactlyOne, {0}));
         return t;
       }},
      {"unevaluated recursion",
       [] {
         std::vector<NodePlan> t;
         UnevaluatedPlan u;
         u.applicator = 1;
         t.push_back(NodePlan(std::move(u)));
         t.push_back(ref(0));
         return t;
       }},
      {"dependentSchemas recursion",
       [] {
         std::vector<NodePlan> t;
         t.push_back(object_with({1}));
         t.push_back(comb(CombinatorMode::Any, {0, 0}));
         return t;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    std::vector<NodePlan> table = c.table();
    // Every entry is marked planned, and charged starts at 1'000 so that any charge or append
    // would show in the checks below.
    const std::vector<std::uint8_t> planned(table.size(), 1);
    std::uint64_t charged = 1'000;
    auto r = build_same_instance_graph(table, planned, table.size(), charged, kLimit, {});
    ASSERT_FALSE(r.has_value());
    const EngineError& e = r.error();
    EXPECT_EQ(e.code, ErrorCode::NonMonotoneRecursion);
    EXPECT_EQ(e.stage, Stage::L3);
    EXPECT_EQ(e.message, "non-monotone zero-consumption recursion");
    EXPECT_EQ(e.observed.value_or(""), c.detail);
    EXPECT_FALSE(e.limit.has_value());
    // Nothing rewritten or appended.
    std::vector<NodePlan> fresh = c.table();
    ASSERT_EQ(table.size(), fresh.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].kind(), fresh[i].kind());
    EXPECT_EQ(charged, 1'000u);
  }

  // The same through whole IRs.
  HandIr one_of;
  const NodeId s = one_of.string(JSON_STRING_BODY_PATTERN, std::nullopt, 4);
  one_of.ir.node_refs = {s, 2};
  // Here s=0, the oneOf is node 1 over s and node 2, and node 2 refers back to node 1.
  one_of.node(node::ExactlyOne{IrRun{0, 2}});
  ref_node(one_of, 1);
  auto refused = build(finish_hand_ir(one_of, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().observed.value_or(""), "oneOf recursion");
}

// The mend: a cycle through a $dynamicRef whose anchor two resources declare is refused; with one
// declaring resource the rewrite is exact and kept.
TEST(PlanRecursion, DynamicReferenceInACycle) {
  for (const bool two_resources : {false, true}) {
    SCOPED_TRACE(two_resources);
    HandIr h;
    const NodeId s = h.string(JSON_STRING_BODY_PATTERN, std::nullopt, 4);
    h.ir.node_refs = {s, 2};
    const NodeId root = h.node(node::Union{IrRun{0, 2}});
    // Node 2 is the dynamic reference back to root, which closes the cycle root, 2, root.
    h.node(node::DynamicRef{root, 0});
    const NodeId other = h.node(node::Null{});
    h.ir.anchors.push_back(IrAnchor{0, h.str("node"), root});
    h.ir.resources.push_back(IrResource{{}, root, IrRun{}, IrRun{0, 1}});
    // In the two-resource case, resource 1 declares the same anchor name at the null node, so the
    // reference's target is no longer fixed.
    if (two_resources) {
      h.ir.anchors.push_back(IrAnchor{1, h.str("node"), other});
      h.ir.resources.push_back(IrResource{{}, other, IrRun{}, IrRun{1, 1}});
    } else {
      h.ir.resources.push_back(IrResource{{}, other, IrRun{}, IrRun{}});
    }
    // Nodes 0 to 2 belong to resource 0 and the null node to resource 1, matching the two
    // resources pushed above.
    h.ir.node_resources = {0, 0, 0, 1};
    auto built = build(finish_hand_ir(h, root));
    if (two_resources) {
      ASSERT_FALSE(built.has_value());
      expect_unsupported(built.error(), "dynamic reference recursion");
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().message;
    const StructuredPlan& plan = *(*built)->plan;
    EXPECT_EQ(target_of(plan, root), s);
    EXPECT_EQ(target_of(plan, 2), s);
  }
}

TEST(PlanRecursion, NodesReachedThroughPropertiesFormNoComponent) {
  // A Reference whose only same-instance child is a plan without children: no cycle.
  std::vector<NodePlan> table;
  table.push_back(ref(1));
  table.push_back(NodePlan(NodePlan::String{}));
  const std::vector<std::uint8_t> planned(2, 1);
  std::uint64_t charged = 0;
  ASSERT_TRUE(build_same_instance_graph(table, planned, 2, charged, kLimit, {}).has_value());
  EXPECT_EQ(table.size(), 2u);
  // The graph's bytes are checked against the limit but not added to charged, so a successful
  // build leaves charged at 0.
  EXPECT_EQ(charged, 0u);
}

TEST(PlanRecursion, GraphMalformedDetails) {
  {
    std::vector<NodePlan> table;
    table.push_back(ref(0));
    // The table has one entry but the node count passed is 2, so node 1 has no plan.
    const std::vector<std::uint8_t> planned(2, 1);
    std::uint64_t charged = 0;
    auto r = build_same_instance_graph(table, planned, 2, charged, kLimit, {});
    expect_malformed(r.error(), "same-instance node is invalid");
  }
  {
    std::vector<NodePlan> table;
    table.push_back(ref(1));
    table.push_back(NodePlan(NodePlan::String{}));
    // Node 1 is marked unplanned although node 0 refers to it.
    const std::vector<std::uint8_t> planned = {1, 0};
    std::uint64_t charged = 0;
    auto r = build_same_instance_graph(table, planned, 2, charged, kLimit, {});
    expect_malformed(r.error(), "reachable same-instance child is not compiled");
  }
  std::optional<NodeId> never;
  const DynamicAnchorTable anchors;
  {
    std::vector<NodePlan> table;
    table.push_back(NodePlan(NodePlan::String{}));
    std::uint64_t charged = 0;
    RecursionCheck check{charged, kLimit, never, anchors};
    const std::vector<NodeId> members = {0};
    // A String consumes input, so it cannot be a member of a zero-consumption component.
    const std::vector<std::uint32_t> index = {1};
    auto r = check_plan_recursion(table, members, index, check);
    expect_malformed(r.error(), "zero-consumption SCC contains a consuming node");
  }
  {
    std::vector<NodePlan> table;
    table.push_back(comb(CombinatorMode::Any, {1, 2}));
    table.push_back(comb(CombinatorMode::All, {0, 2}));
    table.push_back(NodePlan(NodePlan::String{}));
    std::uint64_t charged = 0;
    RecursionCheck check{charged, kLimit, never, anchors};
    const std::vector<NodeId> members = {0, 1};
    const std::vector<std::uint32_t> index = {1, 5, 0};  // node 1's index is past the members
    auto r = check_plan_recursion(table, members, index, check);
    expect_malformed(r.error(), "positive SCC member is missing");
  }
  {
    std::vector<NodePlan> table;
    table.push_back(ref(1));
    table.push_back(ref(0));
    // This two-node reference loop was never rewritten, so counting cursors from 0 walks it and
    // reports it unresolved; a start of 2 lies past the table.
    expect_malformed(count_key_cursors(table, 0, 4096).error(),
                     "same-instance cycle was not resolved");
    expect_malformed(count_key_cursors(table, 2, 4096).error(), "key-cursor node is invalid");
  }
}

TEST(PlanRecursion, PlanBytesOfTheGraphAndOfAppendedPlans) {
  // Two nodes, one edge: 66 * 2 + 8 + 12 checked on top of `charged`.
  std::vector<NodePlan> table;
  table.push_back(ref(1));
  table.push_back(NodePlan(NodePlan::String{}));
  const std::vector<std::uint8_t> planned(2, 1);
  // 66 * 2 + 8 + 12 = 152, so kLimit - 151 overshoots by exactly one and reports kLimit + 1, while
  // kLimit - 152 lands on the limit and passes.
  std::uint64_t charged = kLimit - 151;
  auto r = build_same_instance_graph(table, planned, 2, charged, kLimit, {});
  ASSERT_FALSE(r.has_value());
  testing::expect_plan_bytes(r.error(), kLimit + 1);
  charged = kLimit - 152;
  EXPECT_TRUE(build_same_instance_graph(table, planned, 2, charged, kLimit, {}).has_value());

  // An appended slot is the NodePlan record; one more byte than the budget fails with that total.
  static_assert(kPlanTableSlotBytes == sizeof(NodePlan));
  charged = kLimit - kPlanTableSlotBytes + 1;
  auto appended = append_plan_node(table, ref(0), charged, kLimit);
  ASSERT_FALSE(appended.has_value());
  testing::expect_plan_bytes(appended.error(), kLimit + 1);
  // The failed append leaves the table at two entries.
  EXPECT_EQ(table.size(), 2u);
  charged = kLimit - kPlanTableSlotBytes;
  EXPECT_EQ(append_plan_node(table, ref(0), charged, kLimit).value_or(0), 2u);
  // The exact fit is accepted, returns the new id 2 and fills the budget to the limit.
  EXPECT_EQ(charged, kLimit);
}

TEST(PlanRecursion, FixedPointWorkIsBounded) {
  // anyOf [S, allOf [anyOf, S]]: two rounds of two members, 3 units each.
  for (const std::uint64_t limit : {12u, 11u}) {
    SCOPED_TRACE(limit);
    std::vector<NodePlan> table;
    table.push_back(comb(CombinatorMode::Any, {2, 1}));
    table.push_back(comb(CombinatorMode::All, {0, 2}));
    table.push_back(NodePlan(NodePlan::String{}));
    std::uint64_t charged = 0;
    std::optional<NodeId> never;
    const DynamicAnchorTable anchors;
    RecursionCheck check{charged, kLimit, never, anchors, 0, limit};
    const std::vector<NodeId> members = {0, 1};
    // Judging by both tests, a nonzero index is a 1-based position in members and 0 marks a
    // non-member: nodes 0 and 1 are members and the String is not.
    const std::vector<std::uint32_t> index = {1, 2, 0};
    auto r = check_plan_recursion(table, members, index, check);
    if (limit == 12) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(check.work, 12u);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::InternalLimitExceeded);
    EXPECT_EQ(r.error().stage, Stage::L3);
    EXPECT_EQ(r.error().message, kRecursionWorkMessage);
  }
}

TEST(KeyCursors, SharedChildrenAndTheValidatorLimit) {
  std::vector<NodePlan> table;
  table.push_back(object_with({1, 2}));
  table.push_back(object_with({3}));
  table.push_back(comb(CombinatorMode::All, {3}));
  table.push_back(object_with({}));
  // Node 3 counts once on each of its two paths.
  EXPECT_EQ(count_key_cursors(table, 0, 4096).value_or(0), 4u);

  std::vector<NodePlan> chain;
  for (NodeId i = 0; i < 4097; ++i) {
    // Each object depends on the next, so a walk from node k counts 4097 - k objects.
    chain.push_back(i + 1 < 4097 ? object_with({i + 1}) : object_with({}));
  }
  EXPECT_EQ(count_key_cursors(chain, 1, 4096).value_or(0), 4096u);
  // Starting from 0 counts 4097 objects, one past the 4096 maximum, while starting from 1 fits
  // exactly.
  auto over = count_key_cursors(chain, 0, 4096);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(over.error().stage, Stage::L3);
  ASSERT_TRUE(over.error().limit.has_value());
  EXPECT_EQ(over.error().limit->kind, LimitKind::ActiveValidators);
  EXPECT_EQ(over.error().limit->observed, 4097u);
  EXPECT_EQ(over.error().limit->maximum, 4096u);
}

// Random graphs of references, allOf and anyOf over string exits: after the rewrite every member
// admits exactly what the least fixed point of the original equations admits. An exit admits a
// fixed set of 16 values; Kleene iteration from the empty set gives the least fixed point.
TEST(PlanRecursion, RewriteMatchesTheLeastFixedPoint) {
  // The fixed seed makes every round reproducible.
  std::mt19937_64 rng(0x5eed41);
  std::uint64_t appended = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t exits = 1 + static_cast<std::uint32_t>(rng() % 4);
    const std::uint32_t members = 1 + static_cast<std::uint32_t>(rng() % 9);
    // Exits take ids 0 to exits - 1, and members follow them.
    const std::uint32_t n = exits + members;
    std::vector<std::uint16_t> exit_values(exits);
    // Each exit's admitted set is a 16-bit mask, so allOf becomes AND and anyOf becomes OR.
    for (auto& v : exit_values) v = static_cast<std::uint16_t>(rng());
    // Original equations: kind 0 reference, 1 allOf, 2 anyOf.
    struct Eq {
      int kind = 0;
      std::vector<NodeId> operands;
    };
    std::vector<Eq> eqs(members);
    const auto pick = [&] {
      // Mostly members, so that cycles are common.
      return rng() % 4 == 0 ? static_cast<NodeId>(rng() % exits)
                            : static_cast<NodeId>(exits + rng() % members);
    };
    for (Eq& eq : eqs) {
      eq.kind = static_cast<int>(rng() % 3);
      // A reference has exactly one operand and a combinator 1 to 3, and operands may repeat.
      const std::size_t count = eq.kind == 0 ? 1 : 1 + rng() % 3;
      for (std::size_t k = 0; k < count; ++k) eq.operands.push_back(pick());
    }
    std::vector<NodePlan> table;
    for (std::uint32_t e = 0; e < exits; ++e) table.push_back(NodePlan(NodePlan::String{}));
    for (const Eq& eq : eqs) {
      table.push_back(eq.kind == 0 ? ref(eq.operands[0])
                                   : comb(eq.kind == 1 ? CombinatorMode::All : CombinatorMode::Any,
                                          eq.operands));
    }

    // The least fixed point.
    std::vector<std::uint16_t> lfp(n, 0);
    for (std::uint32_t e = 0; e < exits; ++e) lfp[e] = exit_values[e];
    for (bool changed = true; changed;) {
      changed = false;
      for (std::uint32_t m = 0; m < members; ++m) {
        const Eq& eq = eqs[m];
        // allOf starts from all 16 values, the identity for AND, and anyOf from none. Because both
        // operations are monotone, iterating from empty members stops at the least fixed point.
        std::uint16_t v = eq.kind == 1 ? 0xFFFF : 0;
        for (const NodeId op : eq.operands) {
          v = eq.kind == 1 ? static_cast<std::uint16_t>(v & lfp[op])
                           : static_cast<std::uint16_t>(v | lfp[op]);
        }
        if (v != lfp[exits + m]) {
          lfp[exits + m] = v;
          changed = true;
        }
      }
    }

    const std::vector<std::uint8_t> planned(n, 1);
    std::uint64_t charged = 0;
    auto r = build_same_instance_graph(table, planned, n, charged, kLimit, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Counting cursors from the first member fails on any unresolved same-instance cycle, so
    // success means the rewrite left none reachable from it.
    ASSERT_TRUE(count_key_cursors(table, exits, 4096).has_value());
    // This counts the plans the rewrite appended beyond the original n entries.
    appended += table.size() - n;

    // The rewritten plan, evaluated bottom-up (it is acyclic now).
    std::vector<std::optional<std::uint16_t>> memo(table.size());
    std::function<std::uint16_t(NodeId)> eval = [&](NodeId id) -> std::uint16_t {
      if (memo[id]) return *memo[id];
      std::uint16_t v = 0;
      const NodePlan& p = table[id];
      // Ids below exits are the String exits; their values come from the equations, not from the
      // plan.
      if (id < exits) {
        v = exit_values[id];
      } else if (p.is<NodePlan::Regular>()) {
        v = 0;  // the never-matching plan
      } else if (const auto* rr = p.as<NodePlan::Reference>()) {
        v = eval(rr->target);
      } else if (const auto* c = p.as<NodePlan::Combinator>()) {
        v = c->mode == CombinatorMode::All ? 0xFFFF : 0;
        for (const NodeId b : c->branches) {
          v = c->mode == CombinatorMode::All ? static_cast<std::uint16_t>(v & eval(b))
                                             : static_cast<std::uint16_t>(v | eval(b));
        }
      } else {
        // Any other variant is something the rewrite should not produce from references, allOf and
        // anyOf.
        ADD_FAILURE() << "unexpected plan at " << id;
      }
      memo[id] = v;
      return v;
    };
    for (std::uint32_t m = 0; m < members; ++m) {
      EXPECT_EQ(eval(exits + m), lfp[exits + m]) << "member " << m;
    }
  }
  // Most graphs hold a cycle that mixes allOf and anyOf and is solved round by round.
  EXPECT_GT(appended, 1'000u);
}

}  // namespace
}  // namespace velquarix
