// The builder's running build-byte estimate against the estimate summed from scratch: random
// sequences of every accounted change (documents, resources, aliases, anchors, pointer and
// fragment entries, locations, occurrences, resolved references, slots, counted URIs), direct
// growth of the top-level arrays, reordering of the resources and the final shrink of the anchor
// arrays. After every step the two must agree, failures included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/resources/graph_builder.hpp"
#include "core/frontend/resources/resource_registration.hpp"
#include "resource_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::shared;

#ifdef __SANITIZE_ADDRESS__
constexpr int kSequences = 40;
constexpr int kSteps = 250;
#else
constexpr int kSequences = 200;
constexpr int kSteps = 400;
#endif

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}
  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }
  bool coin() { return below(2) == 0; }
  // Short texts from a small alphabet, so that keys repeat and duplicate paths are taken.
  std::string text(std::uint32_t max_length) {
    std::string s(below(max_length + 1), 'a');
    for (char& c : s) c = static_cast<char>('a' + below(4));
    return s;
  }
  std::string name() { return "n" + text(3); }
  std::string uri() { return "http://h/" + text(3); }
  SharedString maybe_uri() { return coin() ? shared(uri()) : nullptr; }

 private:
  std::mt19937 rng_;
};

void expect_estimates_agree(const GraphBuilder& b, int step) {
  const auto running = running_build_bytes(b);
  const auto scratch = recompute_build_bytes(b);
  ASSERT_EQ(running.has_value(), scratch.has_value()) << "step " << step;
  if (running) {
    ASSERT_EQ(*running, *scratch) << "step " << step;
  }
}

void random_step(GraphBuilder& b, Generator& g) {
  const auto resources = static_cast<std::uint32_t>(b.resources.size());
  const auto documents = static_cast<std::uint32_t>(b.documents.size());
  // Failures (duplicates, unknown ids) are part of the sequence: whatever they leave behind must
  // still be counted right.
  switch (g.below(15)) {
    case 0: {
      GraphDocument d;
      d.text = shared(g.text(40));
      d.retrieval_uri = g.maybe_uri();
      d.ast_bytes = g.below(1000);
      if (g.coin()) d.pointer_index.emplace("/pre", 0);  // a document arriving with entries
      (void)add_graph_document(b, std::move(d));
      break;
    }
    case 1:
      (void)register_canonical_resource(b, g.below(documents + 1), g.maybe_uri());
      break;
    case 2:
      (void)register_retrieval_alias(b, shared(g.uri()), g.below(resources + 1));
      break;
    case 3:
      (void)register_anchor(b, g.below(resources + 1), g.below(50), g.name(), g.coin());
      break;
    case 4:
      (void)index_document_pointer(b, g.below(documents + 1), "/" + g.text(6), g.below(50));
      break;
    case 5:
      (void)index_resource_fragment(b, g.below(resources + 1), "/" + g.text(6), g.below(50));
      break;
    case 6:
      (void)append_schema_location(
          b, SchemaLocation{"/" + g.text(10), g.maybe_uri(), g.below(4), g.below(4)});
      break;
    case 7:
      (void)append_reference_occurrence(
          b, ReferenceOccurrence{g.text(12), g.maybe_uri(), g.below(50), g.coin()});
      break;
    case 8:
      (void)append_resolved_reference(
          b, ResolvedReference{TargetKind::PointerFragment, 1, 0, g.below(50), g.coin()});
      break;
    case 9:
      b.reference_slots.resize(b.reference_slots.size() + g.below(5));
      break;
    case 10:
      (void)insert_seen_uri(b, shared(g.uri()));
      break;
    case 11:
      // Growth of a top-level array without a new entry.
      switch (g.below(4)) {
        case 0:
          b.locations.reserve(b.locations.capacity() + g.below(20));
          break;
        case 1:
          b.references.reserve(b.references.capacity() + g.below(20));
          break;
        case 2:
          b.anchors.reserve(b.anchors.capacity() + g.below(20));
          break;
        default:
          b.resources.reserve(b.resources.capacity() + g.below(20));
          break;
      }
      break;
    case 12: {
      // Reordering: take the resources out, put them back in reverse order.
      std::vector<SchemaResource> taken = take_schema_resources(b);
      b.resources.reserve(taken.size());
      std::reverse(taken.begin(), taken.end());
      for (SchemaResource& r : taken) ASSERT_TRUE(push_schema_resource(b, std::move(r)));
      break;
    }
    case 13:
      if (g.below(8) == 0) shrink_anchor_arrays(b);
      break;
    default:
      (void)charge_build_bytes(b, g.below(100));
      ASSERT_EQ(b.build_bytes, recompute_build_bytes(b).value());
      break;
  }
}

TEST(BuildBytesProperty, RunningEstimateEqualsFromScratchSum) {
  for (int seq = 0; seq < kSequences; ++seq) {
    SCOPED_TRACE(seq);
    Generator g(static_cast<std::uint32_t>(seq) * 7919u + 1);
    GraphBuilder b;
    for (int step = 0; step < kSteps; ++step) {
      random_step(b, g);
      ASSERT_NO_FATAL_FAILURE(expect_estimates_agree(b, step));
    }
    ASSERT_TRUE(charge_build_bytes(b, 0).has_value());
    EXPECT_EQ(b.build_bytes, recompute_build_bytes(b).value());
  }
}

TEST(BuildBytesProperty, OverflowAgreesWithCheckedSum) {
  GraphBuilder b;
  GraphDocument big;
  big.ast_bytes = std::numeric_limits<std::uint64_t>::max() - 200;
  ASSERT_TRUE(add_graph_document(b, std::move(big)).has_value());
  // 104 per document slot + 16 + ast_bytes + 16 + 16 + 16 still fits below 2^64 - 1 ...
  ASSERT_NO_FATAL_FAILURE(expect_estimates_agree(b, 0));
  ASSERT_TRUE(running_build_bytes(b).has_value());
  // ... one more document's bytes do not: both sums refuse.
  GraphDocument small;
  small.text = shared(std::string(100, 'x'));
  ASSERT_TRUE(add_graph_document(b, std::move(small)).has_value());
  ASSERT_NO_FATAL_FAILURE(expect_estimates_agree(b, 1));
  EXPECT_FALSE(running_build_bytes(b).has_value());
  const std::uint64_t peak = b.peak_build_bytes;
  auto charged = charge_build_bytes(b, 0);
  ASSERT_FALSE(charged.has_value());
  EXPECT_EQ(charged.error().message, "schema resource size overflow or allocation failure");
  EXPECT_EQ(b.peak_build_bytes, peak);
}

}  // namespace
}  // namespace velquarix
