/*
 * Checks that every row-serving bind mode (naive, trie-delta, lazy, packed) serves the same masks
 * as walking each token through the automaton on its own, and checks how those masks are served:
 * single rows, id lists, word and byte batch fills, session advances, states past the automaton,
 * batch length limits, packed table edges, and the lazy row cache's budget, kept failures, refused
 * allocations and concurrent requests. The shared helpers build vocabularies, automata and
 * artifacts, and all_modes binds one automaton in each serving mode, so most tests loop over the
 * same four artifacts. The tests that need the o200k_base fixture are skipped when it is absent.
 */
#include "core/runtime/mask_serving.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/ir/json_string_patterns.hpp"
#include "core/primitives/little_endian.hpp"
#include "core/runtime/detail/row_slot_access.hpp"
#include "tests/core/runtime/runtime_test_support.hpp"

namespace velquarix {
namespace {

using runtime_test::expect_error;
using runtime_test::served_row;
using runtime_test::TokenSpec;

// A state id far past any automaton built here, so it stands for an out-of-range state that must
// serve as dead.
constexpr std::uint32_t kFar = 1'000'000;

// Ids 0 to 11 carry bytes, and "b" carries two ids, 2 and 5, so both of its bits must move
// together in every row; the tests pass 12 as the vocabulary's next argument, which the rejection
// test treats as the EOS id with no bytes.
const std::vector<TokenSpec> kTokens = {{"a", {0}},   {"ab", {1}},   {"abc", {9}}, {"b", {2, 5}},
                                        {"ba", {3}},  {"c", {4}},    {"ca", {6}},  {"\"", {7}},
                                        {"aaa", {8}}, {"cab", {10}}, {"bb", {11}}};

// Every mode that serves rows, bound to one automaton.
std::vector<std::shared_ptr<const IndexArtifact>> all_modes(const runtime_test::SmallVocabulary& v,
                                                            std::shared_ptr<const ByteDfa> dfa) {
  // The order is fixed: naive, trie-delta, lazy, packed. Callers rely on it, reading modes[2] as
  // the lazy artifact, so reordering this list silently changes what they check. ClassTrieDelta is
  // left out.
  return {runtime_test::naive_shared(v, *dfa),
          runtime_test::bind_shared(v, dfa, BindMode::TrieDelta),
          runtime_test::bind_shared(v, dfa, BindMode::Lazy),
          runtime_test::bind_shared(v, dfa, BindMode::Packed)};
}

// Width 45 gives two words a row, with only 13 valid bits in the second (45 = 32 + 13), so the
// bits past the width are checked to stay clear.
TEST(MaskServing, EveryModeAgreesWithPerTokenWalks) {
  // Differential: each mode's rows, ids and batches against walking every token on its own.
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 45);  // width 45: a partial word
  // The token list is what reference_row walks token by token to build the expected rows.
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  // The pattern "x" matches no token's bytes, so even its live start state serves an empty row.
  for (const std::string_view pattern :
       {"a(b|c)*", "(ab|ba|c)*\"?", "[abc]{0,4}", "b+a", "c(ab)*c", "x", "(a|b)*(ba|cab)"}) {
    SCOPED_TRACE(pattern);
    const auto dfa = runtime_test::regex_dfa(pattern);
    const auto modes = all_modes(v, dfa);
    const auto states = static_cast<std::uint32_t>(dfa->state_count());
    for (const auto& a : modes) {
      ASSERT_NE(a, nullptr);
      SCOPED_TRACE(static_cast<int>(a->bind_mode));
      std::vector<std::uint32_t> all_states;
      std::vector<std::uint32_t> expected_batch;
      // The loop runs to states inclusive, so one id just past the automaton is served as well and
      // must match the reference row for it.
      for (std::uint32_t s = 0; s <= states; ++s) {
        // The reference row is built without any artifact, so each mode is checked against an
        // independent answer.
        const auto want = index_test::reference_row(*dfa, s, list, 45);
        EXPECT_EQ(served_row(*a, s), want) << "state " << s;
        // compute_mask_row must give the same words as the served row for every state and every
        // mode.
        auto fresh = compute_mask_row(*a, s);
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(fresh->words, want);
        std::vector<std::uint32_t> ids;
        // Ids are gathered in ascending order from bits below the width, so allowed_token_ids must
        // return them sorted.
        for (std::uint32_t t = 0; t < 45; ++t) {
          if (mask_bit(want, t)) ids.push_back(t);
        }
        EXPECT_EQ(allowed_token_ids(*a, s), ids);
        all_states.push_back(s);
        // Rows are concatenated in state order, the layout a batch fill writes when no row indices
        // are given.
        expected_batch.insert(expected_batch.end(), want.begin(), want.end());
      }
      // The buffer starts non-zero, so any word the fill leaves unwritten shows up as a mismatch.
      std::vector<std::uint32_t> words(expected_batch.size(), 0xDEADBEEF);
      ASSERT_TRUE(fill_mask_words(*a, all_states, words, std::nullopt).has_value());
      EXPECT_EQ(words, expected_batch);
      // Four bytes per word; each group is read back as a little-endian word and must equal the
      // word batch.
      std::vector<std::uint8_t> bytes(4 * expected_batch.size(), 0xAB);
      ASSERT_TRUE(fill_mask_bytes(*a, all_states, bytes, std::nullopt).has_value());
      for (std::size_t k = 0; k < expected_batch.size(); ++k) {
        EXPECT_EQ(load_le(bytes.data() + 4 * k, 4), expected_batch[k]) << k;
      }
    }
  }
}

// String automata over tokens of every string class: the lazy rows settled by the vocabulary's
// catalogue equal per-token walks in every mode; each state's verdict is kept in its row slot and
// costs the row budget nothing beyond the rows.
TEST(MaskServing, CatalogueRowsOfStringAutomata) {
  // Tokens cover plain letters, a quote, a backslash escape, a two-byte UTF-8 character and each
  // of its bytes alone, a quote followed by a comma, a control byte, a unicode escape and a
  // 36-byte run of one letter.
  const std::vector<TokenSpec> tokens = {
      {"a", {0}},        {"ab", {1}},      {"\"", {2}},       {"\\n", {3}},
      {"\xc3\xa9", {4}}, {"\xc3", {5}},    {"\xa9", {6}},     {"a\",", {7}},
      {"\x01", {8}},     {"abc", {9}},     {"\\u00e9", {10}}, {std::string(36, 'z'), {11}}};
  // Width 40: two words a row.
  const auto v = runtime_test::small_vocabulary(tokens, 12, 40);
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  // The character pattern is wrapped in a non-capturing group so the counted repetition applies to
  // the whole alternation, not only its last branch.
  const std::string ch = "(?:" + std::string(JSON_STRING_CHAR_PATTERN) + ")";
  for (const std::string& pattern :
       {std::string(JSON_STRING_BODY_PATTERN), "\"" + ch + "{0,2}\"", "\"" + ch + "{1,37}\"",
        std::string("\"[a-z]*\"")}) {
    SCOPED_TRACE(pattern);
    const auto dfa = runtime_test::regex_dfa(pattern);
    const auto modes = all_modes(v, dfa);
    // Index 2 is the lazy artifact, by the order all_modes builds.
    const auto lazy = modes[2];
    ASSERT_NE(lazy, nullptr);
    EXPECT_NE(lazy->catalogue, nullptr);
    const auto states = static_cast<std::uint32_t>(dfa->state_count());
    for (const auto& a : modes) {
      ASSERT_NE(a, nullptr);
      SCOPED_TRACE(static_cast<int>(a->bind_mode));
      for (std::uint32_t s = 0; s <= states; ++s) {
        EXPECT_EQ(served_row(*a, s), index_test::reference_row(*dfa, s, list, 40)) << s;
      }
    }
    // Every live state was judged when its row was made; a string state just inside the quotes
    // (or the body's start) was settled by the catalogue.
    LazyRowCache& cache = *lazy->row_cache;
    // The loop starts at 1, skipping state 0 and leaving the live states the comment above speaks
    // of; each must hold a non-zero verdict once its row was served.
    for (std::uint32_t s = 1; s < states; ++s) {
      EXPECT_NE(cache.slots[s].plain_verdict().load(), 0u) << s;
    }
    // For quoted patterns the state just after the opening quote; the body pattern has no quote,
    // so its start is used.
    const auto inside = pattern[0] == '"' ? dfa->walk(dfa->start(), "\"") : dfa->start();
    ASSERT_TRUE(inside.has_value());
    // The verdict is looked up by state in the cache's verdict record.
    const auto verdict = cache.plain_verdicts().find(*inside);
    ASSERT_TRUE(verdict.has_value());
    // Only the letters-only pattern is expected to take the walk road; the JSON string patterns
    // are expected to be settled by the catalogue.
    const bool letters_only = pattern.find("[a-z]") != std::string::npos;
    EXPECT_EQ(verdict->road == PlainRowVerdict::Road::Walk, letters_only);
    // Each kept row costs 4 bytes a word plus 64; at width 40 that is 2 words, 8 + 64 = 72 bytes a
    // state, and the verdicts add nothing.
    EXPECT_EQ(cache.cached_bytes.load(), states * (4 * lazy->words_per_row() + 64));  // rows only
  }
}

// Eight threads, each with 300 random single-state requests, share one lazy artifact.
TEST(MaskServing, ThreadsJudgeStringStatesTogether) {
  // Threads serve the states of a length-bounded string in different orders, with a budget that
  // keeps no row, so every request judges its state again while others write verdicts along the
  // same chain: every row stays the per-token walk's.
  const std::vector<TokenSpec> tokens = {{"a", {0}},  {"ab", {1}},   {"\"", {2}},
                                         {"\\n", {3}}, {"abcd", {4}}, {"\xc3\xa9", {5}}};
  // Width 7 fits in one word, so each expected row is the single word stored in want.
  const auto v = runtime_test::small_vocabulary(tokens, 6, 7);
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  const auto dfa = runtime_test::regex_dfa("\"(?:" + std::string(JSON_STRING_CHAR_PATTERN) +
                                           "){0,6}\"");
  const auto a = runtime_test::bind_shared(v, dfa, BindMode::Lazy);
  ASSERT_NE(a, nullptr);
  // A zero budget keeps no row, so each request computes and judges its state again.
  a->row_cache->byte_limit.store(0);
  const auto states = static_cast<std::uint32_t>(dfa->state_count());
  std::vector<std::uint32_t> want;
  // Only in-range states are listed, since the random picks below are taken modulo the state
  // count.
  for (std::uint32_t s = 0; s < states; ++s) {
    want.push_back(index_test::reference_row(*dfa, s, list, 7)[0]);
  }
  // Counts fill failures and wrong words from every thread; atomic because all threads add to it
  // at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Seeded by the thread index: the orders differ between threads but repeat from run to run.
      std::mt19937 rng(static_cast<unsigned>(i));
      std::vector<std::uint8_t> bytes(4);
      for (int round = 0; round < 300; ++round) {
        const std::uint32_t s = rng() % states;
        const std::uint32_t one[] = {s};
        // A failed fill counts as wrong, and the bytes are still compared afterwards.
        if (!fill_mask_bytes(*a, one, bytes, std::nullopt)) wrong.fetch_add(1);
        if (load_le(bytes.data(), 4) != want[s]) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // With the zero budget nothing stays reserved after all requests.
  EXPECT_EQ(a->row_cache->cached_bytes.load(), 0u);
}

TEST(MaskServing, StatesBeyondTheAutomatonAreDead) {
  // No width is passed here; the expected dead rows below are one word long.
  const auto v = runtime_test::small_vocabulary(kTokens, 12);
  const auto dfa = runtime_test::regex_dfa("(a|b|c)*");
  for (const auto& a : all_modes(v, dfa)) {
    SCOPED_TRACE(static_cast<int>(a->bind_mode));
    for (const std::uint32_t s :
         {static_cast<std::uint32_t>(dfa->state_count()), kFar, 0xFFFF'FFFFu}) {
      EXPECT_EQ(served_row(*a, s), std::vector<std::uint32_t>(1, 0));
      EXPECT_EQ(allowed_token_ids(*a, s), std::vector<std::uint32_t>{});
      std::vector<std::uint8_t> bytes(4, 0xFF);
      const std::uint32_t one[] = {s};
      ASSERT_TRUE(fill_mask_bytes(*a, one, bytes, std::nullopt).has_value());
      EXPECT_EQ(bytes, std::vector<std::uint8_t>(4, 0));
      RegularSession session{a, s};
      // Token 0 ("a") is legal from the live start of (a|b|c)*, but from an out-of-range state it
      // is refused as illegal.
      EXPECT_EQ(advance_index_session(session, 0), std::unexpected(TokenError::illegal_token(0)));
      EXPECT_EQ(session.state, s);
    }
    // Only the packed artifact has no row cache; dead rows must reserve nothing in the others.
    if (a->row_cache) {
      EXPECT_EQ(a->row_cache->cached_bytes.load(), 0u);
    }
  }
}

TEST(AdvanceIndexSession, RejectionsLeaveTheStateUnchanged) {
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 64);
  const auto dfa = runtime_test::regex_dfa("ab*c");
  const auto a = runtime_test::bind_shared(v, dfa, BindMode::Lazy);
  // The session starts at the automaton's start state.
  RegularSession session{a, dfa->start()};
  // Token 1 is "ab", which leaves the automaton inside b*.
  ASSERT_TRUE(advance_index_session(session, 1).has_value());  // "ab"
  const std::uint32_t after_ab = session.state;
  EXPECT_EQ(after_ab, *dfa->walk(dfa->start(), std::string_view("ab")));
  struct Case {
    std::uint32_t token;
    std::string_view why;
  };
  // Each refusal is reported with the refused id: "ba" leaves no live state after "ab"; 12 has no
  // bytes; 13 has no token; 63 is the last bit of width 64; kFar lies past the width.
  for (const Case c :
       {Case{3, "\"ba\" dies"}, Case{12, "the EOS id has no bytes"}, Case{13, "an unused id"},
        Case{63, "the last id of the width"}, Case{kFar, "an id beyond the width"}}) {
    SCOPED_TRACE(c.why);
    const auto got = advance_index_session(session, c.token);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), TokenError::illegal_token(c.token));
    EXPECT_EQ(session.state, after_ab);
  }
  // Formatting prints the id in decimal, shown here at the largest 32-bit value.
  EXPECT_EQ(fmt_token_error(TokenError::illegal_token(4'294'967'295u)),
            "[IllegalToken] token 4294967295");
  // "bb" stays inside b*, and then "c" reaches an accepting state.
  ASSERT_TRUE(advance_index_session(session, 11).has_value());  // "bb"
  ASSERT_TRUE(advance_index_session(session, 4).has_value());   // "c"
  EXPECT_TRUE(dfa->is_accepting(session.state));
  // From the dead state nothing is taken, not even by a token that a live state would take.
  session.state = ByteDfa::kDead;
  // Token 0 ("a") is legal from the live start, yet is refused here.
  EXPECT_FALSE(advance_index_session(session, 0).has_value());
  EXPECT_EQ(session.state, ByteDfa::kDead);
}

TEST(MaskBatches, RowIndicesLengthsAndUnions) {
  // Width 70 gives 3 words a row (64 bits plus 6).
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 70);  // 3 words a row
  const auto dfa = runtime_test::regex_dfa("a(b|c)*|b+a?");
  // The states after "a" and after "b", which take different branches of the alternation.
  const std::uint32_t s_a = *dfa->walk(dfa->start(), std::string_view("a"));
  const std::uint32_t s_b = *dfa->walk(dfa->start(), std::string_view("b"));
  for (const auto& a : all_modes(v, dfa)) {
    SCOPED_TRACE(static_cast<int>(a->bind_mode));
    const std::uint64_t wpr = a->words_per_row();
    ASSERT_EQ(wpr, 3u);
    // Row index 5 means rows 0 to 5 are written, so the length is 6 x 3 = 18 words.
    const std::uint64_t five[] = {5};
    EXPECT_EQ(mask_words_length(*a, 1, five), 6 * wpr);
    const std::uint32_t one_state[] = {dfa->start()};
    // Five rows' worth is one row short, so the fill is refused.
    std::vector<std::uint32_t> short_buffer(5 * wpr);
    auto refused = fill_mask_words(*a, one_state, short_buffer, five);
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate,
                 "mask buffer length does not match rows * words_per_row");
    // 4 x 6 x 3 = 72 bytes are needed; 71 is refused.
    std::vector<std::uint8_t> short_bytes(4 * 6 * wpr - 1);
    refused = fill_mask_bytes(*a, one_state, short_bytes, five);
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate,
                 "mask buffer length does not match 4 * rows * words_per_row");

    // Two states on row 1 give their union; rows 0 and 2 stay zero under leftovers.
    const std::uint32_t states[] = {s_a, s_b, kFar};
    // Two states share row 1 and kFar goes to row 3, so four rows are written; rows 0 and 2 get no
    // state and row 3 gets a dead state.
    const std::uint64_t rows[] = {1, 1, 3};
    std::vector<std::uint32_t> words(4 * wpr, 0xFFFF'FFFFu);
    ASSERT_TRUE(fill_mask_words(*a, states, words, rows).has_value());
    const auto ra = served_row(*a, s_a);
    const auto rb = served_row(*a, s_b);
    for (std::uint64_t k = 0; k < wpr; ++k) {
      EXPECT_EQ(words[k], 0u);
      // A row that several states share holds the bitwise OR of their rows.
      EXPECT_EQ(words[wpr + k], ra[k] | rb[k]);
      EXPECT_EQ(words[2 * wpr + k], 0u);
      EXPECT_EQ(words[3 * wpr + k], 0u);
    }
    std::vector<std::uint8_t> bytes(4 * 4 * wpr, 0xFF);
    ASSERT_TRUE(fill_mask_bytes(*a, states, bytes, rows).has_value());
    for (std::uint64_t k = 0; k < 4 * wpr; ++k) {
      EXPECT_EQ(load_le(bytes.data() + 4 * k, 4), words[k]) << k;
    }

    // An empty batch needs an empty buffer.
    EXPECT_TRUE(fill_mask_words(*a, {}, {}, std::nullopt).has_value());
    EXPECT_TRUE(fill_mask_bytes(*a, {}, {}, std::span<const std::uint64_t>()).has_value());
    // One stray word for an empty batch is refused, since zero rows need zero words.
    std::uint32_t stray[1] = {};
    refused = fill_mask_words(*a, {}, stray, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "mask buffer length does not match rows * words_per_row");
  }
}

TEST(MaskBatches, LengthChecks) {
  // Width 2,097,152 bits gives 65,536 words a row, so the cases below reach the cap at 1,024 rows
  // (67,108,864 words).
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 2'097'152);  // 65,536 words a row
  const auto a = runtime_test::bind_shared(v, runtime_test::regex_dfa("a*"), BindMode::Lazy);
  const std::uint64_t two[] = {0, 1};
  // Adding one to the largest index to get a row count overflows.
  const std::uint64_t max_index[] = {UINT64_MAX};
  // Half the largest value plus one rows, times 65,536 words, overflows the length.
  const std::uint64_t huge_index[] = {UINT64_MAX / 2};
  const std::uint64_t at_cap[] = {1023};
  const std::uint64_t over_cap[] = {1024};
  struct Case {
    std::uint64_t n;
    std::optional<std::span<const std::uint64_t>> rows;
    std::string_view want;  // empty: accepted
  };
  // Index 1,023 needs 1,024 rows and fits the cap; index 1,024 needs 1,025 rows and is refused.
  // The same limit holds for 1,024 and 1,025 states without indices, and zero states with an empty
  // span are accepted.
  const Case cases[] = {
      {1, two, "rows length does not match states length"},
      {1, max_index, "row index overflows"},
      {1, huge_index, "mask buffer length overflows"},
      {1, at_cap, ""},
      {1, over_cap, "mask buffer length exceeds the resource cap"},
      {1024, std::nullopt, ""},
      {1025, std::nullopt, "mask buffer length exceeds the resource cap"},
      {UINT64_MAX, std::nullopt, "mask buffer length overflows"},
      {0, std::span<const std::uint64_t>(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Only success is checked for accepted cases, not the returned length.
    auto got = mask_words_length(*a, c.n, c.rows);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate, c.want);
    }
  }
}

TEST(CopyPackedRow, BitsBeyondTheWidthAndRowsOutsideTheTable) {
  // Width 40: the second word has 8 valid bits, so its valid mask is 0xFF.
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 40);  // 2 words, 8 valid in the last
  const auto dfa = runtime_test::regex_dfa("a+");
  // A table whose every bit is set, and one row short of the automaton.
  const std::uint64_t states = dfa->state_count();
  // Every bit of the table is set, and the table holds one row fewer than the automaton has
  // states, so the last state has no table row.
  PackedMaskTable table{std::vector<std::uint32_t>(2 * (states - 1), 0xFFFF'FFFFu), 2};
  auto a = assemble_artifact(dfa, v.handle.canonical, runtime_test::reference_provenance(),
                             BindMode::Packed, nullptr, nullptr, table);
  ASSERT_TRUE(a.has_value());
  // Bits past the width are cleared when a row is copied: the second word keeps only its low 8
  // bits.
  const std::vector<std::uint32_t> full = {0xFFFF'FFFFu, 0xFFu};
  const std::vector<std::uint32_t> zero = {0, 0};
  EXPECT_EQ(copy_packed_row(*a, 0)->words, full);
  // A state with no row in the table is served as zero.
  EXPECT_EQ(copy_packed_row(*a, static_cast<std::uint32_t>(states - 1))->words, zero);
  EXPECT_EQ(served_row(*a, 0), full);
  // Exactly 40 ids, one for each bit within the width and none beyond it.
  EXPECT_EQ(allowed_token_ids(*a, 0)->size(), 40u);
  const std::uint32_t batch[] = {0, static_cast<std::uint32_t>(states - 1)};
  // Prefilled so that both rows must be overwritten.
  std::vector<std::uint32_t> words(4, 0xAAAA'AAAAu);
  ASSERT_TRUE(fill_mask_words(*a, batch, words, std::nullopt).has_value());
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0xFFFF'FFFFu, 0xFF, 0, 0}));
  std::vector<std::uint8_t> bytes(16, 0xAA);
  ASSERT_TRUE(fill_mask_bytes(*a, batch, bytes, std::nullopt).has_value());
  // The second word of the first row, read back from bytes, keeps only the valid 8 bits.
  EXPECT_EQ(load_le(bytes.data() + 4, 4), 0xFFu);
  // No table at all: every row is zero.
  auto bare = assemble_artifact(dfa, v.handle.canonical, runtime_test::reference_provenance(),
                                BindMode::Packed, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(bare.has_value());
  // Without a table every row served is zero.
  EXPECT_EQ(served_row(*bare, 1), zero);
}

TEST(RowCache, FailuresAreKeptAndGiveTheirReservationBack) {
  const auto v = runtime_test::small_vocabulary(kTokens, 12);
  const auto dfa = runtime_test::regex_dfa("a+");
  // Lazy needs a byte-trie and trie-delta needs a compiled index; neither is passed to
  // assemble_artifact here.
  for (const BindMode mode : {BindMode::Lazy, BindMode::TrieDelta}) {
    // Assembled without the piece the mode needs.
    auto a = assemble_artifact(dfa, v.handle.canonical, runtime_test::reference_provenance(), mode,
                               nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(a.has_value());
    const std::string_view want = mode == BindMode::Lazy
                                      ? "the lazy bind mode requires a byte-trie"
                                      : "a trie bind mode requires a compiled index";
    // Two rounds: the second request finds the slot already marked Failed and returns the same
    // error, with nothing reserved either time.
    for (int i = 0; i < 2; ++i) {
      auto got = fetch_mask_row(*a, dfa->start());
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), ErrorCode::ArtifactOutOfBounds, Stage::L4Bind, want);
      EXPECT_EQ(a->row_cache->slots[dfa->start()].fill(), RowSlot::Fill::Failed);
      EXPECT_EQ(a->row_cache->cached_bytes.load(), 0u);
    }
    std::vector<std::uint32_t> words(1);
    const std::uint32_t one[] = {dfa->start()};
    // The batch fill fails with the kept failure too.
    EXPECT_FALSE(fill_mask_words(*a, one, words, std::nullopt).has_value());
  }
}

TEST(RowCache, FullBudgetServesRightRowsWithoutKeepingThem) {
  // Each row costs 4 words x 4 bytes + 64 = 80 bytes.
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 100);  // 4 words: cost 80
  const auto dfa = runtime_test::regex_dfa("(a|b)*c?");
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  for (const BindMode mode : {BindMode::Lazy, BindMode::TrieDelta, BindMode::Naive}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto a = mode == BindMode::Naive ? runtime_test::naive_shared(v, *dfa)
                                           : runtime_test::bind_shared(v, dfa, mode);
    LazyRowCache& cache = *a->row_cache;
    // 159 bytes hold one 80-byte row; a second row would need 160.
    cache.byte_limit.store(80 + 79);  // room for exactly one row
    const std::uint32_t first = dfa->start();
    // The first row fits, is cached and reserves 80 bytes.
    EXPECT_EQ(served_row(*a, first), index_test::reference_row(*dfa, first, list, 100));
    EXPECT_EQ(cache.slots[first].fill(), RowSlot::Fill::Cached);
    EXPECT_EQ(cache.cached_bytes.load(), 80u);
    // The state after "c", a different row from the start's.
    const std::uint32_t second = *dfa->walk(first, std::string_view("c"));
    // Three requests for a row that does not fit: each is computed again, left Uncached, and the
    // reservation stays at the first row's 80 bytes.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(served_row(*a, second), index_test::reference_row(*dfa, second, list, 100));
      EXPECT_EQ(cache.slots[second].fill(), RowSlot::Fill::Uncached);
      EXPECT_EQ(cache.cached_bytes.load(), 80u);
    }
    // A cached row is one shared record.
    EXPECT_EQ(fetch_mask_row(*a, first)->get(), fetch_mask_row(*a, first)->get());
  }
}

// Former fault: a row whose computation, shared handle or slot payload failed to allocate kept
// its reservation in cached_bytes for good. Each allocation of a slot's fill is refused in turn:
// the request fails with the allocation error, the slot stays empty, the reservation is back,
// and the next request fills the slot as if nothing had happened.
TEST(RowCache, RefusedAllocationsGiveTheReservationBack) {
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 100);  // 4 words: cost 80
  const auto dfa = runtime_test::regex_dfa("(a|b)*c?");
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  const std::uint32_t state = dfa->start();
  const auto want = index_test::reference_row(*dfa, state, list, 100);
  for (const BindMode mode : {BindMode::Lazy, BindMode::TrieDelta, BindMode::Naive}) {
    // allowed runs 0, 1, 2, so the refused allocation moves along the slot fill one step each
    // round.
    for (int allowed = 0; allowed < 3; ++allowed) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", refused "
                                      << allowed);
      const auto a = mode == BindMode::Naive ? runtime_test::naive_shared(v, *dfa)
                                             : runtime_test::bind_shared(v, dfa, mode);
      LazyRowCache& cache = *a->row_cache;
      // The refusal is switched off again before any assertion, so a failed ASSERT cannot leave it
      // active for later code.
      refuse_row_allocation_after(allowed);
      auto got = fetch_mask_row(*a, state);
      refuse_row_allocation_after(-1);
      ASSERT_FALSE(got.has_value());
      // The error names the row cache as the observed part.
      EXPECT_EQ(got.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                               "token mask allocation failed")
                                 .with_observed("row cache"));
      // An allocation failure is not kept: the slot stays Empty, unlike the Failed slot a missing
      // trie or index leaves.
      EXPECT_EQ(cache.slots[state].fill(), RowSlot::Fill::Empty);
      EXPECT_EQ(cache.cached_bytes.load(), 0u);
      // The batch fill reports the same failure instead of letting it escape.
      refuse_row_allocation_after(allowed);
      std::vector<std::uint32_t> words(4);
      const std::uint32_t one[] = {state};
      EXPECT_FALSE(fill_mask_words(*a, one, words, std::nullopt).has_value());
      refuse_row_allocation_after(-1);
      EXPECT_EQ(cache.cached_bytes.load(), 0u);
      // Nothing was kept: the next request computes, caches and reserves the row once.
      EXPECT_EQ(served_row(*a, state), want);
      EXPECT_EQ(cache.slots[state].fill(), RowSlot::Fill::Cached);
      EXPECT_EQ(cache.cached_bytes.load(), 80u);
    }
  }
  // A failed computation gives its reservation back, and so does the failure's own payload when
  // it cannot be made (the third allocation: no row handle is made for a failure).
  auto bare = assemble_artifact(dfa, v.handle.canonical, runtime_test::reference_provenance(),
                                BindMode::Lazy, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(bare.has_value());
  // One allocation is let through before refusals start; the request then reports the allocation
  // error instead of the mode error, and the slot stays Empty.
  refuse_row_allocation_after(1);
  auto got = fetch_mask_row(*bare, state);
  refuse_row_allocation_after(-1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "token mask allocation failed");
  EXPECT_EQ(bare->row_cache->slots[state].fill(), RowSlot::Fill::Empty);
  EXPECT_EQ(bare->row_cache->cached_bytes.load(), 0u);
  // With allocation working again, the mode error is reported and kept as Failed, still with
  // nothing reserved.
  got = fetch_mask_row(*bare, state);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "the lazy bind mode requires a byte-trie");
  EXPECT_EQ(bare->row_cache->slots[state].fill(), RowSlot::Fill::Failed);
  EXPECT_EQ(bare->row_cache->cached_bytes.load(), 0u);
}

TEST(RowCache, ConcurrentFirstRequestsComputeOnce) {
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 100);
  const auto dfa = runtime_test::regex_dfa("(ab|ba|c)*");
  const auto a = runtime_test::bind_shared(v, dfa, BindMode::Lazy);
  // Sixteen threads request the start state's row together.
  const std::vector<SharedRow> got =
      runtime_test::fetch_rows_at_once(*a, 16, [&](int) { return dfa->start(); });
  // One computation: one reservation, and every thread holds that one row.
  ASSERT_NE(got[0], nullptr);
  for (const SharedRow& row : got) EXPECT_EQ(row.get(), got[0].get());
  // 80 bytes: one row of 4 words, reserved once for all sixteen threads.
  EXPECT_EQ(a->row_cache->cached_bytes.load(), 80u);
}

TEST(RowCache, ManyThreadsServeManyStatesWithinTheBudget) {
  // Threads serve every state of one artifact in different orders through the batch fills while
  // the budget holds only some rows: rows stay right, and the reservations never pass the limit.
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 100);
  // A bounded repetition gives a chain of states, more than the budget below can hold.
  const auto dfa = runtime_test::regex_dfa("[abc]{0,12}");
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  const auto a = runtime_test::bind_shared(v, dfa, BindMode::Lazy);
  // 440 bytes hold five 80-byte rows; the 40 left over cannot hold a sixth.
  a->row_cache->byte_limit.store(80 * 5 + 40);
  const auto states = static_cast<std::uint32_t>(dfa->state_count());
  std::vector<std::vector<std::uint32_t>> want;
  for (std::uint32_t s = 0; s < states; ++s) {
    want.push_back(index_test::reference_row(*dfa, s, list, 100));
  }
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(static_cast<unsigned>(i));
      // 16 bytes: one row of 4 words.
      std::vector<std::uint8_t> bytes(16);
      for (int round = 0; round < 200; ++round) {
        const std::uint32_t s = rng() % states;
        const std::uint32_t one[] = {s};
        if (!fill_mask_bytes(*a, one, bytes, std::nullopt)) wrong.fetch_add(1);
        for (int k = 0; k < 4; ++k) {
          if (load_le(bytes.data() + 4 * k, 4) != want[s][k]) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The budget ends full at exactly five rows, never more.
  EXPECT_EQ(a->row_cache->cached_bytes.load(), 80u * 5);
}

// o200k_base (width 200,000) and the free JSON string body: the densest common automaton.
TEST(MaskServingO200k, JsonStringBodyInEveryMode) {
  // Skips when the fixture is absent; otherwise v points at the o200k_base vocabulary.
  VQ_RUNTIME_O200K_OR_SKIP(v);
  const auto dfa = runtime_test::regex_dfa(JSON_STRING_BODY_PATTERN);
  const auto packed = runtime_test::bind_shared(*v, dfa, BindMode::Packed);
  const auto lazy = runtime_test::bind_shared(*v, dfa, BindMode::Lazy);
  const auto naive = runtime_test::naive_shared(*v, *dfa);
  ASSERT_TRUE(packed && lazy && naive);
  // 200,000 bits / 32 = 6,250 words a row.
  ASSERT_EQ(packed->words_per_row(), 6'250u);
  // The naive mode walks all 199,998 tokens per row: under the sanitizers every fourth state.
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint32_t kNaiveStride = 4;
#else
  // Without sanitizers every state is checked against the naive mode.
  constexpr std::uint32_t kNaiveStride = 1;
#endif
  for (std::uint32_t s = 0; s < dfa->state_count(); ++s) {
    SCOPED_TRACE(s);
    const auto p = served_row(*packed, s);
    EXPECT_EQ(served_row(*lazy, s), p);
    // The start state is always checked, whatever the stride.
    if (s % kNaiveStride == 0 || s == dfa->start()) {
      EXPECT_EQ(served_row(*naive, s), p);
    }
  }
  const auto ids = allowed_token_ids(*lazy, dfa->start());
  ASSERT_TRUE(ids.has_value());
  // 195,375 ids are allowed from the start state.
  EXPECT_EQ(ids->size(), 195'375u);
  // The ids must be ascending with no repeats.
  EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()) &&
              std::adjacent_find(ids->begin(), ids->end()) == ids->end());
  EXPECT_EQ(allowed_token_ids(*packed, dfa->start()), ids);
  EXPECT_FALSE(std::binary_search(ids->begin(), ids->end(), 199'999u));  // EOS

  // A far state is dead in every mode, and so is a token from it; "\"" dies from the start.
  for (const auto& a : {packed, lazy, naive}) {
    // A far state serves a full-width row of 6,250 zero words.
    EXPECT_EQ(served_row(*a, kFar), std::vector<std::uint32_t>(6'250, 0));
    EXPECT_EQ(allowed_token_ids(*a, kFar), std::vector<std::uint32_t>{});
    RegularSession session{a, kFar};
    // An id allowed from the start is still refused from a far state, and the state stays where it
    // was.
    EXPECT_FALSE(advance_index_session(session, (*ids)[0]).has_value());
    EXPECT_EQ(session.state, kFar);
    session.state = dfa->start();
    // Token 1 is refused from the start, and so is an id past the width, each leaving the state
    // unchanged.
    EXPECT_EQ(advance_index_session(session, 1), std::unexpected(TokenError::illegal_token(1)));
    EXPECT_EQ(advance_index_session(session, 250'000),
              std::unexpected(TokenError::illegal_token(250'000)));
    EXPECT_EQ(session.state, dfa->start());
    // The 101st allowed id is taken, so a legal token still advances after the refusals.
    EXPECT_TRUE(advance_index_session(session, (*ids)[100]).has_value());
  }
}

}  // namespace
}  // namespace velquarix
