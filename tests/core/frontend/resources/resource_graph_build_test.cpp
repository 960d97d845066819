// The resource graph built from documents: the location walk, reference discovery and resolution,
// resource ordering and the retained estimate, with every error's code, message, pointer, keyword
// and observed text, and the budgets at their exact boundaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/resources/graph_construction.hpp"
#include "core/frontend/resources/resource_registration.hpp"
#include "core/frontend/resources/schema_walk.hpp"
#include "core/frontend/uri_reference.hpp"
#include "graph_build_support.hpp"
#include "graph_invariants.hpp"
#include "resource_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::build_graph;
using testing_support::build_one;
using testing_support::DocumentSource;
using testing_support::expect_limit_error;
using testing_support::expect_plain_error;

// Builds the graph and fails the test unless it succeeds and passes the invariant check. On
// failure it returns an empty graph, so the test keeps running and its later size and index checks
// report the damage.
ResourceGraph must_build(const std::vector<DocumentSource>& docs,
                         const ResourceLimits& limits = default_resource_limits()) {
  auto g = build_graph(docs, limits);
  // The ternary reads error() only when there is no graph. The message joins the error text with
  // any observed text.
  EXPECT_TRUE(g.has_value()) << (g ? std::string()
                                   : std::string(g.error().message) + " " +
                                         g.error().observed.value_or(""));
  // An empty ResourceGraph has no locations or resources, so the callers' ASSERT_EQ on sizes stop
  // the test cleanly instead of reading a missing value.
  if (!g) return {};
  // graph_invariant_violation returns an empty string when the graph keeps every checked
  // invariant; otherwise it returns a description of the first breach.
  EXPECT_EQ(graph_checks::graph_invariant_violation(*g), "");
  return std::move(*g);
}

// A single document with no retrieval URI, so its identifiers resolve against the default base.
ResourceGraph must_build_one(std::string_view text) {
  return must_build({DocumentSource{std::nullopt, std::string(text)}});
}

// Pointers in the order of g.locations, which the walk tests read as the order in which locations
// were created.
std::vector<std::string> pointers(const ResourceGraph& g) {
  std::vector<std::string> out;
  for (const SchemaLocation& l : g.locations) out.push_back(l.pointer);
  return out;
}

// Keys of one resource's fragment_index, relative to that resource's root. They are sorted so the
// comparison does not depend on the order in which the index iterates.
std::vector<std::string> fragments(const ResourceGraph& g, std::uint32_t r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : g.resources[r].fragment_index) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Uses at(), so a pointer that was never indexed throws std::out_of_range, which gtest reports as
// a failure, instead of yielding a bogus index.
std::uint32_t location_of(const ResourceGraph& g, std::string_view pointer, std::uint32_t doc = 0) {
  return g.documents[doc].pointer_index.at(std::string(pointer));
}

// A resolution error: code, message, pointer, keyword and observed text; no limit.
void expect_reference_error(const EngineError& e, ErrorCode code, std::string_view message,
                            std::string_view pointer, std::string_view keyword,
                            std::string_view observed) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.stage, Stage::L1);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.pointer, std::optional<std::string>(pointer));
  EXPECT_EQ(e.keyword, std::optional<std::string>(keyword));
  EXPECT_EQ(e.observed, std::optional<std::string>(observed));
  EXPECT_FALSE(e.limit.has_value());
}

// Raw member text spliced after "{" to make a legacy document: draft-04 selects "id", draft-07
// selects the mended "$id" rules.
constexpr std::string_view kDraft4 = R"("$schema":"http://json-schema.org/draft-04/schema#")";
constexpr std::string_view kDraft7 = R"("$schema":"http://json-schema.org/draft-07/schema#")";

// --- The walk ---------------------------------------------------------------------------------

TEST(SchemaWalk, LocationsInDocumentOrderOverTheKeywordTable) {
  // The root has no identifier and the document has no retrieval URI. Some values are not schemas:
  // the number 3 in allOf, the array form of top-level items, enum members and the array under
  // dependencies.
  const auto g = must_build_one(R"({
    "properties": {"a/b": {"items": {}}, "m~n": true},
    "allOf": [{}, 3, {"not": false}],
    "items": [{}],
    "enum": [{}],
    "dependencies": {"x": ["y"], "z": {"if": {}}},
    "$defs": {"d": {"contentSchema": {}}}
  })");
  // Depth-first, in document order, so "/properties/a~1b/items" precedes "/properties/m~0n". Keys
  // are escaped ("/" becomes "~1" and "~" becomes "~0"), and the boolean true is a location. No
  // pointer appears for "/allOf/1", "/items/0", "/enum/0" or "/dependencies/x".
  EXPECT_EQ(pointers(g), (std::vector<std::string>{
                             "", "/properties/a~1b", "/properties/a~1b/items", "/properties/m~0n",
                             "/allOf/0", "/allOf/2", "/allOf/2/not", "/dependencies/z",
                             "/dependencies/z/if", "/$defs/d", "/$defs/d/contentSchema"}));
  // Without "$id" or a retrieval URI there is one anonymous resource, and no location gets a base
  // URI.
  ASSERT_EQ(g.resources.size(), 1u);
  EXPECT_FALSE(g.resources[0].canonical_uri);
  for (const SchemaLocation& l : g.locations) EXPECT_FALSE(l.base_uri);
}

TEST(SchemaWalk, DocumentWithoutWalkedKeywordsIsOneLocationInOneResource) {
  // A boolean root counts as one location, and "enum" contents are never walked, so each case
  // gives one location in one resource.
  for (const std::string_view text : {"{}", "true", R"({"type":"string","enum":[{}]})"}) {
    const auto g = must_build_one(text);
    EXPECT_EQ(g.locations.size(), 1u) << text;
    EXPECT_EQ(g.resources.size(), 1u) << text;
  }
}

TEST(SchemaWalk, EmbeddedIdentifierRestartsRelativePointers) {
  const auto g = must_build({{"http://x/root.json", R"({
    "properties": {"p": {"$id": "inner.json", "items": {"properties": {"q": {}}}}}
  })"}});
  // Resources are ordered by URI, so "inner.json" sorts before "root.json" and takes index 0.
  ASSERT_EQ(g.resources.size(), 2u);
  EXPECT_EQ(shared_view(g.resources[0].canonical_uri), "http://x/inner.json");
  EXPECT_EQ(shared_view(g.resources[1].canonical_uri), "http://x/root.json");
  EXPECT_EQ(fragments(g, 0), (std::vector<std::string>{"", "/items", "/items/properties/q"}));
  // The position holding "$id" is the inner resource's root, not a location of the outer one.
  EXPECT_EQ(fragments(g, 1), (std::vector<std::string>{""}));
  // A location below the embedded identifier belongs to the inner resource (index 0), although its
  // document pointer runs through the outer one.
  EXPECT_EQ(g.locations[location_of(g, "/properties/p/items/properties/q")].resource, 0u);
  // A location's base URI is the resolved identifier of the enclosing resource, not the retrieval
  // URI.
  EXPECT_EQ(shared_view(g.locations[location_of(g, "/properties/p/items")].base_uri),
            "http://x/inner.json");
}

TEST(SchemaWalk, LegacyIdentifierRules) {
  // Draft-04 "id" and, mended, draft-06/07 "$id": a plain-name fragment is an anchor and opens no
  // resource; no fragment opens one; a fragment starting with a digit is neither.
  for (const auto& [schema, key] :
       {std::pair{kDraft4, std::string_view("id")}, std::pair{kDraft7, std::string_view("$id")},
        std::pair{std::string_view(R"("$schema":"http://json-schema.org/draft-06/schema")"),
                  std::string_view("$id")}}) {
    // Builds, per draft, definitions "a" with "#foo", "b" with "b.json" and "c" with "#1c". Only
    // "b" opens a resource, only "a" gives an anchor, and "c" adds neither.
    const std::string text = "{" + std::string(schema) + R"(, "definitions": {"a": {")" +
                             std::string(key) + R"(": "#foo"}, "b": {")" + std::string(key) +
                             R"(": "b.json"}, "c": {")" + std::string(key) + R"(": "#1c"}}})";
    const auto g = must_build({{"http://x/r.json", text}});
    // Two resources: the root and "b.json". "#foo" and "#1c" open none.
    ASSERT_EQ(g.resources.size(), 2u) << text;
    const SchemaResource& root = g.resources[1];
    EXPECT_EQ(shared_view(root.canonical_uri), "http://x/r.json");
    ASSERT_EQ(root.static_anchors.size(), 1u) << text;
    // The anchor is stored without its "#", and its location is the object that holds the
    // identifier.
    EXPECT_EQ(shared_view(g.anchors[root.static_anchors[0]].name), "foo");
    EXPECT_EQ(g.anchors[root.static_anchors[0]].location, location_of(g, "/definitions/a"));
    EXPECT_EQ(shared_view(g.resources[0].canonical_uri), "http://x/b.json");
  }
  // Under the current rules the same plain-name "$id" is refused.
  const auto current = build_graph({{"http://x/r.json", R"({"$defs": {"a": {"$id": "#foo"}}})"}});
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().message, "$id must not contain a non-empty fragment");
  // Draft-04 "$id" is not an identifier; the https draft-07 URI selects the current rules.
  const auto d4 =
      must_build({{"http://x/r.json",
                   "{" + std::string(kDraft4) + R"(, "definitions": {"a": {"$id": "b.json"}}})"}});
  // Under draft-04 only "id" counts, so "$id": "b.json" opens nothing and one resource remains.
  EXPECT_EQ(d4.resources.size(), 1u);
  const auto https = build_graph({{"http://x/r.json",
                                   R"({"$schema":"https://json-schema.org/draft-07/schema",
                                       "definitions": {"a": {"$id": "#foo"}}})"}});
  // Only the failure is checked; it is the same refusal as the current-rules case above.
  EXPECT_FALSE(https.has_value());
}

TEST(SchemaWalk, DraftFourSchemaUriWithTrailingHashes) {
  // With no hash, one hash or two, the URI still selects draft-04, which is shown by "id" becoming
  // the canonical URI in each case.
  for (const std::string_view tail : {"", "#", "##"}) {
    const std::string text = R"({"$schema":"http://json-schema.org/draft-04/schema)" +
                             std::string(tail) + R"(", "id": "http://x/a.json"})";
    const auto g = must_build_one(text);
    ASSERT_EQ(g.resources.size(), 1u);
    EXPECT_EQ(shared_view(g.resources[0].canonical_uri), "http://x/a.json") << tail;
  }
}

TEST(SchemaWalk, LegacyFragmentIdentifierWithoutBaseIsAnAnchor) {
  // Against the default base, "#foo" names the anonymous resource itself: no new resource, no
  // alias, and "foo" is its anchor.
  const auto g = must_build_one("{" + std::string(kDraft4) +
                                R"(, "definitions": {"a": {"id": "#foo"}}, "$ref": "#foo"})");
  ASSERT_EQ(g.resources.size(), 1u);
  EXPECT_EQ(g.resources[0].canonical_uri, nullptr);
  // No URI was registered at all, so the canonical index stays empty.
  EXPECT_TRUE(g.canonical_index.empty());
  ASSERT_EQ(g.resolved_references.size(), 1u);
  EXPECT_EQ(g.resolved_references[0].target_kind, TargetKind::PlainNameAnchor);
}

TEST(SchemaWalk, RelativeIdentifiersWithoutBaseResolveAgainstTheDefaultBase) {
  // "sub/b.json" nests inside "a.json", so it resolves against a.json's URI. That URI lies in the
  // same directory as the default base.
  const auto g = must_build_one(
      R"({"$defs": {"a": {"$id": "a.json", "$defs": {"b": {"$id": "sub/b.json"}}}},
          "allOf": [{"$ref": "a.json"}, {"$ref": "sub/b.json"}]})");
  ASSERT_EQ(g.resources.size(), 3u);
  const std::string base(kDefaultBaseUri);
  // The directory prefix of the default base, cut after its last "/". The test then holds for any
  // value of kDefaultBaseUri.
  const std::string dir = base.substr(0, base.rfind('/') + 1);
  ASSERT_TRUE(g.canonical_index.contains(std::string_view(dir + "a.json")));
  ASSERT_TRUE(g.canonical_index.contains(std::string_view(dir + "sub/b.json")));
  // The second reference, "sub/b.json", lands on the root of the nested resource at
  // "/$defs/a/$defs/b".
  EXPECT_EQ(g.locations[g.resources[g.resolved_references[1].resource].root_location].pointer,
            "/$defs/a/$defs/b");
  // An identifier naming only the default base leaves the document anonymous.
  const auto same = must_build_one(R"({"$id": "#", "$defs": {"a": {"$id": ""}}})");
  ASSERT_EQ(same.resources.size(), 1u);
  EXPECT_EQ(same.resources[0].canonical_uri, nullptr);
}

TEST(SchemaWalk, RepeatedKeywordRevisitsAndDuplicatePhysicalLocation) {
  // Within one resource a repeated position is dropped with everything below it, while new
  // positions of the later value are still walked.
  const auto same =
      must_build_one(R"({"properties": {"a": {}}, "properties": {"a": {"not": {}}, "b": {}}})");
  // The second "properties" repeats "/properties/a", which is dropped together with its "not", and
  // adds "/properties/b".
  EXPECT_EQ(pointers(same), (std::vector<std::string>{"", "/properties/a", "/properties/b"}));
  // The same document pointer reached for another resource.
  const auto other =
      build_graph({{"http://x/r.json",
                    R"({"properties": {"a": {"$id": "a.json"}}, "properties": {"a": {}}})"}});
  ASSERT_FALSE(other.has_value());
  expect_plain_error(other.error(), ErrorCode::Malformed, "duplicate physical schema location",
                     std::nullopt);
}

// The root is at depth 0 and each nested identifier adds 1. With a maximum of 1, root plus "b"
// passes, and "c" at depth 2 fails with observed 2 and maximum 1.
TEST(SchemaWalk, ResourceDepthBoundary) {
  ResourceLimits limits;
  limits.max_resource_depth = 1;
  const std::string two = R"({"$id": "http://x/a", "$defs": {"b": {"$id": "b"}}})";
  const auto ok = build_graph({{std::nullopt, two}}, limits);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->resources.size(), 2u);
  const auto three = build_graph(
      {{std::nullopt,
        R"({"$id": "http://x/a", "$defs": {"b": {"$id": "b", "$defs": {"c": {"$id": "c"}}}}})"}},
      limits);
  ASSERT_FALSE(three.has_value());
  expect_limit_error(three.error(), LimitKind::ResourceDepth, 2, 1);
}

// Each case breaks one rule or one budget. The failing error carries code, message, keyword,
// observed text and, for budgets only, a limit.
TEST(SchemaWalk, ReferenceTextErrorsAndBudgets) {
  struct Case {
    std::string text;
    ResourceLimits limits;
    ErrorCode code;
    std::string message;
    std::optional<LimitKind> kind;
    std::uint64_t observed = 0;
    std::uint64_t maximum = 0;
    std::optional<std::string> keyword;
    std::optional<std::string> observed_text;
  };
  // Each ResourceLimits below tightens a single budget and leaves the others at their defaults.
  ResourceLimits refs;
  refs.max_references = 1;
  ResourceLimits uri_bytes;
  uri_bytes.max_uri_bytes = 3;
  ResourceLimits uri_total;
  uri_total.max_total_uri_bytes = 5;
  ResourceLimits locations;
  locations.max_schema_locations = 2;
  // The worked numbers: two references against a maximum of 1 give 2. "#/ab" is 4 bytes against 3.
  // "#/a" twice totals 3 + 3 = 6 bytes against 5. Root, "/not" and "/not/not" make 3 locations
  // against 2. A non-string "$ref" has no observed text.
  const std::vector<Case> cases = {
      {R"({"$ref": "a b"})",
       {},
       ErrorCode::InvalidUri,
       "invalid URI reference",
       {},
       0,
       0,
       "$ref",
       "a b"},
      {R"({"$dynamicRef": "#%zz"})",
       {},
       ErrorCode::InvalidUri,
       "invalid URI reference",
       {},
       0,
       0,
       "$dynamicRef",
       "#%zz"},
      {R"({"$ref": 1})",
       {},
       ErrorCode::Malformed,
       "schema identifier, anchor, or reference must be a string",
       {},
       0,
       0,
       "$ref",
       {}},
      {R"({"$ref": "#", "$dynamicRef": "#"})",
       refs,
       ErrorCode::InternalLimitExceeded,
       "schema resource limit exceeded",
       LimitKind::ReferenceCount,
       2,
       1,
       {},
       {}},
      {R"({"$ref": "#/ab"})",
       uri_bytes,
       ErrorCode::InternalLimitExceeded,
       "schema resource limit exceeded",
       LimitKind::UriBytes,
       4,
       3,
       {},
       {}},
      {R"({"$ref": "#/a", "allOf": [{"$ref": "#/a"}]})",
       uri_total,
       ErrorCode::InternalLimitExceeded,
       "schema resource limit exceeded",
       LimitKind::UriBytes,
       6,
       5,
       {},
       {}},
      {R"({"not": {"not": {}}})",
       locations,
       ErrorCode::InternalLimitExceeded,
       "schema resource limit exceeded",
       LimitKind::SchemaLocationCount,
       3,
       2,
       {},
       {}},
  };
  for (const Case& c : cases) {
    const auto g = build_one(c.text, c.limits);
    ASSERT_FALSE(g.has_value()) << c.text;
    const EngineError& e = g.error();
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.keyword, c.keyword) << c.text;
    EXPECT_EQ(e.observed, c.observed_text) << c.text;
    // Errors from this stage carry no document pointer, whether from reading the reference text or
    // from a budget.
    EXPECT_FALSE(e.pointer.has_value()) << c.text;
    if (c.kind) {
      ASSERT_TRUE(e.limit.has_value()) << c.text;
      EXPECT_EQ(e.limit->kind, *c.kind) << c.text;
      EXPECT_EQ(e.limit->observed, c.observed) << c.text;
      EXPECT_EQ(e.limit->maximum, c.maximum) << c.text;
    } else {
      EXPECT_FALSE(e.limit.has_value()) << c.text;
    }
  }
}

// A builder holding one registered document whose root resource is registered, and a walk list
// holding that root, as the document pass starts the walk.
struct WalkStart {
  // Left empty when registration, preparation, rule detection or root registration fails; callers
  // assert on it before use.
  std::optional<GraphBuilder> builder;
  WalkList list;
};

// Reproduces the steps before a walk: register the text under the URI, prepare the builder, read
// the document's identifier rules from its root, register the root resource at the retrieval URI,
// then queue the root as the only walk item.
WalkStart start_walk(std::string_view uri, std::string text) {
  WalkStart start;
  ResourceRegistry registry;
  EXPECT_TRUE(
      register_resource(registry, uri, std::make_shared<const std::string>(std::move(text)))
          .has_value());
  auto builder = prepare_graph_builder(std::move(registry));
  EXPECT_TRUE(builder.has_value());
  if (!builder) return start;
  auto rules = document_identifier_rules(builder->documents[0].tree.root());
  EXPECT_TRUE(rules.has_value());
  auto r = register_canonical_resource(*builder, 0, builder->documents[0].retrieval_uri);
  EXPECT_TRUE(r.has_value());
  if (!rules || !r) return start;
  WalkItem item;
  item.node = builder->documents[0].tree.root();
  item.base_uri = builder->documents[0].retrieval_uri;
  item.resource = *r;
  // The root's resource was registered just above; the flag records that on the item.
  item.registered_root = true;
  item.rules = *rules;
  EXPECT_TRUE(push_walk_item(start.list, std::move(item)).has_value());
  start.builder = std::move(*builder);
  return start;
}

// The walk keeps the running build estimate equal to the from-scratch sum.
TEST(SchemaWalk, RunningEstimateMatchesRecomputation) {
  // The document mixes embedded identifiers, anchors, static and dynamic references, and a
  // self-reference, so every kind of charge enters the running estimate.
  auto [builder, list] = start_walk("http://x/r.json", R"({
    "$id": "http://x/r.json", "$anchor": "top",
    "properties": {"a": {"$id": "a.json", "$anchor": "x", "$ref": "#x", "items": {"$dynamicAnchor": "d"}},
                   "b": {"$ref": "a.json#/items", "$dynamicRef": "#d"}},
    "$defs": {"c": {"allOf": [{}, {"$ref": "#/$defs/c"}]}}})");
  ASSERT_TRUE(builder.has_value());
  ASSERT_TRUE(walk_schema_locations(*builder, 0, list).has_value());
  // A finished walk has nothing queued, so all queued pointer bytes have been released.
  EXPECT_EQ(list.queued_pointer_bytes, 0u);
  // The locations are the root, "/properties/a", its "items", "/properties/b", "/$defs/c" and its
  // two allOf items: 7. The references are "#x", "a.json#/items", "#d" and "#/$defs/c": 4.
  EXPECT_EQ(builder->locations.size(), 7u);
  EXPECT_EQ(builder->references.size(), 4u);
  EXPECT_EQ(running_build_bytes(*builder).value(), recompute_build_bytes(*builder).value());
}

// Former fault: the children of a position were all queued before the list was charged, so one
// wide object under a long pointer held width times pointer length past the budget before the
// walk refused it (a 308 KB document held 405 MB against 256 MiB). Each child is now charged
// before it is queued: the same refusal, while the list still fits the budget. Nothing the walk
// accepted before is refused: the last child's charge is the charge the walk made after queuing.
TEST(SchemaWalk, WideObjectUnderLongPointerRefusedBeforeItIsQueued) {
  // Fifty nested "not" give a pointer of over 200 bytes. Under it, "properties" holds 2000
  // members, all keyed "", so each queued child carries that long pointer.
  std::string text = R"({"$id":"http://x/r.json",)";
  for (int i = 0; i < 50; ++i) text += R"("not":{)";
  text += R"("properties":{)";
  for (int i = 0; i < 2000; ++i) text += i == 0 ? R"("":{})" : R"(,"":{})";
  // Closes "properties", then the fifty "not" objects, then the root.
  text += "}" + std::string(50, '}') + "}";

  // The whole walk's peak, with the default budget: every member queued at once.
  auto whole = start_walk("http://x/r.json", text);
  ASSERT_TRUE(whole.builder.has_value());
  ASSERT_TRUE(walk_schema_locations(*whole.builder, 0, whole.list).has_value());
  // The unbudgeted walk records its highest estimate. This value is the tightest budget that must
  // still pass.
  const std::uint64_t peak = whole.builder->peak_build_bytes;

  for (const std::uint64_t headroom : {2'000ull, 20'000ull, 100'000ull}) {
    SCOPED_TRACE(headroom);
    auto [builder, list] = start_walk("http://x/r.json", text);
    ASSERT_TRUE(builder.has_value());
    // Below the peak the walk is refused; at the peak it passes.
    builder->limits.max_build_bytes = builder->build_bytes + headroom;
    const auto refused = walk_schema_locations(*builder, 0, list);
    ASSERT_FALSE(refused.has_value());
    const EngineError& e = refused.error();
    ASSERT_TRUE(e.limit.has_value());
    // The observed value is checked against itself here. The bounds on it follow.
    expect_limit_error(e, LimitKind::ResourceBuildBytes, e.limit->observed,
                       builder->limits.max_build_bytes);
    EXPECT_GT(e.limit->observed, builder->limits.max_build_bytes);
    // The refusal never reports more than the unbudgeted walk's peak.
    EXPECT_LE(e.limit->observed, peak);
    // What the list holds at the refusal is within the budget.
    EXPECT_LE(builder->build_bytes + 88 * list.items.capacity() + list.queued_pointer_bytes,
              builder->limits.max_build_bytes);
  }
  auto [builder, list] = start_walk("http://x/r.json", text);
  ASSERT_TRUE(builder.has_value());
  // A budget exactly at the peak passes, so the budget is inclusive.
  builder->limits.max_build_bytes = peak;
  EXPECT_TRUE(walk_schema_locations(*builder, 0, list).has_value());
}

// --- Discovery and resolution ------------------------------------------------------------------

TEST(ReferenceResolution, TargetKinds) {
  const auto g = must_build({{"http://x/r.json", R"({
    "$anchor": "top",
    "$defs": {"a": {"$dynamicAnchor": "dyn"}, "b": {}},
    "allOf": [{"$ref": ""}, {"$ref": "#"}, {"$ref": "#/$defs/a"}, {"$ref": "#top"},
              {"$ref": "#dyn"}, {"$ref": "r.json#/$defs/b"}]
  })"}});
  // Six allOf items, one reference each, resolved in document order.
  ASSERT_EQ(g.resolved_references.size(), 6u);
  const auto& refs = g.resolved_references;
  // Both "" and "#" name the resource root.
  EXPECT_EQ(refs[0].target_kind, TargetKind::ResourceRoot);
  EXPECT_EQ(refs[0].target, location_of(g, ""));
  EXPECT_EQ(refs[1].target_kind, TargetKind::ResourceRoot);
  EXPECT_EQ(refs[2].target_kind, TargetKind::PointerFragment);
  EXPECT_EQ(refs[2].target, location_of(g, "/$defs/a"));
  EXPECT_EQ(refs[3].target_kind, TargetKind::PlainNameAnchor);
  EXPECT_EQ(shared_view(g.anchors[refs[3].target].name), "top");
  // A plain-name reference to a "$dynamicAnchor" still resolves as a plain-name anchor, and the
  // anchor keeps its dynamic flag.
  EXPECT_EQ(refs[4].target_kind, TargetKind::PlainNameAnchor);
  EXPECT_TRUE(g.anchors[refs[4].target].is_dynamic);
  // "r.json" resolves against the retrieval URI to the same document, so its pointer fragment
  // reaches a walked location.
  EXPECT_EQ(refs[5].target, location_of(g, "/$defs/b"));
  // Pointers to walked locations add none.
  EXPECT_EQ(g.locations.size(), 9u);
}

TEST(ReferenceResolution, BothSlotsOfOneLocation) {
  // One location holding both a static and a dynamic reference fills both slots of its reference
  // slot entry.
  const auto g = must_build_one(R"({"$dynamicAnchor": "n", "$ref": "#", "$dynamicRef": "#n"})");
  ASSERT_EQ(g.resolved_references.size(), 2u);
  // The static reference is recorded before the dynamic one, giving indices 0 and 1.
  EXPECT_FALSE(g.resolved_references[0].is_dynamic);
  EXPECT_TRUE(g.resolved_references[1].is_dynamic);
  EXPECT_EQ(g.reference_slots[0].static_reference, 0u);
  EXPECT_EQ(g.reference_slots[0].dynamic_reference, 1u);
}

TEST(ReferenceResolution, DiscoveryWalksUnwalkedMembers) {
  const auto g = must_build_one(R"({
    "allOf": [{"$ref": "#/x-extra/a"}],
    "x-extra": {"a": {"properties": {"b": {"$ref": "#/x-extra/c"}}}, "c": {"type": "string"}}
  })");
  // "x-extra" is no walked keyword, so "/x-extra" itself never becomes a location. Only referenced
  // members are walked, and then their walked keywords. The reference inside "/x-extra/a" reaches
  // "/x-extra/c" in turn.
  EXPECT_EQ(pointers(g), (std::vector<std::string>{"", "/allOf/0", "/x-extra/a",
                                                   "/x-extra/a/properties/b", "/x-extra/c"}));
  ASSERT_EQ(g.resolved_references.size(), 2u);
  EXPECT_EQ(g.resolved_references[0].target, location_of(g, "/x-extra/a"));
  EXPECT_EQ(g.resolved_references[1].target, location_of(g, "/x-extra/c"));
}

// References to every member of one wide object that no walked keyword reaches, in reverse
// order, with a duplicate key (the first member is the target) and an escaped key: each is
// walked once and resolves to its own member.
TEST(ReferenceResolution, DiscoveryWalksManyMembersOfOneObject) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kMembers = 3'000;
#else
  constexpr int kMembers = 20'000;
#endif
  // "x" opens with an escaped key "a/b", then k0 through k(n-1), then a repeated "k0" holding
  // "not".
  std::string text = R"({"x":{"a/b":{"type":"null"},)";
  for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":{},";
  text += R"("k0":{"not":{}}},"allOf":[{"$ref":"#/x/a~1b"})";
  // References run from k(n-1) down to k0, after the reference to "a~1b".
  for (int i = kMembers; i-- > 0;) text += R"(,{"$ref":"#/x/k)" + std::to_string(i) + "\"}";
  text += "]}";
  const auto g = must_build_one(text);
  // Root, the allOf items, and each referenced member once; the duplicate "k0" is not walked.
  ASSERT_EQ(g.locations.size(), 1u + 2u * (kMembers + 1u));
  ASSERT_EQ(g.resolved_references.size(), kMembers + 1u);
  EXPECT_EQ(g.locations[g.resolved_references[0].target].pointer, "/x/a~1b");
  for (int i = 0; i < kMembers; ++i) {
    // Index 0 is "a~1b", and the reversed loop puts k(n-1) at index 1. So member ki sits at index
    // n - i, and k0 is last.
    const auto& r = g.resolved_references[static_cast<std::size_t>(kMembers - i)];
    ASSERT_EQ(g.locations[r.target].pointer, "/x/k" + std::to_string(i));
  }
  // The first "k0" member is the target, so the later one's "not" is never reached.
  EXPECT_FALSE(g.documents[0].pointer_index.contains(std::string("/x/k0/not")));
}

TEST(ReferenceResolution, DependenciesAreWalkedAndResolve) {
  // A draft-07 schema whose reference sits in "dependencies".
  const auto g = must_build_one("{" + std::string(kDraft7) + R"(, "$id": "http://x/d.json",
    "dependencies": {"a": {"$ref": "#/definitions/b"}, "c": ["a"]},
    "definitions": {"b": {"type": "integer"}}})");
  // In draft-07, "dependencies" and "definitions" are walked keywords, while the array under "c"
  // is not a schema.
  EXPECT_EQ(pointers(g), (std::vector<std::string>{"", "/dependencies/a", "/definitions/b"}));
  ASSERT_EQ(g.resolved_references.size(), 1u);
  EXPECT_EQ(g.resolved_references[0].target, location_of(g, "/definitions/b"));
}

TEST(ReferenceResolution, RetrievalAliasesResolve) {
  const auto g = must_build({
      {"http://x/main.json", R"({"$ref": "http://x/other.json#/$defs/a"})"},
      {"http://x/other.json", R"({"$id": "http://y/canonical.json", "$defs": {"a": {}}})"},
  });
  // The retrieval URI is an alias and not a second resource, so the two documents give two
  // resources.
  ASSERT_EQ(g.resources.size(), 2u);
  // The canonical index is searched both by shared string and by string_view, and both keys map to
  // one resource.
  const std::uint32_t other =
      g.canonical_index.at(std::make_shared<const std::string>("http://y/canonical.json"));
  EXPECT_EQ(g.canonical_index.find(std::string_view("http://x/other.json"))->second, other);
  ASSERT_EQ(g.resolved_references.size(), 1u);
  EXPECT_EQ(g.resolved_references[0].resource, other);
  EXPECT_EQ(g.locations[g.resolved_references[0].target].pointer, "/$defs/a");
}

TEST(ReferenceResolution, ResolutionErrors) {
  struct Case {
    std::vector<DocumentSource> docs;
    ErrorCode code;
    std::string message;
    std::string pointer;
    std::string keyword;
    std::string observed;
  };
  // The pointer is that of the reference keyword itself, and the observed text is the raw
  // reference. "#1a" is no registered anchor, since the document registers "a1".
  const std::vector<Case> cases = {
      {{{std::nullopt, R"({"$ref": "#/n", "n": 1})"}},
       ErrorCode::ReferenceResolution,
       "JSON Pointer does not identify a schema location",
       "/$ref",
       "$ref",
       "#/n"},
      {{{std::nullopt, R"({"allOf": [{"$dynamicRef": "#/missing"}]})"}},
       ErrorCode::ReferenceResolution,
       "JSON Pointer does not identify a schema location",
       "/allOf/0/$dynamicRef",
       "$dynamicRef",
       "#/missing"},
      {{{std::nullopt, R"({"$anchor": "a1", "not": {"$ref": "#1a"}})"}},
       ErrorCode::ReferenceResolution,
       "plain-name anchor is not registered in the resource",
       "/not/$ref",
       "$ref",
       "#1a"},
      {{{std::nullopt, R"({"not": {"$ref": "#nope"}})"}},
       ErrorCode::ReferenceResolution,
       "plain-name anchor is not registered in the resource",
       "/not/$ref",
       "$ref",
       "#nope"},
      {{{"http://x/a.json", R"({"$ref": "b.json"})"}},
       ErrorCode::ReferenceResolution,
       "schema resource is not registered",
       "/$ref",
       "$ref",
       "b.json"},
      {{{std::nullopt, R"({"$ref": "http://nowhere/x#/y"})"}},
       ErrorCode::ReferenceResolution,
       "schema resource is not registered",
       "/$ref",
       "$ref",
       "http://nowhere/x#/y"},
      // An anchor of another resource is not one of the referring resource.
      {{{"http://x/a.json",
         R"({"$defs": {"b": {"$id": "b.json", "$anchor": "in"}}, "$ref": "#in"})"}},
       ErrorCode::ReferenceResolution,
       "plain-name anchor is not registered in the resource",
       "/$ref",
       "$ref",
       "#in"},
  };
  for (const Case& c : cases) {
    const auto g = build_graph(c.docs);
    ASSERT_FALSE(g.has_value()) << c.observed;
    expect_reference_error(g.error(), c.code, c.message, c.pointer, c.keyword, c.observed);
  }
}

TEST(ReferenceResolution, DiscoveryErrorsCarryNoPointer) {
  // Without retrieval URI, "//h#/x" (it has an authority) and "other.json" name other documents
  // relative to the default base: not registered, reported by the resolution pass.
  const auto authority = build_one(R"({"$ref": "//h#/x"})");
  ASSERT_FALSE(authority.has_value());
  expect_reference_error(authority.error(), ErrorCode::ReferenceResolution,
                         "schema resource is not registered", "/$ref", "$ref", "//h#/x");
  const auto relative = build_one(R"({"not": {"$ref": "other.json"}})");
  ASSERT_FALSE(relative.has_value());
  expect_reference_error(relative.error(), ErrorCode::ReferenceResolution,
                         "schema resource is not registered", "/not/$ref", "$ref", "other.json");
  // "~2" is no valid escape; only "~0" and "~1" are. This error is checked as a plain error,
  // unlike the resolution failures above.
  const auto escape = build_one(R"({"$ref": "#/a~2"})");
  ASSERT_FALSE(escape.has_value());
  expect_plain_error(escape.error(), ErrorCode::ReferenceResolution,
                     "JSON Pointer contains an invalid escape", "/a~2");
}

TEST(ReferenceResolution, ResolutionWorkBoundary) {
  // Walk items: root, /allOf/0, /allOf/1, /x/a (discovered), the repeated /allOf/0 of the second
  // "allOf" (a revisit) = 5; occurrences 3. Exactly 8 units succeed.
  const std::string text = R"({"allOf": [{"$ref": "#/x/a"}, {"$ref": "#"}], "allOf": [{}],
                               "x": {"a": {"$ref": "#/allOf/1"}}})";
  ResourceLimits limits;
  limits.max_resolution_work = 8;
  const auto ok = build_one(text, limits);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->resolved_references.size(), 3u);
  // One unit short of the 8 counted above, the build fails, reporting observed 8 against maximum
  // 7.
  limits.max_resolution_work = 7;
  const auto short_by_one = build_one(text, limits);
  ASSERT_FALSE(short_by_one.has_value());
  expect_limit_error(short_by_one.error(), LimitKind::ResolutionWork, 8, 7);
}

// --- Construction -----------------------------------------------------------------------------

TEST(GraphConstruction, AnonymousDocument) {
  // A reference to "#" resolves within an anonymous resource without any URI.
  const auto g = must_build_one(R"({"properties": {"a": {"$ref": "#"}}})");
  ASSERT_EQ(g.resources.size(), 1u);
  EXPECT_FALSE(g.resources[0].canonical_uri);
  EXPECT_TRUE(g.canonical_index.empty());
  for (const SchemaLocation& l : g.locations) EXPECT_FALSE(l.base_uri);
}

TEST(GraphConstruction, ResourcesOrderedByUri) {
  const auto g = must_build({
      {"http://x/z.json", R"({"$defs": {"b": {"$id": "b.json"}, "a": {"$id": "a.json"}}})"},
      {std::nullopt, R"({"$ref": "http://x/b.json"})"},
      {"http://x/m.json", "{}"},
  });
  std::vector<std::string> uris;
  for (const SchemaResource& r : g.resources)
    uris.push_back(std::string(shared_view(r.canonical_uri)));
  // The anonymous second document has no canonical URI, shows as empty text and sorts first. Then
  // come a, b, m and z in byte order, whatever order the documents and "$defs" members were given
  // in.
  EXPECT_EQ(uris, (std::vector<std::string>{"", "http://x/a.json", "http://x/b.json",
                                            "http://x/m.json", "http://x/z.json"}));
  ASSERT_EQ(g.resolved_references.size(), 1u);
  EXPECT_EQ(g.resolved_references[0].resource, 2u);
}

TEST(GraphConstruction, RetrievalUriCollidingWithAnotherCanonicalUri) {
  // The first document's "$id" claims the URI that the second document is retrieved from.
  const auto g = build_graph({
      {"http://x/a.json", R"({"$id": "http://x/b.json"})"},
      {"http://x/b.json", "{}"},
  });
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().code, ErrorCode::DuplicateResource);
}

TEST(GraphConstruction, GraphBytesBoundary) {
  const std::vector<DocumentSource> docs = {
      {"http://x/a.json",
       R"({"$anchor": "q", "$defs": {"b": {"$id": "b.json", "$ref": "a.json#q"}}})"}};
  // The unbudgeted build measures the retained estimate that serves as the exact boundary.
  const auto g = must_build(docs);
  ResourceLimits limits;
  // At exactly the estimate the build passes; one byte less fails with observed equal to the
  // estimate.
  limits.max_graph_bytes = g.retained_bytes;
  const auto exact = build_graph(docs, limits);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->retained_bytes, g.retained_bytes);
  limits.max_graph_bytes = g.retained_bytes - 1;
  const auto over = build_graph(docs, limits);
  ASSERT_FALSE(over.has_value());
  expect_limit_error(over.error(), LimitKind::ResourceGraphBytes, g.retained_bytes,
                     g.retained_bytes - 1);
}

TEST(GraphConstruction, BuildBytesBoundaryFollowsThePeak) {
  const std::vector<DocumentSource> docs = {
      {std::nullopt, R"({"allOf": [{"$ref": "#/x"}, {"properties": {"a": {}}}], "x": {}})"}};
  // The reference into "x" adds a discovery step, so the peak differs from a walk of keywords
  // alone.
  const auto g = must_build(docs);
  ResourceLimits limits;
  // A budget at the peak passes and one byte less is refused with a build-bytes limit.
  limits.max_build_bytes = g.peak_build_bytes;
  EXPECT_TRUE(build_graph(docs, limits).has_value());
  limits.max_build_bytes = g.peak_build_bytes - 1;
  const auto over = build_graph(docs, limits);
  ASSERT_FALSE(over.has_value());
  ASSERT_TRUE(over.error().limit.has_value());
  EXPECT_EQ(over.error().limit->kind, LimitKind::ResourceBuildBytes);
}

TEST(GraphConstruction, SameDocumentsInEveryOrderGiveIdenticalGraphs) {
  // Two documents are anonymous. References cross documents and reach an embedded resource, a
  // dynamic anchor and an unwalked member.
  std::vector<DocumentSource> docs = {
      {"http://x/a.json",
       R"({"$ref": "b.json#/$defs/x", "$defs": {"in": {"$id": "in.json", "$anchor": "i"}}})"},
      {"http://x/b.json",
       R"({"$defs": {"x": {"$dynamicAnchor": "d", "$ref": "a.json"}}, "not": {"$dynamicRef": "#d"}})"},
      {std::nullopt, R"({"$ref": "http://x/in.json#i"})"},
      {std::nullopt, R"({"$id": "http://x/c.json", "x-u": {"a": {}}, "$ref": "#/x-u/a"})"},
  };
  // Starting from sorted order, next_permutation visits all 24 orders of the four documents before
  // returning false.
  std::vector<std::size_t> order = {0, 1, 2, 3};
  std::optional<std::string> first;
  do {
    std::vector<DocumentSource> permuted;
    for (const std::size_t i : order) permuted.push_back(docs[i]);
    const auto g = must_build(permuted);
    // graph_text renders the graph as text, so any difference in ordering or indices between
    // orders shows as a text mismatch against the first build.
    const std::string text = graph_checks::graph_text(g);
    if (!first) {
      first = text;
    } else {
      EXPECT_EQ(text, *first);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace velquarix
