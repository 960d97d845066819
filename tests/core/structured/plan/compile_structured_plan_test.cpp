/*
 * Tests that the structured plan compiler turns schema IR into a StructuredPlan, or refuses it
 * with one specific error. Most tests assemble IR by hand with HandIr, close it with
 * finish_hand_ir naming the root, and pass it to build, sometimes with force_structural set;
 * others lower JSON schema text first. The CompileNodePlan tests call compile_node_plan directly
 * through plan_node, which fills a PlanBuildContext itself. The checks cover the plan kind each
 * node gets, retained byte counts, the plan-byte limit, the refusal of diagnostics and the wording
 * of malformed-IR errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/json_string_patterns.hpp"
#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/plan/same_instance_graph.hpp"
#include "core/structured/plan/string_plan.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix {
namespace {

using testing::build;
using testing::expect_malformed;
using testing::expect_plan_bytes;
using testing::expect_unsupported;
using testing::finish_hand_ir;
using testing::HandIr;
using testing::lower;
using IrRun = velquarix::Run;

TEST(CompileStructuredPlan, DiagnosticsAreRefusedWhateverTheSize) {
  // The same refusal must come for one node and for 300,000, so the diagnostics check does not
  // depend on how many nodes the IR holds.
  for (const std::uint32_t nodes : {1u, 300'000u}) {
    SCOPED_TRACE(nodes);
    HandIr h;
    for (std::uint32_t i = 0; i < nodes; ++i) h.node(node::Null{});
    h.ir.diagnostics.push_back(Diagnostic{});
    auto built = build(finish_hand_ir(h, 0));
    ASSERT_FALSE(built.has_value());
    const EngineError& e = built.error();
    EXPECT_EQ(e.code, ErrorCode::Unsupported);
    EXPECT_EQ(e.stage, Stage::L3);
    EXPECT_EQ(e.message, "schema has unsupported diagnostics");
    // The diagnostics refusal carries only code, stage and message: no pointer, keyword, observed
    // value or limit is attached.
    EXPECT_FALSE(e.pointer || e.keyword || e.observed || e.limit);
  }
}

// The base check is a table slot (the NodePlan record) and 41 held bytes a node, plus 8 per 64
// nodes with an Unevaluated node; a count that passes it fails at the Null root's 8,840-byte
// automaton reservation when the remainder is smaller. The counts follow from the slot's size.
TEST(CompileStructuredPlan, BaseCheckFigures) {
  // 67,108,864 is 2^26 bytes, the plan-byte ceiling these figures are measured against.
  constexpr std::uint64_t kLimit = 67'108'864;
  constexpr std::uint64_t kPerNode = sizeof(NodePlan) + 41;
  static_assert(kPlanTableSlotBytes == sizeof(NodePlan));
  // One 8-byte word per started block of 64 nodes: n = 64 gives 8, n = 65 gives 16.
  const auto words = [](std::uint64_t n) { return 8 * ((n + 63) / 64); };
  // Integer division, so kPerNode * plain is at most kLimit and one more node would exceed it.
  const std::uint64_t plain = kLimit / kPerNode;  // the largest count that passes
  std::uint64_t with_words = plain;
  while (kPerNode * with_words + words(with_words) > kLimit) --with_words;
  // These two assertions make the cases below meaningful: the room left after the base check is
  // under 8,840 bytes, so the Null root's reservation is what overflows and shows up in the
  // observed figure.
  ASSERT_LT(kLimit - kPerNode * plain, 8'840u);
  ASSERT_LT(kLimit - kPerNode * with_words - words(with_words), 8'840u);
  struct Case {
    std::uint64_t nodes;
    bool unevaluated;
    std::uint64_t observed;
  };
  // One past each largest count fails at the base check, so observed is the base figure alone; the
  // largest count itself passes that check and fails at the reservation, so observed adds 8,840.
  const Case cases[] = {
      {plain + 1, false, kPerNode * (plain + 1)},
      {plain, false, kPerNode * plain + 8'840},
      {with_words + 1, true, kPerNode * (with_words + 1) + words(with_words + 1)},
      {with_words, true, kPerNode * with_words + words(with_words) + 8'840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    HandIr h;
    // Nodes 0 to nodes-2 are Null, and the root passed to finish_hand_ir is node 0; only the last
    // node varies, so the word term appears only in the Unevaluated cases.
    for (std::uint64_t i = 0; i + 1 < c.nodes; ++i) h.node(node::Null{});
    if (c.unevaluated) {
      h.node(node::Unevaluated{UnevaluatedKind::Properties, 1, 1});
    } else {
      h.node(node::Null{});
    }
    auto built = build(finish_hand_ir(h, 0));
    ASSERT_FALSE(built.has_value());
    // expect_plan_bytes checks that the error reports the case's observed byte total.
    expect_plan_bytes(built.error(), c.observed);
  }
}

TEST(CompileStructuredPlan, NumberPlanAndItsLexeme) {
  HandIr h;
  // A Number node with a minimum bound, no maximum and a decimal multiple; the plan must carry
  // each of these through unchanged.
  const NodeId root = h.node(node::Number{false, NumberBound{-5, 0, true}, std::nullopt,
                                          DecimalMultiple{5, 1}});
  auto built = build(finish_hand_ir(h, root));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  const auto* number = plan.node(root).as<NodePlan::Number>();
  ASSERT_NE(number, nullptr);
  // One table slot, which holds the lexeme automaton's record, the automaton's arrays and one
  // resource id.
  EXPECT_EQ(dfa_retained_bytes(number->lexeme), sizeof(ByteDfa) + dfa_heap_bytes(number->lexeme));
  // The ByteDfa record lies inside the table slot, so only the automaton's heap arrays are added,
  // plus one 4-byte resource id.
  EXPECT_EQ(plan.retained_bytes, sizeof(NodePlan) + dfa_heap_bytes(number->lexeme) + 4u);
  EXPECT_EQ(number->minimum, (NumberBound{-5, 0, true}));
  EXPECT_FALSE(number->maximum.has_value());
  EXPECT_EQ(number->multiple_of, (DecimalMultiple{5, 1}));
  EXPECT_FALSE(number->integer_only);
  // The lexeme accepts surrounding JSON whitespace, an exponent with a sign, and negative zero.
  for (const std::string_view text : {" -12.5e3 ", "0", "\t1E+9\n", "-0.0"}) {
    EXPECT_TRUE(number->lexeme.matches(text)) << text;
  }
  // Rejected: a leading zero, a bare trailing dot, a missing integer part, a plus sign, an empty
  // exponent, a lone minus and the empty string.
  for (const std::string_view text : {"012", "1.", ".5", "+1", "1e", "-", ""}) {
    EXPECT_FALSE(number->lexeme.matches(text)) << text;
  }
  // The shared table of the lexeme (outside the plan's bytes above) answers as the plan's own
  // automaton for every state and byte, and one past the last state is dead.
  ASSERT_NE(number->lexeme_table, nullptr);
  const std::uint32_t states = static_cast<std::uint32_t>(number->lexeme.state_count());
  // The loop runs to s == states inclusive; the plan's step returns an optional, so nullopt is
  // compared as ByteDfa::kDead.
  for (std::uint32_t s = 0; s <= states; ++s) {
    EXPECT_EQ(number->lexeme_table->is_accepting(s), number->lexeme.is_accepting(s)) << s;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      // ASSERT stops at the first mismatching state and byte instead of reporting up to 256
      // failures per state.
      ASSERT_EQ(number->lexeme_table->step(s, byte),
                number->lexeme.step(s, byte).value_or(ByteDfa::kDead))
          << s << " " << b;
    }
  }
  // A lone Number root needs no validators, has one resource id (0), and has no dynamic anchors or
  // annotation nodes.
  EXPECT_EQ(plan.validator_demand, 0u);
  EXPECT_EQ(plan.node_resources, (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(plan.uses_dynamic_scopes);
  EXPECT_TRUE(plan.dynamic_anchors.anchor_name_ids.empty());
  EXPECT_TRUE(plan.dynamic_anchors.entries.empty());
  EXPECT_TRUE(plan.annotation_nodes.empty());
}

TEST(CompileStructuredPlan, StringsFromSchemas) {
  // An unbounded string folds into one Regular automaton over the quoted JSON text, whitespace
  // included.
  auto regular = build(lower(R"({"type":"string"})"));
  ASSERT_TRUE(regular.has_value());
  const StructuredPlan& r = *(*regular)->plan;
  ASSERT_TRUE(r.node(r.root).is<NodePlan::Regular>());
  EXPECT_TRUE(r.node(r.root).as<NodePlan::Regular>()->automaton.matches(R"( "ab" )"));

  // With maxLength the node keeps a String plan holding the bounds; no pattern automaton is made.
  auto bounded = build(lower(R"({"type":"string","maxLength":3})"));
  ASSERT_TRUE(bounded.has_value());
  const StructuredPlan& b = *(*bounded)->plan;
  const auto* s = b.node(b.root).as<NodePlan::String>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->max_length, 3u);
  EXPECT_EQ(s->min_length, 0u);
  EXPECT_FALSE(s->pattern.has_value());
}

TEST(CompileStructuredPlan, RegularRootLeavesTheRestUnplannedOnlyWithoutAnchors) {
  {
    auto built = build(lower(R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"));
    ASSERT_TRUE(built.has_value());
    const StructuredPlan& plan = *(*built)->plan;
    // When the root folds into one automaton, no other node needs its own plan, so each stays
    // Unplanned.
    ASSERT_TRUE(plan.node(plan.root).is<NodePlan::Regular>());
    for (NodeId id = 0; id < plan.nodes.size(); ++id) {
      if (id != plan.root) {
        EXPECT_TRUE(plan.node(id).is<NodePlan::Unplanned>()) << id;
      }
    }
    // An id far past the node table also answers Unplanned rather than failing.
    EXPECT_TRUE(plan.node(1'000'000).is<NodePlan::Unplanned>());
  }
  // A dynamic anchor's target is planned though nothing but the anchor table reaches it.
  HandIr h;
  const NodeId root = h.node(node::Null{});
  const NodeId target = h.node(node::Number{});
  h.node(node::DynamicRef{target, 0});
  h.ir.anchors.push_back(IrAnchor{0, h.str("meta"), target});
  // The root's resource covers anchor run {0, 1}, the one anchor pushed above.
  h.ir.resources.push_back(IrResource{{}, root, IrRun{}, IrRun{0, 1}});
  auto built = build(finish_hand_ir(h, root));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  EXPECT_TRUE(plan.node(root).is<NodePlan::Regular>());
  EXPECT_TRUE(plan.node(target).is<NodePlan::Number>());
  EXPECT_TRUE(plan.node(2).is<NodePlan::Unplanned>());
  EXPECT_TRUE(plan.uses_dynamic_scopes);
  EXPECT_EQ(plan.dynamic_anchors.entries.size(), 1u);
}

TEST(CompileStructuredPlan, SharedChildIsPlannedOnce) {
  HandIr h;
  const NodeId shared = h.node(node::Number{});
  const NodeId root = h.node(node::Union{h.refs({shared, shared})});
  // force_structural stops the union from folding, so the root becomes an Any combinator that
  // names the same child twice.
  auto built = build(finish_hand_ir(h, root), /*force_structural=*/true);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  const auto* any = plan.node(root).as<NodePlan::Combinator>();
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->mode, CombinatorMode::Any);
  EXPECT_EQ(any->branches, (std::vector<NodeId>{shared, shared}));
  EXPECT_TRUE(plan.node(shared).is<NodePlan::Number>());
  // Two slots, the lexeme's arrays (its record is in the slot), 8 bytes of branches, two
  // resource ids.
  const auto& lexeme = plan.node(shared).as<NodePlan::Number>()->lexeme;
  EXPECT_EQ(plan.retained_bytes, 2 * sizeof(NodePlan) + dfa_heap_bytes(lexeme) + 8u + 8u);
}

// A plan built directly by compile_node_plan, with the try-automaton flag of every node given.
Result<NodePlan> plan_node(const SchemaIR& ir, NodeId id, std::uint8_t flag) {
  PlanBuildContext context;
  // Every node gets the same try-automaton flag: with 1 a node may become one Regular automaton,
  // with 0 it must get a structural plan or be refused.
  context.try_dfa.assign(ir.nodes.size(), flag);
  context.visited.assign(ir.nodes.size(), 0);
  context.worklist.reserve(ir.nodes.size());
  return compile_node_plan(ir, id, context);
}

TEST(CompileNodePlan, ScalarShapesAndStringPatterns) {
  HandIr h;
  const NodeId integer = h.node(node::Integer{0, 9, std::nullopt});
  const NodeId per_char = h.string(JSON_STRING_CHAR_PATTERN, 1, 4, Charset::PerChar);
  const NodeId odd_char = h.string("[a-c]", std::nullopt, 4, Charset::PerChar);
  const NodeId body = h.string(JSON_STRING_BODY_PATTERN);
  const NodeId pattern = h.string("ab+", 2, std::nullopt);
  const NodeId boolean = h.node(node::Boolean{});
  const NodeId closed = h.node(node::Object{});
  Node open_object = node::Object{};
  open_object.as<node::Object>()->closure = ObjectClosure::Diagnostic;
  const NodeId open = h.node(open_object);
  // Each node is given resource 0 here, since compile_node_plan runs on this IR without
  // finish_hand_ir.
  h.ir.node_resources.assign(h.ir.nodes.size(), 0);

  // Scalars without an automaton have no structural plan.
  expect_unsupported(plan_node(h.ir, integer, 0).error(), "this node shape");
  expect_unsupported(plan_node(h.ir, boolean, 0).error(), "this node shape");
  expect_unsupported(plan_node(h.ir, open, 0).error(), "open object");
  // A closed object has a structural plan even with the flag at 0, unlike an object whose closure
  // is Diagnostic.
  EXPECT_TRUE(plan_node(h.ir, closed, 0)->is<NodePlan::Object>());
  EXPECT_TRUE(plan_node(h.ir, integer, 1)->is<NodePlan::Regular>());

  // The canonical per-character pattern and the canonical body carry no pattern automaton.
  for (const NodeId id : {per_char, body}) {
    auto plan = plan_node(h.ir, id, 0);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->is<NodePlan::String>());
    EXPECT_FALSE(plan->as<NodePlan::String>()->pattern.has_value());
  }
  // The min length of 1 given to the string helper survives into the String plan.
  EXPECT_EQ(plan_node(h.ir, per_char, 0)->as<NodePlan::String>()->min_length, 1u);
  // A maxLength keeps the String plan even when an automaton could be tried.
  EXPECT_TRUE(plan_node(h.ir, per_char, 1)->is<NodePlan::String>());
  // Without a maxLength the canonical body folds into a Regular automaton once the flag allows it.
  EXPECT_TRUE(plan_node(h.ir, body, 1)->is<NodePlan::Regular>());

  auto with_pattern = plan_node(h.ir, pattern, 0);
  ASSERT_TRUE(with_pattern.has_value());
  const auto* s = with_pattern->as<NodePlan::String>();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->pattern.has_value());
  EXPECT_TRUE(s->pattern->matches("abbb"));
  EXPECT_FALSE(s->pattern->matches("a"));
  // The pattern automaton and the length bound are kept apart: "a" fails the pattern, and
  // min_length stays 2.
  EXPECT_EQ(s->min_length, 2u);

  // Former fault: a per-character pattern other than the canonical one was dropped, widening the
  // plan to any string. Now only the node's automaton honours it.
  expect_unsupported(plan_node(h.ir, odd_char, 0).error(), "this node shape");
  // With the flag at 1 the node's automaton carries the [a-c] restriction, accepting "abca" and
  // refusing a 'd'.
  auto odd = plan_node(h.ir, odd_char, 1);
  ASSERT_TRUE(odd.has_value()) << odd.error().message;
  ASSERT_TRUE(odd->is<NodePlan::Regular>());
  EXPECT_TRUE(odd->as<NodePlan::Regular>()->automaton.matches("\"abca\""));
  EXPECT_FALSE(odd->as<NodePlan::Regular>()->automaton.matches("\"abd\""));
}

TEST(CompileNodePlan, ValueTrackedConstantsAndEnums) {
  HandIr h;
  const NodeId a = h.node(node::Enum{IrRun{0, 2}});
  // The Enum's run {0, 2} indexes these two literals, which are set after the node is added.
  h.ir.literals = {ScalarLit::str("a"), ScalarLit::str("b")};
  const NodeId k = h.string_const("key");
  Node unique = node::Array{};
  // Under uniqueItems, and under a contains constraint, the enum and the constant keep StringEnum
  // plans even with the flag at 1, so their values stay visible to those checks.
  unique.as<node::Array>()->items = {ItemsPolicy::Schema, a};
  unique.as<node::Array>()->unique_items = true;
  h.node(unique);
  Node counted = node::Array{};
  counted.as<node::Array>()->items = {ItemsPolicy::Schema, k};
  counted.as<node::Array>()->contains = ContainsConstraint{ContainsPolicy::True, 0, 1, 2};
  h.node(counted);

  auto e = plan_node(h.ir, a, 1);
  ASSERT_TRUE(e.has_value());
  const auto* en = e->as<NodePlan::StringEnum>();
  ASSERT_NE(en, nullptr);
  // Offsets hold one boundary more than the literal count: "a" and "b" packed as "ab" give 0, 1,
  // 2.
  EXPECT_EQ(en->literal_offsets, (std::vector<std::uint32_t>{0, 1, 2}));
  auto c = plan_node(h.ir, k, 1);
  ASSERT_TRUE(c.has_value());
  const auto* cn = c->as<NodePlan::StringEnum>();
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(std::string(cn->literal_bytes.begin(), cn->literal_bytes.end()), "key");
  // The constant "key" is a one-literal set: bytes "key", offsets 0 and 3.
  EXPECT_EQ(cn->literal_offsets, (std::vector<std::uint32_t>{0, 3}));

  // The same enum under an array without uniqueItems or contains is one automaton.
  HandIr plain;
  const NodeId b = plain.node(node::Enum{IrRun{0, 2}});
  plain.ir.literals = {ScalarLit::str("a"), ScalarLit::str("b")};
  Node items = node::Array{};
  items.as<node::Array>()->items = {ItemsPolicy::Schema, b};
  plain.node(items);
  EXPECT_TRUE(plan_node(plain.ir, b, 1)->is<NodePlan::Regular>());
  // string_set_size counts the enum's two literals and gives nullopt for node 1, the Array.
  EXPECT_EQ(string_set_size(plain.ir, b), 2u);
  EXPECT_EQ(string_set_size(plain.ir, 1), std::nullopt);
}

TEST(CompileNodePlan, StringIntersectionPastTheProductCapIsAnAllCombinator) {
  HandIr h;
  // Each pattern needs 2,048 states; together they reach 3^11 letter histories.
  const NodeId x = h.string("[a-c]*a[a-c]{10}");
  const NodeId y = h.string("[a-c]*b[a-c]{10}");
  const NodeId z = h.string("[a-c]*c[a-c]{10}");
  const NodeId not_k = h.negation(h.string_const("zz"));
  const NodeId root = h.node(node::Intersection{h.refs({x, y, z, not_k})});
  {
    PlanBuildContext context;
    context.visited.assign(h.ir.nodes.size(), 0);
    const std::vector<NodeId> branches = {x, y, z, not_k};
    // Called directly, the string product refuses with "product cap"; the full build below then
    // keeps the four branches as an All combinator in their order.
    auto direct = plan_string_intersection(h.ir, branches, context);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message, "product cap");
  }
  auto built = build(finish_hand_ir(h, root));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  const auto* all = plan.node(root).as<NodePlan::Combinator>();
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->mode, CombinatorMode::All);
  EXPECT_EQ(all->branches, (std::vector<NodeId>{x, y, z, not_k}));
  // The negated constant inside that combinator gets its own Negation plan.
  EXPECT_TRUE(plan.node(not_k).is<NodePlan::Negation>());

  // A small intersection is one String plan.
  HandIr small;
  // A length-bounded "a+" intersected with not "aa" is small enough to merge: the String plan
  // keeps max_length 5 and a pattern that rejects "aa".
  const NodeId p = small.string("a+", 1, 5);
  const NodeId q = small.negation(small.string_const("aa"));
  const NodeId r = small.node(node::Intersection{small.refs({p, q})});
  auto plan2 = build(finish_hand_ir(small, r), /*force_structural=*/true);
  ASSERT_TRUE(plan2.has_value()) << plan2.error().message;
  const auto* s = (*plan2)->plan->node(r).as<NodePlan::String>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->max_length, 5u);
  ASSERT_TRUE(s->pattern.has_value());
  EXPECT_TRUE(s->pattern->matches("aaa"));
  EXPECT_FALSE(s->pattern->matches("aa"));
}

// An enumeration whose automaton passes a cap of the byte-DFA compiler has no structural plan to
// fall back on: the build fails with the compiler's error, not with a widened plan.
TEST(CompileNodePlan, EnumAutomatonCapFailsTheBuild) {
  HandIr h;
  // A fixed seed keeps the 128 random literals of 1,000 letters the same on every run.
  std::mt19937_64 rng(41);
  std::vector<ScalarLit> literals;
  for (int i = 0; i < 128; ++i) {
    std::string text(1'000, 'a');
    for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
    literals.push_back(ScalarLit::str(text));
  }
  // Literals are sorted by text, so the enum's run lists them in byte order.
  std::sort(literals.begin(), literals.end(),
            [](const ScalarLit& a, const ScalarLit& b) { return a.text < b.text; });
  h.ir.literals = literals;
  const NodeId e = h.node(node::Enum{IrRun{0, 128}});
  // Tried as one automaton (the route analysis would already send it to the structured side).
  auto planned = plan_node(h.ir, e, 1);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(planned.error().stage, Stage::L3);
  // The error is the byte-DFA compiler's own message, not the generic resource-limit message.
  EXPECT_NE(planned.error().message, "structured engine resource limit exceeded");
  // Without the attempt, an enumeration of 128 literals has no plan at all.
  expect_unsupported(plan_node(h.ir, e, 0).error(), "this node shape");
}

TEST(CompileStructuredPlan, MalformedDetails) {
  struct Case {
    std::string_view detail;
    std::shared_ptr<const SchemaIR> (*make)();
  };
  // Each case breaks the IR in one way, and the build must report it as malformed with exactly
  // that detail.
  const Case cases[] = {
      {"node id out of range",
       [] {
         HandIr h;
         h.node(node::Null{});
         // Root id 5 with only one node in the IR.
         return finish_hand_ir(h, 5);
       }},
      {"string pattern string reference",
       [] {
         HandIr h;
         // The pattern reference reaches past the end of the string table.
         h.node(node::String{StrRef{0, 40}, std::nullopt, 4, Charset::Body});
         return finish_hand_ir(h, 0);
       }},
      {"string const literal",
       [] {
         HandIr h;
         // The uniqueItems array makes the constant value-tracked, so its out-of-range literal
         // reference is read and refused.
         h.node(node::StringConst{StrRef{3, 9}});
         Node a = node::Array{};
         a.as<node::Array>()->items = {ItemsPolicy::Schema, 0};
         a.as<node::Array>()->unique_items = true;
         h.node(a);
         return finish_hand_ir(h, 0);
       }},
      {"not target node",
       [] {
         HandIr h;
         // Not points at node 7, which does not exist.
         h.node(node::Not{7});
         return finish_hand_ir(h, 0);
       }},
      {"reference definition slot is invalid",
       [] {
         HandIr h;
         // Ref names definition slot 2, but def_targets has a single entry.
         h.node(node::Ref{2});
         h.ir.def_targets = {0};
         return finish_hand_ir(h, 0);
       }},
      {"dynamic reference initial target is invalid",
       [] {
         HandIr h;
         // The dynamic reference's initial target, node 9, is outside the IR.
         h.node(node::DynamicRef{9, 0});
         return finish_hand_ir(h, 0);
       }},
      {"combinator branch slice",
       [] {
         HandIr h;
         // The union's branch run {0, 3} reaches past the empty node_refs table.
         h.node(node::Union{IrRun{0, 3}});
         return finish_hand_ir(h, 0);
       }},
      {"combinator branch node",
       [] {
         HandIr h;
         // The run fits node_refs, but its second entry names node 4, which does not exist.
         h.ir.node_refs = {0, 4};
         h.node(node::ExactlyOne{IrRun{0, 2}});
         return finish_hand_ir(h, 0);
       }},
      {"reachable same-instance child is not compiled",
       [] {
         HandIr h;
         h.node(node::Ref{0});
         h.ir.def_targets = {3};  // outside the IR: scheduled as nothing
         return finish_hand_ir(h, 0);
       }},
      {"root resource is invalid",
       [] {
         HandIr h;
         h.node(node::Null{});
         h.node(node::Number{});
         // node_resources has one entry, so root node 1 has no resource.
         h.ir.node_resources = {0};
         return finish_hand_ir(h, 1);
       }},
      {"node resource is invalid",
       [] {
         HandIr h;
         h.node(node::Number{});
         h.node(node::Null{});
         // Root 0 has resource 0, but node 1 has no entry in node_resources.
         h.ir.node_resources = {0};
         return finish_hand_ir(h, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto built = build(c.make(), /*force_structural=*/true);
    ASSERT_FALSE(built.has_value());
    expect_malformed(built.error(), c.detail);
  }
}

}  // namespace
}  // namespace velquarix
