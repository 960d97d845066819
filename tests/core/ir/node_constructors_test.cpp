/*
 * Checks IrBuilder's typed node constructors for enums, strings, integers, number lexemes, tuples,
 * unions, intersections, exactly-ones, objects, open objects and dependentRequired runs. Each
 * constructor validates its input first, then interns texts and runs into the shared arenas, and
 * finally hash-conses the node. The Sizes snapshot records every arena's size before a failing
 * call so a test can show the call stored nothing. The tests show enum literals and
 * dependentRequired pairs being sorted, so reordered input reaches the same run. Object fields
 * keep their given order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/ir/ir_builder.hpp"
#include "core/ir/ir_caps.hpp"
#include "tests/core/ir/expect_l2_error.hpp"

namespace velquarix {
namespace {

// Sizes of every arena, to show that a failed constructor stored nothing.
struct Sizes {
  // Holds one count per arena. The defaulted equality lets a before-and-after snapshot be
  // compared, and Sizes{} with all counts zero describes a fresh builder.
  std::size_t nodes, strings, literals, props, pairs, words, refs, diagnostics;
  friend bool operator==(const Sizes&, const Sizes&) = default;
};
// Reads every arena's size from the builder in the same order as the fields of Sizes.
Sizes sizes(const IrBuilder& b) {
  return {b.nodes().size(),
          b.strings().size(),
          b.literals().size(),
          b.props().size(),
          b.dependent_required().size(),
          b.required_words().size(),
          b.node_refs().size(),
          b.diagnostics().size()};
}

// --- enums -----------------------------------------------------------------------------------

TEST(EnumNode, SortedAndShared) {
  IrBuilder b;
  // The literals are given as integer, string, null and stored as null, integer, string, as the
  // next checks show.
  const NodeId e =
      *b.push_enum_node({ScalarLit::integer(3), ScalarLit::str("a"), ScalarLit::null()});
  const auto* node = b.nodes()[e].as<node::Enum>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->literals, (velquarix::Run{0, 3}));
  EXPECT_EQ(b.literals(), (std::vector<ScalarLit>{ScalarLit::null(), ScalarLit::integer(3),
                                                  ScalarLit::str("a")}));
  // The same values in another order: one run, one node.
  EXPECT_EQ(*b.push_enum_node({ScalarLit::null(), ScalarLit::str("a"), ScalarLit::integer(3)}), e);
  EXPECT_EQ(b.literals().size(), 3u);
  // The byte count stays at 1 after the repeat, because the shared run is not stored a second
  // time.
  EXPECT_EQ(b.literal_text_bytes(), 1u);
  // Under another resource stamp: the run is shared, the node is not.
  b.set_resource_stamp(1);
  // Under stamp 1 the node is new, but the literal run {0, 3} is reused and no literal is added.
  const NodeId e1 =
      *b.push_enum_node({ScalarLit::str("a"), ScalarLit::integer(3), ScalarLit::null()});
  EXPECT_NE(e1, e);
  EXPECT_EQ(b.nodes()[e1].as<node::Enum>()->literals, (velquarix::Run{0, 3}));
  EXPECT_EQ(b.literals().size(), 3u);
}

TEST(EnumNode, RefusesEmptyAndDuplicates) {
  IrBuilder b;
  expect_error(b.push_enum_node({}), ErrorCode::Malformed, "an enum must have at least one value");
  expect_error(
      b.push_enum_node({ScalarLit::integer(1), ScalarLit::str("x"), ScalarLit::integer(1)}),
      ErrorCode::Malformed, "duplicate enum value");
  expect_error(b.push_enum_node({ScalarLit::null(), ScalarLit::null()}), ErrorCode::Malformed,
               "duplicate enum value");
  expect_error(b.push_enum_node({ScalarLit::json("[1]"), ScalarLit::json("[1]")}),
               ErrorCode::Malformed, "duplicate enum value");
  // The four refused calls left every arena empty.
  EXPECT_EQ(sizes(b), Sizes{});
  // Equal text under different tags is not a duplicate.
  ASSERT_TRUE(b.push_enum_node({ScalarLit::integer(1), ScalarLit::str("1"), ScalarLit::json("1")}));
  ASSERT_TRUE(b.push_enum_node({ScalarLit::boolean(false), ScalarLit::boolean(true)}));
}

TEST(EnumNode, LiteralCaps) {
  IrBuilder b;
  std::vector<ScalarLit> many;
  many.reserve(kMaxLiterals);
  // kMaxLiterals distinct integers fill the literals arena exactly.
  for (std::uint32_t i = 0; i < kMaxLiterals; ++i) many.push_back(ScalarLit::integer(i));
  const std::vector<ScalarLit> copy = many;
  const NodeId all = *b.push_enum_node(std::move(many));
  expect_error(b.push_enum_node({ScalarLit::integer(-1)}), ErrorCode::InternalLimitExceeded,
               "literals cap");
  // The copy sorts to the stored run, so the lookup succeeds with the arena full.
  EXPECT_EQ(*b.push_enum_node(copy), all);  // found, even at the cap

  IrBuilder t;
  // A string of kMaxLiteralTextBytes - 1 bytes plus the json text "1" brings the literal text
  // bytes to exactly the cap.
  const std::string big(kMaxLiteralTextBytes - 1, 'x');
  ASSERT_TRUE(t.push_enum_node({ScalarLit::str(big)}));
  ASSERT_TRUE(t.push_enum_node({ScalarLit::json("1")}));  // exactly at the cap
  EXPECT_EQ(t.literal_text_bytes(), kMaxLiteralTextBytes);
  const Sizes before = sizes(t);
  // The one byte of "y" would exceed the cap, so the whole call fails and the integer 0 is not
  // stored either.
  expect_error(t.push_enum_node({ScalarLit::integer(0), ScalarLit::str("y")}),
               ErrorCode::InternalLimitExceeded, "literal string bytes cap");
  EXPECT_EQ(sizes(t), before);
  EXPECT_EQ(t.literal_text_bytes(), kMaxLiteralTextBytes);
  // The empty string adds no text bytes, so the same pair of values now fits at the cap.
  ASSERT_TRUE(t.push_enum_node({ScalarLit::integer(0), ScalarLit::str("")}));
}

// --- scalars ---------------------------------------------------------------------------------

TEST(ScalarNodes, StringIntegerLexeme) {
  IrBuilder b;
  // The pattern is interned and the bounds and charset are stored as given.
  const NodeId s = *b.push_string_node("[0-9]", 1, 3, Charset::PerChar);
  const auto* str = b.nodes()[s].as<node::String>();
  ASSERT_NE(str, nullptr);
  EXPECT_EQ(b.text(str->pattern), "[0-9]");
  EXPECT_EQ(str->min_length, std::optional<std::uint32_t>(1));
  EXPECT_EQ(str->charset, Charset::PerChar);
  // Bounds are the validator's business, not the constructor's.
  ASSERT_TRUE(b.push_string_node("^(", 5, 2, Charset::Body));
  // A minimum of 10 with a maximum of -10 is also accepted.
  ASSERT_TRUE(b.push_integer_node(10, -10, std::nullopt));

  // The third argument is the multipleOf step: 0 is refused and 1 is accepted.
  expect_error(b.push_integer_node(std::nullopt, std::nullopt, 0), ErrorCode::Malformed,
               "multipleOf must be a positive integer");
  ASSERT_TRUE(b.push_integer_node(std::nullopt, std::nullopt, 1));

  const NodeId lex = *b.push_number_lexeme_node("-?[0-9]{1,3}");
  EXPECT_EQ(b.text(b.nodes()[lex].as<node::NumberLexeme>()->pattern), "-?[0-9]{1,3}");
  // None of the four refused lexeme patterns below stores anything.
  const Sizes before = sizes(b);
  expect_error(b.push_number_lexeme_node("^[0-9]+$"), ErrorCode::Unsupported,
               "explicit anchors are not allowed");
  expect_error(b.push_number_lexeme_node("([0-9]"), ErrorCode::Malformed, "malformed regex syntax",
               "unclosed parenthesis");
  expect_error(b.push_number_lexeme_node("(?<=1)2"), ErrorCode::Unsupported,
               "unsupported regex construct", "look-behind");
  expect_error(b.push_number_lexeme_node("1(?=2)"), ErrorCode::Unsupported,
               "unsupported regex construct", "non-leading or nested look-ahead");
  EXPECT_EQ(sizes(b), before);
}

// --- tuples and combinators ------------------------------------------------------------------

TEST(CompositeNodes, TupleAndBranches) {
  IrBuilder b;
  const NodeId a = *b.push_node(node::Null{});
  const NodeId c = *b.push_node(node::Boolean{});
  // The first argument is the prefix list, and an empty one is refused before anything is stored.
  expect_error(b.push_tuple_node({}, std::nullopt, 0, std::nullopt, false, std::nullopt, false),
               ErrorCode::Malformed, "a tuple must have at least one prefix position");
  const NodeId t = *b.push_tuple_node(std::vector<NodeId>{a, c}, a, 1, 4, true,
                                      ContainsConstraint{ContainsPolicy::Schema, c, 1, 2}, true);
  const auto* tuple = b.nodes()[t].as<node::Tuple>();
  ASSERT_NE(tuple, nullptr);
  // No refs were stored before, so the two-entry prefix run starts at 0.
  EXPECT_EQ(tuple->prefix, (velquarix::Run{0, 2}));
  EXPECT_EQ(tuple->tail, std::optional<NodeId>(a));
  EXPECT_TRUE(tuple->items_keyword);

  // One branch: returned as is, nothing stored.
  const Sizes before = sizes(b);
  // A single branch is returned unchanged, with no run or node stored.
  EXPECT_EQ(*b.push_union_node(std::vector<NodeId>{c}), c);
  EXPECT_EQ(*b.push_intersection_node(std::vector<NodeId>{a}), a);
  EXPECT_EQ(*b.push_exactly_one_node(std::vector<NodeId>{c}), c);
  EXPECT_EQ(sizes(b), before);

  expect_error(b.push_union_node({}), ErrorCode::Malformed,
               "a type union must have at least one branch");
  expect_error(b.push_intersection_node({}), ErrorCode::Malformed,
               "an intersection must have at least one branch");
  expect_error(b.push_exactly_one_node({}), ErrorCode::Malformed,
               "an exactly-one must have at least one branch");

  // Order and repeats are kept; the kind tells the three apart over one shared run.
  const NodeId ac = *b.push_union_node(std::vector<NodeId>{a, c});
  const NodeId ca = *b.push_union_node(std::vector<NodeId>{c, a});
  EXPECT_NE(ac, ca);
  const NodeId aa = *b.push_union_node(std::vector<NodeId>{a, a});
  EXPECT_EQ(b.nodes()[aa].as<node::Union>()->branches.count, 2u);
  const NodeId i_ac = *b.push_intersection_node(std::vector<NodeId>{a, c});
  const NodeId x_ac = *b.push_exactly_one_node(std::vector<NodeId>{a, c});
  EXPECT_EQ(b.nodes()[i_ac].kind(), NodeKind::Intersection);
  EXPECT_EQ(b.nodes()[x_ac].kind(), NodeKind::ExactlyOne);
  // The intersection and the exactly-one reuse the run interned for the union {a, c}; only the
  // node kind differs.
  EXPECT_EQ(b.nodes()[i_ac].as<node::Intersection>()->branches,
            b.nodes()[ac].as<node::Union>()->branches);
  // Pushing {a, c} again finds the stored union.
  EXPECT_EQ(*b.push_union_node(std::vector<NodeId>{a, c}), ac);
}

// --- objects ---------------------------------------------------------------------------------

std::vector<NamedNode> fields_named(std::size_t n, NodeId value) {
  // Builds the names "f0" to "f(n-1)" by prefixing 'f' to each index, with every field sharing the
  // same value node.
  std::vector<NamedNode> f;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    f.emplace_back(std::move(name), value);
  }
  return f;
}

TEST(ObjectNode, RequiredWordsFor65Fields) {
  IrBuilder b;
  const NodeId v = *b.push_node(node::Null{});
  std::vector<bool> flags(65, false);
  flags[0] = true;
  flags[64] = true;
  // Flags 0 and 64 are set among 65 fields, so two 64-bit words are needed, each holding only its
  // lowest bit: {1, 1}.
  const NodeId o = *b.push_object_node(fields_named(65, v), flags, ObjectClosure::Closed, {}, {});
  const auto* obj = b.nodes()[o].as<node::Object>();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->required, (RequiredBits{0, 65}));
  EXPECT_EQ(b.required_words(), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(obj->fields, (velquarix::Run{0, 65}));
  // Field 64 is "f64", so fields keep their given order rather than a bytewise one, in which "f9"
  // would come last.
  EXPECT_EQ(b.text(b.props()[64].name), "f64");
  // 64 fields: one word.
  const NodeId o64 = *b.push_object_node(fields_named(64, v), std::vector<bool>(64, true),
                                         ObjectClosure::Closed, {}, {});
  EXPECT_EQ(b.nodes()[o64].as<node::Object>()->required, (RequiredBits{2, 64}));
  EXPECT_EQ(b.required_words().back(), ~std::uint64_t{0});
  // Equal words with different field counts share them; the bit count lives in the node.
  const NodeId p3 =
      *b.push_object_node(fields_named(3, v), {true, false, false}, ObjectClosure::Closed, {}, {});
  // p3 {1, 0, 0} and p2 {1, 0} both pack to the word 1 and share index 3. The matching word at
  // index 0 is not reused, because it belongs to a two-word run.
  const NodeId p2 = *b.push_object_node(fields_named(2, v), {true, false},
                                        ObjectClosure::ClosedByKeyword, {}, {});
  EXPECT_EQ(b.nodes()[p3].as<node::Object>()->required, (RequiredBits{3, 3}));
  EXPECT_EQ(b.nodes()[p2].as<node::Object>()->required, (RequiredBits{3, 2}));
  // The arena now holds {1, 1, all ones, 1}.
  EXPECT_EQ(b.required_words().size(), 4u);
  // No fields: an empty word run.
  const NodeId none = *b.push_object_node({}, {}, ObjectClosure::Closed, {}, {});
  EXPECT_EQ(b.nodes()[none].as<node::Object>()->required, (RequiredBits{4, 0}));
  // Closure is part of the identity.
  EXPECT_NE(*b.push_object_node(fields_named(2, v), {true, false}, ObjectClosure::Closed, {}, {}),
            p2);
}

TEST(ObjectNode, FieldErrors) {
  IrBuilder b;
  const NodeId v = *b.push_node(node::Null{});
  const Sizes before = sizes(b);
  // Two fields with one flag are refused.
  expect_error(b.push_object_node(fields_named(2, v), {true}, ObjectClosure::Closed, {}, {}),
               ErrorCode::Malformed, "required flags do not align with fields");
  const std::vector<NamedNode> dup{{"a", v}, {"b", v}, {"a", v}};
  // The repeated "a" is refused before any name is interned.
  expect_error(b.push_object_node(dup, {false, false, false}, ObjectClosure::Closed, {}, {}),
               ErrorCode::Malformed, "duplicate object key");
  EXPECT_EQ(sizes(b), before);  // checked before any name is interned
}

TEST(ObjectNode, DependentRequiredIsSorted) {
  IrBuilder b;
  // Each trigger expands into one (trigger, name) pair per required name, and the pairs are sorted
  // by trigger and then by name. The entry "c" contributes no pair.
  std::vector<DependentRequiredEntry> dr{{"b", {"x", "y"}}, {"a", {"y", "x"}}, {"c", {}}};
  const NodeId o = *b.push_object_node({}, {}, ObjectClosure::Closed, {}, dr);
  const velquarix::Run run = b.nodes()[o].as<node::Object>()->dependent_required;
  ASSERT_EQ(run.count, 4u);
  std::vector<std::pair<std::string_view, std::string_view>> got;
  for (std::uint32_t i = 0; i < run.count; ++i) {
    const auto& p = b.dependent_required()[run.start + i];
    got.emplace_back(b.text(p.trigger), b.text(p.required_name));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string_view, std::string_view>>{
                     {"a", "x"}, {"a", "y"}, {"b", "x"}, {"b", "y"}}));
  // Interned in sorted order, each trigger before its names; "c" requires nothing but is interned.
  EXPECT_EQ(b.strings(), "axybc");
  // Bytewise order: "B" (0x42) before "a", "\xc3" after "z".
  IrBuilder u;
  const NodeId o2 =
      *u.push_object_node({}, {}, ObjectClosure::Closed, {},
                          {{"\xc3\xa9", {"z"}}, {"a", {"\xc3\xa9", "z", "B"}}, {"B", {"q"}}});
  const velquarix::Run r2 = u.nodes()[o2].as<node::Object>()->dependent_required;
  std::vector<std::pair<std::string_view, std::string_view>> got2;
  for (std::uint32_t i = 0; i < r2.count; ++i) {
    const auto& p = u.dependent_required()[r2.start + i];
    got2.emplace_back(u.text(p.trigger), u.text(p.required_name));
  }
  EXPECT_EQ(got2, (std::vector<std::pair<std::string_view, std::string_view>>{
                      {"B", "q"}, {"a", "B"}, {"a", "z"}, {"a", "\xc3\xa9"}, {"\xc3\xa9", "z"}}));
  // The same entries in another order share the run.
  IrBuilder w;
  // The two orders sort to the same three pairs, so the second call finds the first run.
  const velquarix::Run x = *w.push_dependent_required({{"b", {"y", "x"}}, {"a", {"x"}}});
  EXPECT_EQ(*w.push_dependent_required({{"a", {"x"}}, {"b", {"x", "y"}}}), x);
  EXPECT_EQ(w.dependent_required().size(), 3u);
}

TEST(ObjectNode, DependentRequiredErrors) {
  IrBuilder b;
  // A trigger listed twice is refused.
  expect_error(b.push_dependent_required({{"a", {"x"}}, {"a", {"y"}}}), ErrorCode::Malformed,
               "duplicate dependentRequired trigger");
  // A name repeated under one trigger is refused.
  expect_error(b.push_dependent_required({{"a", {"x", "y", "x"}}}), ErrorCode::Malformed,
               "duplicate dependentRequired pair");
  // Two triggers with floor(cap/2) + 1 names each give at least cap + 1 pairs. The count check
  // fires before the duplicate check, even though every name here is "n".
  std::vector<std::string> many(kMaxDependentRequired / 2 + 1, "n");
  expect_error(b.push_dependent_required({{"a", many}, {"b", many}}),
               ErrorCode::InternalLimitExceeded, "dependentRequired pair count");
  // The three refused calls left every arena empty.
  EXPECT_EQ(sizes(b), Sizes{});
}

TEST(ObjectNode, DependentRequiredArenaCap) {
  IrBuilder b;
  std::vector<std::string> names;
  names.reserve(kMaxDependentRequired);
  char buf[8];
  for (std::uint32_t i = 0; i < kMaxDependentRequired; ++i) {
    // Zero-padded six-digit names sort bytewise in numeric order, so the input already matches the
    // stored order.
    std::snprintf(buf, sizeof buf, "%06u", i);  // already in bytewise order
    names.emplace_back(buf);
  }
  // One trigger with kMaxDependentRequired names fills the pair arena exactly.
  const velquarix::Run full = *b.push_dependent_required({{"t", names}});
  EXPECT_EQ(full.count, kMaxDependentRequired);
  // A single new pair exceeds the full arena.
  expect_error(b.push_dependent_required({{"u", {"000000"}}}), ErrorCode::InternalLimitExceeded,
               "dependentRequired pair arena");
  EXPECT_EQ(*b.push_dependent_required({{"t", names}}), full);
}

TEST(OpenObjectNode, BoundsCheckedBeforeAnythingIsStored) {
  IrBuilder b;
  const NodeId v = *b.push_node(node::Null{});
  const Sizes before = sizes(b);
  // minProperties 3 with maxProperties 2 is refused before any name or pattern is interned.
  expect_error(b.push_open_object_node({{"a", v}}, {true}, {{"^x", v}},
                                       AdditionalSpec{AdditionalPolicy::False, 0}, std::nullopt, 3,
                                       2, {{"d", v}}, {{"e", {"f"}}}),
               ErrorCode::Malformed, "maxProperties is less than minProperties");
  EXPECT_EQ(sizes(b), before);
  // Equal bounds (2 and 2) are accepted.
  const NodeId o = *b.push_open_object_node({{"a", v}}, {true}, {{"^x", v}},
                                            AdditionalSpec{AdditionalPolicy::Schema, v}, v, 2, 2,
                                            {{"d", v}}, {{"e", {"f"}}});
  const auto* open = b.nodes()[o].as<node::OpenObject>();
  ASSERT_NE(open, nullptr);
  // Interning order: properties, pattern regexes, dependentSchemas names, dependentRequired.
  EXPECT_EQ(b.strings(), "a^xdef");
  EXPECT_EQ(open->properties, (velquarix::Run{0, 1}));
  EXPECT_EQ(open->pattern_properties, (velquarix::Run{1, 1}));
  // Properties, pattern properties and dependentSchemas all share the props arena, in that order:
  // {0, 1}, {1, 1} and {2, 1}.
  EXPECT_EQ(open->dependent_schemas, (velquarix::Run{2, 1}));
  // dependentRequired pairs live in their own arena, so this run starts at 0.
  EXPECT_EQ(open->dependent_required, (velquarix::Run{0, 1}));
  EXPECT_EQ(open->required, (RequiredBits{0, 1}));
  EXPECT_EQ(open->additional.policy, AdditionalPolicy::Schema);
  EXPECT_EQ(open->property_names, std::optional<NodeId>(v));
  EXPECT_EQ(open->min_properties, std::optional<std::uint32_t>(2));
  EXPECT_EQ(open->max_properties, std::optional<std::uint32_t>(2));
}

}  // namespace
}  // namespace velquarix
