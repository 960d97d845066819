// Golden tables of the schema lowering: each schema text beside a compact dump of its IR in node
// order (node ids, hence wire bytes and the canonical hash, follow the creation order), the main
// cases also built by hand with the IR builder and compared by wire bytes; and each bad schema
// beside its exact error.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/ir/json_string_patterns.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::dump_ir;
using lowering_test::finish_local;
using lowering_test::lower_text;
using lowering_test::must;

// The dump of the unconstrained union built first in an empty IR (the empty schema, true).
#define VQ_ANY                                                                               \
  "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Array; #6 " \
  "Union(#1,#2,#3,#4,#5,#0); "

// ---- hand-built IRs, node by node in the order the lowering must create them

NodeId any_string(IrBuilder& b) {
  // Builds the unconstrained string branch the lowering makes for "type":"string" and for the
  // string part of any value: the JSON string body pattern, no length bounds, the Body charset. It
  // dumps as "String(any)".
  return must(
      b.push_string_node(JSON_STRING_BODY_PATTERN, std::nullopt, std::nullopt, Charset::Body));
}

// An open object with every member list empty and a default AdditionalSpec, which dumps as
// "OpenObject(add=absent)". Untyped schemas use it as their object branch, and so does
// {"type":"object"} under the default closure option.
NodeId open_object(IrBuilder& b) {
  return must(b.push_open_object_node({}, {}, {}, AdditionalSpec{}, std::nullopt, std::nullopt,
                                      std::nullopt, {}, {}));
}

// Push order fixes the ids that VQ_ANY shows: object #0, null #1, boolean #2, string #3, number
// #4, array #5. The union lists its branches with the object last, giving
// Union(#1,#2,#3,#4,#5,#0). Ids follow creation order, so reordering these lines changes the wire
// bytes even though the union means the same thing.
NodeId any_value(IrBuilder& b) {
  const NodeId object = open_object(b);
  const NodeId null = must(b.push_node(node::Null{}));
  const NodeId boolean = must(b.push_node(node::Boolean{}));
  const NodeId string = any_string(b);
  const NodeId number = must(b.push_node(node::Number{}));
  const NodeId array = must(b.push_node(node::Array{}));
  const NodeId branches[] = {null, boolean, string, number, array, object};
  return must(b.push_union_node(branches));
}

// Pins a single numeric value by giving minimum and maximum the same bound. For example, mantissa
// 2, scale 0 and integer_only true dumps as "Number(int min=2 max=2)". Passing false for
// integer_only gives the plain form, such as "Number(min=1 max=1)".
NodeId number_value(IrBuilder& b, i128 mantissa, std::uint32_t scale, bool integer_only) {
  node::Number n;
  n.integer_only = integer_only;
  n.minimum = NumberBound{mantissa, scale, false};
  n.maximum = n.minimum;
  return must(b.push_node(n));
}

// On an intern failure this records a non-fatal test failure and returns a default StrRef rather
// than aborting. The build then goes on, and the wire comparison reports the difference.
StrRef must_text(IrBuilder& b, std::string_view text) {
  auto r = b.intern_str(text);
  EXPECT_TRUE(r.has_value());
  return r ? *r : StrRef{};
}

// The node for the false schema, and for a const or enum that no allowed type admits. Its dump is
// "Never".
NodeId never(IrBuilder& b) {
  return must(b.push_node(node::Never{}));
}

// Mirrors {"unevaluatedItems":false,"unevaluatedProperties":{}}. The any value #6 serves as both
// children of the properties wrapper #7. Never #8 is pushed after that wrapper, and the items
// wrapper #9 encloses the properties wrapper, as the lowering nests them.
NodeId both_wrappers(IrBuilder& b) {
  const NodeId inner = any_value(b);
  const NodeId props =
      must(b.push_node(node::Unevaluated{UnevaluatedKind::Properties, inner, inner}));
  const NodeId no = never(b);
  return must(b.push_node(node::Unevaluated{UnevaluatedKind::Items, props, no}));
}

// Follows the lowering's order: the if schema, the then schema, the empty schema for the missing
// else, then Not(if), the two intersections and the union. any_value pushes a second any-string
// here, yet the dump shows Union(#3,#4,#0,...). The bytes match only if the builder hands back the
// existing id #0 for that equal node.
NodeId if_then(IrBuilder& b) {
  const NodeId i = any_string(b);
  const NodeId t = must(b.push_node(node::StringConst{must_text(b, "a")}));
  const NodeId e = any_value(b);
  const NodeId not_i = must(b.push_node(node::Not{i}));
  const NodeId when[] = {i, t};
  const NodeId w = must(b.push_intersection_node(when));
  const NodeId otherwise[] = {not_i, e};
  const NodeId o = must(b.push_intersection_node(otherwise));
  const NodeId branches[] = {w, o};
  return must(b.push_union_node(branches));
}

// {"type":["string","null","string"]} gives two branches, not three: the repeated "string" adds
// nothing. The branches keep first-seen order, string before null.
NodeId string_or_null(IrBuilder& b) {
  const NodeId s = any_string(b);
  const NodeId n = must(b.push_node(node::Null{}));
  const NodeId branches[] = {s, n};
  return must(b.push_union_node(branches));
}

NodeId enum_b_a_1(IrBuilder& b) {
  const NodeId e = must(b.push_enum_node({ScalarLit::str("b"), ScalarLit::str("a")}));
  const NodeId one = number_value(b, 1, 0, false);
  const NodeId branches[] = {e, one};
  return must(b.push_union_node(branches));
}

// {"type":"integer","const":2.0} has an integral value, so it becomes an integer-only number
// pinned at 2 with scale 0. By contrast, const 2.5 under "integer" gives Never.
NodeId integer_two(IrBuilder& b) {
  return number_value(b, 2, 0, true);
}

// A non-scalar const is kept whole as one JSON literal inside an enum node, rather than being
// split into object or array constraints.
NodeId const_json(IrBuilder& b) {
  return must(b.push_enum_node({ScalarLit::json(R"([1,{"b":2}])")}));
}

// The allOf parts Null and Boolean are reused later: by the oneOf branch {"type":"null"}, by the
// any value for true, and by the string under "not". The dump shows them as #0, #1 inside
// Union(#0,#1,#4,#5,#6,#3), and Not(#4) reuses the union's string. The extra pushes in any_value
// and any_string must therefore return the existing ids for the bytes to match.
NodeId combinators(IrBuilder& b) {
  const NodeId null = must(b.push_node(node::Null{}));
  const NodeId boolean = must(b.push_node(node::Boolean{}));
  const NodeId all[] = {null, boolean};
  const NodeId all_of = must(b.push_intersection_node(all));
  const NodeId any = any_value(b);
  const NodeId one[] = {null, any};
  const NodeId one_of = must(b.push_exactly_one_node(one));
  const NodeId not_string = must(b.push_node(node::Not{any_string(b)}));
  const NodeId parts[] = {all_of, one_of, not_string};
  return must(b.push_intersection_node(parts));
}

// The unsupported node carries the keyword, the reason and the pointer "/$recursiveRef", and it is
// pushed before the any value. The keyword is therefore reported rather than dropped, and the
// intersection keeps it as a constraint beside the rest of the schema.
NodeId recursive_ref(IrBuilder& b) {
  const NodeId u = must(
      b.push_unsupported("$recursiveRef", UnsupportedReason::UnsupportedKeyword, "/$recursiveRef"));
  const NodeId parts[] = {u, any_value(b)};
  return must(b.push_intersection_node(parts));
}

// One golden row. When build is null, only the dump is compared. The same options go both to the
// lowering and to the IrBuilder of the hand-built IR, since closure settings change the nodes
// made.
struct GoldenCase {
  std::string_view schema;
  std::string_view dump;
  NodeId (*build)(IrBuilder&) = nullptr;  // the same IR by hand, compared by wire bytes
  LoweringOptions options = {};
};

// Default options with only the object closure changed. This lets one schema text appear in
// several rows with different expected dumps.
LoweringOptions closure(ObjectClosure c) {
  LoweringOptions o;
  o.object_closure = c;
  return o;
}

// The table is a function-local static, built once and shared by DumpsAndWireBytes and
// DeterministicBytes. Each row's dump lists nodes by id in creation order. A " | " part, where
// present, lists the diagnostics.
const std::vector<GoldenCase>& golden_cases() {
  static const std::vector<GoldenCase> cases = {
      // Boolean schemas and the empty schema: true and {} are one node.
      {"{}", VQ_ANY "root #6", any_value},
      {"true", VQ_ANY "root #6", any_value},
      {"false", "#0 Never; root #0", never},
      {R"({"title":"t","description":"d","$comment":"c","examples":[1]})", VQ_ANY "root #6",
       any_value},
      // Unevaluated wrappers: the items wrapper encloses the properties wrapper.
      {R"({"unevaluatedProperties":false})",
       VQ_ANY "#7 Never; #8 Unevaluated(props,#6,#7); root #8"},
      {R"({"unevaluatedItems":false,"unevaluatedProperties":{}})",
       VQ_ANY "#7 Unevaluated(props,#6,#6); #8 Never; #9 Unevaluated(items,#7,#8); root #9",
       both_wrappers},
      // Conditionals: if, then, the empty schema for the missing else, then not-if and the
      // two intersections; inert in draft-06.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"type":"string"},"then":{"const":"a"}})",
       "#0 String(any); #1 StringConst(\"a\"); #2 OpenObject(add=absent); #3 Null; #4 Boolean; "
       "#5 Number; #6 Array; #7 Union(#3,#4,#0,#5,#6,#2); #8 Not(#0); #9 Intersection(#0,#1); "
       "#10 Intersection(#8,#7); #11 Union(#9,#10); root #11",
       if_then},
      {R"({"$schema":"http://json-schema.org/draft-06/schema#","if":{"type":"string"},"then":{"const":"a"}})",
       VQ_ANY "root #6", any_value},
      {R"({"if":{"type":"string"}})", VQ_ANY "root #6", any_value},
      {R"({"if":{"const":1},"unevaluatedItems":false})",
       "#0 Number(min=1 max=1); #1 Not(#0); #2 Union(#0,#1); #3 OpenObject(add=absent); #4 Null; "
       "#5 Boolean; #6 String(any); #7 Number; #8 Array; #9 Union(#4,#5,#6,#7,#8,#3); "
       "#10 Intersection(#2,#9); #11 Never; #12 Unevaluated(items,#10,#11); root #12"},
      // Combinators: one branch is the branch itself; parts in the order anyOf, allOf, oneOf,
      // not, and one intersection over them.
      {R"({"anyOf":[{"type":"string"}]})", "#0 String(any); root #0", any_string},
      {R"({"allOf":[{"type":"null"},{"type":"boolean"}],"oneOf":[{"type":"null"},true],"not":{"type":"string"}})",
       "#0 Null; #1 Boolean; #2 Intersection(#0,#1); #3 OpenObject(add=absent); #4 String(any); "
       "#5 Number; #6 Array; #7 Union(#0,#1,#4,#5,#6,#3); #8 ExactlyOne(#0,#7); #9 Not(#4); "
       "#10 Intersection(#2,#8,#9); root #10",
       combinators},
      // Types.
      {R"({"type":["string","null","string"]})",
       "#0 String(any); #1 Null; #2 Union(#0,#1); root #2", string_or_null},
      {R"({"type":"object"})", "#0 OpenObject(add=absent); root #0", open_object},
      {R"({"type":"object"})", "#0 Object(fields= closure=1); root #0", nullptr,
       closure(ObjectClosure::Closed)},
      {R"({"type":"object"})",
       "#0 Unsupported(\"additionalProperties\" OpenAdditionalProperties); root #0 | diag #0 "
       "\"additionalProperties\" at \"\" OpenAdditionalProperties",
       nullptr, closure(ObjectClosure::Diagnostic)},
      // The untyped object branch stays open whatever the closure option says.
      {"{}", VQ_ANY "root #6", any_value, closure(ObjectClosure::Closed)},
      {R"({"type":"integer"})", "#0 Integer; root #0"},
      {R"({"type":"date"})",
       "#0 Unsupported(\"type\" UnsupportedKeyword); root #0 | diag #0 \"type\" at \"/type\" "
       "UnsupportedKeyword"},
      // const and enum.
      {R"({"enum":["b","a","b",1,1.0]})",
       "#0 Enum(\"a\",\"b\"); #1 Number(min=1 max=1); #2 Union(#0,#1); root #2", enum_b_a_1},
      {R"({"type":"integer","const":2.0})", "#0 Number(int min=2 max=2); root #0", integer_two},
      {R"({"type":"integer","const":2.5})", "#0 Never; root #0", never},
      {R"({"const":[1,{"b":2}]})", "#0 Enum([1,{\"b\":2}]); root #0", const_json},
      {R"({"const":"a"})", "#0 StringConst(\"a\"); root #0"},
      {R"({"const":null})", "#0 Enum(null); root #0"},
      {R"({"const":5})", "#0 Number(min=5 max=5); root #0"},
      {R"({"type":"integer","const":5})", "#0 Number(int min=5 max=5); root #0"},
      {R"({"type":["integer","number"],"const":5})", "#0 Number(min=5 max=5); root #0"},
      {R"({"type":"string","const":5})", "#0 Never; root #0"},
      {R"({"type":"integer","const":3,"enum":["x"]})", "#0 Number(int min=3 max=3); root #0"},
      {R"({"enum":[1]})", "#0 Number(min=1 max=1); root #0"},
      {R"({"enum":["x"]})", "#0 Enum(\"x\"); root #0"},
      {R"({"enum":[]})", "#0 Never; root #0"},
      {R"({"type":"string","enum":["a",1]})", "#0 Enum(\"a\"); root #0"},
      {R"({"type":"boolean","enum":["a"]})", "#0 Never; root #0"},
      {R"({"type":"integer","enum":[1.5,3,3.0,"x"]})", "#0 Number(int min=3 max=3); root #0"},
      {R"({"enum":[2,10,1.5,-1]})",
       "#0 Number(min=-1 max=-1); #1 Number(min=2 max=2); #2 Number(min=10 max=10); "
       "#3 Number(min=1.5 max=1.5); #4 Union(#0,#1,#2,#3); root #4"},
      {R"({"enum":[{"a":1},[2],null,true,false,"s",7]})",
       "#0 Enum(null,false,true,\"s\",[2],{\"a\":1}); #1 Number(min=7 max=7); #2 Union(#0,#1); "
       "root #2"},
      {R"({"type":["array","object"],"enum":[{"a":1},[2],null]})",
       "#0 Enum([2],{\"a\":1}); root #0"},
      {R"({"enum":[3,1e400]})",
       "#0 Unsupported(\"enum\" NumericRangeUnsupported); root #0 | diag #0 \"enum\" at "
       "\"/enum/1\" NumericRangeUnsupported"},
      {R"({"const":1e400})",
       "#0 Unsupported(\"const\" NumericRangeUnsupported); root #0 | diag #0 \"const\" at "
       "\"/const\" NumericRangeUnsupported"},
      {R"({"type":"string","enum":[1e400,"a"]})", "#0 Enum(\"a\"); root #0"},
      // "$recursiveRef" is reported, never ignored; "$recursiveAnchor" alone constrains nothing.
      {R"({"$recursiveRef":"#"})",
       "#0 Unsupported(\"$recursiveRef\" UnsupportedKeyword); #1 OpenObject(add=absent); #2 Null; "
       "#3 Boolean; #4 String(any); #5 Number; #6 Array; #7 Union(#2,#3,#4,#5,#6,#1); "
       "#8 Intersection(#0,#7); root #8 | diag #0 \"$recursiveRef\" at \"/$recursiveRef\" "
       "UnsupportedKeyword",
       recursive_ref},
      {R"({"$recursiveAnchor":true})", VQ_ANY "root #6", any_value},
      // "$ref" alone under draft-07, beside its siblings under 2020-12 (references are reported
      // as unsupported until they are lowered).
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"#/definitions/a","type":"string","definitions":{"a":{}}})",
       "#0 Unsupported(\"$ref\" UnsupportedKeyword); root #0 | diag #0 \"$ref\" at \"/$ref\" "
       "UnsupportedKeyword"},
      {R"({"$ref":"#/$defs/a","type":"string","$defs":{"a":{}}})",
       "#0 Unsupported(\"$ref\" UnsupportedKeyword); #1 String(any); #2 Intersection(#0,#1); "
       "root #2 | diag #0 \"$ref\" at \"/$ref\" UnsupportedKeyword"},
      // Typed keywords apply to their own branch of an untyped schema.
      {R"({"minimum":1})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); "
       "#4 Number(min=1); #5 Array; #6 Union(#1,#2,#3,#4,#5,#0); root #6"},
      {R"({"type":"string","maxLength":3,"minLength":1})",
       "#0 String(char min=1 max=3); root #0"},
      // An unknown "$schema" anywhere: only that diagnostic, nothing else read (the "anyOf" here
      // would otherwise fail).
      {R"({"anyOf":{},"properties":{"a/b":{"$schema":"https://example.com/s"}}})",
       "#0 Unsupported(\"$schema\" UnsupportedKeyword); root #0 | diag #0 \"$schema\" at "
       "\"/properties/a~1b/$schema\" UnsupportedKeyword"},
  };
  // The returned reference stays valid for the whole run because the vector is static.
  return cases;
}

// Renders bytes as lowercase hex, two digits per byte with the high nibble first. For example,
// byte 0x2a becomes "2a". A wire mismatch then prints as readable strings in the failure message.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Beyond the dump, every local lowering must have exactly one resource, whose root is the IR root,
// with no resource URI and no retrieval URI. Rows with a builder are then rebuilt by hand,
// finished as a local IR and compared byte for byte.
TEST(LowerSchemaGolden, DumpsAndWireBytes) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.schema);
    auto ir = lower_text(c.schema, c.options);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_EQ(dump_ir(**ir), c.dump);
    ASSERT_EQ((*ir)->resources.size(), 1u);
    EXPECT_EQ((*ir)->resources[0].root, (*ir)->root);
    EXPECT_FALSE((*ir)->resources[0].uri.has_value());
    EXPECT_FALSE((*ir)->retrieval_uri.has_value());
    if (c.build == nullptr) continue;
    IrBuilder b(c.options);
    const NodeId root = c.build(b);
    const auto expected = finish_local(std::move(b), root);
    ASSERT_NE(expected, nullptr);
    // The comparison is made on hex strings so a difference shows the exact differing bytes, not
    // just unequal vectors.
    EXPECT_EQ(hex(encode_wire(**ir)), hex(encode_wire(*expected)));
  }
}

// The wire bytes of a lowering depend on the text alone: a second lowering, and a lowering of the
// same schema with other member spacing, give the same bytes.
TEST(LowerSchemaGolden, DeterministicBytes) {
  // Each row is lowered twice, once as given and once with a leading space and a trailing newline.
  // Both must encode to equal wire bytes, under the row's own options.
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.schema);
    auto a = lower_text(c.schema, c.options);
    auto b = lower_text(std::string(" ") + std::string(c.schema) + "\n", c.options);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(encode_wire(**a), encode_wire(**b));
  }
}

// pointer and keyword are optional. A nullopt here expects the error to carry none, because the
// test compares against an empty optional.
struct ErrorCase {
  std::string_view schema;
  ErrorCode code;
  std::optional<std::string_view> pointer;
  std::optional<std::string_view> keyword;
  std::string_view message;
};

// Each error belongs to stage L1 and carries neither an observed text nor a limit, which are only
// set for budget and depth limits. A value that is not a schema reports the keyword "type" at the
// value's own pointer.
TEST(LowerSchemaErrors, Table) {
  const ErrorCase cases[] = {
      {R"({"type":[]})", ErrorCode::Malformed, "/type", "type", "type array must be non-empty"},
      {R"({"type":["string",1]})", ErrorCode::Malformed, "/type", "type",
       "each type in the array must be a string"},
      {R"({"type":["string","strin"]})", ErrorCode::Malformed, "/type", "type",
       "unrecognized JSON Schema type name"},
      {R"({"type":5})", ErrorCode::Malformed, "/type", "type", "type must be a string"},
      {R"({"type":{"a":1}})", ErrorCode::Malformed, "/type", "type", "type must be a string"},
      // The first bad element decides.
      {R"({"type":["nul",5]})", ErrorCode::Malformed, "/type", "type",
       "unrecognized JSON Schema type name"},
      {R"({"anyOf":{}})", ErrorCode::Malformed, "/anyOf", "anyOf", "anyOf must be an array"},
      {R"({"anyOf":[]})", ErrorCode::Malformed, "/anyOf", "anyOf", "anyOf must be non-empty"},
      {R"({"allOf":"x"})", ErrorCode::Malformed, "/allOf", "allOf", "allOf must be an array"},
      {R"({"allOf":[]})", ErrorCode::Malformed, "/allOf", "allOf", "allOf must be non-empty"},
      {R"({"oneOf":null})", ErrorCode::Malformed, "/oneOf", "oneOf", "oneOf must be an array"},
      {R"({"oneOf":[]})", ErrorCode::Malformed, "/oneOf", "oneOf", "oneOf must be non-empty"},
      {R"({"not":{"allOf":[true,{"oneOf":[]}]}})", ErrorCode::Malformed, "/not/allOf/1/oneOf",
       "oneOf", "oneOf must be non-empty"},
      {R"({"enum":"a"})", ErrorCode::Malformed, "/enum", "enum", "enum must be an array"},
      {R"({"type":"string","enum":{}})", ErrorCode::Malformed, "/enum", "enum",
       "enum must be an array"},
      {R"({"anyOf":[true,5]})", ErrorCode::Malformed, "/anyOf/1", "type",
       "a schema must be an object"},
      {R"({"not":null})", ErrorCode::Malformed, "/not", "type", "a schema must be an object"},
      {R"({"if":true,"then":"x"})", ErrorCode::Malformed, "/then", "type",
       "a schema must be an object"},
      {R"({"if":[],"else":{}})", ErrorCode::Malformed, "/if", "type", "a schema must be an object"},
      {R"({"allOf":[{"unevaluatedProperties":[]}]})", ErrorCode::Malformed,
       "/allOf/0/unevaluatedProperties", "type", "a schema must be an object"},
      {"[]", ErrorCode::Malformed, "", "type", "a schema must be an object"},
      {R"({"$dynamicRef":5})", ErrorCode::Malformed, "/$dynamicRef", "$dynamicRef",
       "$dynamicRef must be a string"},
      {R"({"$dynamicRef":"#a"})", ErrorCode::Malformed, "/$dynamicRef", "$dynamicRef",
       "dynamic reference requires resource lowering"},
      // The location index refuses repeated keys anywhere, before anything is lowered.
      {R"({"const":{"k":1,"k":2}})", ErrorCode::Malformed, "/const/k", "k",
       "duplicate schema keyword"},
  };
  // Each case lowers through the default options, so the root dialect comes only from the schema
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower_text(c.schema);
    ASSERT_FALSE(ir.has_value());
    const EngineError& e = ir.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.stage, Stage::L1);
    EXPECT_EQ(e.message, c.message);
    // The optional string views are widened to optional strings so that a missing pointer compares
    // equal only to a missing one.
    EXPECT_EQ(e.pointer, c.pointer ? std::optional<std::string>(*c.pointer) : std::nullopt);
    EXPECT_EQ(e.keyword, c.keyword ? std::optional<std::string>(*c.keyword) : std::nullopt);
    EXPECT_FALSE(e.observed.has_value());
    EXPECT_FALSE(e.limit.has_value());
  }
}

}  // namespace
}  // namespace velquarix
