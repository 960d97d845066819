// What a type branch admits when "const"/"enum", "required" or a pair of bounds meets the other
// keywords of the branch. Each schema goes through the schema entry; where its root takes the
// byte-DFA road, every instance (compact JSON, as a model emits it) must be accepted or refused
// by the automaton as JSON Schema says; elsewhere the IR itself is pinned.
//
// Former faults, all widenings: a "const" or "enum" stood for its whole branch, dropping every
// other keyword ({"enum": ["a", "ab"], "maxLength": 1} admitted "ab"); a required name without a
// property schema took the empty schema, also under "additionalProperties": false; and an
// unsatisfiable pair of string lengths or number bounds failed the whole schema instead of
// making its branch Never.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::dump_ir;

struct DfaCase {
  std::string_view schema;
  std::vector<std::string_view> accept;
  std::vector<std::string_view> refuse;
};

void expect_dfa_cases(std::span<const DfaCase> cases, const LoweringOptions& options = {}) {
  for (const DfaCase& c : cases) {
    SCOPED_TRACE(c.schema);
    auto lowered = compile_schema(c.schema, options);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message;
    auto dfa = compile_regular_ir(*lowered->ir);
    ASSERT_TRUE(dfa.has_value()) << "not on the byte-DFA road: " << dfa.error().message << "\n"
                                 << dump_ir(*lowered->ir);
    for (const auto instance : c.accept) {
      EXPECT_TRUE(dfa->matches(instance)) << "should accept " << instance;
    }
    for (const auto instance : c.refuse) {
      EXPECT_FALSE(dfa->matches(instance)) << "should refuse " << instance;
    }
  }
}

TEST(BranchKeywords, LiteralsMeetTheirBranch) {
  const DfaCase cases[] = {
      {R"({"enum":["a","ab"],"maxLength":1})", {R"("a")"}, {R"("ab")"}},
      {R"({"type":"string","const":"abc","pattern":"^x"})", {}, {R"("abc")", R"("x")"}},
      {R"({"const":{"a":1},"required":["b"]})", {}, {R"({"a":1})", R"({"a":1,"b":1})"}},
      {R"({"type":"integer","const":3,"multipleOf":2})", {}, {"3", "2"}},
      // Strings: lengths in code points, the pattern with search semantics.
      {R"({"enum":["é","ab","abc","ée"],"minLength":2,"maxLength":2})",
       {R"("ab")", R"("ée")"},
       {R"("é")", R"("abc")"}},
      {R"({"enum":["abc","xyz","Ab"],"pattern":"b"})", {R"("abc")", R"("Ab")"}, {R"("xyz")"}},
      {R"({"enum":["2024-01-01","x"],"format":"date"})", {R"("2024-01-01")", R"("x")"}, {}},
      {R"({"const":"a","minLength":4294967296})", {}, {R"("a")"}},
      {R"({"enum":[1.5,"x",null],"minimum":1.6})", {R"("x")", "null"}, {"1.5"}},
      // Arrays and objects: counts and required names.
      {R"({"enum":[[1],[1,2],{"a":1},{"a":1,"b":2}],"maxItems":1,"minProperties":2})",
       {"[1]", R"({"a":1,"b":2})"},
       {"[1,2]", R"({"a":1})"}},
      {R"({"enum":[{"a":1},{"b":1}],"required":["a"],"maxProperties":1})",
       {R"({"a":1})"},
       {R"({"b":1})"}},
      // A keyword that cannot be judged on the value intersects it with the lowered branch.
      {R"({"type":"array","enum":[[1],["x"],[1,1]],"items":{"type":"integer"},"maxItems":1})",
       {"[1]"},
       {R"(["x"])", "[1,1]"}},
  };
  expect_dfa_cases(cases);
}

TEST(BranchKeywords, RequiredNamesTakeTheirSchema) {
  const DfaCase cases[] = {
      {R"({"type":"object","required":["d"],"additionalProperties":false})",
       {},
       {"{}", R"({"d":1})"}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a","d"],)"
       R"("additionalProperties":false})",
       {},
       {R"({"a":1})", R"({"a":1,"d":1})"}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"],)"
       R"("additionalProperties":false})",
       {R"({"a":1})"},
       {"{}", R"({"a":1,"d":1})"}},
  };
  expect_dfa_cases(cases);
}

TEST(BranchKeywords, UnsatisfiableBoundPairs) {
  const DfaCase cases[] = {
      {R"({"type":"string","minLength":3,"maxLength":1})", {}, {R"("")", R"("ab")", R"("abcd")"}},
      {R"({"type":"number","minimum":3,"maximum":1})", {}, {"2", "3", "1"}},
      {R"({"type":"number","exclusiveMinimum":1,"exclusiveMaximum":1})", {}, {"1"}},
      {R"({"type":"number","exclusiveMinimum":1,"maximum":1})", {}, {"1"}},
      {R"({"type":"integer","exclusiveMinimum":1,"exclusiveMaximum":2})", {}, {"1", "2"}},
      {R"({"type":"array","minItems":2,"maxItems":1,"items":{"type":"integer"}})",
       {},
       {"[]", "[1]", "[1,2]"}},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false,)"
       R"("minProperties":2,"maxProperties":1})",
       {},
       {"{}", R"({"a":1})"}},
      // Only the branch the pair concerns goes: the other types stay.
      {R"({"type":["string","integer"],"minLength":3,"maxLength":1})", {"7"}, {R"("ab")"}},
      {R"({"type":["string","number"],"minimum":3,"maximum":1})", {R"("ab")"}, {"2"}},
  };
  expect_dfa_cases(cases);
}

// Schemas whose root needs the structured backend: the IR, node by node.
struct IrCase {
  std::string_view schema;
  std::string_view dump;
};

TEST(BranchKeywords, IrOffTheByteDfaRoad) {
  const IrCase cases[] = {
      // Untyped: every non-string stays; under "not", only strings are admitted.
      {R"({"minLength":3,"maxLength":1})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 Never; #4 Number; #5 Array; "
       "#6 Union(#1,#2,#3,#4,#5,#0); root #6"},
      {R"({"not":{"minLength":3,"maxLength":1}})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 Never; #4 Number; #5 Array; "
       "#6 Union(#1,#2,#3,#4,#5,#0); #7 Not(#6); root #7"},
      // The additional schema, lowered once, is the schema of the missing required name.
      {R"({"type":"object","required":["d"],"additionalProperties":{"type":"string"}})",
       "#0 String(any); #1 OpenObject(props=\"d\":#0 add=#0); root #1"},
      // A name a pattern matches is governed by the pattern schema through the node.
      {R"({"type":"object","required":["x-d"],"patternProperties":{"^x-":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Array; "
       "#6 Union(#1,#2,#3,#4,#5,#0); #7 Integer; "
       "#8 OpenObject(props=\"x-d\":#6 patterns=\"^x-\":#7 add=false); root #8"},
      {R"({"type":"object","required":["d"],"patternProperties":{"^x-":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       "#0 Never; root #0"},
      // In the scope of "unevaluatedProperties" the name is required but not evaluated.
      {R"({"required":["d"],"unevaluatedProperties":false})",
       "#0 OpenObject(add=absent); #1 Never; #2 OpenObject(props=\"d\":#1 add=true); #3 Not(#2); "
       "#4 Intersection(#0,#3); #5 Null; #6 Boolean; #7 String(any); #8 Number; #9 Array; "
       "#10 Union(#5,#6,#7,#8,#9,#4); #11 Unevaluated(props,#10,#1); root #11"},
      // Numbers (one-value ranges, which the structured backend takes): exact bounds and
      // multipleOf, kinds the keywords do not concern kept.
      {R"({"enum":[2,3,4,6],"multipleOf":2,"maximum":5})",
       "#0 Number(min=2 max=2); #1 Number(min=4 max=4); #2 Union(#0,#1); root #2"},
      {R"({"enum":[1.5,2,"x"],"minimum":1.6})",
       "#0 Enum(\"x\"); #1 Number(min=2 max=2); #2 Union(#0,#1); root #2"},
      {R"({"enum":[0.3,0.35,-0.6,0],"multipleOf":0.15})",
       "#0 Number(min=-0.6 max=-0.6); #1 Number(min=0 max=0); #2 Number(min=0.3 max=0.3); "
       "#3 Union(#0,#1,#2); root #3"},
      {R"({"enum":[1,2,3],"exclusiveMinimum":1,"exclusiveMaximum":3})",
       "#0 Number(min=2 max=2); root #0"},
      {R"({"type":["integer","string"],"enum":[2.5,4,"a"],"maximum":3})",
       "#0 Enum(\"a\"); root #0"},
      // Digit counts constrain the lexeme, not the value: the values meet the lowered branch.
      {R"({"type":"integer","enum":[5,50,500],"maxDigits":2})",
       "#0 Number(int min=5 max=5); #1 Number(int min=50 max=50); "
       "#2 Number(int min=500 max=500); #3 Union(#0,#1,#2); "
       "#4 NumberLexeme(\"-?(?:0|[1-9][0-9]{0,1})\"); #5 Integer; #6 Intersection(#5,#4); "
       "#7 Intersection(#3,#6); root #7"},
      // A value the branch keywords cannot judge meets the lowered branch.
      {R"({"const":{"a":"x"},"properties":{"a":{"type":"integer"}}})",
       "#0 Enum({\"a\":\"x\"}); #1 Integer; #2 OpenObject(props=\"a\":#1 add=absent); "
       "#3 Intersection(#0,#2); root #3"},
  };
  for (const IrCase& c : cases) {
    SCOPED_TRACE(c.schema);
    auto lowered = compile_schema(c.schema, {});
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message;
    EXPECT_EQ(dump_ir(*lowered->ir), c.dump);
  }
}

// A literal its branch cannot judge lowers the branch beside it, so the nesting of such schemas
// is a nesting of lowerings, each level about as deep in frames as a plain property level: 48
// levels fit a small stack even in the unoptimised sanitizer build, and the nesting cap holds.
TEST(BranchKeywords, NestedUndecidedLiteralsOnSmallStack) {
  const auto nested = [](int levels) {
    std::string text = "{}";
    for (int i = 0; i < levels; ++i) {
      text = R"({"const":{"a":1},"properties":{"a":)" + text + "}}";
    }
    return text;
  };
  lowering_test::run_on_small_stack(
      [&] { EXPECT_TRUE(lowering_test::lower_text(nested(48)).has_value()); });
  EXPECT_TRUE(lowering_test::lower_text(nested(64)).has_value());
  auto too_deep = lowering_test::lower_text(nested(65));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "schema nesting depth");
}

}  // namespace
}  // namespace velquarix
