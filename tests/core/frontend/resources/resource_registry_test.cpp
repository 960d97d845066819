// The resource budgets and the registry: the sixteen defaults field by field, every registration
// failure with each of its fields, the order of the checks, and a registry left unchanged by a
// failed registration.

#include "core/frontend/resources/resource_registry.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/frontend/resources/container_capacity.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "resource_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::expect_limit_error;
using testing_support::expect_plain_error;
using testing_support::shared;

// Each row pairs a default with its `offsetof`, listed in declaration order, so row i must sit at
// byte 8 * i. For example, `max_build_bytes` at row 14 is at offset 112 and `max_resource_depth`
// at row 15 is at 120.
TEST(ResourceLimits, DefaultsFieldByFieldInOrderAndWidth) {
  // Being `constexpr`, this line only compiles while `default_resource_limits` can be evaluated at
  // compile time.
  constexpr ResourceLimits d = default_resource_limits();
  // `value` is 64-bit, so the 32-bit depth widens without loss and every budget fits one column of
  // the table.
  struct Field {
    std::string_view name;
    std::uint64_t value;
    std::uint64_t want;
    std::size_t offset;
  };
  const Field fields[] = {
      {"max_documents", d.max_documents, 128, offsetof(ResourceLimits, max_documents)},
      {"max_resources", d.max_resources, 4096, offsetof(ResourceLimits, max_resources)},
      {"max_total_input_bytes", d.max_total_input_bytes, 16'777'216,
       offsetof(ResourceLimits, max_total_input_bytes)},
      {"max_document_bytes", d.max_document_bytes, 4'194'304,
       offsetof(ResourceLimits, max_document_bytes)},
      {"max_ast_nodes", d.max_ast_nodes, 1'000'000, offsetof(ResourceLimits, max_ast_nodes)},
      {"max_ast_bytes", d.max_ast_bytes, 134'217'728, offsetof(ResourceLimits, max_ast_bytes)},
      {"max_uri_bytes", d.max_uri_bytes, 16'384, offsetof(ResourceLimits, max_uri_bytes)},
      {"max_total_uri_bytes", d.max_total_uri_bytes, 4'194'304,
       offsetof(ResourceLimits, max_total_uri_bytes)},
      {"max_anchors_per_resource", d.max_anchors_per_resource, 4096,
       offsetof(ResourceLimits, max_anchors_per_resource)},
      {"max_total_anchors", d.max_total_anchors, 65'536,
       offsetof(ResourceLimits, max_total_anchors)},
      {"max_references", d.max_references, 1'000'000, offsetof(ResourceLimits, max_references)},
      {"max_schema_locations", d.max_schema_locations, 1'000'000,
       offsetof(ResourceLimits, max_schema_locations)},
      {"max_resolution_work", d.max_resolution_work, 4'000'000,
       offsetof(ResourceLimits, max_resolution_work)},
      {"max_graph_bytes", d.max_graph_bytes, 134'217'728,
       offsetof(ResourceLimits, max_graph_bytes)},
      {"max_build_bytes", d.max_build_bytes, 268'435'456,
       offsetof(ResourceLimits, max_build_bytes)},
      {"max_resource_depth", d.max_resource_depth, 1024,
       offsetof(ResourceLimits, max_resource_depth)},
  };
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    // The trace names the field in any failure from this iteration.
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(fields[i].value, fields[i].want);
    // Declaration order: fifteen 8-byte fields back to back, then the 4-byte depth.
    EXPECT_EQ(fields[i].offset, 8 * i);
  }
  // The offset check reads positions only, so these two asserts pin the widths as well: every wide
  // budget is `uint64_t`, and the depth is `uint32_t`.
  static_assert(std::is_same_v<decltype(ResourceLimits::max_build_bytes), std::uint64_t>);
  static_assert(std::is_same_v<decltype(ResourceLimits::max_resource_depth), std::uint32_t>);
  // Value-initialising `ResourceLimits` must give exactly the defaults. Later tests rely on this
  // when they build limits field by field from a default object.
  EXPECT_EQ(ResourceLimits{}, d);
}

// The limits are a plain public field, read at each registration. Tests may therefore tighten them
// after earlier registrations have been accepted, as the URI-order test does.
ResourceRegistry registry_with(const ResourceLimits& limits) {
  ResourceRegistry r;
  r.limits = limits;
  return r;
}

// What a failed registration must leave alone.
struct Snapshot {
  std::size_t documents;
  std::size_t uris;
  std::uint64_t input;
  std::uint64_t uri_bytes;
  explicit Snapshot(const ResourceRegistry& r)
      : documents(r.documents.size()),
        uris(r.uri_index.size()),
        input(r.total_input_bytes),
        uri_bytes(r.total_uri_bytes) {}
  // Uses `EXPECT`, not `ASSERT`, so all four differences are reported together.
  void expect_same(const ResourceRegistry& r) const {
    EXPECT_EQ(r.documents.size(), documents);
    EXPECT_EQ(r.uri_index.size(), uris);
    EXPECT_EQ(r.total_input_bytes, input);
    EXPECT_EQ(r.total_uri_bytes, uri_bytes);
  }
};

// With the default of 128 documents, indices come back as 0 to 127 in order. The 129th attempt is
// refused with observed 129, the count it would have reached, against maximum 128.
TEST(RegisterResource, DocumentCountBoundary) {
  ResourceRegistry r = registry_with(default_resource_limits());
  for (std::uint32_t i = 0; i < 128; ++i) {
    auto got = register_resource(r, std::nullopt, shared("{}"));
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, i);
  }
  const Snapshot before(r);
  auto got = register_resource(r, std::nullopt, shared("{}"));
  ASSERT_FALSE(got.has_value());
  expect_limit_error(got.error(), LimitKind::DocumentCount, 129, 128);
  before.expect_same(r);
  // Each `"{}"` adds 2 bytes, so 128 × 2 = 256. The refused document added nothing.
  EXPECT_EQ(r.total_input_bytes, 256u);
}

// A text of exactly 4,194,304 bytes is accepted. One more byte is refused, and the running total
// (8,388,609) stays far below the 16,777,216 total budget, so only the per-document budget can
// report.
TEST(RegisterResource, DocumentBytesBoundary) {
  ResourceRegistry r = registry_with(default_resource_limits());
  const std::uint64_t max = r.limits.max_document_bytes;
  auto exact = register_resource(r, std::nullopt, shared(std::string(max, ' ')));
  ASSERT_TRUE(exact.has_value());
  const Snapshot before(r);
  auto over = register_resource(r, std::nullopt, shared(std::string(max + 1, ' ')));
  ASSERT_FALSE(over.has_value());
  expect_limit_error(over.error(), LimitKind::InputBytes, max + 1, max);
  before.expect_same(r);
}

TEST(RegisterResource, InputTotalAndWhichInputBudgetReports) {
  ResourceLimits limits;
  limits.max_document_bytes = 6;
  limits.max_total_input_bytes = 10;
  ResourceRegistry r = registry_with(limits);
  ASSERT_TRUE(register_resource(r, std::nullopt, shared("123456")).has_value());
  ASSERT_TRUE(register_resource(r, std::nullopt, shared("1234")).has_value());  // total 10: equal
  const Snapshot before(r);
  // A 1-byte text fits the per-document budget of 6, but the total would reach 11 > 10. The total
  // budget reports observed 11, which is the would-be total, not the text size.
  auto total = register_resource(r, std::nullopt, shared("1"));
  ASSERT_FALSE(total.has_value());
  expect_limit_error(total.error(), LimitKind::InputBytes, 11, 10);
  // Both input budgets broken: the per-document one is checked first.
  auto both = register_resource(r, std::nullopt, shared("1234567"));
  ASSERT_FALSE(both.has_value());
  // It reports observed 7 against maximum 6, not the would-be total of 17 against 10.
  expect_limit_error(both.error(), LimitKind::InputBytes, 7, 6);
  before.expect_same(r);
}

TEST(RegisterResource, DuplicateAfterNormalisation) {
  ResourceRegistry r = registry_with(default_resource_limits());
  auto first = register_resource(r, "http://X.com:80/a", shared("{}"));
  ASSERT_TRUE(first.has_value());
  // Checks the pointer before the dereference on the next line.
  ASSERT_EQ(r.documents[0].retrieval_uri != nullptr, true);
  EXPECT_EQ(*r.documents[0].retrieval_uri, "http://x.com/a");
  // The index and the entry share one string.
  EXPECT_EQ(r.uri_index.begin()->first.get(), r.documents[0].retrieval_uri.get());
  // Lookup by `string_view` works, so the index accepts heterogeneous keys; the mapped value is
  // the document index 0.
  EXPECT_EQ(r.uri_index.find(std::string_view("http://x.com/a"))->second, 0u);
  // The running total counts the normalised length (14), not the 17 bytes given.
  EXPECT_EQ(r.total_uri_bytes, 14u);
  const Snapshot before(r);
  // The text differs (`"[]"` against `"{}"`), yet the call is still refused: identity rests on the
  // URI alone.
  auto second = register_resource(r, "http://x.com/a", shared("[]"));
  ASSERT_FALSE(second.has_value());
  expect_plain_error(second.error(), ErrorCode::DuplicateResource, "duplicate retrieval URI",
                     "http://x.com/a");
  before.expect_same(r);
}

TEST(RegisterResource, UriChecksInOrder) {
  // A row with `kind` set expects a budget error. Otherwise `observed_text` gives the refused
  // input. Order, as the rows trace it: fragment and relative checks first, then the single-URI
  // budget, then the total (14 + 14 = 28 > 27 even for a duplicate), and the duplicate check only
  // once the total fits (28 ≤ 28).
  struct Case {
    std::string_view name;
    std::uint64_t max_uri;
    std::uint64_t max_total;
    std::string_view uri;
    ErrorCode code;
    std::string_view message;
    std::optional<LimitKind> kind;
    std::uint64_t observed;
    std::uint64_t maximum;
    std::optional<std::string_view> observed_text = std::nullopt;
  };
  // A registry already holding "http://x.com/a" (14 bytes).
  const Case cases[] = {
      // The fragment fails in normalisation, before either URI budget is looked at.
      {"fragment before budgets", 1, 0, "http://x.com/b#f", ErrorCode::InvalidUri,
       "retrieval URI must not contain a non-empty fragment", std::nullopt, 0, 0,
       "http://x.com/b#f"},
      {"relative", 100, 100, "b/c", ErrorCode::InvalidUri, "retrieval URI", std::nullopt, 0, 0,
       "b/c"},
      {"one URI too long", 13, 100, "http://x.com/b", ErrorCode::InternalLimitExceeded,
       "schema resource limit exceeded", LimitKind::UriBytes, 14, 13},
      {"URI total, before the duplicate check", 100, 27, "http://x.com/a",
       ErrorCode::InternalLimitExceeded, "schema resource limit exceeded", LimitKind::UriBytes, 28,
       27},
      {"duplicate within budgets", 100, 28, "http://x.com/a", ErrorCode::DuplicateResource,
       "duplicate retrieval URI", std::nullopt, 0, 0, "http://x.com/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per row, so each starts with exactly one entry of 14 URI bytes.
    ResourceRegistry r = registry_with(default_resource_limits());
    // Seeded under default limits before tightening them. A `max_total` of 0 or 27 applied first
    // would block or change the seed itself.
    ASSERT_TRUE(register_resource(r, "http://x.com/a", shared("")).has_value());
    r.limits.max_uri_bytes = c.max_uri;
    r.limits.max_total_uri_bytes = c.max_total;
    const Snapshot before(r);
    // The 2-byte text fits the default input budgets, so only the URI checks can fail.
    auto got = register_resource(r, c.uri, shared("{}"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().stage, Stage::L1);
    // Both helpers check every remaining field of the error, so a budget error carrying observed
    // text, or a plain error carrying a limit, also fails.
    if (c.kind) {
      expect_limit_error(got.error(), *c.kind, c.observed, c.maximum);
    } else {
      expect_plain_error(got.error(), c.code, c.message, c.observed_text);
    }
    // Nothing is kept of a failed registration, the URI total included.
    before.expect_same(r);
  }
}

TEST(RegisterResource, EmptyNullAndUnnamedDocuments) {
  ResourceLimits limits;
  // Zero input budgets: any non-empty text would be refused.
  limits.max_total_input_bytes = 0;
  limits.max_document_bytes = 0;
  ResourceRegistry r = registry_with(limits);
  // Without URIs, documents only count against the document and input budgets; empty texts and
  // a null text (taken as empty) fit a zero input budget.
  ASSERT_EQ(register_resource(r, std::nullopt, shared("")).value(), 0u);
  // A null text is accepted and takes the next index, 1.
  ASSERT_EQ(register_resource(r, std::nullopt, nullptr).value(), 1u);
  ASSERT_EQ(register_resource(r, std::nullopt, shared("")).value(), 2u);
  // The stored entry holds a non-null empty string in place of the null.
  ASSERT_TRUE(r.documents[1].text != nullptr);
  EXPECT_EQ(*r.documents[1].text, "");
  // No URI was given in any of the three calls, so nothing was indexed and no URI bytes were
  // counted.
  EXPECT_TRUE(r.uri_index.empty());
  EXPECT_EQ(r.total_uri_bytes, 0u);
  // The registry takes the caller's text without copying it.
  auto text = shared("");
  // An absolute URN without a fragment is accepted as a retrieval URI. It becomes index 3 after
  // the three unnamed documents.
  ASSERT_TRUE(register_resource(r, "urn:x", text).has_value());
  EXPECT_EQ(r.documents[3].text.get(), text.get());
}

// The expected sum uses 32 bytes per document slot of capacity and each string's length plus 16.
// For example, `"12345"` gives 21 and the 14-byte URI gives 30. It adds 104 per document entry, 50
// per index slot of capacity, and a further 16 plus the URI string for the index.
TEST(RegistryBuildBytes, CountsSlotsEntriesAndIndex) {
  ResourceRegistry r = registry_with(default_resource_limits());
  ASSERT_TRUE(register_resource(r, "http://x.com/a", shared("12345")).has_value());
  ASSERT_TRUE(register_resource(r, std::nullopt, shared("123")).has_value());
  // Capacities come from `counted_capacity`, so the sum does not depend on how the containers
  // grew.
  const std::uint64_t want = 32 * counted_capacity(r.documents) +  //
                             (5 + 16) + (14 + 16) + 104 +          // first document
                             (3 + 16) + 104 +                      // second document
                             50 * counted_capacity(r.uri_index) + 16 + (14 + 16);
  // `registry_build_bytes` returns a result that is expected to hold a value here.
  EXPECT_EQ(registry_build_bytes(r).value(), want);
}

}  // namespace
}  // namespace velquarix
