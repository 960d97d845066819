// Unevaluated plans and finite-key scopes from hand-built IRs: the trie and its candidate rows
// (against a direct prefix test on random name sets), when a scope is given up, the budget's
// silent give-ups, the recursion refusal and every reachable malformed record.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/plan/unevaluated_plan.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix::testing {
namespace {

using IrRun = velquarix::Run;

// An id or run end past every arena of the small IRs below.
constexpr std::uint32_t kFar = 1'000;

// Builds a fresh context from a budget: try_dfa and visited get one zeroed entry per IR node, and
// the worklist reserves room for every node. The default plan_bytes, 67'108'864, is 64 × 1024 ×
// 1024, far above anything these small IRs need.
PlanBuildContext scope_context(const SchemaIR& ir, std::uint64_t plan_bytes = 67'108'864) {
  PlanBuildContext context;
  context.limits.plan_bytes = plan_bytes;
  context.try_dfa.assign(ir.nodes.size(), 0);
  context.visited.assign(ir.nodes.size(), 0);
  context.worklist.reserve(ir.nodes.size());
  return context;
}

// Node 0 accepts anything, node 1 is Never; tests add the rest.
struct ScopeFixture {
  HandIr h;
  // These two pushes must run first and in this order, because kAny and kNever below are the ids
  // node() hands back for them.
  ScopeFixture() {
    h.node(node::Null{});
    h.node(node::Never{});
  }
  static constexpr NodeId kAny = 0;
  static constexpr NodeId kNever = 1;

  // A Closed object with no pattern properties. `dependents` is a run of prop records that pair a
  // trigger name with a dependent schema node, so the same props() helper builds it.
  NodeId object(std::initializer_list<std::pair<std::string_view, NodeId>> fields,
                IrRun dependents = {}) {
    return h.node(node::Object{props(fields), {}, ObjectClosure::Closed, dependents, {}});
  }
  // A default AdditionalSpec stands for an open object with no additionalProperties keyword; the
  // scope walk keeps those, but gives up on True or Schema.
  NodeId open_object(std::initializer_list<std::pair<std::string_view, NodeId>> fields,
                     std::initializer_list<std::pair<std::string_view, NodeId>> patterns,
                     AdditionalSpec additional = {}) {
    node::OpenObject o;
    o.properties = props(fields);
    o.pattern_properties = props(patterns);
    o.additional = additional;
    return h.node(o);
  }
  // Records are appended back to back, so the run starts at the arena size before the loop. Each
  // name's text also goes onto the string blob.
  IrRun props(std::initializer_list<std::pair<std::string_view, NodeId>> records) {
    const IrRun run{static_cast<std::uint32_t>(h.ir.props.size()),
                    static_cast<std::uint32_t>(records.size())};
    for (const auto& [name, value] : records) h.ir.props.push_back(PropRecord{h.str(name), value});
    return run;
  }
  // The defaults give the unevaluatedProperties:false shape, the only one that gets a finite-key
  // scope.
  NodeId unevaluated(NodeId inner, NodeId schema = kNever,
                     UnevaluatedKind kind = UnevaluatedKind::Properties) {
    return h.node(node::Unevaluated{kind, inner, schema});
  }
  // Each call uses a new context, so `charged` afterwards is exactly what this one scope cost.
  Result<std::optional<FiniteKeyScope>> scope(NodeId applicator) {
    auto context = scope_context(h.ir);
    return plan_finite_key_scope(h.ir, applicator, context);
  }
};

// name_offsets holds one more entry than there are names, and name j is the bytes from offsets[j]
// to offsets[j+1]. For example, offsets {0, 1, 3} over "aab" give "a" and "ab". An empty or
// single-entry offset table gives no names.
std::vector<std::string> scope_names(const FiniteKeyScope& s) {
  std::vector<std::string> out;
  for (std::size_t j = 0; j + 1 < s.name_offsets.size(); ++j) {
    out.emplace_back(s.name_bytes.begin() + s.name_offsets[j],
                     s.name_bytes.begin() + s.name_offsets[j + 1]);
  }
  return out;
}

TEST(FiniteKeyScope, TwoNamesSharingAPrefix) {
  ScopeFixture f;
  const NodeId object = f.object({{"a", ScopeFixture::kAny}, {"ab", ScopeFixture::kAny}});
  const NodeId root = f.unevaluated(object);
  auto context = scope_context(f.h.ir);
  // A nonzero starting charge shows that the scope's cost is added to what was already charged
  // rather than replacing it.
  context.charged = 1'000;
  auto plan = plan_unevaluated(f.h.ir, *f.h.ir.nodes[root].as<node::Unevaluated>(), context);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->applicator, object);
  EXPECT_EQ(plan->schema, ScopeFixture::kNever);
  EXPECT_EQ(plan->kind, UnevaluatedKind::Properties);
  EXPECT_TRUE(plan->schema_is_never);
  // The applicator, then the schema.
  EXPECT_EQ(context.worklist, (std::vector<NodeId>{object, ScopeFixture::kNever}));
  ASSERT_TRUE(plan->finite_key_scope.has_value());
  const FiniteKeyScope& s = *plan->finite_key_scope;
  EXPECT_EQ(scope_names(s), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(s.name_offsets, (std::vector<std::uint32_t>{0, 1, 3}));
  ASSERT_EQ(s.trie_nodes.size(), 3u);
  EXPECT_FALSE(s.trie_nodes[0].terminal);
  EXPECT_TRUE(s.trie_nodes[1].terminal);
  EXPECT_TRUE(s.trie_nodes[2].terminal);
  ASSERT_EQ(s.trie_edges.size(), 2u);
  EXPECT_EQ(s.trie_nodes[0].edge_start, 0u);
  EXPECT_EQ(s.trie_nodes[0].edge_count, 1u);
  EXPECT_EQ(s.trie_edges[0].byte, 'a');
  EXPECT_EQ(s.trie_edges[0].target, 1u);
  EXPECT_EQ(s.trie_nodes[1].edge_count, 1u);
  EXPECT_EQ(s.trie_edges[s.trie_nodes[1].edge_start].byte, 'b');
  EXPECT_EQ(s.trie_edges[s.trie_nodes[1].edge_start].target, 2u);
  EXPECT_EQ(s.trie_nodes[2].edge_count, 0u);
  EXPECT_EQ(s.words_per_row, 1u);
  // There is one row per trie node, and bit j is set when name j extends that node's path. The
  // root and "a" are prefixes of both names (0b11), while "ab" is a prefix only of the second
  // (0b10).
  EXPECT_EQ(s.candidates, (std::vector<std::uint64_t>{0b11, 0b11, 0b10}));
  EXPECT_TRUE(s.pattern_automata.empty());
  // 12 × 3 nodes + 8 × 2 edges + 3 name bytes + 4 × 3 offsets + 8 × 3 words.
  EXPECT_EQ(context.charged, 1'000u + 91u);
  EXPECT_EQ(finite_key_scope_bytes(s), 91u);
  // The walk's reservation is returned in full and only the final scope stays charged.
  EXPECT_EQ(context.reserved, 0u);
}

// The trie against a direct prefix test: node ids in order of first appearance of each prefix,
// each row the names the node's path is a prefix of, terminals where a name ends, edges sorted.
TEST(FiniteKeyScope, RowsMatchADirectPrefixTestOnRandomNameSets) {
  // The fixed seed makes any failing round reproducible, and SCOPED_TRACE names the round.
  std::mt19937_64 rng(43);
  for (int round = 0; round < 60; ++round) {
    ScopeFixture f;
    // Up to 149 names, so a row can need up to three 64-bit words. Zero names is also drawn and
    // gives zero words per row.
    const std::size_t count = rng() % 150;
    std::vector<std::string> names;
    node::Object o;
    // A fresh fixture pushes nodes but no props, so this object's fields start at record 0.
    o.fields.start = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::string name;
      const std::size_t length = rng() % 5;
      // The index only reaches the first three bytes, 'a', 'b' and 'c'. Lengths run from 0 to 4,
      // so empty and repeated names are common.
      for (std::size_t k = 0; k < length; ++k) name.push_back("abc\xC3\xA9"[rng() % 3]);
      // The two bytes of this character become two trie levels, since the trie branches on bytes,
      // not characters.
      if (rng() % 7 == 0) name = "\xC3\xA9" + name;  // a two-byte character
      names.push_back(name);
      f.h.ir.props.push_back(PropRecord{f.h.str(name), ScopeFixture::kAny});
    }
    o.fields.count = static_cast<std::uint32_t>(count);
    const NodeId object = f.h.node(o);
    SCOPED_TRACE(round);
    auto scope = f.scope(object);
    ASSERT_TRUE(scope.has_value() && scope->has_value());
    const FiniteKeyScope& s = **scope;
    // Names come out in field order, with repeats and empty names kept.
    EXPECT_EQ(scope_names(s), names);

    // This is a model of the trie: the empty path is the root with id 0, and each prefix gets the
    // next id the first time it is seen. emplace reports true only for a new prefix, so a repeated
    // prefix keeps its first id.
    std::map<std::string, std::uint32_t> id_of{{"", 0}};
    std::uint32_t next = 1;
    for (const std::string& name : names) {
      for (std::size_t k = 1; k <= name.size(); ++k) {
        if (id_of.emplace(name.substr(0, k), next).second) ++next;
      }
    }
    ASSERT_EQ(s.trie_nodes.size(), id_of.size());
    // A tree of n nodes has n - 1 edges, so each trie node other than the root has exactly one
    // incoming edge.
    ASSERT_EQ(s.trie_edges.size(), id_of.size() - 1);
    // Rounds the word count up: 64 names need 1 word, 65 names need 2, and 0 names need none.
    const std::uint32_t w = static_cast<std::uint32_t>((names.size() + 63) / 64);
    ASSERT_EQ(s.words_per_row, w);
    ASSERT_EQ(s.candidates.size(), std::size_t{w} * id_of.size());
    for (const auto& [path, id] : id_of) {
      const FiniteKeyTrieNode& node = s.trie_nodes[id];
      bool terminal = false;
      for (std::size_t j = 0; j < names.size(); ++j) {
        const bool prefix = names[j].starts_with(path);
        // Bit j of a row sits in word j / 64 at position j % 64, and rows are w words apart.
        const bool bit = ((s.candidates[std::size_t{id} * w + j / 64] >> (j % 64)) & 1) != 0;
        EXPECT_EQ(bit, prefix) << "node '" << path << "' name " << j;
        terminal = terminal || names[j] == path;
      }
      EXPECT_EQ(node.terminal, terminal) << path;
      for (std::uint32_t e = 0; e < node.edge_count; ++e) {
        const FiniteKeyTrieEdge& edge = s.trie_edges[node.edge_start + e];
        if (e > 0) {
          EXPECT_LT(s.trie_edges[node.edge_start + e - 1].byte, edge.byte);
        }
        // An edge must lead to the node whose path is this node's path plus the edge byte. The
        // cast keeps bytes at or above 0x80, such as 0xC3, intact.
        EXPECT_EQ(edge.target, id_of.at(path + static_cast<char>(edge.byte)));
      }
    }
  }
}

// Which walks keep a scope and which names they collect.
TEST(FiniteKeyScope, CapturedAndGivenUpWalks) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string_view what;
    std::function<NodeId(ScopeFixture&)> applicator;
    std::optional<Names> want;  // nothing: no scope
    std::size_t patterns = 0;
  };
  // Each case builds its applicator in a fresh fixture. A false-valued property or pattern points
  // at kNever, and a true-valued one at kAny (node 0).
  const Case cases[] = {
      {"a false-valued property is not collected",
       [](ScopeFixture& f) {
         return f.object({{"x", ScopeFixture::kNever}, {"y", ScopeFixture::kAny}});
       },
       Names{"y"}},
      {"no names: the root alone",
       [](ScopeFixture& f) { return f.object({{"gone", ScopeFixture::kNever}}); }, Names{}},
      {"a scalar evaluates nothing", [](ScopeFixture&) { return ScopeFixture::kAny; }, Names{}},
      {"patterns and known properties of an open object without additionalProperties",
       [](ScopeFixture& f) { return f.open_object({{"k", 0}}, {{"^p", 0}, {"q$", 0}}); },
       Names{"k"}, 2},
      {"a false-valued pattern gives up",
       [](ScopeFixture& f) { return f.open_object({}, {{"^p", ScopeFixture::kNever}}); },
       std::nullopt},
      {"additionalProperties true gives up",
       [](ScopeFixture& f) {
         return f.open_object({{"k", 0}}, {}, AdditionalSpec{AdditionalPolicy::True});
       },
       std::nullopt},
      {"an additionalProperties schema gives up",
       [](ScopeFixture& f) {
         return f.open_object({{"k", 0}}, {}, AdditionalSpec{AdditionalPolicy::Schema, 0});
       },
       std::nullopt},
      {"additionalProperties false keeps the scope",
       [](ScopeFixture& f) {
         return f.open_object({{"k", 0}}, {}, AdditionalSpec{AdditionalPolicy::False});
       },
       Names{"k"}},
      {"a reference gives up",
       [](ScopeFixture& f) {
         // Ref{0} names def_targets[0], this object; the walk does not follow it and gives up
         // instead.
         f.h.ir.def_targets.push_back(f.object({{"d", 0}}));
         const NodeId ref = f.h.node(node::Ref{0});
         const NodeId obj = f.object({{"o", 0}});
         return f.h.node(node::Intersection{f.h.refs({obj, ref})});
       },
       std::nullopt},
      {"combinators: branches popped last first; a Not and a repeated branch add nothing",
       [](ScopeFixture& f) {
         const NodeId first = f.object({{"one", 0}});
         const NodeId second = f.object({{"two", 0}});
         const NodeId hidden = f.h.negation(f.object({{"not", 0}}));
         const NodeId any = f.h.node(node::Union{f.h.refs({first, hidden})});
         // The expected names list second's "two" before any's "one"; the hidden branch is a Not
         // and adds nothing.
         return f.h.node(node::ExactlyOne{f.h.refs({any, second, any})});
       },
       Names{"two", "one"}},
      {"dependentSchemas children are walked",
       [](ScopeFixture& f) {
         const NodeId child = f.object({{"dep", 0}});
         // The dependents run pairs "trigger" with child, so "dep" is collected after the trigger.
         return f.object({{"trigger", 0}}, f.props({{"trigger", child}}));
       },
       Names{"trigger", "dep"}},
      {"a nested unevaluatedProperties false and unevaluatedItems are walked through",
       [](ScopeFixture& f) {
         const NodeId inner = f.unevaluated(f.object({{"in", 0}}));
         // The outer node is unevaluatedItems with an accepting schema, wrapped around an
         // unevaluatedProperties:false. Both are passed through to reach the object.
         return f.unevaluated(inner, ScopeFixture::kAny, UnevaluatedKind::Items);
       },
       Names{"in"}},
      {"a nested unevaluatedProperties other than false gives up",
       [](ScopeFixture& f) { return f.unevaluated(f.object({{"in", 0}}), ScopeFixture::kAny); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopeFixture f;
    const NodeId applicator = c.applicator(f);
    auto context = scope_context(f.h.ir);
    auto scope = plan_finite_key_scope(f.h.ir, applicator, context);
    // A give-up is not an error: the result still succeeds, holding an empty optional.
    ASSERT_TRUE(scope.has_value())
        << scope.error().message << " " << scope.error().observed.value_or("");
    // Whether or not a scope is kept, the reservation ends where it began.
    EXPECT_EQ(context.reserved, 0u);
    if (!c.want) {
      EXPECT_FALSE(scope->has_value());
      // A walk that gives up leaves no charge behind.
      EXPECT_EQ(context.charged, 0u);
      continue;
    }
    ASSERT_TRUE(scope->has_value());
    const FiniteKeyScope& s = **scope;
    EXPECT_EQ(scope_names(s), *c.want);
    EXPECT_EQ(s.pattern_automata.size(), c.patterns);
    EXPECT_EQ(context.charged, finite_key_scope_bytes(s));
    // With no names the scope shrinks to the root trie node alone, one offset, and no rows.
    if (c.want->empty()) {
      EXPECT_EQ(s.words_per_row, 0u);
      EXPECT_TRUE(s.candidates.empty());
      EXPECT_EQ(s.trie_nodes.size(), 1u);
      EXPECT_TRUE(s.trie_edges.empty());
      EXPECT_EQ(s.name_offsets, (std::vector<std::uint32_t>{0}));
    }
  }
}

TEST(FiniteKeyScope, PatternAutomataFollowTheirPatterns) {
  ScopeFixture f;
  const NodeId object = f.open_object({}, {{"^p", 0}, {"q$", 0}});
  auto scope = f.scope(object);
  ASSERT_TRUE(scope.has_value() && scope->has_value());
  const auto& automata = (*scope)->pattern_automata;
  ASSERT_EQ(automata.size(), 2u);
  // walk can end with no state, which counts as no match, so the state is checked before asking
  // whether it accepts.
  const auto matches = [](const ByteDfa& dfa, std::string_view text) {
    const auto end = dfa.walk(dfa.start(), text);
    return end && dfa.is_accepting(*end);
  };
  // One automaton per pattern, in pattern order. The anchors hold: "^p" needs a leading p and "q$"
  // a trailing q.
  EXPECT_TRUE(matches(automata[0], "pxx"));
  EXPECT_FALSE(matches(automata[0], "xp"));
  EXPECT_TRUE(matches(automata[1], "xxq"));
  EXPECT_FALSE(matches(automata[1], "qx"));
}

// Only unevaluatedProperties with a Never schema is given a scope.
TEST(UnevaluatedPlan, ScopeOnlyForUnevaluatedPropertiesFalse) {
  struct Case {
    UnevaluatedKind kind;
    NodeId schema;
    bool scope;
  };
  constexpr Case kCases[] = {
      {UnevaluatedKind::Properties, ScopeFixture::kNever, true},
      {UnevaluatedKind::Properties, ScopeFixture::kAny, false},
      {UnevaluatedKind::Items, ScopeFixture::kNever, false},
      {UnevaluatedKind::Items, ScopeFixture::kAny, false},
  };
  for (const Case& c : kCases) {
    // The kind times 10 plus the schema id (0 or 1) labels each case with a distinct number.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + static_cast<int>(c.schema));
    ScopeFixture f;
    const NodeId root = f.unevaluated(f.object({{"a", 0}}), c.schema, c.kind);
    // Runs the full build rather than the scope planner alone, so this checks the plan stored for
    // the root's IR id.
    auto handle = build(finish_hand_ir(f.h, root));
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    const auto* plan = (*handle)->plan->node(root).as<NodePlan::Unevaluated>();
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->kind, c.kind);
    EXPECT_EQ(plan->schema_is_never, c.schema == ScopeFixture::kNever);
    EXPECT_EQ(plan->finite_key_scope.has_value(), c.scope);
  }
}

// A context without room for the walk's tables gives no scope and is left as it was; room for
// the walk but not for the trie gives no scope with the reservation back at its entry value.
TEST(FiniteKeyScope, BudgetGiveUpsChargeNothing) {
  // Two names and five name bytes in total ("alpha" + "beta"), which the worst-case numbers below
  // are based on.
  ScopeFixture f;
  const NodeId object = f.object({{"alpha", 0}, {"beta", 0}});
  // E = 5 × 3 nodes + 8 × 2 records.
  const std::uint64_t e = 5 * 3 + 8 * 2;
  // The trie at its worst case: T = 9, N = 2, one word per row.
  const std::uint64_t s = 44 * 10 + 16 * 9 + 9 + 4 * 3 + 8 * 10;
  const std::uint64_t base = 500;  // charged + held + reserved on entry
  struct Case {
    std::uint64_t limit;
    bool scope;
  };
  // The limits step across both thresholds. 530 cannot hold the walk. 531 holds the walk but not
  // the 685-byte worst-case trie. 1215 is one byte short of the trie, and only 1216 keeps the
  // scope.
  const Case cases[] = {
      {base + e - 1, false},
      {base + e, false},
      {base + e + s - 1, false},
      {base + e + s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto context = scope_context(f.h.ir, c.limit);
    context.charged = 200;
    context.held = 200;
    context.reserved = 100;
    // Entry values are nonzero, to show that every give-up restores them exactly.
    auto scope = plan_finite_key_scope(f.h.ir, object, context);
    ASSERT_TRUE(scope.has_value()) << scope.error().message;
    EXPECT_EQ(scope->has_value(), c.scope);
    EXPECT_EQ(context.reserved, 100u);
    EXPECT_EQ(context.held, 200u);
    // A kept scope charges its real size, not the worst case s it reserved.
    EXPECT_EQ(context.charged, 200u + (c.scope ? finite_key_scope_bytes(**scope) : 0));
  }
}

TEST(FiniteKeyScope, SizesThatOverflowAreAllocationErrors) {
  ScopeFixture f;
  const NodeId object = f.object({{"a", 0}});
  // The limit is the largest value, so only the overflow of adding to a nearly full `charged` can
  // stop the plan. That overflow is reported as an error, not treated as a budget give-up.
  auto context = scope_context(f.h.ir, ~std::uint64_t{0});
  context.charged = ~std::uint64_t{0} - 10;
  auto scope = plan_finite_key_scope(f.h.ir, object, context);
  ASSERT_FALSE(scope.has_value());
  EXPECT_EQ(scope.error().message, "structured plan allocation");
  EXPECT_EQ(context.reserved, 0u);

  // 3 + 0 + 2 = 5. An empty reference at offset 0 adds nothing and is not flagged.
  const StrRef names[] = {f.h.str("abc"), StrRef{0, 0}, f.h.str("de")};
  EXPECT_EQ(sum_name_bytes(f.h.ir, names), 5u);
  // A length running past the blob is malformed, not truncated.
  const StrRef outside[] = {StrRef{0, 1'000}};
  auto bad = sum_name_bytes(f.h.ir, outside);
  ASSERT_FALSE(bad.has_value());
  expect_malformed(bad.error(), "finite-key property name");
}

// An unevaluatedProperties wrapper whose applicator leads back to it without consuming input.
TEST(UnevaluatedPlan, WrapperOnAZeroConsumptionCycleIsNonMonotone) {
  ScopeFixture f;
  const NodeId ref = f.h.node(node::Ref{0});
  const NodeId all = f.h.node(node::Intersection{f.h.refs({ref, f.object({{"a", 0}})})});
  const NodeId root = f.unevaluated(all);
  // The wrapper becomes def target 0 only after it exists, so the Ref made earlier resolves to the
  // wrapper itself. The intersection then reaches the wrapper again without reading any input.
  f.h.ir.def_targets.push_back(root);
  auto handle = build(finish_hand_ir(f.h, root));
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().code, ErrorCode::NonMonotoneRecursion);
  EXPECT_EQ(handle.error().stage, Stage::L3);
  EXPECT_EQ(handle.error().observed.value_or(""), "unevaluated recursion");
}

TEST(UnevaluatedPlan, MalformedRecords) {
  struct Case {
    std::string_view detail;
    // Builds the IR and returns the Unevaluated node to plan.
    std::function<NodeId(ScopeFixture&)> make;
  };
  // kFar reaches past every arena, so each case trips one bounds check. Both bad-child cases share
  // one detail, whether the inner node or the schema is out of range.
  const Case cases[] = {
      {"unevaluated child node",
       [](ScopeFixture& f) { return f.unevaluated(kFar); }},
      {"unevaluated child node",
       [](ScopeFixture& f) { return f.unevaluated(ScopeFixture::kAny, kFar); }},
      {"finite-key object property slice",
       [](ScopeFixture& f) {
         // Anywhere in the IR: the pre-scan reads every object node.
         f.h.node(node::Object{IrRun{0, kFar}, {}, ObjectClosure::Closed, {}, {}});
         return f.unevaluated(ScopeFixture::kAny);
       }},
      {"finite-key open-object property slice",
       [](ScopeFixture& f) {
         node::OpenObject o;
         o.properties = IrRun{kFar, 1};
         f.h.node(o);
         return f.unevaluated(ScopeFixture::kAny);
       }},
      {"finite-key pattern property slice",
       [](ScopeFixture& f) {
         node::OpenObject o;
         o.pattern_properties = IrRun{0, kFar};
         f.h.node(o);
         return f.unevaluated(ScopeFixture::kAny);
       }},
      {"finite-key dependent schema slice",
       [](ScopeFixture& f) { return f.unevaluated(f.object({{"a", 0}}, IrRun{0, kFar})); }},
      {"finite-key combinator branch slice",
       [](ScopeFixture& f) { return f.unevaluated(f.h.node(node::Union{IrRun{0, kFar}})); }},
      {"finite-key scope node",
       [](ScopeFixture& f) { return f.unevaluated(f.h.node(node::Union{f.h.refs({0, kFar})})); }},
      {"finite-key property value node",
       [](ScopeFixture& f) { return f.unevaluated(f.object({{"a", kFar}})); }},
      {"finite-key pattern regex",
       [](ScopeFixture& f) {
         node::OpenObject o;
         // Aims the run at the one record pushed next, whose regex text lies past the blob.
         o.pattern_properties = IrRun{static_cast<std::uint32_t>(f.h.ir.props.size()), 1};
         f.h.ir.props.push_back(PropRecord{StrRef{0, kFar}, 0});
         return f.unevaluated(f.h.node(o));
       }},
      {"finite-key property name",
       [](ScopeFixture& f) {
         const NodeId object = f.object({{"a", 0}});
         // Overwrites the name of the record just added with the single byte 0xFF, which cannot
         // occur in valid UTF-8.
         f.h.ir.props.back().name = f.h.str("\xFF");  // not UTF-8
         return f.unevaluated(object);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    ScopeFixture f;
    const NodeId id = c.make(f);
    auto context = scope_context(f.h.ir);
    // A nonzero reservation shows that a malformed record leaves it untouched, and the check goes
    // through compile_node_plan, the general entry point.
    context.reserved = 7;
    auto plan = compile_node_plan(f.h.ir, id, context);
    ASSERT_FALSE(plan.has_value());
    expect_malformed(plan.error(), c.detail);
    EXPECT_EQ(context.reserved, 7u);
  }
}


// Schema texts through the front end: the root's unevaluated plan and what its scope collects.
TEST(UnevaluatedPlan, LoweredSchemas) {
  struct Case {
    std::string_view schema;
    std::optional<std::vector<std::string>> names;  // nothing: no scope
    std::size_t patterns = 0;
  };
  // A missing names value means no scope is expected; patterns counts the automata the scope
  // should hold.
  const Case cases[] = {
      {R"({"properties":{"a":{},"ab":{}},"unevaluatedProperties":false})",
       std::vector<std::string>{"a", "ab"}},
      {R"({"allOf":[{"properties":{"x":true}},{"patternProperties":{"^y":true}}],)"
       R"("unevaluatedProperties":false})",
       std::vector<std::string>{"x"}, 1},
      {R"({"properties":{"a":{}},"additionalProperties":true,"unevaluatedProperties":false})",
       std::nullopt},
      // On the local path the reference is lowered in place; on the resource path it stays a
      // reference, which the scope cannot see through.
      {R"({"$defs":{"d":{"properties":{"b":{}}}},"allOf":[{"$ref":"#/$defs/d"}],)"
       R"("unevaluatedProperties":false})",
       std::vector<std::string>{"b"}},
      {R"({"$id":"http://x/s","$defs":{"d":{"properties":{"b":{}}}},)"
       R"("allOf":[{"$ref":"#/$defs/d"}],"unevaluatedProperties":false})",
       std::nullopt},
      {R"({"properties":{"a":{}},"unevaluatedProperties":{"type":"string"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower(c.schema);
    ASSERT_NE(ir, nullptr);
    auto handle = build(ir);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    const StructuredPlan& plan = *(*handle)->plan;
    // Every schema here ends with unevaluatedProperties at the root, so the root must plan as an
    // Unevaluated node whether or not it gets a scope.
    const auto* u = plan.node(plan.root).as<NodePlan::Unevaluated>();
    ASSERT_NE(u, nullptr);
    // Checked before the names so that a missing scope stops this case instead of being
    // dereferenced.
    ASSERT_EQ(u->finite_key_scope.has_value(), c.names.has_value());
    if (!c.names) continue;
    EXPECT_EQ(scope_names(*u->finite_key_scope), *c.names);
    EXPECT_EQ(u->finite_key_scope->pattern_automata.size(), c.patterns);
  }
}

}  // namespace
}  // namespace velquarix::testing
