// The packed fill's walk-work estimate against a literal count of what the joint walks pay.

#include "core/index/walk_work.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/index/joint_walk.hpp"
#include "tests/core/index/index_test_support.hpp"

namespace velquarix {
namespace {

using index_test::Token;
using index_test::trie_of;

// Pops plus examined edges of one plain joint walk per live state: the units the estimate bounds.
std::uint64_t counted_units(const ByteTrie& trie, const ByteDfa& dfa) {
  std::uint64_t units = 0;
  for (std::uint32_t s = 1; s < dfa.state_count(); ++s) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack = {{0, s}};
    while (!stack.empty()) {
      const auto [node, state] = stack.back();
      stack.pop_back();
      units += 1;
      const auto edges = trie_node_edges(trie, node);
      EXPECT_TRUE(edges.has_value());
      for (std::size_t e = 0; e < edges->labels.size(); ++e) {
        units += 1;
        const char byte = static_cast<char>(edges->labels[e]);
        if (const auto t = dfa.walk(state, std::string_view(&byte, 1))) {
          stack.emplace_back(edges->targets[e], *t);
        }
      }
    }
  }
  return units;
}

// Random vocabularies of words up to `max_length` bytes.
std::vector<Token> random_tokens(std::mt19937& rng, const std::string& alphabet,
                                 std::size_t max_length) {
  std::set<std::string> words;
  const int count = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < count; ++i) {
    std::string w(1 + rng() % max_length, 'a');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    words.insert(w);
  }
  std::vector<Token> tokens;
  std::uint32_t id = 0;
  for (const std::string& w : words) tokens.push_back({w, {id++}});
  return tokens;
}

// An upper bound always; exact when no token is longer than two bytes (the estimate looks two
// levels down and charges deeper subtrees whole).
TEST(PackedWalkWork, BoundsTheWalksAndIsExactTwoLevelsDeep) {
  std::mt19937 rng(38);
  const std::string alphabet = "ab\xc3\x80z";
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const ByteDfa dfa = index_test::random_dfa(rng, alphabet, 9);
    const std::size_t max_length = round % 2 == 0 ? 2 : 6;
    auto trie = trie_of(random_tokens(rng, alphabet, max_length));
    ASSERT_TRUE(trie.has_value());
    const std::uint64_t weight = packed_walk_unit_weight(dfa);
    const std::uint64_t estimate = packed_walk_work(*trie, dfa, ~std::uint64_t{0});
    const std::uint64_t counted = counted_units(*trie, dfa);
    ASSERT_EQ(estimate % weight, 0u);
    if (max_length == 2) {
      EXPECT_EQ(estimate, weight * counted);
    } else {
      EXPECT_GE(estimate, weight * counted);
    }
  }
}

TEST(PackedWalkWork, WeightsStopsAndShapes) {
  // The road's weight: rows up front, dense table, memo by class count.
  auto small = from_regex("[a-c]{0,10}");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(packed_walk_unit_weight(*small), 1u);
  auto dense = from_regex("[a-z]{0,500}|(?:aa|bb|cc|dd|ee|ff|gg|hh)");
  ASSERT_TRUE(dense.has_value());
  ASSERT_LE(dense->state_count(), kDenseFillMaxStates);
  ASSERT_GT(dense->state_count() * dense->class_count(), 3'056u);
  EXPECT_EQ(packed_walk_unit_weight(*dense), 3u);
  auto memo = from_regex("[a-z]{0,1100}|(?:aa|bb|cc|dd|ee|ff|gg|hh)");
  ASSERT_TRUE(memo.has_value());
  ASSERT_GT(memo->state_count(), kDenseFillMaxStates);
  EXPECT_EQ(packed_walk_unit_weight(*memo), 3 + memo->class_count() / 16);

  auto trie = trie_of({{"a", {0}}, {"ab", {1}}, {"abc", {2}}, {"b", {3}}});
  ASSERT_TRUE(trie.has_value());
  const std::uint64_t full = packed_walk_work(*trie, *memo, ~std::uint64_t{0});
  EXPECT_GE(full, packed_walk_unit_weight(*memo) * counted_units(*trie, *memo));
  // The sum stops once past the bound, with a value past it.
  const std::uint64_t stopped = packed_walk_work(*trie, *memo, 100);
  EXPECT_GT(stopped, 100u);
  EXPECT_LE(stopped, full);
  // A trie not shaped by its builder is charged the whole trie (5 nodes, 4 edges) per state.
  ByteTrie reshaped = *trie;
  (void)ByteTrieTestAccess::edge_targets(reshaped);
  EXPECT_EQ(packed_walk_work(reshaped, *small, ~std::uint64_t{0}),
            (small->state_count() - 1) * 9 * packed_walk_unit_weight(*small));
  // Only the dead state, or an empty trie: nothing to walk.
  auto empty_trie = trie_of({});
  ASSERT_TRUE(empty_trie.has_value());
  EXPECT_EQ(packed_walk_work(*empty_trie, *small, ~std::uint64_t{0}), small->state_count() - 1);
}

}  // namespace
}  // namespace velquarix
