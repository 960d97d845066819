// The schema entry: reading errors, the path choice over the whole tree, the local path's result
// against the local driver's, and the two durations under a scripted clock.

#include "core/frontend/json_schema/compile_schema.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/resources/resource_entry.hpp"
#include "core/ir/node.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::lower_text;
using lowering_test::parse;

// A schema, the path choose_lowering_path must pick for it, and the reason shown in the failure
// trace.
struct RouteCase {
  std::string_view schema;
  LoweringPath want;
  std::string_view why;
};

// Read together, the cases route a tree to Local when every reference is a fragment string or a
// non-string value. A non-fragment string "$ref" (including "") routes it to Resource, and so does
// any "$id", "$anchor", "$dynamicAnchor" or "$dynamicRef" key anywhere, even inside const, enum or
// default, under an unknown key, or as a property name. "id" counts only under a draft-04
// "$schema", and never as a property name.
constexpr RouteCase kRouteCases[] = {
    {R"({"type":"string"})", LoweringPath::Local, "no reference at all"},
    {R"({"$ref":"#/$defs/a","$defs":{"a":{}}})", LoweringPath::Local, "fragment reference"},
    {R"({"$ref":"#"})", LoweringPath::Local, "whole-document fragment"},
    {R"({"$ref":5})", LoweringPath::Local, "a non-string reference is the lowering's to report"},
    {R"({"$ref":null,"items":{"$ref":["x"]}})", LoweringPath::Local, "non-string references"},
    {R"({"$ref":""})", LoweringPath::Resource, "empty reference"},
    {R"({"$ref":"other.json"})", LoweringPath::Resource, "reference to another document"},
    {R"({"$ref":"other.json#/a"})", LoweringPath::Resource, "pointer into another document"},
    {R"({"$id":"http://x/"})", LoweringPath::Resource, "identifier at the root"},
    {R"({"$id":5})", LoweringPath::Resource, "the key decides, whatever its value"},
    {R"({"$anchor":"a"})", LoweringPath::Resource, "anchor"},
    {R"({"$dynamicAnchor":"a"})", LoweringPath::Resource, "dynamic anchor"},
    {R"({"$dynamicRef":"#a"})", LoweringPath::Resource, "dynamic reference"},
    {R"({"const":{"$id":"x"}})", LoweringPath::Resource, "identifier inside a const value"},
    {R"({"enum":[1,[{"$anchor":"a"}]]})", LoweringPath::Resource, "anchor inside an enum value"},
    {R"({"default":{"$ref":"x.json"}})", LoweringPath::Resource, "reference under default"},
    {R"({"x-unknown":[[{"$dynamicRef":"#"}]]})", LoweringPath::Resource, "under an unknown key"},
    {R"({"examples":[{"$ref":"#"}]})", LoweringPath::Local, "fragment under examples"},
    {R"({"id":"http://x/"})", LoweringPath::Local, "the draft-04 spelling outside draft-04"},
    {R"({"$schema":"http://json-schema.org/draft-04/schema#","id":"http://x/"})",
     LoweringPath::Resource, "a draft-04 identifier"},
    {R"({"$schema":"http://json-schema.org/draft-04/schema","items":{"id":"#a"}})",
     LoweringPath::Resource, "a nested draft-04 identifier"},
    {R"({"$schema":"http://json-schema.org/draft-04/schema#","properties":{"id":{}}})",
     LoweringPath::Local, "a property named id holds a schema, not an identifier"},
    {R"({"$schema":"http://json-schema.org/draft-06/schema#","id":"http://x/"})",
     LoweringPath::Local, "draft-06 spells its identifier $id"},
    {R"([{"$id":"x"}])", LoweringPath::Resource, "inside an array root"},
    {R"("$id")", LoweringPath::Local, "a string is not a member"},
    {R"({"properties":{"$id":{"type":"string"}}})", LoweringPath::Resource,
     "a property named $id is still a member with that key"},
};

// choose_lowering_path returns an expected value that may itself hold an error, but none of these
// cases may fail.
TEST(CompileSchema, PathChoice) {
  for (const RouteCase& c : kRouteCases) {
    SCOPED_TRACE(c.schema);
    SCOPED_TRACE(c.why);
    const SchemaAst ast = parse(c.schema);
    ASSERT_TRUE(ast.has_value());
    const auto got = choose_lowering_path(ast.root());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CompileSchema, PathChoiceOnDeepDocuments) {
  // At the reader's nesting cap the walk holds one entry per pending node, not a call frame.
  const std::size_t depth = kMaxJsonNestingDepth - 2;  // the outer and inner objects count too
  // Together with the outer object and the innermost value, the depth brackets on each side bring
  // the nesting exactly to kMaxJsonNestingDepth.
  const std::string open(depth, '['), close(depth, ']');
  const SchemaAst plain = parse("{\"a\":" + open + close + "}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(choose_lowering_path(plain.root()).value(), LoweringPath::Local);
  const SchemaAst deep_id = parse("{\"a\":" + open + "{\"$id\":\"x\"}" + close + "}");
  ASSERT_TRUE(deep_id.has_value());
  // The "$id" sits at the deepest level the reader admits, so the walk must reach the bottom of
  // the tree to choose Resource.
  EXPECT_EQ(choose_lowering_path(deep_id.root()).value(), LoweringPath::Resource);
}

// An empty or all-whitespace text has no value, and any non-whitespace after the first value, a
// second document included, is trailing bytes. Every case is Malformed at L1.
TEST(CompileSchema, ReadingErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      {"", "expected a JSON value"},
      {" \t\r\n", "expected a JSON value"},
      {"{} x", "trailing bytes after the JSON document"},
      {"{}{}", "trailing bytes after the JSON document"},
      {"true 1", "trailing bytes after the JSON document"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = compile_schema(c.text, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::Malformed);
    EXPECT_EQ(got.error().stage, Stage::L1);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// The local path yields exactly what the local driver yields, results and errors alike.
TEST(CompileSchema, LocalPathEqualsLocalDriver) {
  // The cases mix a fragment reference, a non-string reference (an error), draft-07 definitions,
  // an unknown dialect beside an "$id", surrounding whitespace, a duplicated "type", a boolean
  // schema and an object const.
  constexpr std::string_view kSchemas[] = {
      R"({"type":"object","properties":{"a":{"$ref":"#/$defs/n"}},"$defs":{"n":{"type":"integer"}}})",
      R"({"$ref":5})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"#/definitions/a","definitions":{"a":{"minimum":1}},"maximum":3})",
      R"({"x-unknown":{"$ref":"elsewhere"},"$schema":"http://example.com/unknown","$id":"http://x/"})",
      R"(  {"minLength":2}  )",
      R"({"type":"string","type":"integer"})",
      R"(true)",
      R"({"const":{"b":1,"a":[null]}})",
  };
  // Non-default options (closed objects, format assertion) show that compile_schema passes them
  // through just as lower_text receives them.
  const LoweringOptions options{.object_closure = ObjectClosure::Closed, .format_assertion = true};
  for (const std::string_view schema : kSchemas) {
    SCOPED_TRACE(schema);
    const auto want = lower_text(schema, options);
    const auto got = compile_schema(schema, options);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    // Both sides are compared as SchemaIRFields, so every field of the two IRs must be equal.
    const SchemaIRFields& got_fields = *got->ir;
    const SchemaIRFields& want_fields = **want;
    EXPECT_TRUE(got_fields == want_fields);
  }
}

// The "$id" and "$anchor" alone would route this schema to Resource. The unknown "$schema" under
// items sends it down the local path instead, which reports the unknown dialect as its only
// diagnostic, at "/items/$schema", on the root node.
TEST(CompileSchema, UnknownDialectWithIdentifierTakesLocalPath) {
  const auto got =
      compile_schema(R"({"$id":"http://x/s","items":{"$schema":"urn:other","$anchor":"a"}})", {});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const SchemaIR& ir = *got->ir;
  ASSERT_EQ(ir.diagnostics.size(), 1u);
  EXPECT_EQ(ir.str_at(ir.diagnostics[0].keyword), "$schema");
  EXPECT_EQ(ir.str_at(ir.diagnostics[0].pointer), "/items/$schema");
  EXPECT_EQ(ir.root, ir.diagnostics[0].node);
}

TEST(CompileSchema, PreflightAndIndexErrorsPassThrough) {
  // The duplicated property key "a" is refused. Both entries must return the identical error.
  const auto got = compile_schema(R"({"properties":{"a":{},"a":{}}})", {});
  const auto want = lower_text(R"({"properties":{"a":{},"a":{}}})");
  ASSERT_FALSE(got.has_value());
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(got.error(), want.error());
}

// On the resource path the text is document 0 of an empty registry, without retrieval URI, under
// the default budgets: the entry gives exactly what the resource entry gives for that call, and
// the local path exactly what the local driver gives.
TEST(CompileSchema, EachPathGivesItsDriversResult) {
  struct Case {
    std::string_view schema;
    // The path states which driver's result is the expected one for the case.
    LoweringPath path;
    std::string_view why;
  };
  constexpr Case kCases[] = {
      {R"({"const":{"$id":"x"}})", LoweringPath::Resource, "an identifier inside a const value"},
      {R"({"$ref":5})", LoweringPath::Local, "a non-string reference is the local path's error"},
      {R"({"$schema":"urn:unknown","$id":"http://x/"})", LoweringPath::Local,
       "an unknown dialect is reported by the local path alone"},
      {R"({"$ref":""})", LoweringPath::Resource, "an empty reference names the document itself"},
      {R"({"$id":"http://x/s","properties":{"next":{"$ref":"#"}}})", LoweringPath::Resource,
       "a recursive identified schema"},
      {R"({"$ref":"http://x/missing.json"})", LoweringPath::Resource,
       "a reference to a document nobody registered"},
      {R"({"$id":"http://x/a","allOf":[{"$id":"http://x/b","type":"integer"}]})",
       LoweringPath::Resource, "a resource whose schema is another resource's"},
  };
  const LoweringOptions options{.object_closure = ObjectClosure::Closed};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto got = compile_schema(c.schema, options);
    // Each case gets a fresh empty registry, moved into the call, and std::nullopt means no
    // retrieval URI.
    ResourceRegistry empty;
    const auto want =
        c.path == LoweringPath::Local
            ? lower_text(c.schema, options)
            : compile_schema_with_resources(c.schema, std::nullopt, options,
                                            default_resource_limits(), std::move(empty));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    // Results are compared by their wire encoding, so the two IRs must encode to identical bytes.
    EXPECT_EQ(encode_wire(*got->ir), encode_wire(**want));
  }
}

TEST(CompileSchema, ResourcePathResults) {
  {
    // "$ref": "" names the document itself: a slot whose target is the root's own node.
    const auto got = compile_schema(R"({"$ref":""})", {});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const SchemaIR& ir = *got->ir;
    // The root must be a Ref whose slot indexes the single def_targets entry, and that entry is
    // the root itself. Neither the IR nor its only resource has a URI.
    const auto* ref = ir.nodes[ir.root].as<node::Ref>();
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(ir.def_targets.size(), 1u);
    EXPECT_EQ(ir.def_targets[ref->slot], ir.root);
    EXPECT_FALSE(ir.retrieval_uri.has_value());
    ASSERT_EQ(ir.resources.size(), 1u);
    EXPECT_FALSE(ir.resources[0].uri.has_value());
  }
  {
    // Data is not a schema: the "$id" inside "const" is the constant's text, nothing more.
    const auto got = compile_schema(R"({"const":{"$id":"x"}})", {});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const SchemaIR& ir = *got->ir;
    ASSERT_EQ(ir.resources.size(), 1u);
    // No reference means no slots. The IR still holds one resource and must be supported.
    EXPECT_TRUE(ir.def_targets.empty());
    EXPECT_TRUE(ir.is_supported());
  }
  {
    const auto got = compile_schema(R"({"$ref":"http://x/missing.json"})", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::ReferenceResolution);
    EXPECT_EQ(got.error().message, "schema resource is not registered");
    // The error's pointer is "/$ref", the keyword that named the document.
    EXPECT_EQ(got.error().pointer, std::optional<std::string>("/$ref"));
  }
}

// Hands out a fixed sequence of instants, then repeats the last.
class ScriptedClock final : public MonotonicClock {
 public:
  explicit ScriptedClock(std::vector<std::int64_t> instants) : instants_(std::move(instants)) {}
  [[nodiscard]] std::chrono::nanoseconds now() const noexcept override {
    // Calls return the instants in order until the last one, and then keep returning it. With {7,
    // 9}, the calls give 7, 9, 9, …, and next_ stops at 2.
    const std::size_t i = next_ < instants_.size() ? next_++ : instants_.size() - 1;
    return std::chrono::nanoseconds(instants_[i]);
  }
  // Counts only the readings that consumed a fresh instant, so it never exceeds the script's
  // length.
  [[nodiscard]] std::size_t readings() const noexcept { return next_; }

 private:
  std::vector<std::int64_t> instants_;
  // It is mutable because now() is const.
  mutable std::size_t next_ = 0;
};

// Each duration is its end instant minus its start, clamped at 0. {100, 350, 400, 1400} gives 250
// and 1000. {500, 100, …} gives a reading duration of 0, since 100−500 is negative. {-20, -5, 1e9,
// 3'500'000'123} gives 15 and 2'500'000'123.
TEST(CompileSchema, DurationsFromTheClock) {
  // One schema of each path; a clock running backwards gives 0 and changes nothing else.
  for (const std::string_view kSchema : {R"({"type":"array","items":{"type":"boolean"}})",
                                         R"({"$id":"http://x/s","items":{"$ref":"#"}})"}) {
    SCOPED_TRACE(kSchema);
    const auto reference = compile_schema(kSchema, {});
    ASSERT_TRUE(reference.has_value());
    struct Case {
      std::array<std::int64_t, 4> instants;  // read start, read end, lower start, lower end
      std::uint64_t parse_nanos;
      std::uint64_t lower_nanos;
    };
    constexpr Case kCases[] = {
        {{100, 350, 400, 1'400}, 250, 1'000},
        {{500, 100, 100, 900}, 0, 800},  // reading ran backwards
        {{0, 10, 5'000, 4'000}, 10, 0},  // lowering ran backwards
        {{-20, -5, 1'000'000'000, 3'500'000'123}, 15, 2'500'000'123},
        {{7, 7, 7, 7}, 0, 0},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.instants[0]);
      const ScriptedClock clock({c.instants.begin(), c.instants.end()});
      const auto got = compile_schema(kSchema, {}, clock);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Both paths read the clock exactly four times: before and after reading, then before and
      // after lowering.
      EXPECT_EQ(clock.readings(), 4u);
      EXPECT_EQ(got->parse_nanos, c.parse_nanos);
      EXPECT_EQ(got->lower_nanos, c.lower_nanos);
      const SchemaIRFields& got_fields = *got->ir;
      const SchemaIRFields& want_fields = *reference->ir;
      // The clock's values must not alter the IR, which must equal the IR produced under the
      // default clock.
      EXPECT_TRUE(got_fields == want_fields);
    }
  }
}

}  // namespace
}  // namespace velquarix
