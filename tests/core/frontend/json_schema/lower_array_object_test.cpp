// Golden tables of the array and object branches: each schema beside the dump of its IR in node
// order, or beside its exact error.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/finish_ir.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::dump_ir;
using lowering_test::parse;

// Lowered and finished like the local driver does, under one object closure policy.
Result<std::shared_ptr<const SchemaIR>> lower(std::string_view text, ObjectClosure closure) {
  // Only the object closure is set; every other lowering option keeps its default.
  LoweringOptions options;
  options.object_closure = closure;
  return lowering_test::lower_in_context(text, options);
}

// The closure defaults to Open, so most rows give only a schema and its expected dump.
struct GoldenCase {
  std::string_view schema;
  std::string_view dump;
  ObjectClosure closure = ObjectClosure::Open;
};

// `SCOPED_TRACE` puts the schema into every failure message. A schema that fails to lower ends the
// whole table at that row, because `ASSERT_TRUE` returns from this function.
void expect_goldens(std::span<const GoldenCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower(c.schema, c.closure);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_EQ(dump_ir(**ir), c.dump);
  }
}

// Rows for errors raised at stage L2 pass `std::nullopt` for both pointer and keyword. `observed`
// is filled only by rows that check an extra detail, such as the regex error's "unclosed
// parenthesis".
struct ErrorCase {
  std::string_view schema;
  ErrorCode code;
  Stage stage;
  std::string_view message;
  std::optional<std::string_view> pointer;
  std::optional<std::string_view> keyword;
  std::optional<std::string_view> observed = std::nullopt;
};

// Every error row is lowered under the Open closure policy.
void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower(c.schema, ObjectClosure::Open);
    // The streamed dump is evaluated only when the assertion fails, which is exactly when `ir`
    // holds a value to dereference.
    ASSERT_FALSE(ir.has_value()) << dump_ir(**ir);
    lowering_test::expect_error_fields(ir.error(), c.code, c.stage, c.message, c.pointer, c.keyword,
                                       c.observed);
  }
}

// The unconstrained union built first in an empty IR (the empty schema, true).
#define VQ_ANY                                                                               \
  "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Array; #6 " \
  "Union(#1,#2,#3,#4,#5,#0); "
// The same one node later (after a first node #0).
#define VQ_ANY_FROM_1                                                                        \
  "#1 OpenObject(add=absent); #2 Null; #3 Boolean; #4 String(any); #5 Number; #6 Array; #7 " \
  "Union(#2,#3,#4,#5,#6,#1); "

// The required flags of the root object node, one digit per field.
std::string required_flags(const SchemaIR& ir) {
  // The bits are read from whichever of the two object kinds the root is; the tables only use
  // roots of those kinds.
  const Node& root = ir.nodes[ir.root];
  RequiredBits bits;
  if (const auto* n = root.as<node::Object>()) bits = n->required;
  if (const auto* n = root.as<node::OpenObject>()) bits = n->required;
  std::string out;
  // Field i's flag is bit i % 64 of word `first_word` + i / 64, least significant bit first. Field
  // 65, for example, reads bit 1 of the second word. One character is emitted per field in field
  // order.
  for (std::uint32_t i = 0; i < bits.bit_count; ++i) {
    const std::uint64_t word = ir.required_words[bits.first_word + i / 64];
    out += (word >> (i % 64)) & 1 ? '1' : '0';
  }
  return out;
}

// ---- arrays and tuples ------------------------------------------------------------------------

TEST(LowerArrayKeywords, Golden) {
  // Ids in a dump are node indexes in creation order, so a sub-schema lowered earlier gets a
  // smaller id. A "maxItems" of 4294967296 disappears from the dump, while min > max or a
  // too-large minimum collapses the branch to a lone Never. The tables also show that identical
  // nodes share one id; in the prefixItems row, for example, the prefix and the tail both point at
  // union #6.
  const GoldenCase cases[] = {
      {R"({"type":"array"})", "#0 Array; root #0"},
      // "items" true admits what its absence admits; only the keyword flag differs.
      {R"({"type":"array","items":true})", "#0 Array(items_kw); root #0"},
      {R"({"type":"array","items":false})", "#0 Never; #1 Array(items=#0 items_kw); root #1"},
      {R"({"type":"array","items":{"type":"string"},"minItems":1,"maxItems":4294967296,)"
       R"("uniqueItems":true})",
       "#0 String(any); #1 Array(items=#0 min=1 unique items_kw); root #1"},
      {R"({"type":"array","minItems":2,"maxItems":2,"uniqueItems":false})",
       "#0 Array(min=2 max=2); root #0"},
      {R"({"type":"array","minItems":3,"maxItems":2})", "#0 Never; root #0"},
      // Too large a minimum ends the branch before anything else is read.
      {R"({"type":"array","minItems":4294967296,"uniqueItems":1,"items":[]})", "#0 Never; root #0"},
      // "additionalItems" is never read.
      {R"({"type":"array","additionalItems":false,"items":{"type":"string"}})",
       "#0 String(any); #1 Array(items=#0 items_kw); root #1"},
      // "contains" is lowered before "items".
      {R"({"type":"array","items":{"type":"boolean"},"contains":{"type":"null"}})",
       "#0 Null; #1 Boolean; #2 Array(items=#1 contains=#0 min=1 items_kw); root #2"},
      {R"({"type":"array","contains":{"type":"integer"}})",
       "#0 Integer; #1 Array(contains=#0 min=1); root #1"},
      {R"({"type":"array","contains":{"type":"integer"},"minContains":2,"maxContains":1})",
       "#0 Integer; #1 Never; root #1"},
      {R"({"type":"array","contains":true,"minContains":0})",
       "#0 Array(contains=true min=0); root #0"},
      {R"({"type":"array","contains":false,"minContains":1,"maxContains":3})",
       "#0 Array(contains=false min=1 max=3); root #0"},
      {R"({"type":"array","contains":true,"maxContains":4294967296})",
       "#0 Array(contains=true min=1); root #0"},
      {R"({"type":"array","contains":true,"minContains":4294967296})", "#0 Never; root #0"},
      // Without "contains" its counts are not read.
      {R"({"type":"array","maxContains":1,"minContains":"x"})", "#0 Array; root #0"},
      // Tuples.
      {R"({"type":"array","prefixItems":[{"type":"string"}],"items":false,"minItems":2})",
       "#0 String(any); #1 Never; root #1"},
      {R"({"type":"array","prefixItems":[{"type":"string"}],"items":false,"minItems":1})",
       "#0 String(any); #1 Tuple(prefix=#0 min=1); root #1"},
      {R"({"type":"array","prefixItems":[true]})", VQ_ANY "#7 Tuple(prefix=#6 tail=#6); root #7"},
      {R"({"type":"array","prefixItems":[true],"items":true})",
       VQ_ANY "#7 Tuple(prefix=#6 tail=#6 items_kw); root #7"},
      // The tail before "contains"; a maximum below the prefix length is kept.
      {R"({"type":"array","prefixItems":[{"type":"null"},{"type":"boolean"}],)"
       R"("contains":{"type":"number"},"items":{"type":"string"},"maxItems":1})",
       "#0 Null; #1 Boolean; #2 String(any); #3 Number; "
       "#4 Tuple(prefix=#0,#1 tail=#2 max=1 contains=#3 min=1 items_kw); root #4"},
      {R"({"type":"array","prefixItems":[{"type":"null"}],"items":false,)"
       R"("contains":{"type":"null"},"minContains":2,"maxContains":1})",
       "#0 Null; #1 Never; root #1"},
      // Without "type" the array branch is one of the six.
      {R"({"items":false})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Never; "
       "#6 Array(items=#5 items_kw); #7 Union(#1,#2,#3,#4,#6,#0); root #7"},
  };
  // Every row uses the default Open closure.
  expect_goldens(cases);
}

TEST(LowerArrayKeywords, Errors) {
  // The expected pointer "" names the schema root itself, while nested failures carry the full
  // path to the offending value.
  const ErrorCase cases[] = {
      {R"({"type":"array","uniqueItems":1})", ErrorCode::Malformed, Stage::L1,
       "uniqueItems must be a boolean", "", "uniqueItems"},
      {R"({"properties":{"a":{"type":"array","uniqueItems":"yes"}}})", ErrorCode::Malformed,
       Stage::L1, "uniqueItems must be a boolean", "/properties/a", "uniqueItems"},
      {R"({"type":"array","prefixItems":[]})", ErrorCode::Malformed, Stage::L1,
       "prefixItems must be non-empty", "/prefixItems", "prefixItems"},
      {R"({"type":"array","prefixItems":{}})", ErrorCode::Malformed, Stage::L1,
       "prefixItems must be an array", "/prefixItems", "prefixItems"},
      // The array form of "items" of older drafts is a non-object schema.
      {R"({"type":"array","items":[{"type":"string"}]})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/items", "type"},
      {R"({"type":"array","prefixItems":[true,{"type":"array","items":[]}]})", ErrorCode::Malformed,
       Stage::L1, "a schema must be an object", "/prefixItems/1/items", "type"},
      {R"({"type":"array","contains":3})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/contains", "type"},
      {R"({"type":"array","minItems":-1})", ErrorCode::Malformed, Stage::L1,
       "count must be non-negative", "/minItems", "minItems"},
      {R"({"type":"array","maxItems":1.5})", ErrorCode::Malformed, Stage::L1,
       "count must be an integer", "/maxItems", "maxItems"},
      {R"({"type":"array","contains":true,"minContains":"1"})", ErrorCode::Malformed, Stage::L1,
       "count must be a number", "/minContains", "minContains"},
      {R"({"type":"array","contains":true,"maxContains":-2})", ErrorCode::Malformed, Stage::L1,
       "count must be non-negative", "/maxContains", "maxContains"},
      // Order: the counts of the array, then "uniqueItems", then the tuple or the contains.
      {R"({"type":"array","uniqueItems":0,"minItems":-1})", ErrorCode::Malformed, Stage::L1,
       "count must be non-negative", "/minItems", "minItems"},
      {R"({"type":"array","prefixItems":[],"uniqueItems":0})", ErrorCode::Malformed, Stage::L1,
       "uniqueItems must be a boolean", "", "uniqueItems"},
      // The contains schema is lowered before its counts are read.
      {R"({"type":"array","minContains":-1,"contains":[]})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/contains", "type"},
  };
  // Each row lowers under Open and must fail with exactly the listed fields.
  expect_errors(cases);
}

// Array sub-schemas are lowered outside any unevaluated scope: under the closing policy an object
// among the items is closed although the array sits under "unevaluatedProperties".
TEST(LowerArrayKeywords, SubSchemasClearTheUnevaluatedFlags) {
  // Both rows run under Closed. The item object and the contains object get closure=1 even though
  // the root is wrapped in Unevaluated. Node #10 / #9 Never is the `false` given to the
  // unevaluated keyword.
  const GoldenCase cases[] = {
      {R"({"unevaluatedProperties":false,"type":"array","items":{"type":"object"},)"
       R"("contains":{"type":"object","required":["c"]}})",
       VQ_ANY "#7 Object(fields=\"c\":#6 closure=1); #8 Object(fields= closure=1); "
              "#9 Array(items=#8 contains=#7 min=1 items_kw); #10 Never; "
              "#11 Unevaluated(props,#9,#10); root #11",
       ObjectClosure::Closed},
      {R"({"unevaluatedItems":false,"type":"array","prefixItems":[{"type":"object"}]})",
       "#0 Object(fields= closure=1); " VQ_ANY_FROM_1
       "#8 Tuple(prefix=#0 tail=#7); #9 Never; #10 Unevaluated(items,#8,#9); root #10",
       ObjectClosure::Closed},
  };
  // Same checks as the other golden tables, with the closure taken per row.
  expect_goldens(cases);
}

// ---- objects ----------------------------------------------------------------------------------

TEST(LowerObjectKeywords, Golden) {
  // The three closure policies split the bare object three ways: OpenObject, an Object with
  // closure=1, or an Unsupported node with a diagnostic. In the untyped row, the nested object and
  // the root's object branch lower to the same Unsupported node #0. Each still reports its own
  // diagnostic, the nested pointer first. Adding "minProperties" or "propertyNames" keeps the node
  // an OpenObject carrying add=false rather than a closed Object.
  const GoldenCase cases[] = {
      // Without "additionalProperties" the closure policy decides.
      {R"({"type":"object"})", "#0 OpenObject(add=absent); root #0"},
      {R"({"type":"object"})", "#0 Object(fields= closure=1); root #0", ObjectClosure::Closed},
      {R"({"type":"object"})",
       "#0 Unsupported(\"additionalProperties\" OpenAdditionalProperties); root #0 | diag #0 "
       "\"additionalProperties\" at \"\" OpenAdditionalProperties",
       ObjectClosure::Diagnostic},
      {R"({"properties":{"o":{"type":"object"}}})",
       "#0 Unsupported(\"additionalProperties\" OpenAdditionalProperties); #1 Null; #2 Boolean; "
       "#3 String(any); #4 Number; #5 Array; #6 Union(#1,#2,#3,#4,#5,#0); root #6 | diag #0 "
       "\"additionalProperties\" at \"/properties/o\" OpenAdditionalProperties | diag #0 "
       "\"additionalProperties\" at \"\" OpenAdditionalProperties",
       ObjectClosure::Diagnostic},
      // Inside "unevaluatedProperties" an object stays open whatever the policy says.
      {R"({"unevaluatedProperties":false,"type":"object"})",
       "#0 OpenObject(add=absent); #1 Never; #2 Unevaluated(props,#0,#1); root #2",
       ObjectClosure::Closed},
      {R"({"unevaluatedProperties":false,"type":"object"})",
       "#0 OpenObject(add=absent); #1 Never; #2 Unevaluated(props,#0,#1); root #2",
       ObjectClosure::Diagnostic},
      // "additionalProperties": false closes a plain object (closure 2) and only a plain one.
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       VQ_ANY "#7 Object(fields=\"a\":#6 closure=2); root #7"},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       VQ_ANY "#7 Object(fields=\"a\":#6 closure=2); root #7", ObjectClosure::Closed},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false,)"
       R"("minProperties":1})",
       VQ_ANY "#7 OpenObject(props=\"a\":#6 add=false min=1); root #7", ObjectClosure::Closed},
      {R"({"type":"object","minProperties":0})", "#0 OpenObject(add=absent min=0); root #0",
       ObjectClosure::Closed},
      {R"({"type":"object","patternProperties":{},"additionalProperties":false})",
       "#0 Object(fields= closure=2); root #0"},
      {R"({"type":"object","propertyNames":true,"additionalProperties":false})",
       VQ_ANY "#7 OpenObject(add=false names=#6); root #7"},
      {R"({"type":"object","additionalProperties":true})", "#0 OpenObject(add=true); root #0",
       ObjectClosure::Closed},
      {R"({"type":"object","properties":{"x":{}},"propertyNames":{"type":"string"},)"
       R"("additionalProperties":{"type":"null"}})",
       VQ_ANY "#7 OpenObject(props=\"x\":#6 add=#1 names=#3); root #7"},
      // Properties in document order, then the missing required names in "required" order.
      {R"({"type":"object","required":["b","a"],"properties":{"a":{}}})",
       VQ_ANY "#7 OpenObject(props=\"a\":#6,\"b\":#6 add=absent); root #7"},
      {R"({"type":"object","required":["c","a"],"properties":{"b":{"type":"null"},)"
       R"("a":{"type":"boolean"}}})",
       "#0 Null; #1 Boolean; #2 OpenObject(add=absent); #3 String(any); #4 Number; #5 Array; "
       "#6 Union(#0,#1,#3,#4,#5,#2); #7 OpenObject(props=\"b\":#0,\"a\":#1,\"c\":#6 "
       "add=absent); root #7"},
      {R"({"type":"object","patternProperties":{"^x-":{"type":"null"}}})",
       "#0 Null; #1 OpenObject(patterns=\"^x-\":#0 add=absent); root #1", ObjectClosure::Closed},
      // An unsupported pattern-property regex is the whole result, whatever came before.
      {R"j({"type":"object","properties":{"p":{"type":"null"}},"patternProperties":)j"
       R"j({"^a":{},"(?<=a)":{}},"minProperties":"bad"})j",
       "#0 Null; #1 OpenObject(add=absent); #2 Boolean; #3 String(any); #4 Number; #5 Array; "
       "#6 Union(#0,#2,#3,#4,#5,#1); "
       "#7 Unsupported(\"patternProperties\" RegexAssertionUnsupported); root #7 | diag "
       "#7 \"patternProperties\" at \"/patternProperties\" RegexAssertionUnsupported"},
      // The regex is kept as written (ECMA-262), whatever later stages make of it.
      {R"({"type":"object","patternProperties":{"\\bx":{},"^(?=a)a":true}})",
       VQ_ANY "#7 OpenObject(patterns=\"\\\\bx\":#6,\"^(?=a)a\":#6 add=absent); root #7"},
      {R"j({"type":"object","patternProperties":{"a(?=b)":{}}})j",
       "#0 Unsupported(\"patternProperties\" RegexAssertionUnsupported); root #0 | diag #0 "
       "\"patternProperties\" at \"/patternProperties\" RegexAssertionUnsupported"},
      {R"({"type":"object","patternProperties":{"(a)\\1":{}}})",
       "#0 Unsupported(\"patternProperties\" RegexBackreferenceUnsupported); root #0 | diag #0 "
       "\"patternProperties\" at \"/patternProperties\" RegexBackreferenceUnsupported"},
      {R"({"type":"object","minProperties":3,"maxProperties":2})", "#0 Never; root #0"},
      {R"({"type":"object","minProperties":4294967296,"maxProperties":-1})", "#0 Never; root #0"},
      // A maximum too large to hold keeps the schema plain.
      {R"({"type":"object","maxProperties":4294967296})", "#0 Object(fields= closure=1); root #0",
       ObjectClosure::Closed},
      {R"({"type":"object","maxProperties":2})", "#0 OpenObject(add=absent max=2); root #0",
       ObjectClosure::Closed},
      // Name lists and schemas of "dependencies" join "dependentRequired" and "dependentSchemas".
      {R"({"type":"object","dependencies":{"a":["b"],"c":{"required":["d"]}}})",
       VQ_ANY "#7 OpenObject(props=\"d\":#6 add=absent); #8 Union(#1,#2,#3,#4,#5,#7); "
              "#9 OpenObject(add=absent depschemas=\"c\":#8 depreq=1); root #9"},
      {R"({"type":"object","dependentSchemas":{"s":false},"dependencies":{"t":true,"u":["v","w"]},)"
       R"("dependentRequired":{"x":["y"]},"additionalProperties":false})",
       "#0 Never; " VQ_ANY_FROM_1
       "#8 Object(fields= closure=2 depschemas=\"s\":#0,\"t\":#7 depreq=3); root #8"},
  };
  // Rows with a non-default closure name it as their third field.
  expect_goldens(cases);
}

// Each row must give the same flags under Open and Closed. For "101", the fields are x and y in
// document order, then z appended from "required"; x and z are required and y is not.
TEST(LowerObjectKeywords, RequiredFlags) {
  const struct {
    std::string_view schema;
    std::string_view flags;
  } cases[] = {
      {R"({"type":"object","required":["b","a"],"properties":{"a":{}}})", "11"},
      {R"({"type":"object","required":["c"],"properties":{"a":{},"b":{},"c":{}}})", "001"},
      {R"({"type":"object","required":[],"properties":{"a":{}}})", "0"},
      {R"({"type":"object","required":["z","x"],"properties":{"x":{},"y":{}}})", "101"},
  };
  // The closure loop is inside the schema trace, so a failure shows the schema but not which of
  // the two policies produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    for (const auto closure : {ObjectClosure::Open, ObjectClosure::Closed}) {
      auto ir = lower(c.schema, closure);
      ASSERT_TRUE(ir.has_value()) << ir.error().message;
      EXPECT_EQ(required_flags(**ir), c.flags);
    }
  }
}

// Property values and the other named sub-schemas are lowered outside the unevaluated scope; the
// dependent schemas are in-place parts of the schema and keep it.
TEST(LowerObjectKeywords, UnevaluatedScopeOfSubSchemas) {
  const GoldenCase cases[] = {
      {R"({"unevaluatedProperties":false,"type":"object","properties":{"a":{"type":"object"}},)"
       R"("dependentSchemas":{"a":{"type":"object"}}})",
       "#0 Object(fields= closure=1); #1 OpenObject(add=absent); "
       "#2 OpenObject(props=\"a\":#0 add=absent depschemas=\"a\":#1); #3 Never; "
       "#4 Unevaluated(props,#2,#3); root #4",
       ObjectClosure::Closed},
      {R"({"unevaluatedProperties":false,"type":"object","dependencies":{"a":{"type":"object"}},)"
       R"("propertyNames":{"type":"object"},"additionalProperties":{"type":"object"}})",
       "#0 OpenObject(add=absent); #1 Object(fields= closure=1); "
       "#2 OpenObject(add=#1 names=#1 depschemas=\"a\":#0); #3 Never; "
       "#4 Unevaluated(props,#2,#3); root #4",
       ObjectClosure::Closed},
  };
  expect_goldens(cases);
}

TEST(LowerObjectKeywords, Errors) {
  // L1 errors carry a pointer to the offending value and the keyword being read. The L2 rows
  // (regex syntax, duplicate triggers and keys) come from later checks and carry neither.
  const ErrorCase cases[] = {
      {R"({"type":"object","required":"a"})", ErrorCode::Malformed, Stage::L1,
       "required must be an array", "/required", "required"},
      {R"({"type":"object","required":["a",1]})", ErrorCode::Malformed, Stage::L1,
       "required names must be strings", "/required", "required"},
      {R"({"type":"object","required":["a","b","a"]})", ErrorCode::Malformed, Stage::L1,
       "duplicate required name", "/required", "required"},
      {R"({"type":"object","properties":[]})", ErrorCode::Malformed, Stage::L1,
       "properties must be an object", "/properties", "properties"},
      // Names are escaped as pointer tokens.
      {R"({"type":"object","properties":{"a/b":{"type":"array","items":[]}}})",
       ErrorCode::Malformed, Stage::L1, "a schema must be an object", "/properties/a~1b/items",
       "type"},
      {R"({"type":"object","patternProperties":{"~/":3}})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/patternProperties/~0~1", "type"},
      {R"({"type":"object","dependentSchemas":{"x/~":[]}})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/dependentSchemas/x~1~0", "type"},
      {R"({"type":"object","dependencies":{"a~b":{"items":[]}}})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/dependencies/a~0b/items", "type"},
      {R"({"type":"object","propertyNames":null})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/propertyNames", "type"},
      {R"({"type":"object","additionalProperties":"no"})", ErrorCode::Malformed, Stage::L1,
       "a schema must be an object", "/additionalProperties", "type"},
      {R"({"type":"object","patternProperties":true})", ErrorCode::Malformed, Stage::L1,
       "patternProperties must be an object", "/patternProperties", "patternProperties"},
      {R"({"type":"object","patternProperties":{"(a":{}}})", ErrorCode::Malformed, Stage::L2,
       "malformed regex syntax", std::nullopt, std::nullopt, "unclosed parenthesis"},
      {R"({"type":"object","dependentSchemas":[]})", ErrorCode::Malformed, Stage::L1,
       "dependentSchemas must be an object", "/dependentSchemas", "dependentSchemas"},
      {R"({"type":"object","dependencies":["a"]})", ErrorCode::Malformed, Stage::L1,
       "dependencies must be an object", "/dependencies", "dependencies"},
      {R"({"type":"object","dependencies":{"a":1}})", ErrorCode::Malformed, Stage::L1,
       "a dependencies entry must be an array or a schema", "/dependencies/a", "dependencies"},
      {R"({"type":"object","dependencies":{"a":["b",2]}})", ErrorCode::Malformed, Stage::L1,
       "dependency names must be strings", "/dependencies/a/1", "dependencies"},
      {R"({"type":"object","dependentRequired":{"a":["b","b"]}})", ErrorCode::Malformed, Stage::L1,
       "duplicate dependency name", "/dependentRequired/a/1", "dependentRequired"},
      {R"({"type":"object","dependentRequired":1})", ErrorCode::Malformed, Stage::L1,
       "dependentRequired must be an object", "/dependentRequired", "dependentRequired"},
      {R"({"type":"object","minProperties":-1})", ErrorCode::Malformed, Stage::L1,
       "count must be non-negative", "/minProperties", "minProperties"},
      {R"({"type":"object","maxProperties":"2"})", ErrorCode::Malformed, Stage::L1,
       "count must be a number", "/maxProperties", "maxProperties"},
      // Order: "required" before "properties"; the name lists of "dependencies" are read before
      // any dependent schema is lowered; "dependentSchemas" is checked before "dependencies".
      {R"({"type":"object","properties":[],"required":{}})", ErrorCode::Malformed, Stage::L1,
       "required must be an array", "/required", "required"},
      {R"({"type":"object","dependentSchemas":{"s":[]},"dependencies":{"a":[1]}})",
       ErrorCode::Malformed, Stage::L1, "dependency names must be strings", "/dependencies/a/0",
       "dependencies"},
      {R"({"type":"object","dependencies":[],"dependentSchemas":5})", ErrorCode::Malformed,
       Stage::L1, "dependentSchemas must be an object", "/dependentSchemas", "dependentSchemas"},
      // A trigger in both "dependentRequired" and "dependencies" is refused by the constructor.
      {R"({"type":"object","dependentRequired":{"a":["b"]},"dependencies":{"a":["c"]}})",
       ErrorCode::Malformed, Stage::L2, "duplicate dependentRequired trigger", std::nullopt,
       std::nullopt},
      // A name in both "dependentSchemas" and "dependencies" lowers and is refused when the IR is
      // validated.
      {R"({"type":"object","dependentSchemas":{"a":{}},"dependencies":{"a":{"required":["x"]}}})",
       ErrorCode::Malformed, Stage::L2, "duplicate dependentSchemas key", std::nullopt,
       std::nullopt},
  };
  // Lowered under Open, like every other error table.
  expect_errors(cases);
}

// Wide objects against a reference: random property and required lists (shared names, names
// only required, names only declared) give the fields in document order, then the missing
// required names in their order, with a flag per field.
TEST(LowerObjectKeywords, FieldsMatchReference) {
#ifdef __SANITIZE_ADDRESS__
  // Fewer rounds under AddressSanitizer keep the run time down; the checks are the same.
  constexpr int kRounds = 20;
#else
  constexpr int kRounds = 100;
#endif
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(30);
  for (int round = 0; round < kRounds; ++round) {
    // Each round uses between 1 and 300 candidate names.
    const int universe = 1 + static_cast<int>(rng() % 300);
    std::vector<int> declared, required;
    for (int i = 0; i < universe; ++i) {
      // Bit 0 marks a name as declared and bit 1 as required, so each name is equally likely to be
      // neither, declared only, required only, or both.
      const unsigned r = rng() % 4;
      if (r & 1) declared.push_back(i);
      if (r & 2) required.push_back(i);
    }
    // Shuffling puts both lists out of index order, so the expected field order can only come from
    // the text.
    std::shuffle(declared.begin(), declared.end(), rng);
    std::shuffle(required.begin(), required.end(), rng);
    // 7919 shares no factor with 1000, so distinct i below 1000 get distinct names and "required"
    // never holds a duplicate. For example, 1 gives "n919" and 2 gives "n838".
    const auto name = [](int i) { return "n" + std::to_string(i * 7919 % 1000); };
    std::string text = R"({"type":"object","properties":{)";
    for (std::size_t i = 0; i < declared.size(); ++i) {
      // Every entry but the first is preceded by a comma.
      text += (i ? ",\"" : "\"") + name(declared[i]) + "\":{\"type\":\"null\"}";
    }
    text += R"(},"required":[)";
    for (std::size_t i = 0; i < required.size(); ++i) {
      text += (i ? ",\"" : "\"") + name(required[i]) + "\"";
    }
    text += "]}";

    // The expected result lists the declared names in text order with their required flag, then
    // the required names not yet declared, each flagged 1.
    std::string want_names, want_flags;
    std::vector<bool> is_required(universe), is_declared(universe);
    for (const int r : required) is_required[r] = true;
    for (const int d : declared) {
      is_declared[d] = true;
      want_names += name(d) + ",";
      want_flags += is_required[d] ? '1' : '0';
    }
    for (const int r : required) {
      if (is_declared[r]) continue;
      want_names += name(r) + ",";
      want_flags += '1';
    }

    SCOPED_TRACE(text);
    // Under Closed, with no "additionalProperties", the root must come out as a plain Object,
    // which the null check below enforces.
    auto ir = lower(text, ObjectClosure::Closed);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    const SchemaIR& r = **ir;
    const auto* object = r.nodes[r.root].as<node::Object>();
    ASSERT_NE(object, nullptr);
    std::string got_names;
    for (std::uint32_t i = 0; i < object->fields.count; ++i) {
      // Names are read straight from the field's property records, so the order checked is the
      // IR's own order.
      got_names += lowering_test::text_of(r, r.props[object->fields.start + i].name) + ",";
    }
    EXPECT_EQ(got_names, want_names);
    EXPECT_EQ(required_flags(r), want_flags);
  }
}

// ---- nesting ----------------------------------------------------------------------------------

// Runs `body` on a thread with a 512 KiB stack, the smallest a host may give us.
void on_small_stack(const std::function<void()>& body) {
  // The attribute sets the 512 KiB stack size that the new thread is created with.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // pthread hands the start routine a `void*`, so the const is cast away. `body` outlives the
  // thread because the join below waits for it.
  auto* arg = const_cast<std::function<void()>*>(&body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  // Joining here means the test does not return until the body has finished running on the small
  // stack.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// `levels` nested untyped schemas (each goes through the object or array branch of the six),
// cycling through every sub-schema keyword of both branches.
std::string nested_keywords(int levels) {
  // There are nine openers, used in turn (`kOpen[i % 9]`), which covers every sub-schema keyword
  // of both branches. The name "a/b" also puts an escaped pointer token on the path. "required"
  // next to "additionalProperties" gives that level a declared field as well as the sub-schema.
  static constexpr const char* kOpen[] = {
      R"({"properties":{"a/b":)",
      R"({"items":)",
      R"({"patternProperties":{"^x":)",
      R"({"prefixItems":[)",
      R"({"contains":)",
      R"({"required":["r"],"additionalProperties":)",
      R"({"propertyNames":)",
      R"({"dependentSchemas":{"d":)",
      R"({"dependencies":{"e":)",
  };
  // `kClose[k]` closes exactly what `kOpen[k]` opened: braces, plus a bracket for "prefixItems".
  static constexpr const char* kClose[] = {"}}", "}", "}}", "]}", "}", "}", "}", "}}", "}}"};
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += kOpen[i % 9];
    // Each closer is prepended, so the last level opened is closed first. With levels = 2 the text
    // is {"properties":{"a/b":{"items":{"type":"string"}}}}.
    close.insert(0, kClose[i % 9]);
  }
  return open + R"({"type":"string"})" + close;
}

// Both lowerings run on the 512 KiB thread, so the recursion through 64 levels must fit in that
// stack.
TEST(LowerArrayObjectKeywords, SixtyFourLevelsOnASmallStack) {
  on_small_stack([] {
    // 64 nested levels plus the innermost string schema must still lower.
    auto deepest = lower(nested_keywords(64), ObjectClosure::Open);
    EXPECT_TRUE(deepest.has_value()) << (deepest ? "" : deepest.error().message);
    // One level more must fail with the depth message; running it under Closed also exercises the
    // closed-object path at depth.
    auto beyond = lower(nested_keywords(65), ObjectClosure::Closed);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message, "schema nesting depth");
  });
}

}  // namespace
}  // namespace velquarix
