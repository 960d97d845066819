// The resource-path entry and the resource-mode lowering: root finding, registration order, the
// custom meta-schema rule, per-resource dialects, the anchor layout and its index map, definition
// slots for references and dynamic references, the depth of each location, and the budgets.

#include "core/frontend/resources/resource_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/frontend/resources/resource_lowering.hpp"
#include "core/ir/node.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/frontend/resources/graph_build_support.hpp"
#include "tests/core/frontend/resources/resource_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::build_graph;
using testing_support::build_one;
using testing_support::DocumentSource;
using testing_support::expect_limit_error;

using IrResult = Result<std::shared_ptr<const SchemaIR>>;

// The root text lowered with `documents` registered first, in the order given.
IrResult lower(std::string_view root, const std::vector<DocumentSource>& documents = {},
               std::optional<std::string_view> retrieval_uri = std::nullopt,
               const ResourceLimits& registry_limits = default_resource_limits(),
               const ResourceLimits& limits = default_resource_limits()) {
  // The extra documents are registered under registry_limits, and a registry failure is returned
  // as the result. The root is then compiled under the separate limits argument, which lets
  // Budgets tell the two budgets apart.
  auto registry = testing_support::registry_of(documents, registry_limits);
  if (!registry) return fail(std::move(registry.error()));
  return compile_schema_with_resources(root, retrieval_uri, {}, limits, std::move(*registry));
}

// A string reference the IR cannot resolve shows as <bad>, so the comparison fails instead of
// dereferencing an empty result.
std::string text(const SchemaIR& ir, StrRef ref) {
  const auto t = ir.str_at(ref);
  return t ? std::string(*t) : "<bad>";
}

// Per resource: "uri root=#n static[a=#x,...] dynamic[...]", "-" for an anonymous resource.
std::string dump_resources(const SchemaIR& ir) {
  // A Run is a start and count into ir.anchors. For example, start 2 and count 2 prints anchors 2
  // and 3 as name=#target joined by a comma, and resources are joined by "; ".
  std::string out;
  const auto anchors = [&](Run run) {
    std::string s;
    for (std::uint32_t i = run.start; i < run.start + run.count; ++i) {
      if (i != run.start) s += ',';
      s += text(ir, ir.anchors[i].name) + "=#" + std::to_string(ir.anchors[i].target);
    }
    return s;
  };
  for (const IrResource& r : ir.resources) {
    if (!out.empty()) out += "; ";
    out += (r.uri ? text(ir, *r.uri) : "-") + " root=#" + std::to_string(r.root) + " static[" +
           anchors(r.static_anchors) + "] dynamic[" + anchors(r.dynamic_anchors) + "]";
  }
  return out;
}

// The node a `Ref` node's slot names.
NodeId ref_target(const SchemaIR& ir, NodeId ref) {
  // A node that is not a Ref records a failure. That case, or a slot past def_targets, returns
  // node 0, so the caller's comparison fails instead of indexing out of bounds.
  const auto* r = ir.nodes[ref].as<node::Ref>();
  EXPECT_NE(r, nullptr) << "#" << ref << " is not a Ref";
  if (r == nullptr || r->slot >= ir.def_targets.size()) return 0;
  return ir.def_targets[r->slot];
}

// The value node of the property `name` of the object node `object`.
std::optional<NodeId> property(const SchemaIR& ir, NodeId object, std::string_view name) {
  // OpenObject keeps its members in properties and Object in fields; any other node kind has no
  // properties.
  Run run;
  if (const auto* o = ir.nodes[object].as<node::OpenObject>()) {
    run = o->properties;
  } else if (const auto* c = ir.nodes[object].as<node::Object>()) {
    run = c->fields;
  } else {
    return std::nullopt;
  }
  // The first record whose name matches is returned.
  for (std::uint32_t i = 0; i < run.count; ++i) {
    const PropRecord& p = ir.props[run.start + i];
    if (text(ir, p.name) == name) return p.value;
  }
  return std::nullopt;
}

// Ids come out in ascending order, since the scan runs over the node table from the start.
std::vector<NodeId> nodes_of_kind(const SchemaIR& ir, NodeKind kind) {
  std::vector<NodeId> out;
  for (NodeId i = 0; i < ir.nodes.size(); ++i) {
    if (ir.nodes[i].kind() == kind) out.push_back(i);
  }
  return out;
}

// A "#" reference must resolve to the root node itself. With no retrieval URI passed, the IR must
// record none.
TEST(ResourceEntry, IdentifiedRootWhoseNextRefersToTheRoot) {
  const auto ir =
      lower(R"({"$id":"http://x/list","type":"object","properties":{"next":{"$ref":"#"}}})");
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  const auto next = property(**ir, (*ir)->root, "next");
  ASSERT_TRUE(next.has_value()) << "the root is not an object with a property next";
  EXPECT_EQ(ref_target(**ir, *next), (*ir)->root);
  EXPECT_EQ(dump_resources(**ir),
            "http://x/list root=#" + std::to_string((*ir)->root) + " static[] dynamic[]");
  EXPECT_FALSE((*ir)->retrieval_uri.has_value());
}

// Documents c and d have no retrieval URI and are found by their $id, while a.json reaches into
// b.json through a plain anchor.
TEST(ResourceEntry, RegistrationOrderIsIrrelevant) {
  const std::vector<DocumentSource> documents = {
      {"http://x/b.json", R"({"$defs":{"n":{"$anchor":"n","type":"integer"}}})"},
      {"http://x/a.json", R"({"items":{"$ref":"b.json#n"},"$dynamicAnchor":"d"})"},
      {std::nullopt, R"({"$id":"http://x/c.json","minLength":2})"},
      {std::nullopt, R"({"$id":"http://x/d.json","maxLength":5})"},
  };
  constexpr std::string_view kRoot =
      R"({"anyOf":[{"$ref":"http://x/a.json"},{"$ref":"http://x/c.json"},{"$ref":"http://x/d.json"}]})";
  // The build in the given order is the reference that every permutation's wire encoding must
  // equal byte for byte.
  const auto want = lower(kRoot, documents);
  ASSERT_TRUE(want.has_value()) << want.error().message;
  // Three permutations of the four document indices.
  const std::vector<std::vector<int>> orders = {{3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}};
  for (const auto& order : orders) {
    std::vector<DocumentSource> permuted;
    for (const int i : order) permuted.push_back(documents[i]);
    const auto got = lower(kRoot, permuted);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(encode_wire(**got), encode_wire(**want));
  }
}

TEST(ResourceEntry, RootFinding) {
  constexpr std::string_view kRoot = R"({"$defs":{"a":{"type":"string"}},"$ref":"#/$defs/a"})";
  {
    // The retrieval URI is normalised for the lookup; the IR keeps it resolved without a base.
    const auto ir = lower(kRoot, {}, "HTTP://X/dir/../root.json#");
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    ASSERT_TRUE((*ir)->retrieval_uri.has_value());
    EXPECT_EQ(text(**ir, *(*ir)->retrieval_uri), "http://x/root.json");
  }
  {
    // A root whose identifier differs from its retrieval URI is found through the alias.
    const auto ir =
        lower(R"({"$id":"http://y/real.json","type":"integer"})", {}, "http://x/retrieved.json");
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_EQ(dump_resources(**ir),
              "http://y/real.json root=#" + std::to_string((*ir)->root) + " static[] dynamic[]");
  }
  {
    // The same text beside the anonymous root, under a retrieval URI: the root is still unique.
    const auto ir = lower(kRoot, {{"http://x/copy.json", std::string(kRoot)}});
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
  }
  {
    // An anonymous copy beside an anonymous root leaves no URI to tell the two apart, so the root
    // lookup is refused.
    const auto ir = lower(kRoot, {{std::nullopt, std::string(kRoot)}});
    ASSERT_FALSE(ir.has_value());
    testing_support::expect_plain_error(ir.error(), ErrorCode::Malformed,
                                        "anonymous root document is ambiguous", std::nullopt);
  }
  {
    // Only an empty fragment is accepted on a retrieval URI, as the trailing "#" in the first
    // block shows.
    const auto ir = lower(kRoot, {}, "http://x/root.json#frag");
    ASSERT_FALSE(ir.has_value());
    EXPECT_EQ(ir.error().code, ErrorCode::InvalidUri);
    EXPECT_EQ(ir.error().message, "retrieval URI must not contain a non-empty fragment");
  }
  {
    // A registered document may not share the root's retrieval URI.
    const auto ir = lower(kRoot, {{"http://x/root.json", "{}"}}, "http://x/root.json");
    ASSERT_FALSE(ir.has_value());
    EXPECT_EQ(ir.error().code, ErrorCode::DuplicateResource);
    EXPECT_EQ(ir.error().message, "duplicate retrieval URI");
  }
}

constexpr std::string_view kMetaUri = "http://x/meta";
constexpr std::string_view kValidation = "https://json-schema.org/draft/2020-12/vocab/validation";
constexpr std::string_view kCore = "https://json-schema.org/draft/2020-12/vocab/core";

// Wraps the members in a $vocabulary object. For example, members "a":true give
// {"$vocabulary":{"a":true}}.
std::string vocabulary_meta(std::string_view members) {
  return R"({"$vocabulary":{)" + std::string(members) + "}}";
}

TEST(ResourceEntry, CustomMetaSchema) {
  // "type" is lowered only under the validation vocabulary: a string node with it, the union of
  // every JSON value kind without it.
  constexpr std::string_view kRoot = R"({"$schema":"http://x/meta#","type":"string"})";
  struct Case {
    std::optional<std::string> meta;  // registered under kMetaUri when present
    ErrorCode code;                   // Unsupported with `message` empty: lowers
    std::string_view message;
    // This also supplies the expected keyword: the pointer without its leading slash.
    std::string_view pointer;
    std::optional<std::string_view> observed;
    // The expected root node kind, read only for cases that lower.
    NodeKind root_kind;
  };
  // Both fragments are "uri":bool members ready to be joined into vocabulary_meta.
  const std::string core_true = "\"" + std::string(kCore) + "\":true";
  const std::string validation_false = "\"" + std::string(kValidation) + "\":false";
  // The first six cases fail with the message shown. In the last three, which lower, the root is a
  // String whenever the validation vocabulary is listed, even as false, and a Union when it is
  // absent.
  const std::vector<Case> cases = {
      {std::nullopt, ErrorCode::Unsupported, "custom metaschema is not registered", "/$schema",
       "http://x/meta#", NodeKind::Never},
      {"true", ErrorCode::Malformed, "metaschema must be an object", "/$schema", std::nullopt,
       NodeKind::Never},
      {"{}", ErrorCode::Unsupported, "custom metaschema does not declare $vocabulary", "/$schema",
       std::nullopt, NodeKind::Never},
      {R"({"$vocabulary":[]})", ErrorCode::Unsupported,
       "custom metaschema does not declare $vocabulary", "/$schema", std::nullopt, NodeKind::Never},
      {vocabulary_meta("\"" + std::string(kCore) + "\":1"), ErrorCode::Malformed,
       "vocabulary requirement must be boolean", "/$vocabulary", std::nullopt, NodeKind::Never},
      {vocabulary_meta(core_true + R"(,"urn:x:unknown":true)"), ErrorCode::Unsupported,
       "required vocabulary is not implemented", "/$schema", "urn:x:unknown", NodeKind::Never},
      // An unknown vocabulary that is not required is accepted.
      {vocabulary_meta(core_true + R"(,"urn:x:unknown":false)"), ErrorCode::Unsupported, "", "",
       std::nullopt, NodeKind::Union},
      {vocabulary_meta(core_true + "," + validation_false), ErrorCode::Unsupported, "", "",
       std::nullopt, NodeKind::String},
      {vocabulary_meta("\"" + std::string(kValidation) + "\":true"), ErrorCode::Unsupported, "", "",
       std::nullopt, NodeKind::String},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta.value_or("(not registered)"));
    std::vector<DocumentSource> documents;
    if (c.meta) documents.push_back({std::string(kMetaUri), *c.meta});
    const auto ir = lower(kRoot, documents);
    // An empty message marks a case that must lower; its code is not read.
    if (c.message.empty()) {
      ASSERT_TRUE(ir.has_value()) << ir.error().message;
      EXPECT_EQ((*ir)->nodes[(*ir)->root].kind(), c.root_kind);
      continue;
    }
    ASSERT_FALSE(ir.has_value());
    const EngineError& e = ir.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.stage, Stage::L1);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.pointer, std::optional<std::string>(c.pointer));
    // For example, /$vocabulary expects the keyword $vocabulary and /$schema expects $schema.
    EXPECT_EQ(e.keyword, std::optional<std::string>(c.pointer.substr(1)));
    EXPECT_EQ(e.observed, c.observed ? std::optional<std::string>(*c.observed) : std::nullopt);
  }
}

// Every resource, nested or registered, gets the root's meta-schema checks: a draft-03 resource or
// one whose meta-schema requires an unknown vocabulary is refused as it would be at the root, at
// its own "$schema", whether or not anything refers to it.
TEST(ResourceEntry, EveryResourceGetsTheMetaSchemaChecks) {
  constexpr std::string_view kDraft3 = "http://json-schema.org/draft-03/schema#";
  // A "$schema" member naming draft-03, ready to paste into an object.
  const std::string draft3_schema = R"("$schema":")" + std::string(kDraft3) + "\"";
  const std::string unknown_meta =
      vocabulary_meta("\"" + std::string(kCore) + R"(":true,"urn:x:unknown":true)");
  struct Case {
    std::string_view why;
    std::string root;
    std::vector<DocumentSource> documents;
    std::string_view message;
    std::string_view pointer;
    std::optional<std::string_view> observed;
  };
  const std::vector<Case> cases = {
      {"nested draft-03 resource",
       R"({"$id":"http://x/r","$defs":{"old":{"$id":"http://x/old",)" + draft3_schema +
           R"(,"divisibleBy":2}},"$ref":"http://x/old"})",
       {},
       "custom metaschema is not registered",
       "/$defs/old/$schema",
       kDraft3},
      {"registered draft-03 document",
       R"({"$ref":"http://x/old.json"})",
       {{"http://x/old.json", "{" + draft3_schema + R"(,"extends":{"type":"string"}})"}},
       "custom metaschema is not registered",
       "/$schema",
       kDraft3},
      {"registered draft-03 document nobody refers to",
       R"({"type":"integer"})",
       {{"http://x/old.json", "{" + draft3_schema + R"(,"disallow":"string"})"}},
       "custom metaschema is not registered",
       "/$schema",
       kDraft3},
      {"nested resource whose meta-schema requires an unknown vocabulary",
       R"({"$id":"http://x/r","$defs":{"m":{"$id":"http://x/m","$schema":"http://x/meta",)"
       R"("type":"string"}}})",
       {{std::string(kMetaUri), unknown_meta}},
       "required vocabulary is not implemented",
       "/$defs/m/$schema",
       "urn:x:unknown"},
  };
  // Every case shares the code, stage and $schema keyword, so only the message, pointer and
  // observed value vary.
  const auto check = [](const Case& c) {
    SCOPED_TRACE(c.why);
    const auto ir = lower(c.root, c.documents);
    ASSERT_FALSE(ir.has_value());
    const EngineError& e = ir.error();
    EXPECT_EQ(e.code, ErrorCode::Unsupported);
    EXPECT_EQ(e.stage, Stage::L1);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.pointer, std::optional<std::string>(c.pointer));
    EXPECT_EQ(e.keyword, std::optional<std::string>("$schema"));
    EXPECT_EQ(e.observed, c.observed ? std::optional<std::string>(*c.observed) : std::nullopt);
  };
  for (const Case& c : cases) check(c);

  // A nested resource whose meta-schema leaves out the validation vocabulary lowers without
  // "type", while the root keeps it.
  const auto ir =
      lower(R"({"$id":"http://x/r","type":"integer","$defs":{"m":{"$id":"http://x/m",)"
            R"("$schema":"http://x/meta","type":"string"}}})",
            {{std::string(kMetaUri), vocabulary_meta("\"" + std::string(kCore) + "\":true")}});
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  const SchemaIR& s = **ir;
  // Finds a resource by URI and returns its root's kind. Never stands for a missing resource,
  // which neither expectation uses, so a missing resource fails.
  const auto root_kind = [&](std::string_view uri) {
    for (const IrResource& r : s.resources) {
      if (r.uri && text(s, *r.uri) == uri) return s.nodes[r.root].kind();
    }
    return NodeKind::Never;
  };
  // m's meta-schema lists only core, so its "type" is not lowered and its root is the union of all
  // kinds, while r keeps integer.
  EXPECT_EQ(root_kind("http://x/m"), NodeKind::Union);
  EXPECT_EQ(root_kind("http://x/r"), NodeKind::Integer);
}

TEST(ResourceEntry, KnownVocabularies) {
  // Pins the constant's length, so a changed character count in the validation URI fails here.
  EXPECT_EQ(kValidation.size(), 54u);
  for (const std::string_view v : {"core", "applicator", "validation", "unevaluated", "content",
                                   "meta-data", "format-annotation"}) {
    EXPECT_TRUE(
        is_known_vocabulary("https://json-schema.org/draft/2020-12/vocab/" + std::string(v)))
        << v;
  }
  // Each rejected URI differs from a known one by scheme, draft, an unimplemented vocabulary or a
  // trailing "#", or is empty, so matching is exact.
  for (const std::string_view v : {"http://json-schema.org/draft/2020-12/vocab/core",
                                   "https://json-schema.org/draft/2019-09/vocab/core",
                                   "https://json-schema.org/draft/2020-12/vocab/format-assertion",
                                   "https://json-schema.org/draft/2020-12/vocab/core#", ""}) {
    EXPECT_FALSE(is_known_vocabulary(v)) << v;
  }
}

// In source order the anchors are b, a, z and y. Laid out by name with static ones first they
// become a, b, y and z, so anchors[0] is a's integer node and anchors[1] is b's string node.
TEST(ResourceEntry, AnchorsAreLaidOutByNameStaticBeforeDynamic) {
  const auto ir =
      lower(R"({"$id":"http://x/r","$defs":{"b":{"$anchor":"b","type":"string"},)"
            R"("a":{"$anchor":"a","type":"integer"},"z":{"$dynamicAnchor":"z","type":"null"},)"
            R"("y":{"$dynamicAnchor":"y","type":"boolean"}},"$ref":"#b"})");
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  const SchemaIR& s = **ir;
  ASSERT_EQ(s.resources.size(), 1u);
  ASSERT_EQ(s.anchors.size(), 4u);
  std::vector<std::string> names;
  for (const IrAnchor& a : s.anchors) names.push_back(text(s, a.name));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "y", "z"}));
  EXPECT_EQ(s.resources[0].static_anchors.count, 2u);
  EXPECT_EQ(s.nodes[s.anchors[0].target].kind(), NodeKind::Integer);
  EXPECT_EQ(s.nodes[s.anchors[1].target].kind(), NodeKind::String);
  // The root refers to "b": its slot's target is that anchor's node.
  EXPECT_EQ(ref_target(s, s.root), s.anchors[1].target);
}

// `map_anchors` numbers the graph's anchors exactly as the IR lays them out.
TEST(ResourceEntry, AnchorIndexMapEqualsTheIrLayout) {
  // The first document of each input is lowered as the root and the rest are registered. The
  // nested $id and the registered documents put anchors in several resources.
  const std::vector<std::vector<DocumentSource>> inputs = {
      {{std::nullopt,
        R"({"$id":"http://x/r","$anchor":"m","$defs":{"b":{"$anchor":"b"},"a":{"$dynamicAnchor":"a"},)"
        R"("in":{"$id":"http://x/in","$anchor":"q","$dynamicAnchor":"c","items":{"$anchor":"p"}}}})"}},
      {{std::nullopt, R"({"$id":"http://x/z","$dynamicAnchor":"k","$defs":{"j":{"$anchor":"j"}}})"},
       {"http://x/a.json", R"({"$anchor":"zz","properties":{"p":{"$dynamicAnchor":"aa"}}})"},
       {"http://x/m.json", R"({"$defs":{"x":{"$anchor":"x"},"w":{"$anchor":"w"}}})"}},
  };
  for (const auto& documents : inputs) {
    SCOPED_TRACE(documents[0].text);
    const auto graph = build_graph(documents);
    ASSERT_TRUE(graph.has_value()) << graph.error().message;
    const auto map = map_anchors(*graph);
    ASSERT_TRUE(map.has_value()) << map.error().message;
    // Everything after the root is registered.
    std::vector<DocumentSource> others(documents.begin() + 1, documents.end());
    const auto ir = lower(documents[0].text, others);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    ASSERT_EQ(map->size(), graph->anchors.size());
    ASSERT_EQ((*ir)->anchors.size(), graph->anchors.size());
    // map_anchors sends each graph anchor id to an IR index. The IR anchor there must carry the
    // same name and the same resource id, so resource numbering must agree too.
    for (std::uint32_t id = 0; id < graph->anchors.size(); ++id) {
      const std::uint32_t index = map->at(id);
      ASSERT_LT(index, (*ir)->anchors.size());
      EXPECT_EQ(text(**ir, (*ir)->anchors[index].name), shared_view(graph->anchors[id].name));
      EXPECT_EQ((*ir)->anchors[index].resource, graph->anchors[id].resource);
    }
  }
}

TEST(ResourceEntry, DynamicReferences) {
  {
    // To a dynamic anchor: a DynamicRef whose fallback is the anchor location's slot and whose
    // anchor operand is that anchor's place in the IR's table.
    const auto ir =
        lower(R"({"$id":"http://x/r","$dynamicAnchor":"t","items":{"$dynamicRef":"#t"}})");
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    const SchemaIR& s = **ir;
    // Exactly one DynamicRef is expected, for the $dynamicRef under items.
    const auto dynamic = nodes_of_kind(s, NodeKind::DynamicRef);
    ASSERT_EQ(dynamic.size(), 1u);
    const auto* d = s.nodes[dynamic[0]].as<node::DynamicRef>();
    ASSERT_LT(d->anchor, s.anchors.size());
    EXPECT_EQ(text(s, s.anchors[d->anchor].name), "t");
    EXPECT_EQ(s.resources[0].dynamic_anchors.count, 1u);
    // The fallback is a Ref whose slot leads to the root, where t is declared.
    EXPECT_EQ(ref_target(s, d->target), s.root);
  }
  struct Case {
    std::string_view schema;
    std::string_view why;
  };
  // None of these targets is a dynamic anchor reached through an anchor name. Each $dynamicRef
  // therefore lowers as an ordinary Ref: no DynamicRef node and exactly one Ref.
  constexpr Case kPlain[] = {
      {R"({"$id":"http://x/r","$anchor":"t","items":{"$dynamicRef":"#t"}})", "a plain anchor"},
      {R"({"$id":"http://x/r","items":{"$dynamicRef":"#"}})", "the resource root"},
      {R"({"$id":"http://x/r","$defs":{"t":{"$dynamicAnchor":"t"}},"items":{"$dynamicRef":"#/$defs/t"}})",
       "a pointer, even to a schema with a dynamic anchor"},
  };
  for (const Case& c : kPlain) {
    SCOPED_TRACE(c.why);
    const auto ir = lower(c.schema);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_TRUE(nodes_of_kind(**ir, NodeKind::DynamicRef).empty());
    EXPECT_EQ(nodes_of_kind(**ir, NodeKind::Ref).size(), 1u);
  }
  {
    // A "$dynamicRef" whose value is a number rather than a string.
    const auto ir = lower(R"({"$id":"http://x/r","items":{"$dynamicRef":5}})");
    // The graph refuses it before anything is lowered.
    ASSERT_FALSE(ir.has_value());
    EXPECT_EQ(ir.error().code, ErrorCode::Malformed);
  }
}

// The same location is reached three ways: relative to r's base, by absolute URI, and by pointer.
// All three must share one slot and one lowered Integer node.
TEST(ResourceEntry, LocationReachedAsResourceRootAndByReferenceIsLoweredOnce) {
  const auto ir = lower(
      R"({"$id":"http://x/r","type":"object",)"
      R"("$defs":{"a":{"$id":"http://x/a","type":"integer","minimum":7}},)"
      R"("properties":{"p":{"$ref":"a"},"q":{"$ref":"http://x/a"},"s":{"$ref":"#/$defs/a"}}})");
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  const SchemaIR& s = **ir;
  EXPECT_EQ(nodes_of_kind(s, NodeKind::Integer).size(), 1u);
  // One slot serves all three references.
  EXPECT_EQ(s.def_targets.size(), 1u);
  ASSERT_EQ(s.resources.size(), 2u);
  for (const std::string_view name : {"p", "q", "s"}) {
    const auto value = property(s, s.root, name);
    ASSERT_TRUE(value.has_value()) << name;
    EXPECT_EQ(ref_target(s, *value), s.resources[0].root) << name;
  }
}

// A resource whose schema is nothing but one branch that opens another resource: each resource's
// root must be its own node, so the outer one reaches the inner node through a slot.
TEST(ResourceEntry, ResourceWhoseSchemaIsAnotherResources) {
  // The outer resource's only content is a single allOf branch that opens the inner resource.
  const auto ir = lower(R"({"$id":"http://x/a","allOf":[{"$id":"http://x/b","type":"integer"}]})");
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  const SchemaIR& s = **ir;
  ASSERT_EQ(s.resources.size(), 2u);
  // a sorts before b, so resources[0] is the outer resource, and its root is the IR root.
  EXPECT_EQ(s.resources[0].root, s.root);
  EXPECT_EQ(s.nodes[s.resources[1].root].kind(), NodeKind::Integer);
  // The outer root is a Ref whose slot leads to b's Integer node.
  EXPECT_EQ(ref_target(s, s.root), s.resources[1].root);
}

TEST(ResourceEntry, Draft07IdentifiedSchemaWithReferenceInsideDependencies) {
  // Under draft-07 the schema form of "dependencies" is lowered with its reference, while the
  // array form "b":["c"] adds none.
  const auto ir =
      lower(R"({"$schema":"http://json-schema.org/draft-07/schema#","$id":"http://x/d",)"
            R"("dependencies":{"a":{"$ref":"#/definitions/s"},"b":["c"]},)"
            R"("definitions":{"s":{"required":["x"]}}})");
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  EXPECT_TRUE((*ir)->is_supported());
  const auto refs = nodes_of_kind(**ir, NodeKind::Ref);
  ASSERT_EQ(refs.size(), 1u);
  // The target is untyped: the union of every kind, its object branch requiring "x".
  EXPECT_EQ((*ir)->nodes[ref_target(**ir, refs[0])].kind(), NodeKind::Union);
}

TEST(ResourceEntry, EachResourceHasItsOwnDialect) {
  constexpr std::string_view kDocument =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"http://x/r",)"
      R"("$defs":{"old":{"$id":"http://x/old","$schema":"http://json-schema.org/draft-04/schema#"},)"
      R"("plain":{"$id":"http://x/plain","$schema":5},"seven":{"$id":"http://x/seven",)"
      R"("$schema":"http://json-schema.org/draft-07/schema"}}})";
  const auto graph = build_one(kDocument);
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  // These are the flags handed in for the root document, which resources without a string
  // "$schema" fall back to.
  const DraftFlags root_flags{.ref_overrides_siblings = false, .no_conditionals = true};
  const auto map = map_resource_dialects(*graph, root_flags);
  ASSERT_TRUE(map.has_value()) << map.error().message;
  ASSERT_EQ(graph->resources.size(), 4u);
  // There are four resources: r, old (draft-04), plain, and seven (draft-07).
  for (std::uint32_t r = 0; r < graph->resources.size(); ++r) {
    const std::string uri(shared_view(graph->resources[r].canonical_uri));
    SCOPED_TRACE(uri);
    const DraftFlags flags = map->at(r);
    // Draft-04 sets both flags, draft-07 only ref_overrides_siblings, and 2020-12 neither.
    if (uri == "http://x/old") {
      EXPECT_TRUE(flags.ref_overrides_siblings && flags.no_conditionals);
    } else if (uri == "http://x/seven") {
      EXPECT_TRUE(flags.ref_overrides_siblings && !flags.no_conditionals);
    } else if (uri == "http://x/plain") {
      // No string "$schema": the root document's flags, not the enclosing resource's.
      EXPECT_TRUE(!flags.ref_overrides_siblings && flags.no_conditionals);
    } else {
      EXPECT_TRUE(!flags.ref_overrides_siblings && !flags.no_conditionals);
    }
  }

  // In the draft-04 resource a "$ref" hides its siblings; in the 2020-12 root it does not.
  const auto ir =
      lower(R"({"$id":"http://x/r","$ref":"#/$defs/s","minimum":1,"$defs":{"s":{"type":"integer"},)"
            R"("old":{"$id":"http://x/old","$schema":"http://json-schema.org/draft-04/schema#",)"
            R"("$ref":"http://x/r#/$defs/s","maximum":1}}})");
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  const SchemaIR& s = **ir;
  // old sorts before r, so resources[0] is old and resources[1] is r.
  ASSERT_EQ(s.resources.size(), 2u);
  EXPECT_EQ(s.nodes[s.resources[1].root].kind(), NodeKind::Intersection);  // the root, r
  EXPECT_EQ(s.nodes[s.resources[0].root].kind(), NodeKind::Ref);           // old
}

// Wraps innermost in levels objects under "items". For example, levels 2 and "{}" give
// {"items":{"items":{}}}.
std::string nested_items(int levels, std::string_view innermost) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += R"({"items":)";
  out += innermost;
  out.append(static_cast<std::size_t>(levels), '}');
  return out;
}

// Every location starts its own depth count: a referenced location lowers from depth 0, however
// deep the reference sits.
TEST(ResourceEntry, EachLocationStartsItsOwnDepthCount) {
  // The deep definition nests chain levels of items, and the reference sits 60 levels down under
  // the root. Since the pass or fail turns on the chain length alone, the chain must be counted
  // from depth 0 and not from the reference's depth.
  for (const int chain : {64, 65}) {
    SCOPED_TRACE(chain);
    // substr(1) drops the chain's opening brace, so it continues the root object as its "items"
    // member. Its surplus closing brace then closes the root.
    const std::string schema = R"({"$id":"http://x/r","$defs":{"deep":)" +
                               nested_items(chain, "{}") + "}," +
                               nested_items(60, R"({"$ref":"#/$defs/deep"})").substr(1);
    const auto ir = lower(schema);
    if (chain <= 64) {
      ASSERT_TRUE(ir.has_value()) << ir.error().message;
    } else {
      ASSERT_FALSE(ir.has_value());
      EXPECT_EQ(ir.error().message, "schema nesting depth");
    }
  }
}

TEST(ResourceEntry, LoweringNeedsAGraph) {
  // A context built from options alone carries no resource graph.
  LoweringContext context(LoweringOptions{});
  const auto node = lower_location(context, 0);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(node.error().message, "resource graph is absent");
  // Finishing is refused for the same reason.
  const auto ir = finish_resource_lowering(std::move(context), 0, std::nullopt);
  ASSERT_FALSE(ir.has_value());
  EXPECT_EQ(ir.error().message, "resource graph is absent");
}

TEST(ResourceEntry, Budgets) {
  constexpr std::string_view kRoot = R"({"$id":"http://x/r","$defs":{"a":{"$id":"http://x/a"}}})";
  struct Case {
    std::string_view why;
    ResourceLimits registry;
    ResourceLimits argument;
    std::optional<LimitKind> kind;  // none: a plain message
    std::uint64_t observed;         // 0: not compared
    std::uint64_t maximum;
    std::string_view message;
  };
  // Each copy below lowers one limit, so exactly one budget is exceeded per case.
  ResourceLimits documents = default_resource_limits();
  documents.max_documents = 0;
  ResourceLimits document_bytes = default_resource_limits();
  // One byte under the root text's length, so the root document itself is refused.
  document_bytes.max_document_bytes = kRoot.size() - 1;
  ResourceLimits nodes = default_resource_limits();
  // The exact case below shows the text reads as five AST nodes, so a budget of four reports an
  // observed value of 5.
  nodes.max_ast_nodes = 4;
  ResourceLimits footprint = default_resource_limits();
  footprint.max_build_bytes = 100;
  ResourceLimits resources = default_resource_limits();
  // kRoot has two resources: r and the nested a.
  resources.max_resources = 1;
  ResourceLimits depth = default_resource_limits();
  // a lies one resource deep inside r, so a depth budget of 0 reports 1.
  depth.max_resource_depth = 0;
  ResourceLimits retained = default_resource_limits();
  // The last two limits go in as the argument, not the registry's limits, and fail with plain
  // messages and no limit record.
  retained.max_graph_bytes = 1;
  ResourceLimits peak = default_resource_limits();
  peak.max_build_bytes = 1;
  const ResourceLimits defaults = default_resource_limits();
  // Where observed is 0, only observed > maximum is checked, since no exact figure is pinned.
  const std::vector<Case> cases = {
      {"documents", documents, defaults, LimitKind::DocumentCount, 1, 0, ""},
      {"document bytes", document_bytes, defaults, LimitKind::InputBytes, kRoot.size(),
       kRoot.size() - 1, ""},
      {"AST nodes", nodes, defaults, LimitKind::AstNodeCount, 5, 4, ""},
      {"registry footprint", footprint, defaults, LimitKind::ResourceBuildBytes, 0, 100, ""},
      {"resources", resources, defaults, LimitKind::ResourceCount, 2, 1, ""},
      {"resource depth", depth, defaults, LimitKind::ResourceDepth, 1, 0, ""},
      {"retained bytes, the argument's budget", defaults, retained, std::nullopt, 0, 0,
       "retained schema-resource graph"},
      {"peak bytes, the argument's budget", defaults, peak, std::nullopt, 0, 0,
       "peak schema-resource graph construction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto ir = lower(kRoot, {}, std::nullopt, c.registry, c.argument);
    ASSERT_FALSE(ir.has_value());
    const EngineError& e = ir.error();
    EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
    EXPECT_EQ(e.stage, Stage::L1);
    if (!c.kind) {
      EXPECT_EQ(e.message, c.message);
      EXPECT_FALSE(e.limit.has_value());
      continue;
    }
    ASSERT_TRUE(e.limit.has_value()) << e.message;
    EXPECT_EQ(e.limit->kind, *c.kind);
    EXPECT_EQ(e.limit->maximum, c.maximum);
    // A zero observed value in the table means no exact figure is expected.
    if (c.observed != 0) {
      EXPECT_EQ(e.limit->observed, c.observed);
    } else {
      EXPECT_GT(e.limit->observed, c.maximum);
    }
  }

  // Exactly at a budget is allowed: the node count this text reads, and one resource per $id.
  ResourceLimits exact = default_resource_limits();
  // Five nodes, two resources and one level of nesting match kRoot exactly, so lowering succeeds
  // at the limit.
  exact.max_ast_nodes = 5;
  exact.max_resources = 2;
  exact.max_resource_depth = 1;
  const auto ir = lower(kRoot, {}, std::nullopt, exact, exact);
  ASSERT_TRUE(ir.has_value()) << ir.error().message;
  EXPECT_EQ((*ir)->resources.size(), 2u);
}

}  // namespace
}  // namespace velquarix
