// An allOf branch that takes every value and evaluates nothing (the union of the six typed
// readings of a schema whose keywords constrain none of them) is not run, and an allOf left with
// one branch reads as a reference to it. Sessions on such plans must take exactly the documents
// the schema takes, annotations included: the rows beside unevaluated* keywords show that
// branches which evaluate members or items, or constrain a reading, keep their place.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/all_of_pruning.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"

namespace velquarix {
namespace {

using Document = test_support::DocumentVerdict;

struct PruneCase {
  std::string_view schema;
  std::vector<Document> documents;
};

// Verdicts as JSON Schema 2020-12 gives them.
const std::vector<PruneCase>& prune_cases() {
  static const std::vector<PruneCase> cases = {
      // The root's own reading is unconstrained: the allOf of contains is run alone.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"contains":{"multipleOf":2}},{"contains":{"multipleOf":3}}],)"
       R"("unevaluatedItems":{"multipleOf":5}})",
       {{"[2,3]", true},
        {"[6]", true},
        {"[2,3,5]", true},
        {"[2,3,4]", true},
        {"[2,4]", false},
        {"[]", false},
        {"[2,3,10,7]", false},
        {"{}", true},
        {R"("x")", true}}},
      // if without else: the missing branch and the root's reading are unconstrained.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},)"
       R"("then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})",
       {{"[]", true},
        {R"(["a"])", true},
        {R"(["a","b"])", true},
        {R"(["a","b","c"])", true},
        {R"(["c","a","c","c"])", false},
        {R"(["b"])", false},
        {R"(["a","x"])", false},
        {R"({"a":1})", true},
        {"1", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("$defs":{"one":{"properties":{"a":true}},"two":{"required":["x"],)"
       R"("properties":{"x":true}}},"allOf":[{"$ref":"#/$defs/one"},{"properties":{"b":true}},)"
       R"({"oneOf":[{"$ref":"#/$defs/two"},{"required":["y"],"properties":{"y":true}}]}],)"
       R"("unevaluatedProperties":false})",
       {{R"({"a":1,"b":1,"x":1})", true},
        {R"({"y":1})", true},
        {R"({"a":1,"x":[{"q":1}]})", true},
        {R"({"x":1,"y":1})", false},
        {R"({"x":1,"z":1})", false},
        {R"({"a":1})", false},
        {"[]", false}}},
      // Branches that evaluate: additionalProperties, properties, items, prefixItems, contains,
      // patternProperties.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"additionalProperties":true}],"unevaluatedProperties":false})",
       {{R"({"x":1})", true}, {"{}", true}, {"1", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})",
       {{R"({"a":1})", true}, {R"({"a":{"b":1}})", true}, {R"({"b":1})", false}, {R"("s")", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"items":true}],"unevaluatedItems":false})",
       {{R"([1,"a"])", true}, {"[]", true}, {R"({"a":1})", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"prefixItems":[true]}],"unevaluatedItems":false})",
       {{"[1]", true}, {"[1,2]", false}, {"[]", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"contains":{"type":"string"}}],"unevaluatedItems":false})",
       {{R"(["a"])", true}, {R"(["a",1])", false}, {"[1]", false}, {"[]", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"patternProperties":{"^x":true}}],"unevaluatedProperties":false})",
       {{R"({"xa":1})", true}, {R"({"y":1})", false}}},
      // Branches that constrain a reading.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"minimum":2},{"required":["a"]},{"minItems":1},{"maxLength":2}],)"
       R"("unevaluatedProperties":false})",
       {{"2", true},
        {"1", false},
        {R"({"a":1})", false},
        {"{}", false},
        {"[1]", true},
        {"[]", false},
        {R"("ab")", true},
        {R"("abc")", false},
        {"null", true},
        {"true", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"propertyNames":{"maxLength":1}}],"unevaluatedItems":false})",
       {{R"({"a":1})", true}, {R"({"ab":1})", false}, {"[]", true}, {"[1]", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"uniqueItems":true}],"unevaluatedProperties":false})",
       {{"[1,2]", true}, {"[1,1]", false}, {"{}", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("allOf":[{"dependentRequired":{"a":["b"]}}],"unevaluatedProperties":false})",
       {{R"({"a":1,"b":2})", false}, {R"({"a":1})", false}, {"{}", true}}},
      // Combinators of one branch, as written.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})",
       {{R"({"a":1})", true}, {R"({"b":1})", false}, {"{}", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("anyOf":[{"prefixItems":[true]}],"unevaluatedItems":false})",
       {{"[1]", true}, {"[1,2]", false}, {"[]", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","oneOf":[{"required":["a"]}]})",
       {{R"({"a":1})", true}, {"{}", false}, {"1", true}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"$ref":"#/$defs/x"}],"$defs":{"x":{"oneOf":[{"type":"string"}]}}})",
       {{R"("a")", true}, {"1", false}}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
       R"("properties":{"v":{"allOf":[{"type":"integer","minimum":3}]}}})",
       {{R"({"v":3})", true}, {R"({"v":2})", false}, {R"({"v":"x"})", false}, {"{}", true}}},
      // Under not, the annotations of the negated allOf decide its verdict.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("not":{"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false}})",
       {{R"({"a":1})", false}, {R"({"b":1})", true}, {"1", false}}},
  };
  return cases;
}

TEST(AllOfPruning, PlansTakeWhatTheirSchemasTake) {
  for (const PruneCase& c : prune_cases()) {
    SCOPED_TRACE(c.schema);
    const auto plan = test_support::plan_of_schema(c.schema);
    ASSERT_NE(plan, nullptr);
    test_support::expect_verdicts(plan, c.documents);
  }
}

// The applicator of a root unevaluatedProperties: allOf of the allOf keyword and the root's own
// reading. It reads as a reference to the first where the root's reading takes every value and
// evaluates nothing, and keeps both branches where a keyword of the root's constrains a reading
// or evaluates.
TEST(AllOfPruning, OnlyReadingsThatTakeEverythingAndEvaluateNothingAreDropped) {
  struct Case {
    std::string_view keywords;
    std::optional<std::size_t> branches;  // none: a reference
  };
  const Case cases[] = {
      {"", std::nullopt},
      {R"(,"$comment":"x","title":"t")", std::nullopt},
      {R"(,"minProperties":1)", 2},
      {R"(,"additionalProperties":true)", 2},
      {R"(,"items":true)", 2},
      {R"(,"contains":true)", 2},
      {R"(,"pattern":"a")", 2},
      {R"(,"minimum":1)", 2},
      {R"(,"propertyNames":{"maxLength":3})", 2},
      {R"(,"contains":{"type":"string"},"minContains":0)", 2},
  };
  for (const Case& c : cases) {
    const std::string schema =
        std::string(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)") +
        R"("allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false)" +
        std::string(c.keywords) + "}";
    SCOPED_TRACE(schema);
    const auto plan = test_support::plan_of_schema(schema);
    ASSERT_NE(plan, nullptr);
    const StructuredPlan& p = *plan->plan;
    const auto* root = p.node(p.root).as<NodePlan::Unevaluated>();
    ASSERT_NE(root, nullptr);
    const NodePlan& applicator = p.node(root->applicator);
    if (!c.branches) {
      EXPECT_TRUE(applicator.is<NodePlan::Reference>());
      continue;
    }
    const auto* combinator = applicator.as<NodePlan::Combinator>();
    ASSERT_NE(combinator, nullptr);
    EXPECT_EQ(combinator->mode, CombinatorMode::All);
    EXPECT_EQ(combinator->branches.size(), *c.branches);
  }
}

// No combinator of one branch is left, whether written so (the lowering reads it as its branch)
// or left so by the pruning; combinators of more branches keep them.
TEST(AllOfPruning, NoCombinatorOfOneBranchIsLeft) {
  struct Case {
    std::string_view schema;
    std::size_t combinators;  // combinator entries of two branches or more
  };
  const Case cases[] = {
      // The two readings' unions: the root's own and its branch's.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"required":["a"]}]})",
       2},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"$ref":"#/$defs/x"}],"$defs":{"x":{"anyOf":[{"type":"string"}]}}})",
       0},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
       R"("properties":{"v":{"allOf":[{"type":"integer","minimum":3}]}}})",
       0},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("oneOf":[{"type":"string"},{"type":"integer"}]})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto plan = test_support::plan_of_schema(c.schema);
    ASSERT_NE(plan, nullptr);
    const StructuredPlan& p = *plan->plan;
    std::size_t combinators = 0;
    for (const NodePlan& entry : p.nodes) {
      const auto* combinator = entry.as<NodePlan::Combinator>();
      if (combinator == nullptr) continue;
      EXPECT_GE(combinator->branches.size(), 2u);
      if (combinator->branches.size() >= 2) ++combinators;
    }
    EXPECT_EQ(combinators, c.combinators);
  }
}

// An allOf whose one remaining branch leads back to it through references keeps that branch as a
// combinator: a reference there would make a cycle of references, which no byte ever leaves.
TEST(AllOfPruning, AnAllOfLeftWithABranchThatLeadsBackStaysACombinator) {
  const std::string_view schema =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
      R"("allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})";
  auto lowered = compile_schema(schema, LoweringOptions{});
  ASSERT_TRUE(lowered.has_value());
  const auto plan = test_support::plan_of_schema(schema);
  ASSERT_NE(plan, nullptr);
  const StructuredPlan& p = *plan->plan;
  const auto* root = p.node(p.root).as<NodePlan::Unevaluated>();
  ASSERT_NE(root, nullptr);
  const NodeId all = root->applicator;
  // The root's own reading: the one anyOf whose object reading holds no property.
  std::optional<NodeId> reading;
  for (NodeId id = 0; id < p.nodes.size(); ++id) {
    const auto* any = p.nodes[id].as<NodePlan::Combinator>();
    if (any == nullptr || any->mode != CombinatorMode::Any) continue;
    for (const NodeId branch : any->branches) {
      const auto* object = p.node(branch).as<NodePlan::Object>();
      if (object != nullptr && object->properties.empty()) reading = id;
    }
  }
  ASSERT_TRUE(reading.has_value());
  const auto* pruned = p.node(all).as<NodePlan::Reference>();
  ASSERT_NE(pruned, nullptr);
  const NodeId first = pruned->target;
  // The allOf as it was, its first branch a reference: on to the branch it reads as, or back to
  // the allOf itself.
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back);
    std::vector<NodePlan> table = p.nodes;
    const auto hop = static_cast<NodeId>(table.size());
    table.push_back(NodePlan(NodePlan::Reference{back ? all : first}));
    CombinatorPlan restored;
    restored.mode = CombinatorMode::All;
    restored.branches = {hop, *reading};
    table[all] = NodePlan(std::move(restored));
    std::uint64_t charged = 1000;
    EXPECT_EQ(drop_unconstrained_all_of_branches(*lowered->ir, table, charged), 1u);
    if (back) {
      const auto* kept = table[all].as<NodePlan::Combinator>();
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->branches, std::vector<NodeId>{hop});
      EXPECT_EQ(charged, 996u);
    } else {
      ASSERT_TRUE(table[all].is<NodePlan::Reference>());
      EXPECT_EQ(table[all].as<NodePlan::Reference>()->target, hop);
      EXPECT_EQ(charged, 992u);
    }
  }
}

}  // namespace
}  // namespace velquarix
