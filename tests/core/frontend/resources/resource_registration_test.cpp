// Canonical resources, retrieval aliases and anchors: URI counting, the anchor namespace, the
// plain-name rule, the count budgets at their boundaries, and the build-byte checks (quick and
// full) with the peak they leave.

#include "core/frontend/resources/resource_registration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "core/frontend/resources/container_capacity.hpp"
#include "core/frontend/resources/graph_builder.hpp"
#include "resource_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::expect_limit_error;
using testing_support::expect_plain_error;
using testing_support::shared;

// A fresh builder that differs from the default only in its limits, so each test can pin one
// budget at a small boundary.
GraphBuilder builder_with(const ResourceLimits& limits) {
  GraphBuilder b;
  b.limits = limits;
  return b;
}

// A default ReferenceSlots holds the all-ones 32-bit value in both slots, and the target kinds
// keep fixed numeric values in a 4-byte enum.
TEST(GraphRecords, NoneValuesAndTargetKinds) {
  const ReferenceSlots slots;
  EXPECT_EQ(slots.static_reference, 0xFFFF'FFFFu);
  EXPECT_EQ(slots.dynamic_reference, 0xFFFF'FFFFu);
  EXPECT_EQ(static_cast<std::uint32_t>(TargetKind::ResourceRoot), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(TargetKind::PointerFragment), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(TargetKind::PlainNameAnchor), 2u);
  static_assert(sizeof(TargetKind) == 4);
}

TEST(RegisterCanonicalResource, UriCountedOnceAndRetrievalUrisFree) {
  GraphBuilder b = builder_with(default_resource_limits());
  // As the builder is prepared: a document's retrieval URI is already counted.
  ASSERT_TRUE(insert_seen_uri(b, shared("http://x.com/a")).value());
  b.total_uri_bytes = 14;

  auto root = register_canonical_resource(b, 0, shared("http://x.com/a"));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, 0u);
  EXPECT_EQ(b.total_uri_bytes, 14u);  // equal to a retrieval URI: nothing added
  auto embedded = register_canonical_resource(b, 0, shared("http://x.com/b"));
  ASSERT_TRUE(embedded.has_value());
  EXPECT_EQ(b.total_uri_bytes, 28u);  // a new URI: its length, once
  // A resource with no URI takes the next index, 2, and charges no URI bytes.
  auto anonymous = register_canonical_resource(b, 0, nullptr);
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(*anonymous, 2u);
  EXPECT_EQ(b.total_uri_bytes, 28u);

  const SchemaResource& r = b.resources[1];
  EXPECT_EQ(*r.canonical_uri, "http://x.com/b");
  EXPECT_EQ(r.document, 0u);
  EXPECT_EQ(r.root_location, 0u);
  EXPECT_TRUE(r.static_anchors.empty() && r.dynamic_anchors.empty());
  EXPECT_EQ(b.canonical_index.at(r.canonical_uri), 1u);
  EXPECT_EQ(b.canonical_index.find(std::string_view("http://x.com/a"))->second, 0u);
  // The running total kept step by step must equal a full recount after each kind of registration.
  EXPECT_EQ(b.build_bytes, recompute_build_bytes(b).value());

  auto again = register_canonical_resource(b, 0, shared("http://x.com/b"));
  ASSERT_FALSE(again.has_value());
  expect_plain_error(again.error(), ErrorCode::DuplicateResource,
                     "duplicate canonical schema-resource URI", "http://x.com/b");
  // An alias blocks the URI too.
  ASSERT_TRUE(register_retrieval_alias(b, shared("http://x.com/c"), 2).has_value());
  auto aliased = register_canonical_resource(b, 0, shared("http://x.com/c"));
  ASSERT_FALSE(aliased.has_value());
  expect_plain_error(aliased.error(), ErrorCode::DuplicateResource,
                     "duplicate canonical schema-resource URI", "http://x.com/c");
}

TEST(RegisterCanonicalResource, UriBudgets) {
  ResourceLimits limits;
  limits.max_uri_bytes = 14;
  limits.max_total_uri_bytes = 20;
  GraphBuilder b = builder_with(limits);
  auto too_long = register_canonical_resource(b, 0, shared("http://x.com/ab"));
  ASSERT_FALSE(too_long.has_value());
  expect_limit_error(too_long.error(), LimitKind::UriBytes, 15, 14);

  b = builder_with(limits);
  ASSERT_TRUE(register_canonical_resource(b, 0, shared("http://x.com/a")).has_value());
  // Each URI fits alone, but the second would lift the total from 14 to 28, past 20; the error
  // reports the total it would reach.
  auto total = register_canonical_resource(b, 0, shared("http://x.com/b"));
  ASSERT_FALSE(total.has_value());
  expect_limit_error(total.error(), LimitKind::UriBytes, 28, 20);
}

TEST(RegisterCanonicalResource, ResourceCountBoundary) {
  ResourceLimits limits;
  limits.max_resources = 3;
  GraphBuilder b = builder_with(limits);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Anonymous resources take indices 0, 1 and 2 and fill the budget of three exactly.
    EXPECT_EQ(register_canonical_resource(b, 0, nullptr).value(), i);
  }
  auto got = register_canonical_resource(b, 0, shared("http://x.com/z"));
  ASSERT_FALSE(got.has_value());
  // The fourth reports the count it would reach, 4, against the limit 3.
  expect_limit_error(got.error(), LimitKind::ResourceCount, 4, 3);
  EXPECT_TRUE(b.seen_uris.empty());  // the count is checked before the URI is looked at
}

TEST(RegisterRetrievalAlias, SameResourceNoChangeOtherResourceCollides) {
  GraphBuilder b = builder_with(default_resource_limits());
  ASSERT_TRUE(register_canonical_resource(b, 0, shared("http://x.com/a")).has_value());
  ASSERT_TRUE(register_canonical_resource(b, 1, shared("http://x.com/b")).has_value());
  const std::uint64_t uri_total = b.total_uri_bytes;
  const std::size_t entries = b.canonical_index.size();

  // Aliasing a resource to its own canonical URI is accepted and adds no index entry.
  ASSERT_TRUE(register_retrieval_alias(b, shared("http://x.com/a"), 0).has_value());
  EXPECT_EQ(b.canonical_index.size(), entries);

  // The same URI aimed at resource 1 clashes with resource 0's canonical URI.
  auto collides = register_retrieval_alias(b, shared("http://x.com/a"), 1);
  ASSERT_FALSE(collides.has_value());
  expect_plain_error(collides.error(), ErrorCode::DuplicateResource,
                     "retrieval URI collides with another schema resource", "http://x.com/a");

  ASSERT_TRUE(register_retrieval_alias(b, shared("http://y.com/alias"), 1).has_value());
  EXPECT_EQ(b.canonical_index.find(std::string_view("http://y.com/alias"))->second, 1u);
  EXPECT_EQ(b.total_uri_bytes, uri_total);  // aliases charge no URI budget
  EXPECT_EQ(b.build_bytes, recompute_build_bytes(b).value());
}

// In the table a plain name starts with an ASCII letter and continues with ASCII letters, digits,
// '-', '.', ':' or '_'. An empty name, a leading digit or punctuation, a space, '/', '#',
// non-ASCII bytes and an embedded NUL all fail. Each case also checks that register_anchor gives
// the same verdict as is_plain_name.
TEST(PlainName, Table) {
  struct Case {
    std::string_view name;
    bool plain;
  };
  const Case cases[] = {
      {"", false},
      {"1a", false},
      {"a b", false},
      {"_a", false},
      {"-a", false},
      {".a", false},
      {"a/b", false},
      {"a#", false},
      {"\xc3\xa9", false},
      {"a\xc3\xa9", false},
      {std::string_view("a\0", 2), false},
      {"a", true},
      {"Z", true},
      {"a1", true},
      {"a-b.c:d_e9", true},
      {"Zz09-._:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plain_name(c.name), c.plain);
    GraphBuilder b = builder_with(default_resource_limits());
    ASSERT_TRUE(register_canonical_resource(b, 0, nullptr).has_value());
    // Each case gets a fresh builder with one anonymous resource, so a valid name never meets a
    // duplicate.
    auto got = register_anchor(b, 0, 0, c.name, false);
    EXPECT_EQ(got.has_value(), c.plain);
    if (!c.plain) {
      // A rejected name comes back as the observed value of a Malformed error.
      expect_plain_error(got.error(), ErrorCode::Malformed, "invalid schema anchor name", c.name);
    }
  }
}

TEST(RegisterAnchor, StaticAndDynamicShareOneNamespacePerResource) {
  GraphBuilder b = builder_with(default_resource_limits());
  ASSERT_TRUE(register_canonical_resource(b, 0, nullptr).has_value());
  ASSERT_TRUE(register_canonical_resource(b, 0, nullptr).has_value());
  // A static "a" in resource 0. A dynamic "a" in the same resource then clashes, because both
  // kinds share one name table.
  ASSERT_TRUE(register_anchor(b, 0, 7, "a", false).has_value());
  auto clash = register_anchor(b, 0, 8, "a", true);
  ASSERT_FALSE(clash.has_value());
  expect_plain_error(clash.error(), ErrorCode::DuplicateAnchor,
                     "duplicate static or dynamic anchor in one resource", "a");
  // The same name in another resource is its own anchor.
  ASSERT_TRUE(register_anchor(b, 1, 9, "a", true).has_value());
  // Anchor indices are global across resources: 0 for resource 0's "a", then 1 and 2 for resource
  // 1's "a" and "b". Each resource lists its indices by kind.
  ASSERT_TRUE(register_anchor(b, 1, 9, "b", false).has_value());

  ASSERT_EQ(b.anchors.size(), 3u);
  const GraphAnchor& dynamic = b.anchors[1];
  EXPECT_EQ(*dynamic.name, "a");
  EXPECT_EQ(dynamic.resource, 1u);
  EXPECT_EQ(dynamic.location, 9u);
  EXPECT_TRUE(dynamic.is_dynamic);
  EXPECT_EQ(b.resources[0].static_anchors, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(b.resources[1].dynamic_anchors, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(b.resources[1].static_anchors, (std::vector<std::uint32_t>{2}));
  // The anchor record and the resource's index share the name.
  const auto found = b.resources[1].anchor_index.find(std::string_view("a"));
  ASSERT_NE(found, b.resources[1].anchor_index.end());
  EXPECT_EQ(found->second, 1u);
  // The index key and the anchor record hold the same shared string, not two copies.
  EXPECT_EQ(found->first.get(), dynamic.name.get());

  // Only resources 0 and 1 exist, so resource 2 is refused with no observed value.
  auto unknown = register_anchor(b, 2, 0, "c", false);
  ASSERT_FALSE(unknown.has_value());
  expect_plain_error(unknown.error(), ErrorCode::Malformed, "resource ID is invalid", std::nullopt);
  EXPECT_EQ(b.build_bytes, recompute_build_bytes(b).value());
}

TEST(RegisterAnchor, AnchorCountBoundaries) {
  ResourceLimits limits;
  limits.max_anchors_per_resource = 2;
  limits.max_total_anchors = 3;
  GraphBuilder b = builder_with(limits);
  ASSERT_TRUE(register_canonical_resource(b, 0, nullptr).has_value());
  ASSERT_TRUE(register_canonical_resource(b, 0, nullptr).has_value());
  // Resource 0 reaches its per-resource cap of 2 with one static and one dynamic anchor, so both
  // kinds count toward it.
  ASSERT_TRUE(register_anchor(b, 0, 0, "a", false).has_value());
  ASSERT_TRUE(register_anchor(b, 0, 0, "b", true).has_value());
  auto per_resource = register_anchor(b, 0, 0, "c", false);
  ASSERT_FALSE(per_resource.has_value());
  expect_limit_error(per_resource.error(), LimitKind::AnchorCount, 3, 2);

  // This is the third anchor overall and meets the total cap of 3; the next one on resource 1
  // would be the fourth.
  ASSERT_TRUE(register_anchor(b, 1, 0, "a", false).has_value());
  auto total = register_anchor(b, 1, 0, "b", false);
  ASSERT_FALSE(total.has_value());
  expect_limit_error(total.error(), LimitKind::AnchorCount, 4, 3);

  // Both counts are checked before the name's duplicate test.
  auto both = register_anchor(b, 0, 0, "a", false);
  ASSERT_FALSE(both.has_value());
  // Both caps are exceeded here, per resource at 3 over 2 and in total at 4 over 3, and the
  // per-resource one is reported.
  expect_limit_error(both.error(), LimitKind::AnchorCount, 3, 2);
}

// A builder holding one prepared document, charged once as the road does before the first
// registration; `max_build_bytes` is set relative to that first estimate.
GraphBuilder prepared_builder(std::uint64_t headroom, std::uint64_t* first_estimate) {
  GraphBuilder b = builder_with(default_resource_limits());
  GraphDocument doc;
  doc.text = shared(std::string(1000, ' '));
  doc.retrieval_uri = shared("http://x.com/a");
  doc.ast_bytes = 4000;
  EXPECT_TRUE(add_graph_document(b, std::move(doc)).has_value());
  // The retrieval URI is marked seen as preparation does, before the first estimate is taken.
  EXPECT_TRUE(insert_seen_uri(b, b.documents[0].retrieval_uri).value());
  const std::uint64_t e0 = running_build_bytes(b).value();
  b.peak_build_bytes = 5500;  // the registry and the parsed tree, charged before the builder
  // The budget leaves exactly `headroom` bytes above the first estimate, so a test can set it one
  // byte either side of what the first resource needs.
  b.limits.max_build_bytes = e0 + headroom;
  EXPECT_TRUE(charge_build_bytes(b, 0).has_value());
  *first_estimate = e0;
  return b;
}

TEST(BuildBytes, SmallBudgetFailsTheFirstRegistration) {
  std::uint64_t e0 = 0;
  {
    // The quick check refuses the resource before it is appended; the peak stays.
    GraphBuilder b = prepared_builder(135, &e0);
    EXPECT_EQ(b.build_bytes, e0);
    const std::uint64_t peak = b.peak_build_bytes;
    auto got = register_canonical_resource(b, 0, nullptr);
    ASSERT_FALSE(got.has_value());
    // With 135 bytes of room, the quick check reports the 136 bytes a new resource needs: e0 + 136
    // against e0 + 135.
    expect_limit_error(got.error(), LimitKind::ResourceBuildBytes, e0 + 136, e0 + 135);
    EXPECT_TRUE(b.resources.empty());
    EXPECT_EQ(b.peak_build_bytes, peak);
  }
  {
    // The quick check passes (equal is allowed); the full estimate after the append does not, and
    // the peak rises to it all the same.
    GraphBuilder b = prepared_builder(136, &e0);
    auto got = register_canonical_resource(b, 0, nullptr);
    ASSERT_FALSE(got.has_value());
    const std::uint64_t e1 = recompute_build_bytes(b).value();
    // The full estimate counts more than the quick check's 136, so exact room for the quick check
    // still fails.
    EXPECT_GT(e1, e0 + 136);
    expect_limit_error(got.error(), LimitKind::ResourceBuildBytes, e1, e0 + 136);
    // A failed registration still leaves build_bytes and the peak at the full estimate e1.
    EXPECT_EQ(b.build_bytes, e1);
    EXPECT_EQ(b.peak_build_bytes, e1);
  }
}

TEST(BuildBytes, ChargeExtraPeakAndOverflow) {
  GraphBuilder b = builder_with(default_resource_limits());
  ASSERT_TRUE(register_canonical_resource(b, 0, nullptr).has_value());
  const std::uint64_t e = b.build_bytes;
  b.limits.max_build_bytes = e + 100;

  ASSERT_TRUE(charge_build_bytes(b, 100).has_value());  // equal to the budget
  EXPECT_EQ(b.build_bytes, e);                          // the extra is not stored
  EXPECT_EQ(b.peak_build_bytes, e + 100);
  // One byte over fails, yet the peak records the attempted e + 101.
  auto over = charge_build_bytes(b, 101);
  ASSERT_FALSE(over.has_value());
  expect_limit_error(over.error(), LimitKind::ResourceBuildBytes, e + 101, e + 100);
  EXPECT_EQ(b.peak_build_bytes, e + 101);

  // An overflowing sum fails and changes nothing.
  b.build_bytes = 0;
  auto overflow = charge_build_bytes(b, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(overflow.has_value());
  expect_plain_error(overflow.error(), ErrorCode::InternalLimitExceeded,
                     "schema resource size overflow or allocation failure", std::nullopt);
  EXPECT_EQ(b.build_bytes, 0u);
  EXPECT_EQ(b.peak_build_bytes, e + 101);

  // The quick check: equal passes, one more fails, an overflowing sum is the size error.
  b.build_bytes = e;
  EXPECT_TRUE(check_build_headroom(b, 100).has_value());
  auto quick = check_build_headroom(b, 101);
  ASSERT_FALSE(quick.has_value());
  expect_limit_error(quick.error(), LimitKind::ResourceBuildBytes, e + 101, e + 100);
  auto quick_overflow = check_build_headroom(b, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(quick_overflow.has_value());
  // The overflow is a plain size error, so it carries no limit record.
  EXPECT_FALSE(quick_overflow.error().limit.has_value());
}

TEST(SumGraphBytes, SumsTwelveTermsAndRefusesOverflow) {
  std::array<std::uint64_t, 12> terms{};
  // Terms 1 to 12 sum to 78.
  for (std::size_t i = 0; i < terms.size(); ++i) terms[i] = i + 1;
  EXPECT_EQ(sum_graph_bytes(terms).value(), 78u);
  // Terms 1 to 11 sum to 66, so this last term brings the total to exactly the largest uint64
  // value, which is accepted.
  terms[11] = std::numeric_limits<std::uint64_t>::max() - 66;
  EXPECT_EQ(sum_graph_bytes(terms).value(), std::numeric_limits<std::uint64_t>::max());
  // Raising the first term by one pushes the sum one past the maximum, and it is refused.
  terms[0] = 2;
  auto over = sum_graph_bytes(terms);
  ASSERT_FALSE(over.has_value());
  expect_plain_error(over.error(), ErrorCode::InternalLimitExceeded,
                     "schema resource size overflow or allocation failure", std::nullopt);
}

TEST(ContainerCapacity, HashMapsCountBucketsTimesLoadFactor) {
  SharedStringMap<std::uint32_t> map;
  EXPECT_EQ(counted_capacity(map), 0u);  // nothing allocated yet
  for (std::uint32_t i = 0; i < 100; ++i) {
    const std::uint64_t before = counted_capacity(map);
    map.emplace(shared(std::to_string(i)), i);
    // Entries never exceed the measure, and it only moves when the table rehashes.
    EXPECT_GE(counted_capacity(map), map.size());
    // A size still within the earlier measure means no rehash happened, so the measure must not
    // have moved.
    if (map.size() <= before) {
      EXPECT_EQ(counted_capacity(map), before);
    }
  }
  // The measure is the bucket count times the maximum load factor: at the default factor of 1 it
  // equals the bucket count, and at 0.5 it is half of it.
  map.max_load_factor(0.5f);
  EXPECT_EQ(counted_capacity(map), map.bucket_count() / 2);
}

}  // namespace
}  // namespace velquarix
