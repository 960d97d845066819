// A oneOf or anyOf of typeless schemas that constrain one kind of value (objects, or arrays) is
// read by that kind: a oneOf's branches become their object (or array) readings, an anyOf's
// branches after the first likewise. Sessions on such plans must take exactly the documents the
// schema takes, annotations included; the rows that mix in a branch of another kind, a branch
// that constrains a second kind, or a reading that evaluates items show why those keep their
// branches.

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"

namespace velquarix {
namespace {

using Document = test_support::DocumentVerdict;

struct LiftCase {
  std::string_view schema;
  // Branches of the schema's two-branch oneOf or anyOf read as a union of readings (none of them
  // once lifted: under anyOf the first stays one).
  std::size_t unions;
  std::vector<Document> documents;
};

// Verdicts as JSON Schema 2020-12 gives them.
const std::vector<LiftCase>& lift_cases() {
  static const std::vector<LiftCase> cases = {
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"required":["a"]},{"required":["b"]}]})",
       0,
       {{R"({"a":1})", true},
        {R"({"b":1})", true},
        {R"({"a":1,"b":1})", false},
        {"{}", false},
        {"1", false},
        {R"("x")", false},
        {"[]", false},
        {"null", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("anyOf":[{"required":["a"]},{"required":["b"]}]})",
       1,
       {{R"({"a":1})", true},
        {R"({"b":[]})", true},
        {"{}", false},
        {"1", true},
        {"[]", true},
        {R"("s")", true}}},
      // Arrays.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"contains":{"const":1}},{"contains":{"const":2}}]})",
       0,
       {{"[1]", true},
        {"[2,3]", true},
        {"[1,2]", false},
        {"[]", false},
        {"{}", false},
        {"3", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("anyOf":[{"contains":{"const":1}},{"items":{"type":"string"}}]})",
       1,
       {{"[1]", true}, {R"(["a"])", true}, {"[2]", false}, {"{}", true}, {"3", true}}},
      // Annotations of the object readings reach unevaluatedProperties as before.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("anyOf":[{"properties":{"a":true},"required":["a"]},)"
       R"({"properties":{"b":true},"required":["b"]}],"unevaluatedProperties":false})",
       1,
       {{R"({"a":1})", true},
        {R"({"a":1,"b":1})", true},
        {R"({"a":1,"c":1})", false},
        {R"({"b":2})", true},
        {"{}", false},
        {"1", true}}},
      // Through a reference, and under a property.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("$defs":{"x":{"required":["a"]}},"oneOf":[{"$ref":"#/$defs/x"},{"required":["b"]}]})",
       0,
       {{R"({"a":1})", true}, {R"({"a":1,"b":1})", false}, {R"("s")", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
       R"("properties":{"v":{"oneOf":[{"required":["a"]},{"required":["b"]}]}}})",
       0,
       {{R"({"v":{"a":1}})", true}, {R"({"v":{}})", false}, {R"({"v":1})", false}, {"{}", true}}},
      // Kept: a branch of another kind; a branch that constrains strings too; an array reading
      // that evaluates items, whose annotation an anyOf passes on for arrays.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"required":["a"]},{"type":"string"}]})",
       1,
       {{R"("s")", false}, {R"({"a":1})", true}, {"1", true}, {"{}", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"required":["a"],"minLength":2},{"required":["b"]}]})",
       2,
       {{R"("s")", true},
        {R"("ss")", false},
        {R"({"b":1})", true},
        {R"({"a":1,"b":1})", false},
        {"1", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("anyOf":[{"required":["a"]},{"required":["b"],"items":true}],"unevaluatedItems":false})",
       2,
       {{"[1]", true}, {R"({"a":1})", true}, {"{}", false}, {R"("s")", true}}},
  };
  return cases;
}

TEST(ReadingLifting, PlansTakeWhatTheirSchemasTake) {
  for (const LiftCase& c : lift_cases()) {
    SCOPED_TRACE(c.schema);
    const auto plan = test_support::plan_of_schema(c.schema);
    ASSERT_NE(plan, nullptr);
    test_support::expect_verdicts(plan, c.documents);
  }
}

TEST(ReadingLifting, OnlyBranchesThatConstrainOneKindAreLifted) {
  for (const LiftCase& c : lift_cases()) {
    SCOPED_TRACE(c.schema);
    const auto plan = test_support::plan_of_schema(c.schema);
    ASSERT_NE(plan, nullptr);
    const StructuredPlan& p = *plan->plan;
    const auto resolved = [&](NodeId id) {
      for (int hop = 0; hop < 64; ++hop) {
        const auto* reference = p.node(id).as<NodePlan::Reference>();
        if (reference == nullptr) break;
        id = reference->target;
      }
      return id;
    };
    // The schema's oneOf or anyOf: the one combinator of two branches besides allOf.
    const CombinatorPlan* keyword = nullptr;
    for (const NodePlan& entry : p.nodes) {
      const auto* combinator = entry.as<NodePlan::Combinator>();
      if (combinator == nullptr || combinator->mode == CombinatorMode::All ||
          combinator->branches.size() != 2) {
        continue;
      }
      EXPECT_EQ(keyword, nullptr);
      keyword = combinator;
    }
    ASSERT_NE(keyword, nullptr);
    std::size_t unions = 0;
    for (const NodeId branch : keyword->branches) {
      const auto* inner = p.node(resolved(branch)).as<NodePlan::Combinator>();
      if (inner != nullptr && inner->mode == CombinatorMode::Any) ++unions;
    }
    EXPECT_EQ(unions, c.unions);
  }
}

}  // namespace
}  // namespace velquarix
