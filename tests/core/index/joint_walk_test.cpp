// The joint walk against per-token ByteDfa walks (random automata x random vocabularies, and the
// JSON string body automaton x o200k_base in every state), the pre-order walk against the memo
// walk (random tries, broken ones included, and the real tokenizers), the packed table's shape
// checks and errors, and the scratch's generation wrap.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/index/delta_index.hpp"
#include "core/index/detail/preorder_walk.hpp"
#include "core/index/joint_walk.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/vocab/processor.hpp"
#include "core/vocab/vocabulary.hpp"
#include "tests/core/index/index_test_support.hpp"
#include "tests/support/live_chain_automaton.hpp"

namespace velquarix {
namespace {

using index_test::random_dfa;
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

// The row through the memo walk alone.
std::vector<std::uint32_t> memo_walked(const ByteTrie& trie, const ByteDfa& dfa,
                                       std::uint32_t state, JointWalkScratch& scratch,
                                       std::uint64_t width) {
  auto mask = new_token_mask(width);
  EXPECT_TRUE(mask.has_value());
  auto r = detail::memo_joint_walk_state(trie, dfa, state, scratch, *mask);
  EXPECT_TRUE(r.has_value()) << r.error();
  return mask->words;
}

// Random deterministic automaton of 1 .. max_states states over bytes drawn from `alphabet`.
// The tokens' byte strings and ids in the tokens' order, for the reference rows.
TokenList token_list_of(const std::vector<Token>& tokens) {
  TokenList list;
  for (const Token& t : tokens) {
    list.bytes.push_back(t.bytes);
    list.ids.push_back(t.ids);
  }
  return list;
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

// More states than the dense fill table takes, and more state x class cells than the pre-order
// walk's table holds: the fill and the lazy rows take the pre-order walk with rows made on demand
// for the few states these tokens reach; rows unchanged.
TEST(JointWalk, LargeAutomatonGetsRowsOnDemand) {
  auto dfa = from_regex("(?:[ab]c?){0,700}");
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  ASSERT_GT(dfa->state_count(), kDenseFillMaxStates);
  const JointWalkScratch probe;
  ASSERT_GT(dfa->state_count() * dfa->class_count(), probe.step_rows.size());
  const std::vector<Token> tokens = {{"a", {0}},   {"ab", {1}}, {"abc", {2}}, {"ac", {3}},
                                     {"acb", {4}}, {"b", {5}},  {"cc", {6}},  {"cab", {7}}};
  const TokenList list = token_list_of(tokens);
  auto trie = trie_of(tokens);
  ASSERT_TRUE(trie.has_value());
  const auto table = packed(*trie, *dfa, 8);
  auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
  ASSERT_TRUE(scratch.has_value());
  for (std::uint32_t s = 0; s < dfa->state_count(); ++s) {
    const auto want = index_test::reference_row(*dfa, s, list, 8);
    ASSERT_EQ(table[s], want[0]) << s;
    auto mask = new_token_mask(8);
    ASSERT_TRUE(mask.has_value());
    ASSERT_EQ(detail::preorder_joint_walk(*trie, *dfa, s, *scratch, *mask),
              s == ByteDfa::kDead ? detail::PreorderWalk::Declined : detail::PreorderWalk::Done)
        << s;
    ASSERT_EQ(mask->words, want) << s;
    ASSERT_EQ(walked(*trie, *dfa, s, *scratch, 8), want) << s;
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
  for (std::uint32_t k = 0; k < 256; ++k) wrapping->set_class_memo(k, 1, 1);
  wrapping->generation = 0xFFFF'FFFFu - 2;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
      // The memo walk is the one with the stamps (the pre-order walk takes these rows).
      EXPECT_EQ(memo_walked(*trie, dfa, s, *wrapping, id), memo_walked(*trie, dfa, s, *fresh, id))
          << s;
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
    // The walk above was the pre-order one (the dead state goes to the memo walk).
    auto mask = new_token_mask(width);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(detail::preorder_joint_walk(*trie, *dfa, s, *scratch, *mask),
              s == ByteDfa::kDead ? detail::PreorderWalk::Declined : detail::PreorderWalk::Done)
        << s;
  }
  std::uint64_t start_bits = 0;
  for (std::uint64_t w = 0; w < wpr; ++w) {
    start_bits += static_cast<std::uint64_t>(std::popcount(table[dfa->start() * wpr + w]));
  }
  EXPECT_EQ(start_bits, 195'375u);
}

// A JSON string of at most 64 characters (2,436 states, 43 classes: far more cells than the
// pre-order walk's table holds) x o200k_base, from states inside the string: the pre-order walk
// finishes with rows made on demand (freeing rows on the long tokens) and gives the memo walk's
// rows.
TEST(JointWalk, BoundedStringRowsOnDemandO200k) {
  VQ_O200K_OR_SKIP(v);
  auto dfa = from_regex("\"" + std::string(JSON_STRING_CHAR_PATTERN) + "{0,64}\"");
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  const JointWalkScratch probe;
  ASSERT_GT(dfa->state_count() * dfa->class_count(), probe.step_rows.size());
  auto trie = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
  ASSERT_TRUE(trie.has_value()) << trie.error();
  auto fast = new_joint_walk_scratch(trie->max_walk_stack());
  auto memo = new_joint_walk_scratch(trie->max_walk_stack());
  ASSERT_TRUE(fast.has_value() && memo.has_value());
#ifdef __SANITIZE_ADDRESS__
  const std::vector<std::string> prefixes = {"\"", "\"" + std::string(40, 'a')};
#else
  const std::vector<std::string> prefixes = {"\"",
                                             "\"a",
                                             "\"" + std::string(30, 'a'),
                                             "\"" + std::string(63, 'a'),
                                             "\"\xc3",
                                             "\"\xe4\xb8",
                                             "\"\\",
                                             "\"\\u00",
                                             "\"" + std::string(60, ' ') + "\xe4"};
#endif
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    const auto s = dfa->walk(dfa->start(), prefix);
    ASSERT_TRUE(s.has_value());
    auto mask = new_token_mask(v->mask_width());
    ASSERT_TRUE(mask.has_value());
    ASSERT_EQ(detail::preorder_joint_walk(*trie, *dfa, *s, *fast, *mask),
              detail::PreorderWalk::Done);
    ASSERT_EQ(mask->words, memo_walked(*trie, *dfa, *s, *memo, v->mask_width()));
  }
}

// The outcome of one walk: the row, or the error.
struct WalkOutcome {
  std::optional<EngineError> error;
  std::vector<std::uint32_t> words;
};

template <class Walk>
WalkOutcome walk_outcome(Walk&& walk, std::uint64_t width) {
  auto mask = new_token_mask(width);
  EXPECT_TRUE(mask.has_value());
  WalkOutcome out;
  if (auto r = walk(*mask); !r) {
    out.error = r.error();
  } else {
    out.words = mask->words;
  }
  return out;
}

// Points one random edge of the trie somewhere after its parent (no cycle), or out of the trie.
void redirect_random_edge(ByteTrie& trie, std::mt19937& rng) {
  const auto offsets = trie.node_edge_offsets();
  const std::uint32_t e = rng() % trie.edge_count();
  std::uint32_t parent = 0;
  while (offsets[parent + 1] <= e) ++parent;
  const auto span = static_cast<std::uint32_t>(trie.node_count() + 2 - parent - 1);
  ByteTrieTestAccess::edge_targets(trie)[e] = parent + 1 + rng() % span;
}

// The packed fill against the fill without the pre-order walk: the same rows, or the same error.
void expect_packed_fill_matches_reference(const ByteTrie& trie, const ByteDfa& dfa,
                                          std::uint64_t width, std::uint64_t capacity) {
  const std::uint64_t wpr = mask_words_for_width(width);
  std::vector<std::uint32_t> got(dfa.state_count() * wpr, 0), want(got);
  const auto filled = fill_packed_mask_table(trie, dfa, got, wpr, width, capacity);
  const auto reference = detail::fill_packed_rows(trie, dfa, want, wpr, width, capacity, false);
  ASSERT_EQ(filled.has_value(), reference.has_value());
  if (filled.has_value()) {
    ASSERT_EQ(got, want);
  } else {
    ASSERT_EQ(filled.error(), reference.error());
  }
}

// The walk lazy rows take (pre-order first) against the memo walk alone, on random tries: sorted
// and unsorted records, many byte classes, widths too narrow for some ids, scratches too small
// for the walk, and edges redirected forward or out of the trie. Same rows, same errors, for
// lazy rows and for the packed fill; and on the clean cases the pre-order walk itself finishes.
TEST(JointWalk, PreorderWalkMatchesTheMemoWalk) {
  std::mt19937 rng(4242);
  int clean = 0, clean_done = 0;
  for (int round = 0; round < kRandomRounds; ++round) {
    SCOPED_TRACE(round);
    std::string alphabet;
    for (int i = 0, n = 2 + static_cast<int>(rng() % 9); i < n; ++i) {
      alphabet.push_back(static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 4));
    }
    std::sort(alphabet.begin(), alphabet.end());
    alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
    const ByteDfa dfa = random_dfa(rng, alphabet);
    std::set<std::string> words;
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
      std::string w(1 + rng() % 6, 'a');
      for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
      words.insert(w);
    }
    std::vector<Token> tokens;
    std::uint32_t next_id = 0;
    for (const std::string& w : words) {
      std::vector<std::uint32_t> ids{next_id};
      next_id += 1 + rng() % 3;
      if (rng() % 4 == 0) ids.push_back(next_id++);
      tokens.push_back({w, ids});
    }
    // Unsorted records still give pre-order ids (labels need not ascend); a record equal to or a
    // prefix of the one before is refused, which this round then skips.
    const bool sorted = rng() % 4 != 0;
    if (!sorted) std::shuffle(tokens.begin(), tokens.end(), rng);
    auto trie = trie_of(tokens);
    if (!trie.has_value()) continue;
    bool redirected = false;
    if (trie->edge_count() > 0 && rng() % 5 == 0) {
      redirect_random_edge(*trie, rng);
      redirected = true;
    }
    const bool narrow = rng() % 6 == 0;
    const std::uint64_t width = narrow ? rng() % (next_id + 1) : next_id + rng() % 40;
    const bool small = rng() % 5 == 0;
    const std::uint64_t capacity = small ? rng() % (trie->max_walk_stack() + 1)
                                         : trie->max_walk_stack() + (rng() % 3 == 0 ? 40 : 0);
    // One scratch per side, reused across states (an empty stack grows to one pair on first use,
    // on both sides alike).
    auto fast_scratch = new_joint_walk_scratch(capacity);
    auto memo_scratch = new_joint_walk_scratch(capacity);
    ASSERT_TRUE(fast_scratch.has_value() && memo_scratch.has_value());
    for (std::uint32_t s = 0; s <= dfa.state_count(); ++s) {
      SCOPED_TRACE(s);
      const WalkOutcome want = walk_outcome(
          [&](TokenMask& m) {
            return detail::memo_joint_walk_state(*trie, dfa, s, *memo_scratch, m);
          },
          width);
      const WalkOutcome got = walk_outcome(
          [&](TokenMask& m) { return joint_walk_state(*trie, dfa, s, *fast_scratch, m); }, width);
      ASSERT_EQ(got.error, want.error);
      ASSERT_EQ(got.words, want.words);
      if (!redirected && !narrow && !small && s != ByteDfa::kDead && s < dfa.state_count()) {
        auto mask = new_token_mask(width);
        ASSERT_TRUE(mask.has_value());
        const auto walk = detail::preorder_joint_walk(*trie, dfa, s, *fast_scratch, *mask);
        clean += 1;
        if (walk == detail::PreorderWalk::Done) {
          clean_done += 1;
          EXPECT_EQ(mask->words, want.words);
        }
      }
    }
    // The packed fill, with the same number as its stack fuel, against the fill without the
    // pre-order walk.
    ASSERT_NO_FATAL_FAILURE(expect_packed_fill_matches_reference(*trie, dfa, width, capacity));
  }
  EXPECT_GT(clean, 0);
  EXPECT_EQ(clean_done, clean);
}

// Automata with more state x class cells than the pre-order walk's table holds, so that it makes
// rows only for the states a walk reaches, frees them when the table is full and declines when
// freeing gains too little: the same rows and errors as the memo walk, for lazy rows and for the
// packed fill, on random tries with long tokens (many states per walk).
TEST(JointWalk, RowsOnDemandMatchTheMemoWalk) {
  std::mt19937 rng(9090);
  const JointWalkScratch probe;
  int done = 0, walks = 0;
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 12;
#else
  constexpr int kRounds = 80;
#endif
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string alphabet;
    for (int i = 0, n = 3 + static_cast<int>(rng() % 40); i < n; ++i) {
      alphabet.push_back(static_cast<char>(rng() % 2 == 0 ? rng() % 256 : 'a' + rng() % 26));
    }
    std::sort(alphabet.begin(), alphabet.end());
    alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
    // Mostly a chain (state s steps to s + 1 or near it) so that long tokens stay alive through
    // many states, with random edges besides.
    GraphSpec graph;
    const std::uint32_t n = 200 + rng() % 600;
    graph.states.resize(n);
    for (std::uint32_t q = 0; q < n; ++q) {
      graph.states[q].accepting = rng() % 4 == 0;
      for (const char ch : alphabet) {
        if (rng() % 4 == 0) continue;
        const std::uint32_t to =
            rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % n) : (q + 1 + rng() % 3) % n;
        graph.states[q].transitions.push_back({static_cast<std::uint8_t>(ch), to});
      }
    }
    graph.states[0].accepting = true;
    graph.start = 0;
    auto dfa = from_graph_spec(std::move(graph));
    ASSERT_TRUE(dfa.has_value());
    if (dfa->state_count() * dfa->class_count() <= probe.step_rows.size()) continue;
    std::set<std::string> words;
    for (int i = 0, count = 20 + static_cast<int>(rng() % 150); i < count; ++i) {
      std::string w(1 + rng() % 24, 'a');
      for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
      words.insert(w);
    }
    std::vector<Token> tokens;
    std::uint32_t next_id = 0;
    for (const std::string& w : words) tokens.push_back({w, {next_id++}});
    auto trie = trie_of(tokens);
    ASSERT_TRUE(trie.has_value());
    // Now and then the checked walk: an edge pointed elsewhere (forward or out of the trie), or a
    // stack shorter than the trie needs.
    bool broken = false;
    if (rng() % 6 == 0) {
      redirect_random_edge(*trie, rng);
      broken = true;
    }
    const bool narrow = rng() % 8 == 0;
    const std::uint64_t width = narrow ? rng() % (next_id + 1) : next_id + rng() % 40;
    const bool small = rng() % 6 == 0;
    const std::uint64_t capacity =
        small ? rng() % (trie->max_walk_stack() + 1) : trie->max_walk_stack();
    auto fast_scratch = new_joint_walk_scratch(capacity);
    auto memo_scratch = new_joint_walk_scratch(capacity);
    ASSERT_TRUE(fast_scratch.has_value() && memo_scratch.has_value());
    // A sample of states, the dead state and one beyond the automaton included.
    std::vector<std::uint32_t> states = {0, static_cast<std::uint32_t>(dfa->state_count())};
    for (int i = 0; i < 24; ++i) {
      states.push_back(static_cast<std::uint32_t>(rng() % dfa->state_count()));
    }
    for (const std::uint32_t s : states) {
      SCOPED_TRACE(s);
      const WalkOutcome want = walk_outcome(
          [&](TokenMask& m) {
            return detail::memo_joint_walk_state(*trie, *dfa, s, *memo_scratch, m);
          },
          width);
      const WalkOutcome got = walk_outcome(
          [&](TokenMask& m) { return joint_walk_state(*trie, *dfa, s, *fast_scratch, m); }, width);
      ASSERT_EQ(got.error, want.error);
      ASSERT_EQ(got.words, want.words);
      if (!narrow && !broken && !small && s != ByteDfa::kDead && s < dfa->state_count()) {
        auto mask = new_token_mask(width);
        ASSERT_TRUE(mask.has_value());
        walks += 1;
        if (detail::preorder_joint_walk(*trie, *dfa, s, *fast_scratch, *mask) ==
            detail::PreorderWalk::Done) {
          done += 1;
          ASSERT_EQ(mask->words, want.words);
        }
      }
    }
    // The packed fill (every row) in every fourth round.
    if (round % 4 != 0) continue;
    ASSERT_NO_FATAL_FAILURE(expect_packed_fill_matches_reference(*trie, *dfa, width, capacity));
  }
  EXPECT_GT(walks, 0);
  EXPECT_GT(done, walks / 2);  // most walks finish without the memo walk
}

// One path of 300 states ("x", "xa", "xaa", ...): more rows than the table has slots, none of
// them held by a pending edge, so the walk frees rows as it goes and finishes. The same path with
// a dead "b" sibling at every level keeps every row on the path held: the walk declines once the
// slots run out, and the memo walk gives the row.
TEST(JointWalk, RowsOnDemandFreeOrDecline) {
  auto dfa = from_regex("xa{0,1100}");
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  const JointWalkScratch probe;
  ASSERT_GT(dfa->state_count() * dfa->class_count(), probe.step_rows.size());
  for (const bool branching : {false, true}) {
    SCOPED_TRACE(branching);
    std::vector<Token> tokens;
    std::uint32_t id = 0;
    for (int k = 0; k < 300; ++k) {
      const std::string path = "x" + std::string(static_cast<std::size_t>(k), 'a');
      tokens.push_back({path, {id++}});
      if (branching) tokens.push_back({path + "b", {id++}});
    }
    std::sort(tokens.begin(), tokens.end(),
              [](const Token& a, const Token& b) { return a.bytes < b.bytes; });
    const TokenList list = token_list_of(tokens);
    auto trie = trie_of(tokens);
    ASSERT_TRUE(trie.has_value());
    auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
    ASSERT_TRUE(scratch.has_value());
    const auto want = index_test::reference_row(*dfa, dfa->start(), list, id);
    auto mask = new_token_mask(id);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(detail::preorder_joint_walk(*trie, *dfa, dfa->start(), *scratch, *mask),
              branching ? detail::PreorderWalk::Declined : detail::PreorderWalk::Done);
    if (!branching) {
      EXPECT_EQ(mask->words, want);
    }
    EXPECT_EQ(walked(*trie, *dfa, dfa->start(), *scratch, id), want);
    // The packed fill takes the same roads for every state.
    const auto table = packed(*trie, *dfa, id);
    const std::uint64_t wpr = mask_words_for_width(id);
    for (std::uint32_t s = 0; s < dfa->state_count(); s += 97) {
      const std::vector<std::uint32_t> row(table.begin() + s * wpr, table.begin() + (s + 1) * wpr);
      ASSERT_EQ(row, index_test::reference_row(*dfa, s, list, id)) << s;
    }
  }
}

// States 1 .. states - 1 in a cycle, every byte its own class and leading to the next state.
ByteDfa byte_chain_automaton(std::uint32_t states) {
  auto dfa = test_support::live_chain_automaton(states, 256);
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

// Rows of 256 classes leave ten slots; one path of distinct states frees eight of them per free
// (the start row and the row being expanded stay), so a path of 2,058 bytes takes exactly the
// 256 frees a walk may make and finishes, and one byte more declines; the row is right both ways.
TEST(JointWalk, RowsOnDemandFreeCap) {
  const ByteDfa dfa = byte_chain_automaton(2'200);
  for (const std::size_t length : {std::size_t{2'058}, std::size_t{2'059}}) {
    SCOPED_TRACE(length);
    const std::vector<Token> tokens = {{"a", {0}}, {std::string(length, 'a'), {1}}};
    auto trie = trie_of(tokens);
    ASSERT_TRUE(trie.has_value());
    auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
    ASSERT_TRUE(scratch.has_value());
    auto mask = new_token_mask(2);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(detail::preorder_joint_walk(*trie, dfa, dfa.start(), *scratch, *mask),
              length == 2'058 ? detail::PreorderWalk::Done : detail::PreorderWalk::Declined);
    EXPECT_EQ(walked(*trie, dfa, dfa.start(), *scratch, 2), std::vector<std::uint32_t>{3u});
  }
}

// A first child that branches at every level: the memo walk's stack stays at ten pairs, but the
// pre-order walk keeps nine pending siblings per level, declines with a scratch of ten, and the
// memo walk gives the row; with more room it finishes itself. Same rows either way.
TEST(JointWalk, PreorderWalkOutOfPendingRoom) {
  std::vector<Token> tokens;
  std::uint32_t id = 0;
  for (int level = 0; level < 6; ++level) {
    for (char digit = '0'; digit <= '9'; ++digit) {
      tokens.push_back({std::string(static_cast<std::size_t>(level), '0') + digit, {id++}});
    }
  }
  std::sort(tokens.begin(), tokens.end(),
            [](const Token& a, const Token& b) { return a.bytes < b.bytes; });
  const TokenList list = token_list_of(tokens);
  auto trie = trie_of(tokens);
  ASSERT_TRUE(trie.has_value());
  ASSERT_EQ(trie->max_walk_stack(), 10u);
  auto dfa = from_regex("[0-9]*");
  ASSERT_TRUE(dfa.has_value());
  const auto want = index_test::reference_row(*dfa, dfa->start(), list, id);
  for (const std::uint64_t capacity : {std::uint64_t{10}, std::uint64_t{64}}) {
    SCOPED_TRACE(capacity);
    auto scratch = new_joint_walk_scratch(capacity);
    ASSERT_TRUE(scratch.has_value());
    auto mask = new_token_mask(id);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(detail::preorder_joint_walk(*trie, *dfa, dfa->start(), *scratch, *mask),
              capacity == 10 ? detail::PreorderWalk::Declined : detail::PreorderWalk::Done);
    EXPECT_EQ(walked(*trie, *dfa, dfa->start(), *scratch, id), want);
  }
}

// The JSON string body automaton over the other real vocabularies: every state's row through the
// pre-order walk, which finishes on each, equals the memo walk's (the sanitizer build takes four
// states).
TEST(JointWalk, PreorderWalkOnRealTokenizers) {
  auto dfa = from_regex(JSON_STRING_BODY_PATTERN);
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  struct Fixture {
    std::string_view name;
    std::uint32_t eos;
    bool hex_list;
  };
  constexpr Fixture kFixtures[] = {
      {"cl100k_base", 100'257, true},      {"gpt2", 50'256, false},
      {"phi3-mini", 32'000, false},        {"falcon-7b", 11, false},
      {"whisper-large-v3", 50'256, false},
  };
  for (const Fixture& f : kFixtures) {
    VQ_SKIP_WITHOUT_FIXTURE(test_support::tokenizer_fixture(f.name));
  }
  int tested = 0;
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    std::optional<VocabularyHandle> handle;
    if (f.hex_list) {
      const auto file = test_support::read_fixture_tokens(std::string(f.name));
      ASSERT_TRUE(file.has_value());
      BuildMemoryGate gate(std::chrono::seconds(1), 1, 4'294'967'296ULL, Stage::L4Bind);
      auto permit = acquire_memory_permit(gate, 2'147'483'648ULL);
      ASSERT_TRUE(permit.has_value());
      auto v = build_vocabulary_from_id_ordered(file->token_bytes, file->byte_offsets,
                                                file->present, f.eos, std::nullopt, *permit);
      ASSERT_TRUE(v.has_value()) << v.error();
      release_memory_permit(std::move(*permit));
      handle = std::move(*v);
    } else {
      const auto text = index_test::read_tokenizer_definition(f.name);
      ASSERT_TRUE(text.has_value());
      auto map = vocabulary_from_tokenizer_json(
          std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), f.eos);
      ASSERT_TRUE(map.has_value()) << map.error().message;
      auto v = build_vocabulary_from_token_map(std::move(*map), std::nullopt);
      ASSERT_TRUE(v.has_value()) << v.error();
      handle = std::move(*v);
    }
    const CanonicalVocabulary& v = *handle->canonical;
    auto trie = build_vocabulary_trie(v.prepared(), v.fingerprint(), kTrieCacheBuildLimits);
    ASSERT_TRUE(trie.has_value()) << trie.error();
    auto fast = new_joint_walk_scratch(trie->max_walk_stack());
    auto memo = new_joint_walk_scratch(trie->max_walk_stack());
    ASSERT_TRUE(fast.has_value() && memo.has_value());
#ifdef __SANITIZE_ADDRESS__
    const std::vector<std::uint32_t> states = {dfa->start(), 2, 7, 25};
#else
    std::vector<std::uint32_t> states;
    for (std::uint32_t s = 1; s < dfa->state_count(); ++s) states.push_back(s);
#endif
    for (const std::uint32_t s : states) {
      auto mask = new_token_mask(v.mask_width());
      ASSERT_TRUE(mask.has_value());
      ASSERT_EQ(detail::preorder_joint_walk(*trie, *dfa, s, *fast, *mask),
                detail::PreorderWalk::Done)
          << s;
      ASSERT_EQ(mask->words, memo_walked(*trie, *dfa, s, *memo, v.mask_width())) << s;
    }
    tested += 1;
  }
  EXPECT_EQ(tested, static_cast<int>(std::size(kFixtures)));
}

}  // namespace
}  // namespace velquarix
