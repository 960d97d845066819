// Reference bases through the schema entry: a "$ref" hides a legacy sibling identifier, a draft-04
// "id" is an identifier, a document without retrieval URI has the default base, and a target the
// keywords never reached belongs to the innermost resource around it whatever the order of the
// references that name it. Each schema's instances are answered on the automaton where the root
// takes the byte-DFA road, on the IR otherwise.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/frontend/json_schema/ir_verdict.hpp"

namespace velquarix {
namespace {

struct Case {
  std::string_view why;
  std::string schema;
  std::vector<std::string_view> accepted;
  std::vector<std::string_view> refused;
};

constexpr std::string_view kDraft4 = R"("$schema":"http://json-schema.org/draft-04/schema#")";
constexpr std::string_view kDraft6 = R"("$schema":"http://json-schema.org/draft-06/schema#")";
constexpr std::string_view kDraft7 = R"("$schema":"http://json-schema.org/draft-07/schema#")";

std::string with(std::string_view dialect, std::string_view rest) {
  return "{" + std::string(dialect) + "," + std::string(rest) + "}";
}

// Two references to one target that the keywords never reach, in the order given.
std::string nested_resource_target(bool swapped) {
  std::string a = R"({"$ref":"#/$defs/inner/x-target"})";
  std::string b = R"({"$ref":"inner.json#/x-target"})";
  if (swapped) std::swap(a, b);
  return R"({"$id":"http://example.com/root.json","allOf":[)" + a + "," + b +
         R"(],"$defs":{"t":{"type":"string"},"inner":{"$id":"inner.json",)"
         R"("$defs":{"t":{"type":"integer"}},"x-target":{"$ref":"#/$defs/t"}}}})";
}

// A target inside a region that another reference opens, where an identifier starts a resource
// between the two.
std::string discovered_region_target(bool swapped) {
  std::string a = R"({"$ref":"#/x-outer/properties/p/x-leaf"})";
  std::string b = R"({"$ref":"p.json#/x-leaf"})";
  if (swapped) std::swap(a, b);
  return R"({"$id":"http://example.com/root.json","allOf":[)" + a + "," + b +
         R"(],"$defs":{"t":{"type":"string"},"hold":{"$ref":"#/x-outer"}},)"
         R"("x-outer":{"properties":{"p":{"$id":"p.json","$defs":{"t":{"type":"integer"}},)"
         R"("x-leaf":{"$ref":"#/$defs/t"}}}}})";
}

std::vector<Case> cases() {
  return {
      // A "$ref" hides its sibling identifier in drafts 04 to 07.
      {"draft-04 sibling id",
       with(kDraft4, R"("id":"http://example.com/sib/base/","definitions":{)"
                     R"("foo":{"id":"http://example.com/sib/foo.json","type":"string"},)"
                     R"("base_foo":{"id":"foo.json","type":"number"}},)"
                     R"("allOf":[{"id":"http://example.com/sib/","$ref":"foo.json"}])"),
       {"1", "2.5"},
       {R"("a")", "null"}},
      {"draft-06 sibling $id",
       with(kDraft6, R"("$id":"http://example.com/sib/base/","definitions":{)"
                     R"("foo":{"$id":"http://example.com/sib/foo.json","type":"string"},)"
                     R"("base_foo":{"$id":"foo.json","type":"number"}},)"
                     R"("allOf":[{"$id":"http://example.com/sib/","$ref":"foo.json"}])"),
       {"1"},
       {R"("a")"}},
      {"draft-07 sibling $id with a fragment reference",
       with(kDraft7,
            R"("$id":"http://example.com/r.json","definitions":{"t":{"type":"integer"},)"
            R"("other":{"$id":"http://example.com/o.json","definitions":{"t":{"type":"string"}}}},)"
            R"("allOf":[{"$id":"http://example.com/o.json","$ref":"#/definitions/t"}])"),
       {"1"},
       {R"("a")", "1.5"}},
      {"2020-12 keeps the sibling $id",
       R"({"$id":"http://example.com/sib/base/","$defs":{)"
       R"("n":{"$id":"http://example.com/sib/base/t.json","type":"number"},)"
       R"("s":{"$id":"http://example.com/sib/t.json","type":"string"}},)"
       R"("allOf":[{"$id":"http://example.com/sib/","$ref":"t.json"}]})",
       {R"("a")"},
       {"1"}},
      // A draft-04 "id" sets the base of the references below it.
      {"draft-04 nested id",
       with(kDraft4,
            R"("allOf":[{"$ref":"#/definitions/inner"}],"definitions":{)"
            R"("t":{"type":"string"},"inner":{"id":"http://example.com/inner.json",)"
            R"("allOf":[{"$ref":"#/definitions/t"}],"definitions":{"t":{"type":"integer"}}}})"),
       {"1"},
       {R"("a")", "1.5"}},
      {"draft-04 id anchor",
       with(kDraft4,
            R"("allOf":[{"$ref":"#foo"}],"definitions":{"a":{"id":"#foo","type":"integer"}})"),
       {"1"},
       {R"("a")"}},
      // Without retrieval URI, identifiers resolve against the default base.
      {"relative $id without retrieval URI",
       R"({"$id":"root.json","$defs":{"a":{"$id":"a.json","type":"integer"}},"$ref":"a.json"})",
       {"1"},
       {R"("a")"}},
      {"relative $id nested under a relative $id",
       R"({"$defs":{"a":{"$id":"dir/a.json","$defs":{"b":{"$id":"b.json","type":"integer"}},)"
       R"("$ref":"b.json"}},"$ref":"dir/a.json"})",
       {"7"},
       {"true"}},
      {"draft-07 fragment $id without retrieval URI",
       with(kDraft7,
            R"("definitions":{"a":{"$id":"#foo","type":"integer"}},"allOf":[{"$ref":"#foo"}])"),
       {"1"},
       {R"("a")"}},
      // A target no keyword reaches belongs to the innermost resource around it.
      {"target inside a nested resource", nested_resource_target(false), {"1"}, {R"("a")"}},
      {"target inside a nested resource, swapped", nested_resource_target(true), {"1"}, {R"("a")"}},
      {"target inside a discovered region", discovered_region_target(false), {"1"}, {R"("a")"}},
      {"target inside a discovered region, swapped",
       discovered_region_target(true),
       {"1"},
       {R"("a")"}},
  };
}

void check_case(const Case& c) {
  SCOPED_TRACE(c.why);
  const auto lowered = compile_schema(c.schema, {});
  ASSERT_TRUE(lowered.has_value())
      << lowered.error().message << " " << lowered.error().observed.value_or("");
  ASSERT_TRUE(lowered->ir->is_supported());
  for (const std::string_view instance : c.accepted) {
    EXPECT_EQ(lowering_test::root_verdict(*lowered->ir, instance), true) << instance;
  }
  for (const std::string_view instance : c.refused) {
    EXPECT_EQ(lowering_test::root_verdict(*lowered->ir, instance), false) << instance;
  }
}

TEST(ReferenceBase, SchemasAcceptAndRefuse) {
  for (const Case& c : cases()) check_case(c);
}

TEST(ReferenceBase, SiblingOrderLeavesTheIrUnchanged) {
  for (const auto make : {nested_resource_target, discovered_region_target}) {
    const auto first = compile_schema(make(false), {});
    const auto second = compile_schema(make(true), {});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(encode_wire(*first->ir), encode_wire(*second->ir)) << make(false);
  }
}

TEST(ReferenceBase, RelativeReferenceToAnotherDocumentIsNotRegistered) {
  struct Refusal {
    std::string_view schema, pointer, observed;
  };
  constexpr Refusal kRefusals[] = {
      {R"({"$ref":"other.json"})", "/$ref", "other.json"},
      {R"({"$id":"root.json","properties":{"a":{"$ref":"other.json#/x"}}})", "/properties/a/$ref",
       "other.json#/x"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","id":"root.json",)"
       R"("items":{"$ref":"sub/other.json"}})",
       "/items/$ref", "sub/other.json"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.schema);
    const auto lowered = compile_schema(r.schema, {});
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().code, ErrorCode::ReferenceResolution);
    EXPECT_EQ(lowered.error().message, "schema resource is not registered");
    EXPECT_EQ(lowered.error().pointer, std::optional<std::string>(r.pointer));
    EXPECT_EQ(lowered.error().observed, std::optional<std::string>(r.observed));
  }
}

}  // namespace
}  // namespace velquarix
