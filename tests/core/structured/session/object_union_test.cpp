// An anyOf of objects that differ in one member's schema only is planned as one object whose
// member takes the anyOf of the branches' schemas (one automaton when they all are automata).
// Sessions on such plans must take exactly the documents the union takes; unions that differ in
// two members, oneOf, differing required lists and plans that read annotations keep their
// branches, and their verdicts show why: factoring them would take a document the union refuses.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"
#include "tests/support/mask_shapes.hpp"

namespace velquarix {
namespace {

using Document = test_support::DocumentVerdict;

struct UnionCase {
  std::string schema;
  // Whether the root reads as one object plan; none where the root is not the union itself.
  std::optional<bool> one_object;
  std::vector<Document> documents;
};

std::string two_kinds(std::string_view extra_a, std::string_view extra_b,
                      std::string_view mode = "anyOf") {
  return std::string(R"({")") + std::string(mode) +
         R"(":[{"type":"object","properties":{"kind":{"const":"a"},"n":{"type":"integer"}})" +
         std::string(extra_a) +
         R"(},{"type":"object","properties":{"kind":{"const":"b"},"n":{"type":"integer"}})" +
         std::string(extra_b) + "}]}";
}

const std::vector<UnionCase>& union_cases() {
  static const std::vector<UnionCase> cases = {
      {two_kinds(R"(,"required":["kind"])", R"(,"required":["kind"])"),
       true,
       {{R"({"kind":"a","n":1})", true},
        {R"({"n":2,"kind":"b"})", true},
        {R"( { "kind" : "b" } )", true},
        {R"({"kind":"a","other":[1,{"x":null}]})", true},
        {R"({"kind":"c","n":1})", false},
        {R"({"kind":"ab"})", false},
        {R"({"n":1})", false},
        {R"({"kind":"a","n":"x"})", false},
        {R"({"kind":"a","kind":"b"})", false},
        {R"({"kind":"a","kind":"a"})", false},
        {R"(["kind","a"])", false},
        {R"("a")", false}}},
      // Without required: a document with no "kind" matches every branch.
      {two_kinds("", ""),
       true,
       {{R"({})", true},
        {R"({"n":3})", true},
        {R"({"kind":"b"})", true},
        {R"({"kind":1})", false}}},
      // Values that are not all automata: an anyOf of them.
      {R"({"anyOf":[{"type":"object","properties":{"v":{"type":"string","maxLength":2}}},)"
       R"({"type":"object","properties":{"v":{"type":"integer","minimum":5}}}]})",
       true,
       {{R"({"v":"ab"})", true},
        {R"({"v":7,"w":"x"})", true},
        {R"({})", true},
        {R"({"v":"abc"})", false},
        {R"({"v":3})", false},
        {R"({"v":null})", false}}},
      // Every branch the same object.
      {R"({"anyOf":[{"type":"object","properties":{"x":{"type":"integer"}}},)"
       R"({"type":"object","properties":{"x":{"type":"integer"}}}]})",
       true,
       {{R"({"x":1})", true}, {R"({"x":"s"})", false}}},
      // A tree whose nodes are told apart by "kind": the union is reached by reference.
      {R"({"$defs":{"t":{"anyOf":[)"
       R"({"type":"object","properties":{"kind":{"const":"leaf"},"child":{"$ref":"#/$defs/t"}}},)"
       R"({"type":"object","properties":{"kind":{"const":"node"},"child":{"$ref":"#/$defs/t"}}})"
       R"(]}},"$ref":"#/$defs/t"})",
       std::nullopt,
       {{R"({"kind":"node","child":{"kind":"node","child":{"kind":"leaf"}}})", true},
        {R"({"child":{}})", true},
        {R"({"child":{"kind":"x"}})", false},
        {R"({"kind":"node","child":[]})", false}}},
      // Branches by reference.
      {R"({"$defs":{"a":{"type":"object",)"
       R"("properties":{"kind":{"const":"a"},"n":{"type":"integer"}}},)"
       R"("b":{"type":"object","properties":{"kind":{"const":"b"},"n":{"type":"integer"}}}},)"
       R"("anyOf":[{"$ref":"#/$defs/a"},{"$ref":"#/$defs/b"}]})",
       std::nullopt,
       {{R"({"kind":"b","n":1})", true},
        {R"({})", true},
        {R"({"kind":"c"})", false},
        {R"({"n":"x"})", false}}},
      // oneOf over a required member with a string constant of its own in each branch: no object
      // matches two branches, so it reads as the anyOf.
      {two_kinds(R"(,"required":["kind"])", R"(,"required":["kind"])", "oneOf"),
       true,
       {{R"({"kind":"a","n":1})", true},
        {R"({"kind":"b"})", true},
        {R"({"kind":"c"})", false},
        {R"({"n":1})", false},
        {R"({"kind":"a","n":1.5})", false}}},
      // Two branches with one constant: {"kind":"a"} matches both, which oneOf refuses.
      {R"({"oneOf":[{"type":"object","properties":{"kind":{"const":"a"}},"required":["kind"]},)"
       R"({"type":"object","properties":{"kind":{"const":"b"}},"required":["kind"]},)"
       R"({"type":"object","properties":{"kind":{"const":"a"}},"required":["kind"]}]})",
       false,
       {{R"({"kind":"b"})", true}, {R"({"kind":"a"})", false}}},
      // Values that overlap: "ab" matches both branches.
      {R"({"oneOf":[{"type":"object","properties":{"kind":{"type":"string","maxLength":2}},)"
       R"("required":["kind"]},{"type":"object","properties":{"kind":{"const":"ab"}},)"
       R"("required":["kind"]}]})",
       false,
       {{R"({"kind":"a"})", true}, {R"({"kind":"ab"})", false}, {R"({"kind":"abc"})", false}}},
      // Classes of objects among other branches: each class reads as one branch.
      {R"({"anyOf":[{"type":"object","properties":{"kind":{"const":"a"},"x":{"type":"integer"}}},)"
       R"({"type":"null"},)"
       R"({"type":"object","properties":{"kind":{"const":"c"},"y":{"type":"string"}}},)"
       R"({"type":"object","properties":{"kind":{"const":"b"},"x":{"type":"integer"}}},)"
       R"({"type":"object","properties":{"kind":{"const":"d"},"y":{"type":"string"}}}]})",
       false,
       {{R"(null)", true},
        {R"({"kind":"b","x":1})", true},
        {R"({"kind":"d","y":"s"})", true},
        {R"({"kind":"c","x":1})", true},
        {R"({})", true},
        {R"({"kind":"a","x":"s"})", false},
        {R"({"kind":"b","y":1})", true},
        {R"({"kind":"b","x":"s"})", false},
        {R"({"kind":"e"})", false},
        {R"(5)", false}}},
      // Objects apart in another member than their class's: not of the class.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"const":1},"b":{"const":1}}},)"
       R"({"type":"object","properties":{"a":{"const":2},"b":{"const":1}}},)"
       R"({"type":"object","properties":{"a":{"const":1},"b":{"const":2}}},{"type":"null"}]})",
       false,
       {{R"({"a":2,"b":1})", true},
        {R"({"a":1,"b":2})", true},
        {R"(null)", true},
        {R"({"a":2,"b":2})", false}}},
      // oneOf with a class beside null: the class reads as one branch.
      {R"({"oneOf":[{"type":"object","properties":{"k":{"const":"a"}},"required":["k"]},)"
       R"({"type":"null"},{"type":"object","properties":{"k":{"const":"b"}},"required":["k"]}]})",
       false,
       {{R"(null)", true}, {R"({"k":"b"})", true}, {R"({"k":"c"})", false}, {R"({})", false}}},
      // Without required, {} matches both objects: oneOf refuses it.
      {R"({"oneOf":[{"type":"object","properties":{"k":{"const":"a"}}},{"type":"null"},)"
       R"({"type":"object","properties":{"k":{"const":"b"}}}]})",
       false,
       {{R"(null)", true}, {R"({"k":"a"})", true}, {R"({})", false}, {R"({"x":1})", false}}},
      // Two members apart: {"a":1,"b":2} matches neither branch.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"const":1},"b":{"const":1}}},)"
       R"({"type":"object","properties":{"a":{"const":2},"b":{"const":2}}}]})",
       false,
       {{R"({"a":1,"b":1})", true}, {R"({"a":2})", true}, {R"({"a":1,"b":2})", false}}},
      // oneOf: a document without "kind" matches both branches.
      {two_kinds("", "", "oneOf"),
       false,
       {{R"({"kind":"a"})", true}, {R"({})", false}, {R"({"n":1})", false}}},
      // Required lists apart: {} matches the second branch only.
      {two_kinds(R"(,"required":["kind"])", ""),
       false,
       {{R"({})", true}, {R"({"kind":"a"})", true}, {R"({"kind":"c"})", false}}},
      // A differing member refused outright in one branch.
      {R"({"anyOf":[{"type":"object","properties":{"k":false}},)"
       R"({"type":"object","properties":{"k":{"const":1}}}]})",
       false,
       {{R"({})", true}, {R"({"k":1})", true}, {R"({"k":2})", false}}},
      // Annotations read beside the union: the branches stay.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("anyOf":[{"type":"object","properties":{"kind":{"const":"a"}}},)"
       R"({"type":"object","properties":{"kind":{"const":"b"}}}],"unevaluatedProperties":false})",
       std::nullopt,
       {{R"({"kind":"a"})", true}, {R"({})", true}, {R"({"kind":"a","z":1})", false}}},
      // The benchmark's union of 64 objects.
      {test_support::bounded_string_branches(64),
       true,
       {{R"({"text":"a bounded text","kind":"k63"})", true},
        {R"({"kind":"k0"})", true},
        {R"({"kind":"k64"})", false},
        {R"({"kind":"k7","text":1})", false},
        {R"({"text":"x"})", false}}},
  };
  return cases;
}

TEST(ObjectUnions, UnionsReadAsOneObjectTakeWhatTheirBranchesTake) {
  for (const UnionCase& c : union_cases()) {
    SCOPED_TRACE(c.schema.substr(0, 120));
    const auto plan = test_support::plan_of_schema(c.schema);
    ASSERT_NE(plan, nullptr);
    const StructuredPlan& p = *plan->plan;
    if (c.one_object) {
      ASSERT_LT(p.root, p.nodes.size());
      EXPECT_EQ(p.nodes[p.root].kind() == NodePlanKind::Object, *c.one_object);
    }
    test_support::expect_verdicts(plan, c.documents);
  }
}

// The classes of an anyOf: objects apart from their class's first in the class's one member.
// Each class of two or more is one branch; the rest stay as they were.
TEST(ObjectUnions, EachClassOfObjectsIsOneBranch) {
  struct Case {
    std::string_view schema;
    std::size_t branches;
  };
  const Case cases[] = {
      // {a, c} and {b, d} are classes beside null.
      {R"({"anyOf":[{"type":"object","properties":{"k":{"const":"a"},"x":{"type":"integer"}}},)"
       R"({"type":"null"},)"
       R"({"type":"object","properties":{"k":{"const":"c"},"y":{"type":"string"}}},)"
       R"({"type":"object","properties":{"k":{"const":"b"},"x":{"type":"integer"}}},)"
       R"({"type":"object","properties":{"k":{"const":"d"},"y":{"type":"string"}}}]})",
       3},
      // The third object is apart from the first in "b", the class's member is "a".
      {R"({"anyOf":[{"type":"object","properties":{"a":{"const":1},"b":{"const":1}}},)"
       R"({"type":"object","properties":{"a":{"const":2},"b":{"const":1}}},)"
       R"({"type":"object","properties":{"a":{"const":1},"b":{"const":2}}},{"type":"null"}]})",
       3},
      // No two objects alike.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"const":1},"b":{"const":1}}},)"
       R"({"type":"object","properties":{"a":{"const":2},"b":{"const":2}}},{"type":"null"}]})",
       3},
      // oneOf: a class whose members no object matches twice (a required member, a string
      // constant of its own in each) is one branch; without required, {} matches both.
      {R"({"oneOf":[{"type":"object","properties":{"k":{"const":"a"}},"required":["k"]},)"
       R"({"type":"object","properties":{"k":{"const":"b"}},"required":["k"]},{"type":"null"}]})",
       2},
      {R"({"oneOf":[{"type":"object","properties":{"k":{"const":"a"}}},)"
       R"({"type":"object","properties":{"k":{"const":"b"}}},{"type":"null"}]})",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto plan = test_support::plan_of_schema(c.schema);
    ASSERT_NE(plan, nullptr);
    const StructuredPlan& p = *plan->plan;
    ASSERT_LT(p.root, p.nodes.size());
    const auto* root = p.nodes[p.root].as<CombinatorPlan>();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->branches.size(), c.branches);
  }
}

}  // namespace
}  // namespace velquarix
