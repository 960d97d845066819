// AutomatonGraph::create over the flat form gives what it gives over StateSpecs, errors included.

#include <gtest/gtest.h>

#include <random>

#include "core/automaton/graph.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

// row_offsets ends up with one more entry than there are states; row s spans [row_offsets[s],
// row_offsets[s+1]) in transitions.
FlatGraphSpec flatten(const std::vector<StateSpec>& states, std::uint32_t start) {
  FlatGraphSpec flat;
  flat.start = start;
  flat.row_offsets.push_back(0);
  for (const StateSpec& s : states) {
    flat.accepting.push_back(s.accepting ? 1 : 0);
    flat.transitions.insert(flat.transitions.end(), s.transitions.begin(), s.transitions.end());
    flat.row_offsets.push_back(static_cast<std::uint32_t>(flat.transitions.size()));
  }
  return flat;
}

TEST(FlatGraphSpec, SameGraphsAndErrorsAsStateSpecs) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    // n ranges over 0..5, so empty graphs are generated too.
    const std::uint32_t n = rng() % 6;
    std::vector<StateSpec> states(n);
    for (StateSpec& s : states) {
      s.accepting = rng() % 2 == 0;
      const int count = static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) {
        // Small bytes and targets one past the end now and then: duplicates and bad targets.
        s.transitions.push_back({static_cast<std::uint8_t>('a' + rng() % 4),
                                 static_cast<std::uint32_t>(rng() % (n + 1))});
      }
    }
    // The start may equal n, which is one past the last state, so that error results are also
    // compared; with n == 0 any start is out of range.
    const std::uint32_t start = n == 0 ? 0 : rng() % (n + 1);
    auto want = AutomatonGraph::create(states, start);
    auto got = AutomatonGraph::create(flatten(states, start));
    // Both forms must fail on the same inputs and with equal errors; on success, the layout must
    // match field by field.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    EXPECT_EQ(got->start, want->start);
    ASSERT_EQ(got->states.size(), want->states.size());
    for (std::size_t i = 0; i < want->states.size(); ++i) {
      EXPECT_EQ(got->states[i].first_edge, want->states[i].first_edge);
      EXPECT_EQ(got->states[i].edge_count, want->states[i].edge_count);
      EXPECT_EQ(got->states[i].accepting, want->states[i].accepting);
    }
    ASSERT_EQ(got->edges.size(), want->edges.size());
    for (std::size_t i = 0; i < want->edges.size(); ++i) {
      EXPECT_EQ(got->edges[i].bytes, want->edges[i].bytes);
      EXPECT_EQ(got->edges[i].target, want->edges[i].target);
    }
  }
}

TEST(FlatGraphSpec, OffsetsThatDoNotDescribeTheTransitions) {
  // State 0 reads 'a' to accepting state 1, giving offsets {0, 1, 1} over one transition.
  FlatGraphSpec good = flatten({{false, {{'a', 1}}}, {true, {}}}, 0);
  ASSERT_TRUE(AutomatonGraph::create(good).has_value());
  std::vector<FlatGraphSpec> bad(4, good);
  bad[0].row_offsets.pop_back();   // too few offsets
  bad[1].row_offsets = {0, 1, 0};  // decreasing
  bad[2].row_offsets = {0, 1, 2};  // past the transitions
  bad[3].row_offsets = {1, 1, 1};  // not starting at 0
  // Each broken offset list is reported with the same Malformed code and message that
  // nondeterminism uses.
  for (const FlatGraphSpec& spec : bad) {
    auto g = AutomatonGraph::create(spec);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().code, ErrorCode::Malformed);
    EXPECT_EQ(g.error().message, "graph is not deterministic");
  }
}

}  // namespace
}  // namespace velquarix
