// The joint walk against per-token ByteDfa walks (random automata x random vocabularies, and the
// JSON string body automaton x o200k_base in every state), the packed table's shape checks and
// errors, and the scratch's generation wrap.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/index/delta_index.hpp"
#include "core/index/joint_walk.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "tests/core/index/index_test_support.hpp"

namespace velquarix {
namespace {

using index_test::Token;
using index_test::TokenList;
using index_test::trie_of;

#ifdef __SANITIZE_ADDRESS__
constexpr int kRandomRounds = 60;
#else
constexpr int kRandomRounds = 400;
#endif

std::vector<std::uint32_t> packed(const ByteTrie& trie, const ByteDfa& dfa, std::uint64_t width,
                                  Result<void>* status = nullptr) {
  const std::uint64_t wpr = mask_words_for_width(width);
  std::vector<std::uint32_t> table(dfa.state_count() * wpr, 0);
  auto r = fill_packed_mask_table(trie, dfa, table, wpr, width, trie.max_walk_stack());
  if (status != nullptr) {
    *status = r;
  } else {
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  return table;
}

std::vector<std::uint32_t> walked(const ByteTrie& trie, const ByteDfa& dfa, std::uint32_t state,
                                  JointWalkScratch& scratch, std::uint64_t width) {
  auto mask = new_token_mask(width);
  EXPECT_TRUE(mask.has_value());
  auto r = joint_walk_state(trie, dfa, state, scratch, *mask);
  EXPECT_TRUE(r.has_value()) << r.error();
  return mask->words;
}

// Random deterministic automaton over bytes drawn from `alphabet`.
ByteDfa random_dfa(std::mt19937& rng, const std::string& alphabet) {
  GraphSpec graph;
  const std::uint32_t n = 1 + rng() % 7;
  graph.states.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    graph.states[s].accepting = rng() % 3 == 0;
    for (const char ch : alphabet) {
      if (rng() % 3 == 0) continue;
      graph.states[s].transitions.push_back(
          {static_cast<std::uint8_t>(ch), static_cast<std::uint32_t>(rng() % n)});
    }
  }
  graph.states[rng() % n].accepting = true;
  graph.start = static_cast<std::uint32_t>(rng() % n);
  auto dfa = from_graph_spec(std::move(graph));
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

TEST(JointWalk, RandomAutomataAgainstPerTokenWalks) {
  std::mt19937 rng(2026);
  const std::string alphabet = "ab\xc3\x80z";
  for (int round = 0; round < kRandomRounds; ++round) {
    SCOPED_TRACE(round);
    const ByteDfa dfa = random_dfa(rng, alphabet);
    std::set<std::string> words;
    const int count = static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) {
      std::string w(1 + rng() % 5, 'a');
      for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
      words.insert(w);
    }
    TokenList list;
    std::vector<Token> tokens;
    std::uint32_t next_id = 0;
    for (const std::string& w : words) {
      std::vector<std::uint32_t> ids{next_id};
      next_id += 1 + rng() % 3;
      if (rng() % 4 == 0) ids.push_back(next_id++);  // a second id on the same bytes
      tokens.push_back({w, ids});
      list.bytes.push_back(w);
      list.ids.push_back(ids);
    }
    const std::uint64_t width = next_id + rng() % 40;
    auto trie = trie_of(tokens);
    ASSERT_TRUE(trie.has_value());
    const auto table = packed(*trie, dfa, width);
    const std::uint64_t wpr = mask_words_for_width(width);
    auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
    ASSERT_TRUE(scratch.has_value());
    auto delta = build_delta_index(dfa, *trie, BindMode::TrieDelta, ArtifactProvenance{});
    ASSERT_TRUE(delta.has_value()) << delta.error();
    ASSERT_EQ(delta->rows.size(), dfa.state_count());
    for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
      const auto want = index_test::reference_row(dfa, s, list, width);
      const std::vector<std::uint32_t> row(table.begin() + s * wpr, table.begin() + (s + 1) * wpr);
      EXPECT_EQ(row, want) << "packed row of state " << s;
      EXPECT_EQ(walked(*trie, dfa, s, *scratch, width), want) << "walked row of state " << s;
      // The delta row: the packed row's ids, each with the state its bytes reach.
      std::set<std::pair<std::uint32_t, std::uint32_t>> got_pairs;
      for (const DeltaPair& p : delta->rows[s]) got_pairs.insert({p.token_id, p.next_state});
      EXPECT_EQ(got_pairs.size(), delta->rows[s].size());
      std::set<std::pair<std::uint32_t, std::uint32_t>> want_pairs;
      for (std::size_t i = 0; i < list.bytes.size(); ++i) {
        if (s == ByteDfa::kDead) continue;
        const auto end = dfa.walk(s, list.bytes[i]);
        if (!end) continue;
        for (const std::uint32_t id : list.ids[i]) want_pairs.insert({id, *end});
      }
      EXPECT_EQ(got_pairs, want_pairs) << "delta row of state " << s;
    }
  }
}

// More states than the dense fill table takes: the fill walks with the memo, rows unchanged.
TEST(JointWalk, LargeAutomatonUsesTheMemoWalk) {
  auto dfa = from_regex("(?:[ab]c?){0,700}");
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  ASSERT_GT(dfa->state_count(), kDenseFillMaxStates);
  const std::vector<Token> tokens = {{"a", {0}},   {"ab", {1}}, {"abc", {2}}, {"ac", {3}},
                                     {"acb", {4}}, {"b", {5}},  {"cc", {6}},  {"cab", {7}}};
  TokenList list;
  for (const Token& t : tokens) {
    list.bytes.push_back(t.bytes);
    list.ids.push_back(t.ids);
  }
  auto trie = trie_of(tokens);
  ASSERT_TRUE(trie.has_value());
  const auto table = packed(*trie, *dfa, 8);
  for (std::uint32_t s = 0; s < dfa->state_count(); ++s) {
    ASSERT_EQ(table[s], index_test::reference_row(*dfa, s, list, 8)[0]) << s;
  }
}

TEST(JointWalk, DeadStatePrefixesAndWidthEdges) {
  // Accepts "ab" and "abc" only.
  auto dfa = from_regex("abc?");
  ASSERT_TRUE(dfa.has_value());
  const std::vector<Token> tokens = {{"a", {3}}, {"abd", {5}}, {"b", {7}}};
  auto trie = trie_of(tokens);
  ASSERT_TRUE(trie.has_value());
  const auto table = packed(*trie, *dfa, 8);
  EXPECT_EQ(table[ByteDfa::kDead], 0u);     // the dead state's row
  EXPECT_EQ(table[dfa->start()], 1u << 3);  // "a" marked though "abd" dies below it
  const std::uint32_t after_ab = *dfa->walk(dfa->start(), "ab");
  EXPECT_EQ(table[after_ab], 0u);  // no token starts with c

  // Leaf id = width fails; width - 1 sets the last bit.
  const std::vector<Token> last = {{"a", {39}}};
  auto t39 = trie_of(last);
  ASSERT_TRUE(t39.has_value());
  Result<void> status;
  auto narrow = packed(*t39, *dfa, 39, &status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                                              "a token id exceeds the mask vocab size"));
  auto wide = packed(*t39, *dfa, 40, &status);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(wide[dfa->start() * 2 + 1], 1u << 7);

  // The one-state walk reports set_mask_bit's error.
  auto scratch = new_joint_walk_scratch(t39->max_walk_stack());
  ASSERT_TRUE(scratch.has_value());
  auto mask = new_token_mask(39);
  ASSERT_TRUE(mask.has_value());
  auto r = joint_walk_state(*t39, *dfa, dfa->start(), *scratch, *mask);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate,
                                         "token id is outside the mask vocab size")
                           .with_observed("39"));
}

TEST(JointWalk, ShapeChecksInOrder) {
  struct ShapeCase {
    std::uint64_t states, table, wpr, width;
    std::string_view want;
    ErrorCode code;
  };
  constexpr auto kOob = ErrorCode::ArtifactOutOfBounds;
  constexpr auto kLimit = ErrorCode::InternalLimitExceeded;
  const ShapeCase kCases[] = {
      {3, 6, 2, 33, "", kOob},  // width 33: two words per row
      {3, 3, 1, 33, "packed words_per_row does not match ceil(vocab_size / 32)", kOob},
      {3, 6, 2, 32, "packed words_per_row does not match ceil(vocab_size / 32)", kOob},
      {0, 0, 2, 33, "", kOob},  // zero states, empty table
      {0, 1, 2, 33, "packed rows length does not match state_count * words_per_row", kOob},
      {3, 5, 2, 33, "packed rows length does not match state_count * words_per_row", kOob},
      {1ULL << 62, 0, 134'217'728, 4'294'967'296ULL, "packed rows length overflows", kLimit},
      {1, 1, 0, 0, "packed rows length does not match state_count * words_per_row", kOob},
      {5, 0, 0, 0, "", kOob},  // width 0: rows of no words
  };
  for (const ShapeCase& c : kCases) {
    SCOPED_TRACE(c.want);
    auto r = detail::check_packed_table_shape(c.states, c.table, c.wpr, c.width);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), EngineError::make(c.code, Stage::L4Bind, c.want));
    }
  }
  // The same checks through the fill itself.
  auto dfa = from_regex("a");
  auto trie = trie_of({{"a", {0}}});
  ASSERT_TRUE(dfa.has_value() && trie.has_value());
  std::vector<std::uint32_t> table(dfa->state_count() * 2, 0);
  auto r = fill_packed_mask_table(*trie, *dfa, table, 1, 33, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "packed words_per_row does not match ceil(vocab_size / 32)");
  r = fill_packed_mask_table(*trie, *dfa, std::span(table).first(3), 2, 33, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "packed rows length does not match state_count * words_per_row");
  EXPECT_TRUE(fill_packed_mask_table(*trie, *dfa, table, 2, 33, 8).has_value());
  EXPECT_EQ(table[dfa->start() * 2], 1u);
}

TEST(JointWalk, StackFuelAndScratch) {
  auto dfa = from_regex("[a-c]*");
  ASSERT_TRUE(dfa.has_value());
  auto trie = trie_of({{"ab", {0}}, {"ac", {1}}, {"b", {2}}});  // max_walk_stack 2
  ASSERT_TRUE(trie.has_value());
  ASSERT_EQ(trie->max_walk_stack(), 2u);
  std::vector<std::uint32_t> table(dfa->state_count(), 0);
  const EngineError fuel_error = EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                                   "joint-walk stack exceeds the build fuel");
  auto r = fill_packed_mask_table(*trie, *dfa, table, 1, 3, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fuel_error);
  // More fuel than the trie needs changes nothing.
  std::fill(table.begin(), table.end(), 0);
  ASSERT_TRUE(fill_packed_mask_table(*trie, *dfa, table, 1, 3, 1'000'000).has_value());
  EXPECT_EQ(table[dfa->start()], 7u);

  // A scratch smaller than the walk needs: the stack would outgrow it.
  auto small = new_joint_walk_scratch(1);
  ASSERT_TRUE(small.has_value());
  auto mask = new_token_mask(3);
  ASSERT_TRUE(mask.has_value());
  auto w = joint_walk_state(*trie, *dfa, dfa->start(), *small, *mask);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), fuel_error);
  auto none = new_joint_walk_scratch(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->stack.empty());

  auto huge = new_joint_walk_scratch(~std::uint64_t{0});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                            "walk stack allocation failed"));
}

TEST(JointWalk, NodeOutOfRange) {
  auto dfa = from_regex("[a-c]*");
  auto trie = trie_of({{"ab", {0}}, {"b", {1}}});
  ASSERT_TRUE(dfa.has_value() && trie.has_value());
  ByteTrieTestAccess::edge_targets(*trie)[0] = static_cast<std::uint32_t>(trie->node_count());
  const EngineError want = EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                                             "trie node id is out of range");
  Result<void> status;
  packed(*trie, *dfa, 2, &status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), want);
  auto delta = build_delta_index(*dfa, *trie, BindMode::TrieDelta, ArtifactProvenance{});
  ASSERT_FALSE(delta.has_value());
  EXPECT_EQ(delta.error(), want);
}

// Stamps are cleared once when the generation wraps; every row stays what a fresh scratch gives.
TEST(JointWalk, GenerationWrapChangesNoRow) {
  std::mt19937 rng(7);
  const ByteDfa dfa = random_dfa(rng, "abc");
  std::vector<Token> tokens;
  std::uint32_t id = 0;
  for (const char* w : {"a", "aa", "ab", "abc", "b", "ba", "bb", "c", "ca", "cab", "cc"}) {
    tokens.push_back({w, {id++}});
  }
  auto trie = trie_of(tokens);
  ASSERT_TRUE(trie.has_value());
  auto fresh = new_joint_walk_scratch(trie->max_walk_stack());
  auto wrapping = new_joint_walk_scratch(trie->max_walk_stack());
  ASSERT_TRUE(fresh.has_value() && wrapping.has_value());
  // Stale stamps that would match a wrapped generation if they were not cleared.
  wrapping->class_stamps.fill(1);
  wrapping->class_targets.fill(1);
  wrapping->generation = 0xFFFF'FFFFu - 2;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
      EXPECT_EQ(walked(*trie, dfa, s, *wrapping, id), walked(*trie, dfa, s, *fresh, id)) << s;
    }
  }
  EXPECT_LT(wrapping->generation, 1000u);  // it wrapped
}

// Every state of the JSON string body automaton x o200k_base, both walks against per-token
// walks; the start state admits 195,375 of the 199,998 tokens.
TEST(JointWalk, JsonStringBodyO200k) {
  VQ_O200K_OR_SKIP(v);
  auto dfa = from_regex(JSON_STRING_BODY_PATTERN);
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  auto trie = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
  ASSERT_TRUE(trie.has_value()) << trie.error();
  const TokenList list = index_test::token_list_of(*v);
  const std::uint64_t width = v->mask_width();
  const std::uint64_t wpr = mask_words_for_width(width);
  const auto table = packed(*trie, *dfa, width);
  auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
  ASSERT_TRUE(scratch.has_value());
  for (std::uint32_t s = 0; s < dfa->state_count(); ++s) {
    const auto want = index_test::reference_row(*dfa, s, list, width);
    const std::vector<std::uint32_t> row(table.begin() + s * wpr, table.begin() + (s + 1) * wpr);
    ASSERT_EQ(row, want) << "packed row of state " << s;
    ASSERT_EQ(walked(*trie, *dfa, s, *scratch, width), want) << "walked row of state " << s;
  }
  std::uint64_t start_bits = 0;
  for (std::uint64_t w = 0; w < wpr; ++w) {
    start_bits += static_cast<std::uint64_t>(std::popcount(table[dfa->start() * wpr + w]));
  }
  EXPECT_EQ(start_bits, 195'375u);
}

}  // namespace
}  // namespace velquarix
