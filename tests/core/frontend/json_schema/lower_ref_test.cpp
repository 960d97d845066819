// Local references: golden IR dumps (in-place expansion shared by text, definition slots for
// cycles, draft rules for siblings, percent-decoding, unevaluated scopes), the error table, the
// expansion budget reached through references, the cycle analysis against a plain recursive
// formulation on random reference graphs, and chains of 50,000 references analysed on a small
// stack before the lowering stops at the nesting cap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/json_schema/lower_ref.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::dump_ir;
using lowering_test::finish_local;
using lowering_test::lower_text;
using lowering_test::must;
using lowering_test::parse;
using lowering_test::run_on_small_stack;

constexpr std::string_view k202012 = R"("$schema":"https://json-schema.org/draft/2020-12/schema",)";
constexpr std::string_view kDraft07 = R"("$schema":"http://json-schema.org/draft-07/schema#",)";

// A document prepared as the local driver prepares it, its context open for inspection.
struct LocalDocument {
  SchemaAst ast;
  LoweringContext context;

  explicit LocalDocument(std::string_view text, const LoweringOptions& options = {})
      : ast(parse(text)), context(options) {
    if (!ast.has_value()) return;
    LocationIndex index;
    EXPECT_TRUE(build_location_index(ast.root(), "", index).has_value());
    context.document_root = ast.root();
    context.anchor_index = std::move(index.anchors);
    context.pointer_index = std::move(index.pointers);
    if (const auto uri = find_schema_uri(ast.root())) {
      context.draft_flags = classify_legacy_draft(*uri);
    }
  }

  Result<NodeId> lower() { return lower_at_location(context, ast.root(), "", 0); }

  // The recursion flags recorded so far, ordered for comparison.
  [[nodiscard]] std::map<std::string, bool> flags() const {
    return {context.ref_recursion.begin(), context.ref_recursion.end()};
  }
};

// ---- hand-built IRs, in the order the lowering creates nodes and slots

// {"anyOf":[{"type":"null"},{"$ref":<itself>}]}: the slot comes first, its target (the union) is
// built around the inner Ref, and the outer use is that same Ref.
NodeId self_list(IrBuilder& b) {
  const auto slot = b.new_def_slot();
  EXPECT_TRUE(slot.has_value());
  const NodeId null = must(b.push_node(node::Null{}));
  const NodeId ref = must(b.push_node(node::Ref{*slot}));
  const NodeId branches[] = {null, ref};
  const NodeId list = must(b.push_union_node(branches));
  EXPECT_TRUE(b.assign_def_slot(*slot, list).has_value());
  return must(b.push_node(node::Ref{*slot}));
}

// A and B refer to each other, C to A, the root to C: C in place, A and B slots.
NodeId mutual_pair(IrBuilder& b) {
  const auto a = b.new_def_slot();
  const NodeId null = must(b.push_node(node::Null{}));
  const auto s = b.new_def_slot();
  EXPECT_TRUE(a && s);
  const NodeId boolean = must(b.push_node(node::Boolean{}));
  const NodeId ref_a = must(b.push_node(node::Ref{*a}));
  const NodeId b_branches[] = {boolean, ref_a};
  const NodeId target_b = must(b.push_union_node(b_branches));
  EXPECT_TRUE(b.assign_def_slot(*s, target_b).has_value());
  const NodeId ref_b = must(b.push_node(node::Ref{*s}));
  const NodeId a_branches[] = {null, ref_b};
  const NodeId target_a = must(b.push_union_node(a_branches));
  EXPECT_TRUE(b.assign_def_slot(*a, target_a).has_value());
  return must(b.push_node(node::Ref{*a}));
}

struct GoldenCase {
  std::string schema;
  std::string_view dump;
  NodeId (*build)(IrBuilder&) = nullptr;  // the same IR by hand, compared by wire bytes
  LoweringOptions options = {};
};

#define VQ_ANY                                                                               \
  "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Array; #6 " \
  "Union(#1,#2,#3,#4,#5,#0); "

LoweringOptions closed_objects() {
  LoweringOptions o;
  o.object_closure = ObjectClosure::Closed;
  return o;
}

std::vector<GoldenCase> golden_cases() {
  const std::string s2020(k202012);
  const std::string s07(kDraft07);
  return {
      // Two uses of one definition with one text: one node, no slot.
      {R"({"allOf":[{"$ref":"#/$defs/s"},{"anyOf":[{"$ref":"#/$defs/s"},{"type":"null"}]}],"$defs":{"s":{"type":"string"}}})",
       "#0 String(any); #1 Null; #2 Union(#0,#1); #3 Intersection(#0,#2); root #3"},
      // A definition referring to itself: a slot whose target is the definition's node, the inner
      // use a Ref to it, and the outer use the same Ref.
      {R"({"$ref":"#/$defs/list","$defs":{"list":{"anyOf":[{"type":"null"},{"$ref":"#/$defs/list"}]}}})",
       "#0 Null; #1 Ref(slot=0); #2 Union(#0,#1); root #1; slot 0 = #2", self_list},
      // A and B on a cycle get slots; C only leads into it and is expanded in place.
      {R"({"$ref":"#/$defs/C","$defs":{"A":{"anyOf":[{"type":"null"},{"$ref":"#/$defs/B"}]},"B":{"anyOf":[{"type":"boolean"},{"$ref":"#/$defs/A"}]},"C":{"allOf":[{"$ref":"#/$defs/A"}]}}})",
       "#0 Null; #1 Boolean; #2 Ref(slot=0); #3 Union(#1,#2); #4 Ref(slot=1); #5 Union(#0,#4); "
       "root #2; slot 0 = #5; slot 1 = #3",
       mutual_pair},
      // Siblings of "$ref": ignored under draft-07, intersected under 2020-12.
      {"{" + s07 +
           R"("$ref":"#/definitions/n","type":"string","definitions":{"n":{"type":"null"}}})",
       "#0 Null; root #0"},
      {"{" + s2020 + R"("$ref":"#/$defs/n","type":"string","$defs":{"n":{"type":"null"}}})",
       "#0 Null; #1 String(any); #2 Intersection(#0,#1); root #2"},
      // Annotations beside "$ref" call for no type branch.
      {"{" + s2020 +
           R"("$ref":"#/$defs/n","title":"t","$comment":"c","$defs":{"n":{"type":"null"}}})",
       "#0 Null; root #0"},
      // "%24" resolves like "$" and shares its memo entry: the target is lowered once, at the
      // pointer of the first schema that refers to it.
      {R"({"allOf":[{"$ref":"#/$defs/d"},{"$ref":"#/%24defs/d"},{"$ref":"#/$defs/d"}],"$defs":{"d":{"type":"date"}}})",
       "#0 Unsupported(\"type\" UnsupportedKeyword); #1 Intersection(#0,#0,#0); root #1 | diag #0 "
       "\"type\" at \"/allOf/0/type\" UnsupportedKeyword"},
      // One definition inside and outside an unevaluatedProperties scope: lowered under each
      // scope (closed outside, open inside).
      {R"({"allOf":[{"$ref":"#/$defs/o"},{"allOf":[{"$ref":"#/$defs/o"}],"unevaluatedProperties":false}],"$defs":{"o":{"type":"object"}}})",
       "#0 Object(fields= closure=1); #1 OpenObject(add=absent); #2 Null; #3 Boolean; "
       "#4 String(any); #5 Number; #6 Array; #7 Union(#2,#3,#4,#5,#6,#1); #8 Intersection(#1,#7); "
       "#9 Never; #10 Unevaluated(props,#8,#9); #11 Intersection(#0,#10); root #11",
       nullptr, closed_objects()},
      // The root itself, through "#", is a cycle.
      {R"({"anyOf":[{"type":"null"},{"$ref":"#"}]})",
       "#0 Null; #1 Ref(slot=0); #2 Union(#0,#1); root #2; slot 0 = #2"},
      // A plain-name fragment names an "$anchor"; a token with "/" is reached escaped as "~1".
      {R"({"allOf":[{"$ref":"#n"},{"$ref":"#/$defs/a~1b"}],"$defs":{"n":{"$anchor":"n","type":"null"},"a/b":{"type":["null","boolean"]}}})",
       "#0 Null; #1 Boolean; #2 Union(#0,#1); #3 Intersection(#0,#2); root #3"},
      // A reference that is not a fragment is a diagnostic, and lowering goes on.
      {R"({"anyOf":[{"$ref":"other.json#/a"},{"type":"null"}]})",
       "#0 Unsupported(\"$ref\" NonRegularRef); #1 Null; #2 Union(#0,#1); root #2 | diag #0 "
       "\"$ref\" at \"/anyOf/0/$ref\" NonRegularRef"},
  };
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (const auto byte : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", byte);
    out += buf;
  }
  return out;
}

TEST(LowerRefGolden, DumpsAndWireBytes) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.schema);
    auto ir = lower_text(c.schema, c.options);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_EQ(dump_ir(**ir), c.dump);
    if (c.build == nullptr) continue;
    IrBuilder b(c.options);
    const NodeId root = c.build(b);
    const auto expected = finish_local(std::move(b), root);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(hex(encode_wire(**ir)), hex(encode_wire(*expected)));
  }
}

// The memo: one lowering per (target, unevaluated flags), whatever the spelling of the reference;
// each recursive text one slot.
TEST(LowerRefGolden, MemoKeys) {
  LocalDocument doc(
      R"({"allOf":[{"$ref":"#/$defs/d"},{"$ref":"#/%24defs/d"},{"$ref":"#/$defs/d"},)"
      R"({"unevaluatedItems":false,"allOf":[{"$ref":"#/$defs/d"}]}],"$defs":{"d":{"type":"null"}}})");
  ASSERT_TRUE(doc.lower().has_value());
  const auto target = navigate_document_pointer(doc.ast.root(), "/$defs/d");
  ASSERT_TRUE(target.has_value());
  const auto& memo = doc.context.lowered_refs;
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_TRUE(memo.contains(LocalRefKey{target->identity(), false, false}));
  EXPECT_TRUE(memo.contains(LocalRefKey{target->identity(), false, true}));
  EXPECT_TRUE(doc.context.ref_slots.empty());
  // Root, four allOf elements, the unevaluated schema, the nested element and two expansions.
  EXPECT_EQ(doc.context.expansion_budget, kLoweringExpansionBudget - 9);
  // Both spellings name one target, scanned once.
  EXPECT_EQ(doc.context.ref_targets.size(), 1u);
  EXPECT_EQ(doc.context.ref_edges.size(), 1u);
  EXPECT_EQ(doc.context.ref_recursion.size(), 2u);
}

// Former fault: the memo was keyed by the reference text, so every spelling of one pointer lowered
// the target again (600 spellings of a costly target took seconds). Spellings of one target, an
// anchor among them, now give the IR of one spelling, byte for byte on the wire, under each pair
// of unevaluated flags; a different target still lowers apart.
TEST(LowerRefMends, SpellingsOfOneTargetShareOneLowering) {
  const auto document = [](const std::vector<std::string_view>& refs) {
    std::string text = R"({"allOf":[)";
    for (std::size_t i = 0; i < refs.size(); ++i) {
      text += i == 0 ? "" : ",";
      // Every fourth use sits under both unevaluated keywords.
      text += i % 4 == 3 ? R"({"unevaluatedItems":false,"unevaluatedProperties":false,"allOf":[)"
                         : R"({"allOf":[)";
      text += R"({"$ref":")" + std::string(refs[i]) + R"("}]})";
    }
    return text +
           R"(],"$defs":{"d":{"$anchor":"dee","enum":["x",1,{"a":[]}]},"e":{"enum":["y"]}}})";
  };
  const std::vector<std::string_view> plain(8, "#/$defs/d");
  const auto want = lower_text(document(plain));
  ASSERT_TRUE(want.has_value()) << want.error().message;
  const std::vector<std::string_view> spellings = {
      "#/$defs/d",   "#/%24defs/d", "#/%24%64efs/%64", "#/$defs/%64",
      "#dee",        "#/$d%65fs/d", "#/%24defs/%64",   "#%64ee"};
  auto got = lower_text(document(spellings));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(hex(encode_wire(**got)), hex(encode_wire(**want)));
  // The same text naming another target is not merged with it.
  std::vector<std::string_view> other = plain;
  other[1] = "#/$defs/e";
  auto apart = lower_text(document(other));
  ASSERT_TRUE(apart.has_value()) << apart.error().message;
  EXPECT_NE(hex(encode_wire(**apart)), hex(encode_wire(**want)));
}

// Two mends of the keyword readers, seen through references: edges come from schemas, not data,
// and index keys of a root member named "" do not collide with the root's own members.
TEST(LowerRefMends, EdgesFromSchemasNotData) {
  {
    // A property named "definitions" is a schema: the root refers to itself through it.
    LocalDocument doc(R"({"properties":{"definitions":{"$ref":"#"}}})");
    auto recursive = is_recursive_ref(doc.context, "#");
    ASSERT_TRUE(recursive.has_value());
    EXPECT_TRUE(*recursive);
  }
  {
    // The same cycle met through a lowered reference: a slot, not an endless expansion.
    auto ir = lower_text(
        R"({"anyOf":[{"$ref":"#/$defs/a"}],"$defs":{"a":{"properties":{"definitions":{"$ref":"#/$defs/a"}}}}})");
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_EQ((*ir)->def_targets.size(), 1u);
  }
  {
    // A "$ref" inside "const" is data: it neither fails nor makes a cycle.
    auto ir = lower_text(
        R"({"$ref":"#/$defs/a","$defs":{"a":{"const":{"$ref":"#%zz","x":{"$ref":"#/$defs/a"}}}}})");
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_EQ(dump_ir(**ir),
              "#0 Enum({\"$ref\":\"#%zz\",\"x\":{\"$ref\":\"#/$defs/a\"}}); root #0");
  }
}

TEST(LowerRefMends, IndexKeysDoNotCollide) {
  LocalDocument doc(R"({"":{"x":{"type":"null"}},"x":{"type":"boolean"}})");
  const AstNode root = doc.ast.root();
  const auto resolved = [&](std::string_view text) {
    auto r = resolve_local_ref(doc.context, text);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(resolved("#/x"), root.child(1));
  EXPECT_EQ(resolved("#//x"), root.child(0).child(0));
  EXPECT_EQ(resolved("#"), root);
  EXPECT_EQ(resolved("#/"), std::nullopt);
  EXPECT_EQ(resolved("#/%78"), root.child(1));
  EXPECT_EQ(resolved("#nope"), std::nullopt);

  auto ir = lower_text(
      R"({"allOf":[{"$ref":"#/x"},{"$ref":"#//x"}],"$defs":{"":{"x":{"type":"null"}},"x":{"type":"boolean"}},"":{"x":{"type":"null"}},"x":{"type":"boolean"}})");
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  EXPECT_EQ(dump_ir(**ir).substr(0, 45), "#0 Boolean; #1 Null; #2 Intersection(#0,#1); ");
}

struct ErrorCase {
  std::string_view schema;
  ErrorCode code;
  std::optional<std::string_view> pointer;
  std::optional<std::string_view> keyword;
  std::string_view message;
};

TEST(LowerRefErrors, Table) {
  const ErrorCase cases[] = {
      {R"({"$ref":5})", ErrorCode::Malformed, "/$ref", "$ref", "$ref must be a string"},
      {R"({"allOf":[{"$ref":{}}]})", ErrorCode::Malformed, "/allOf/0/$ref", "$ref",
       "$ref must be a string"},
      {R"({"$ref":"#/"})", ErrorCode::Malformed, "/$ref", "$ref", "$ref target not found"},
      {R"({"allOf":[{"$ref":"#/nope"}]})", ErrorCode::Malformed, "/allOf/0/$ref", "$ref",
       "$ref target not found"},
      {R"({"$ref":"#/$defs/a/b","$defs":{"a/b":{}}})", ErrorCode::Malformed, "/$ref", "$ref",
       "$ref target not found"},
      // Escapes are compared in their escaped form: "~01" is not "~1".
      {R"({"$ref":"#/$defs/a~01b","$defs":{"a/b":{}}})", ErrorCode::Malformed, "/$ref", "$ref",
       "$ref target not found"},
      // Inside a definition the pointer is built from the referring schema's.
      {R"({"allOf":[{"$ref":"#/$defs/a"}],"$defs":{"a":{"anyOf":[{"$ref":"#/nope"}]}}})",
       ErrorCode::Malformed, "/allOf/0/anyOf/0/$ref", "$ref", "$ref target not found"},
      {R"({"allOf":[{"$ref":"#/$defs/a"}],"$defs":{"a":{"anyOf":[5]}}})", ErrorCode::Malformed,
       "/allOf/0/anyOf/0", "type", "a schema must be an object"},
      // Fragment errors carry the empty pointer wherever the reference is.
      {R"({"allOf":[{"$ref":"#%4"}]})", ErrorCode::Malformed, "", "$ref",
       "invalid percent-encoded fragment"},
      {R"({"$ref":"#/a%"})", ErrorCode::Malformed, "", "$ref", "invalid percent-encoded fragment"},
      {R"({"$ref":"#%zz"})", ErrorCode::Malformed, "", "$ref", "invalid percent-encoded fragment"},
      {R"({"$ref":"#%FF"})", ErrorCode::Malformed, "", "$ref",
       "reference fragment is not valid UTF-8"},
      {R"({"$ref":"#%C0%80"})", ErrorCode::Malformed, "", "$ref",
       "reference fragment is not valid UTF-8"},
      // An edge met by the cycle analysis is resolved as a local reference, whatever it is.
      {R"({"$ref":"#/$defs/a","$defs":{"a":{"anyOf":[{"$ref":"other.json"}]}}})",
       ErrorCode::Malformed, "", "$ref", "local reference must begin with a fragment marker"},
      {R"({"$ref":"#/$defs/a","$defs":{"a":{"not":{"$ref":"#/%zz"}}}})", ErrorCode::Malformed, "",
       "$ref", "invalid percent-encoded fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower_text(c.schema);
    ASSERT_FALSE(ir.has_value());
    const EngineError& e = ir.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.stage, Stage::L1);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.pointer, c.pointer ? std::optional<std::string>(*c.pointer) : std::nullopt);
    EXPECT_EQ(e.keyword, c.keyword ? std::optional<std::string>(*c.keyword) : std::nullopt);
    EXPECT_FALSE(e.observed.has_value());
    EXPECT_FALSE(e.limit.has_value());
  }
}

// "%XX" spelling of every character of "$defs/big" whose bit is set in `mask`: 256 distinct
// texts that all name "/$defs/big".
std::string spelled_ref(unsigned mask) {
  static constexpr std::string_view kTail = "$defs/big";
  std::string out = "#/";
  unsigned bit = 0;
  for (const char c : kTail) {
    if (c != '/' && (mask >> bit++ & 1u) != 0) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// `refs` references, each a different spelling of one target of `branches` false schemas when
// `one_target`, else each naming its own target of `branches` false schemas.
std::string fan_out(int refs, int branches, bool one_target) {
  std::string text = R"({"allOf":[)";
  for (int i = 0; i < refs; ++i) {
    text += (i == 0 ? "" : ",");
    const std::string ref = one_target ? spelled_ref(static_cast<unsigned>(i))
                                       : "#/$defs/big" + std::to_string(i);
    text += R"({"$ref":")" + ref + R"("})";
  }
  text += R"(],"$defs":{)";
  for (int i = 0; i < (one_target ? 1 : refs); ++i) {
    text += (i == 0 ? "" : ",");
    text += R"("big)" + (one_target ? std::string() : std::to_string(i)) + R"(":{"anyOf":[false)";
    for (int j = 1; j < branches; ++j) text += ",false";
    text += "]}";
  }
  return text + "}}";
}

// Each reference to its own target costs its own schema, the target and its 998 branches: 1,000
// units. After the root and 99 references 99,001 units are spent; the 100th reference's 998th
// branch is the 100,001st schema.
TEST(LowerRefBudget, FanOutPastTheBudget) {
  {
    auto ir = lower_text(fan_out(99, 998, false));
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_TRUE((*ir)->def_targets.empty());
  }
  auto ir = lower_text(fan_out(100, 998, false));
  ASSERT_FALSE(ir.has_value());
  const EngineError& e = ir.error();
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L1);
  EXPECT_EQ(e.message, "expanded schema-node budget exceeded");
  EXPECT_EQ(e.pointer, std::optional<std::string>("/allOf/99/anyOf/997"));
  EXPECT_EQ(e.observed, std::optional<std::string>("lowering expansion at this schema location"));
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, LimitKind::NodeCount);
  EXPECT_EQ(e.limit->observed, 100001u);
  EXPECT_EQ(e.limit->maximum, 100000u);
}

// Former fault: 100 spellings of that one target were expanded once each and passed the budget.
// Now the target is expanded once: the root, 100 references, the target and its 998 branches.
TEST(LowerRefBudget, SpellingsOfOneTargetExpandOnce) {
  LocalDocument doc(fan_out(100, 998, true));
  ASSERT_TRUE(doc.lower().has_value());
  EXPECT_EQ(doc.context.expansion_budget, kLoweringExpansionBudget - 1100);
  EXPECT_EQ(doc.context.lowered_refs.size(), 1u);
}

// ---- cycle analysis against the plain recursive formulation

struct SlowAnalysis {
  std::map<std::string, std::vector<std::string>> edges;
  std::map<std::string, bool> flags;

  void analyse(const std::string& text, std::vector<std::string>& stack) {
    if (flags.contains(text)) return;
    if (const auto it = std::find(stack.begin(), stack.end(), text); it != stack.end()) {
      for (auto m = it; m != stack.end(); ++m) flags[*m] = true;
      return;
    }
    stack.push_back(text);
    const std::vector<std::string> out = edges[text];
    for (const auto& e : out) analyse(e, stack);
    stack.pop_back();
    flags.try_emplace(text, false);
  }
};

// A random document of `n` definitions whose bodies hold references to random spellings of
// other definitions, of the root ("#"), of anchors and of nothing; with the edge lists the
// analysis must see.
struct RandomGraph {
  std::string text;
  std::vector<std::string> spellings;
  SlowAnalysis slow;
};

RandomGraph random_graph(std::mt19937_64& rng) {
  const int n = 1 + static_cast<int>(rng() % 7);
  RandomGraph g;
  std::vector<std::vector<std::string>> names(n);
  for (int j = 0; j < n; ++j) {
    const std::string d = "d" + std::to_string(j);
    names[j] = {"#/$defs/" + d, "#/%24defs/" + d, "#/$defs/%64" + std::to_string(j)};
    if (j % 2 == 0) names[j].push_back("#a" + std::to_string(j));
  }
  for (const auto& ns : names) g.spellings.insert(g.spellings.end(), ns.begin(), ns.end());
  g.spellings.push_back("#");
  g.spellings.push_back("#/$defs/missing");
  const auto pick = [&] { return g.spellings[rng() % g.spellings.size()]; };
  const auto refs_json = [&](std::vector<std::string>& out) {
    std::string body;
    const int k = static_cast<int>(rng() % 4);
    for (int i = 0; i < k; ++i) {
      out.push_back(pick());
      body += (i == 0 ? "" : ",");
      // Refs in schema positions of several kinds, and one in data that must not count.
      switch (rng() % 3) {
        case 0:
          body += R"({"$ref":")" + out.back() + R"("})";
          break;
        case 1:
          body += R"({"not":{"$ref":")" + out.back() + R"("}})";
          break;
        default:
          body += R"({"properties":{"definitions":{"$ref":")" + out.back() +
                  R"("}},"const":{"$ref":"#/$defs/d0"}})";
          break;
      }
    }
    return k == 0 ? std::string(R"({"const":{"$ref":"#"}})") : R"({"allOf":[)" + body + "]}";
  };
  std::vector<std::string> root_refs;
  std::string root_body = refs_json(root_refs);
  g.text = root_body.substr(0, root_body.size() - 1) + R"(,"$defs":{)";
  std::vector<std::vector<std::string>> def_refs(n);
  for (int j = 0; j < n; ++j) {
    std::string body = refs_json(def_refs[j]);
    if (j % 2 == 0) {
      body = R"({"$anchor":"a)" + std::to_string(j) + R"(",)" + body.substr(1);
    }
    g.text += (j == 0 ? "" : ",") + std::string(R"(")") + "d" + std::to_string(j) + R"(":)" + body;
  }
  g.text += "}}";
  for (int j = 0; j < n; ++j) {
    for (const auto& name : names[j]) g.slow.edges[name] = def_refs[j];
  }
  g.slow.edges["#"] = root_refs;
  g.slow.edges["#/$defs/missing"] = {};
  return g;
}

TEST(LowerRefAnalysis, MatchesRecursiveFormulation) {
  std::mt19937_64 rng(0x31);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kGraphs = 300;
#else
  constexpr int kGraphs = 2000;
#endif
  int recursive_seen = 0;
  for (int iter = 0; iter < kGraphs; ++iter) {
    RandomGraph g = random_graph(rng);
    SCOPED_TRACE(g.text);
    LocalDocument doc(g.text);
    // Several questions in a row, so that later walks start from recorded flags.
    for (int q = 0; q < 4; ++q) {
      const std::string& start = g.spellings[rng() % g.spellings.size()];
      std::vector<std::string> stack;
      g.slow.analyse(start, stack);
      auto recursive = is_recursive_ref(doc.context, start);
      ASSERT_TRUE(recursive.has_value()) << recursive.error().message;
      EXPECT_EQ(*recursive, g.slow.flags[start]);
      ASSERT_EQ(doc.flags(), g.slow.flags);
      recursive_seen += *recursive ? 1 : 0;
    }
    // Whatever the graph, the lowering ends: an IR whose slots are all assigned, the nesting
    // cap on a long in-place chain, or the missing definition when it is lowered.
    auto ir = lower_text(g.text);
    if (!ir) {
      EXPECT_TRUE(ir.error().message == "schema nesting depth" ||
                  ir.error().message == "$ref target not found")
          << ir.error().message;
    }
  }
  EXPECT_GT(recursive_seen, kGraphs / 4);
}

// ---- long chains: heap, not native stack, then the nesting cap

// {"$ref":"#/$defs/d0","$defs":{"d0":{"$ref":"#/$defs/d1"}, ..., "d<n-1>": <last>}}
std::string chain(int n, std::string_view last) {
  std::string text = R"({"$ref":"#/$defs/d0","$defs":{)";
  for (int i = 0; i + 1 < n; ++i) {
    text +=
        R"("d)" + std::to_string(i) + R"(":{"$ref":"#/$defs/d)" + std::to_string(i + 1) + R"("},)";
  }
  text += R"("d)" + std::to_string(n - 1) + R"(":)";
  text += last;
  return text + "}}";
}

void expect_chain_flags(const LocalDocument& doc, std::size_t n, bool flag) {
  EXPECT_EQ(doc.context.ref_recursion.size(), n);
  std::size_t matching = 0;
  for (const auto& [text, f] : doc.context.ref_recursion) matching += f == flag ? 1 : 0;
  EXPECT_EQ(matching, n);
}

void expect_nesting_cap(LocalDocument& doc) {
  auto lowered = doc.lower();
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(lowered.error().message, "schema nesting depth");
}

// The sanitizer build walks shorter chains; the walk's cost per link is the same.
#ifdef __SANITIZE_ADDRESS__
constexpr int kChainLinks = 20000;
constexpr int kBackEdgeLinks = 8000;
#else
constexpr int kChainLinks = 50000;
constexpr int kBackEdgeLinks = 20000;
#endif

TEST(LowerRefAnalysis, LongChainOnSmallStack) {
  constexpr int kLinks = kChainLinks;
  const std::string open_chain = chain(kLinks, "{}");
  const std::string closed_chain = chain(kLinks, R"({"$ref":"#/$defs/d0"})");
  run_on_small_stack([&] {
    LocalDocument doc(open_chain);
    auto recursive = is_recursive_ref(doc.context, "#/$defs/d0");
    ASSERT_TRUE(recursive.has_value());
    EXPECT_FALSE(*recursive);
    expect_chain_flags(doc, kLinks, false);
    expect_nesting_cap(doc);
  });
  run_on_small_stack([&] {
    LocalDocument doc(closed_chain);
    auto recursive = is_recursive_ref(doc.context, "#/$defs/d0");
    ASSERT_TRUE(recursive.has_value());
    EXPECT_TRUE(*recursive);
    expect_chain_flags(doc, kLinks, true);
    // Every link is a slot nested in the previous one's target.
    expect_nesting_cap(doc);
  });
}

// The last link refers back to every earlier one, nearest first: each back edge closes a cycle
// over a longer part of the chain, almost all of it marked already.
TEST(LowerRefAnalysis, ManyBackEdges) {
  constexpr int kLinks = kBackEdgeLinks;
  std::string last = R"({"anyOf":[)";
  for (int i = kLinks - 2; i >= 0; --i) {
    last += R"({"$ref":"#/$defs/d)" + std::to_string(i) + R"("})" + (i == 0 ? "" : ",");
  }
  last += "]}";
  LocalDocument doc(chain(kLinks, last));
  auto recursive = is_recursive_ref(doc.context, "#/$defs/d0");
  ASSERT_TRUE(recursive.has_value());
  EXPECT_TRUE(*recursive);
  expect_chain_flags(doc, kLinks, true);
}

// Sixty levels of in-place references, each a nesting level of its own, lower on a small stack;
// a slot chain as deep as the cap allows too.
TEST(LowerRefAnalysis, DeepExpansionOnSmallStack) {
  run_on_small_stack([] {
    for (const std::string_view last :
         {std::string_view("{}"), std::string_view(R"({"$ref":"#/$defs/d0"})")}) {
      auto ir = lower_text(chain(64, last));
      ASSERT_TRUE(ir.has_value()) << ir.error().message;
      auto too_deep = lower_text(chain(65, last));
      ASSERT_FALSE(too_deep.has_value());
      EXPECT_EQ(too_deep.error().message, "schema nesting depth");
    }
  });
}

}  // namespace
}  // namespace velquarix
