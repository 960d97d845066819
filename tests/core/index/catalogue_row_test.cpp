// Catalogue rows against the full joint walk: every row bit for bit, on random automata and on
// string automata of every kind (free, length-bounded, enum, format, and string-like ones that the
// catalogue cannot settle), over the real tokenizers; the road that answered is recorded. Also the
// judge's verdicts on small hand-made vocabularies, its memo, and the packed fill with the
// catalogue against the reference fill.

#include "core/index/catalogue_row.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/gates/process_gates.hpp"
#include "core/index/joint_walk.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/vocab/processor.hpp"
#include "core/vocab/vocabulary.hpp"
#include "tests/core/index/index_test_support.hpp"

namespace velquarix {
namespace {

using Road = PlainRowVerdict::Road;

BuildMemoryGate& test_gate() {
  static BuildMemoryGate* gate =
      new BuildMemoryGate(std::chrono::seconds(30), 16, 1ULL << 32, Stage::L4Bind);
  return *gate;
}

// A vocabulary with its full trie and catalogue.
struct Bound {
  VocabularyHandle handle;
  std::shared_ptr<const ByteTrie> trie;
  std::shared_ptr<const StructuredTokenCatalogue> catalogue;
};

Bound bind_vocabulary(VocabularyHandle handle) {
  Bound b;
  const CanonicalVocabulary& v = *handle.canonical;
  auto trie = build_vocabulary_trie(v.prepared(), v.fingerprint(), kTrieCacheBuildLimits);
  EXPECT_TRUE(trie.has_value());
  b.trie = std::make_shared<const ByteTrie>(std::move(*trie));
  b.catalogue = detail::build_structured_token_catalogue(v, test_gate());
  EXPECT_NE(b.catalogue, nullptr);
  b.handle = std::move(handle);
  return b;
}

// The real vocabulary `name`, bound once per process; null when its fixture is absent.
const Bound* real_vocabulary(std::string_view name) {
  struct Fixture {
    std::string_view name;
    std::uint32_t eos;
    bool hex_list;
  };
  constexpr Fixture kFixtures[] = {{"o200k_base", 199'999, true},
                                   {"cl100k_base", 100'257, true},
                                   {"gpt2", 50'256, false},
                                   {"phi3-mini", 32'000, false}};
  static std::map<std::string, std::unique_ptr<Bound>, std::less<>> loaded;
  if (const auto it = loaded.find(name); it != loaded.end()) return it->second.get();
  std::unique_ptr<Bound> out;
  for (const Fixture& f : kFixtures) {
    if (f.name != name) continue;
    std::optional<VocabularyHandle> handle;
    if (f.hex_list) {
      const auto file = test_support::read_fixture_tokens(std::string(f.name));
      if (!file) break;
      auto permit = acquire_memory_permit(test_gate(), 2'147'483'648ULL);
      EXPECT_TRUE(permit.has_value());
      auto v = build_vocabulary_from_id_ordered(file->token_bytes, file->byte_offsets,
                                                file->present, f.eos, std::nullopt, *permit);
      EXPECT_TRUE(v.has_value());
      if (!v) break;
      handle = std::move(*v);
    } else {
      const auto text = index_test::read_tokenizer_definition(f.name);
      if (!text) break;
      auto map = vocabulary_from_tokenizer_json(
          std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), f.eos);
      EXPECT_TRUE(map.has_value());
      if (!map) break;
      auto v = build_vocabulary_from_token_map(std::move(*map), std::nullopt);
      EXPECT_TRUE(v.has_value());
      if (!v) break;
      handle = std::move(*v);
    }
    out = std::make_unique<Bound>(bind_vocabulary(std::move(*handle)));
  }
  const Bound* got = out.get();
  loaded.emplace(std::string(name), std::move(out));
  return got;
}

// A vocabulary of the given tokens (ids in order) with its trie and catalogue.
Bound small_vocabulary(const std::vector<std::string>& tokens) {
  TokenMap map;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) map.tokens[tokens[i]].push_back(i);
  map.eos_token_id = static_cast<std::uint32_t>(tokens.size());
  auto permit = acquire_memory_permit(test_gate(), token_map_build_peak(map));
  EXPECT_TRUE(permit.has_value());
  auto handle = build_token_map_vocabulary(map, std::nullopt, *permit);
  EXPECT_TRUE(handle.has_value());
  return bind_vocabulary(std::move(*handle));
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out.append(p);
  return out;
}
std::string in_quotes(std::string_view body) { return joined({"\"", body, "\""}); }
std::string chars(std::string_view repeat) {
  return joined({"(?:", JSON_STRING_CHAR_PATTERN, ")", repeat});
}

ByteDfa compiled(const std::string& pattern) {
  auto dfa = from_regex(pattern);
  EXPECT_TRUE(dfa.has_value()) << pattern;
  return std::move(*dfa);
}

// Roads taken, per automaton.
struct RoadCount {
  std::uint64_t catalogue = 0;
  std::uint64_t full_walk = 0;
};

// Rows of `states` by the catalogue road (with one memo shared across the states, in the given
// order) against the full walk, bit for bit.
RoadCount compare_rows(const Bound& b, const ByteDfa& dfa, const std::vector<std::uint32_t>& states,
                       const std::string& what) {
  RoadCount count;
  const std::uint64_t width = b.handle.canonical->mask_width();
  auto scratch = new_joint_walk_scratch(b.trie->max_walk_stack());
  EXPECT_TRUE(scratch.has_value());
  std::vector<std::atomic<std::uint32_t>> cells(dfa.state_count());
  const PlainVerdictMemo memo(cells.data(), sizeof(cells[0]), cells.size());
  for (const std::uint32_t s : states) {
    auto want = new_token_mask(width);
    auto got = new_token_mask(width);
    EXPECT_TRUE(want.has_value() && got.has_value());
    EXPECT_TRUE(joint_walk_state(*b.trie, dfa, s, *scratch, *want).has_value());
    auto road = catalogue_joint_walk_state(*b.trie, dfa, s, b.catalogue.get(), &memo, *scratch,
                                           *got);
    EXPECT_TRUE(road.has_value()) << what << " state " << s;
    if (!road) continue;
    (*road == CatalogueRowRoad::Catalogue ? count.catalogue : count.full_walk) += 1;
    EXPECT_TRUE(want->words == got->words) << what << " state " << s;
    // The memo's verdicts settle the same rows as a fresh judgment.
    const PlainRowVerdict fresh = judge_plain_row(dfa, s, *b.catalogue, nullptr);
    const auto kept = memo.find(s);
    if (kept && kept->road != Road::Walk && fresh.road != Road::Walk) {
      EXPECT_EQ(*kept, fresh) << what << " state " << s;
    }
  }
  return count;
}

// Every live state (a sample under the sanitizers, whose walks are slow), shuffled so that the
// memo meets states in no particular order.
std::vector<std::uint32_t> states_of(const ByteDfa& dfa, std::mt19937& rng) {
  std::vector<std::uint32_t> states;
  for (std::uint32_t s = 1; s < dfa.state_count(); ++s) states.push_back(s);
  std::shuffle(states.begin(), states.end(), rng);
#ifdef __SANITIZE_ADDRESS__
  constexpr std::size_t kSample = 3;
#else
  constexpr std::size_t kSample = 48;
#endif
  std::vector<std::uint32_t> picked;
  // The start and the state after an opening quote first: the densest rows.
  picked.push_back(dfa.start());
  if (const auto inside = dfa.walk(dfa.start(), "\""); inside) picked.push_back(*inside);
  for (const std::uint32_t s : states) {
    if (picked.size() >= kSample + 2) break;
    picked.push_back(s);
  }
  return picked;
}

struct StringCase {
  std::string name;
  std::string pattern;
  bool settled;  // the catalogue road must answer from just inside the string (or the start)
};

std::vector<StringCase> string_cases() {
  std::vector<StringCase> cases = {
      {"json string body", std::string(JSON_STRING_BODY_PATTERN), true},
      {"quoted string", in_quotes(chars("*")), true},
      {"minLength 3", in_quotes(chars("{3,}")), true},
      {"minLength 2 maxLength 40", in_quotes(chars("{2,40}")), true},
      {"enum", in_quotes("(?:red|green|blue)"), false},
      {"format date", in_quotes("[0-9]{4}-[0-9]{2}-[0-9]{2}"), false},
      {"ascii letters only", in_quotes("[a-zA-Z]*"), false},
      {"ascii without the quote", in_quotes("[\\x20\\x21\\x23-\\x7f]*"), false},
      {"dead escape",
       in_quotes("(?:[\\x20\\x21\\x23-\\x5b\\x5d-\\x7f]|[\\xc2-\\xdf][\\x80-\\xbf]|"
                 "\\xe0[\\xa0-\\xbf][\\x80-\\xbf]|[\\xe1-\\xec\\xee\\xef][\\x80-\\xbf]{2}|"
                 "\\xed[\\x80-\\x9f][\\x80-\\xbf]|\\xf0[\\x90-\\xbf][\\x80-\\xbf]{2}|"
                 "[\\xf1-\\xf3][\\x80-\\xbf]{3}|\\xf4[\\x80-\\x8f][\\x80-\\xbf]{2})*"),
       true},
  };
  for (const int n : {0, 1, 31, 32, 33, 64, 300}) {
    const std::string count = std::to_string(n);
    cases.push_back({joined({"maxLength ", count}), in_quotes(chars(joined({"{0,", count, "}"}))),
                     true});
  }
  return cases;
}

// Every string automaton over every real vocabulary: rows equal the full walk's.
TEST(CatalogueRow, StringAutomataOnRealTokenizers) {
  std::mt19937 rng(39);
  int tested = 0;
  const auto cases = string_cases();
  std::vector<ByteDfa> automata;
  for (const StringCase& c : cases) automata.push_back(compiled(c.pattern));
  constexpr std::string_view kNames[] = {"o200k_base", "cl100k_base", "gpt2", "phi3-mini"};
  for (const std::string_view name : kNames) {
    VQ_SKIP_WITHOUT_FIXTURE(test_support::tokenizer_fixture(name));
  }
  for (const std::string_view name : kNames) {
    const Bound* b = real_vocabulary(name);
    ASSERT_NE(b, nullptr) << name;
    tested += 1;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const StringCase& c = cases[i];
      const ByteDfa& dfa = automata[i];
      const std::string what = joined({name, ": ", c.name});
      const RoadCount roads = compare_rows(*b, dfa, states_of(dfa, rng), what);
      RecordProperty(what, std::to_string(roads.catalogue) + " catalogue, " +
                               std::to_string(roads.full_walk) + " full walk");
      // Just inside the string (the start of the bare body) the catalogue answers exactly when
      // the body is plain-closed or a chain of characters.
      const auto inside = dfa.walk(dfa.start(), "\"");
      const std::uint32_t first = c.name == "json string body" ? dfa.start() : *inside;
      EXPECT_EQ(judge_plain_row(dfa, first, *b->catalogue, nullptr).road != Road::Walk,
                c.settled)
          << what;
    }
  }
  EXPECT_EQ(tested, 4);
}

// The verdicts of the length-bounded strings, from just inside the quotes: c characters left,
// every plain token when c reaches the vocabulary's longest plain token.
TEST(CatalogueRow, VerdictsOfLengthBoundedStrings) {
  const Bound b = small_vocabulary({"a", "bc", "\xc3\xa9", "\"", "\\n", std::string(40, 'x')});
  ASSERT_EQ(b.catalogue->plain_max_chars, 40u);
  struct Case {
    std::string repeat;
    PlainRowVerdict want;
  };
  const Case kCases[] = {
      {"{0,0}", {Road::CharBound, 0}},    {"{0,1}", {Road::CharBound, 1}},
      {"{0,33}", {Road::CharBound, 33}},  {"{0,39}", {Road::CharBound, 39}},
      {"{0,40}", {Road::AllPlain, 0}},    {"{0,300}", {Road::AllPlain, 0}},
      {"{3,5}", {Road::CharBound, 5}},    {"*", {Road::AllPlain, 0}},
      {"{2,}", {Road::AllPlain, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.repeat);
    const ByteDfa dfa = compiled(in_quotes(chars(c.repeat)));
    const auto inside = dfa.walk(dfa.start(), "\"");
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(judge_plain_row(dfa, *inside, *b.catalogue, nullptr), c.want);
    // The start takes only the quote: no plain token is live there.
    EXPECT_EQ(judge_plain_row(dfa, dfa.start(), *b.catalogue, nullptr),
              (PlainRowVerdict{Road::CharBound, 0}));
    // After one "a" one character fewer is left, judged afresh or through the memo.
    const auto after = dfa.walk(*inside, "a");
    if (after && c.want.road == Road::CharBound && c.want.chars_left > 0) {
      std::vector<std::atomic<std::uint32_t>> cells(dfa.state_count());
      const PlainVerdictMemo memo(cells.data(), sizeof(cells[0]), cells.size());
      EXPECT_EQ(judge_plain_row(dfa, *inside, *b.catalogue, &memo), c.want);
      EXPECT_TRUE(memo.find(*after).has_value());
      const PlainRowVerdict one_less{Road::CharBound, c.want.chars_left - 1};
      EXPECT_EQ(judge_plain_row(dfa, *after, *b.catalogue, &memo), one_less);
      EXPECT_EQ(judge_plain_row(dfa, *after, *b.catalogue, nullptr), one_less);
    }
  }
  // States the check cannot settle: letters only, or in the middle of an escape.
  const ByteDfa letters = compiled(in_quotes("[a-z]*"));
  EXPECT_EQ(judge_plain_row(letters, *letters.walk(letters.start(), "\""), *b.catalogue, nullptr),
            PlainRowVerdict{});
  const ByteDfa body = compiled(std::string(JSON_STRING_BODY_PATTERN));
  EXPECT_EQ(judge_plain_row(body, *body.walk(body.start(), "\\"), *b.catalogue, nullptr),
            PlainRowVerdict{});
  EXPECT_EQ(judge_plain_row(body, ByteDfa::kDead, *b.catalogue, nullptr), PlainRowVerdict{});
  // Mid-character no plain token can follow: nothing but the other tokens.
  EXPECT_EQ(judge_plain_row(body, *body.walk(body.start(), "\xc3"), *b.catalogue, nullptr),
            (PlainRowVerdict{Road::CharBound, 0}));
}

// The counted judgment: the same verdict as the plain one at the full budget, a count that grows
// with the levels it merges, and under a budget its scans do not exceed it (Walk), without
// leaving that cut-short Walk in the memo for a later judgment with room.
TEST(CatalogueRow, CountedJudgmentsReportTheirChecksAndKeepToTheirBudget) {
  const Bound b = small_vocabulary({"a", "bc", "\xc3\xa9", "\"", "\\n", std::string(40, 'x')});
  struct Case {
    std::string body;
    PlainRowVerdict want;
  };
  const Case kCases[] = {
      {chars("{0,1}"), {Road::CharBound, 1}},
      {chars("{0,39}"), {Road::CharBound, 39}},
      {chars("*"), {Road::AllPlain, 0}},
      {"[a-z]*", {}},
  };
  std::uint64_t one_level = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const ByteDfa dfa = compiled(in_quotes(c.body));
    const auto inside = dfa.walk(dfa.start(), "\"");
    ASSERT_TRUE(inside.has_value());
    std::uint64_t work = 0;
    EXPECT_EQ(judge_plain_row(dfa, *inside, *b.catalogue, nullptr, kPlainJudgeWork, work), c.want);
    EXPECT_EQ(judge_plain_row(dfa, *inside, *b.catalogue, nullptr), c.want);
    // At least the first look at the live classes.
    EXPECT_GT(work, 0xF4u - 0x20u);
    if (c.body == chars("{0,1}")) one_level = work;
    if (c.body == chars("{0,39}")) {
      EXPECT_GT(work, one_level + 38);
    }
    if (c.want.road == Road::Walk) continue;
    // Scans held to a budget of none: left to the walk, and not remembered as such.
    std::vector<std::atomic<std::uint32_t>> cells(dfa.state_count());
    const PlainVerdictMemo memo(cells.data(), sizeof(cells[0]), cells.size());
    std::uint64_t cut = 0;
    EXPECT_EQ(judge_plain_row(dfa, *inside, *b.catalogue, &memo, 0, cut), PlainRowVerdict{});
    EXPECT_LE(cut, work);
    EXPECT_FALSE(memo.find(*inside).has_value());
    std::uint64_t again = 0;
    EXPECT_EQ(judge_plain_row(dfa, *inside, *b.catalogue, &memo, kPlainJudgeWork, again), c.want);
    EXPECT_EQ(again, work);
  }
}

// Random automata whose states mix string-like byte groups (every plain byte, letters only, the
// quote, the backslash, UTF-8 leads and continuations) towards random targets, over a small
// vocabulary of every token class and the real ones: rows equal the full walk's, and both roads
// are taken.
TEST(CatalogueRow, RandomAutomata) {
  struct Group {
    unsigned lo;
    unsigned hi;
  };
  const std::vector<std::vector<Group>> kGroups = {
      {{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x7F}},  // every plain ASCII byte
      {{'a', 'z'}},
      {{'"', '"'}},
      {{'\\', '\\'}},
      {{0xC2, 0xDF}},
      {{0x80, 0xBF}},
      {{0xE0, 0xEF}},
      {{0x00, 0x1F}},
  };
  std::mt19937 rng(2039);
  std::vector<const Bound*> vocabularies;
  const Bound small = small_vocabulary({"a", "ab", "z\"", "\"", "\\n", "\\", "\xc3\xa9", "\xc3",
                                        "\xa9", "x y", "\x01", "abc", "\xe2\x82\xac", "q\\u"});
  vocabularies.push_back(&small);
  for (const std::string_view name : {"o200k_base", "phi3-mini"}) {
    VQ_SKIP_WITHOUT_FIXTURE(test_support::tokenizer_fixture(name));
    const Bound* b = real_vocabulary(name);
    ASSERT_NE(b, nullptr) << name;
    vocabularies.push_back(b);
  }
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 6;
#else
  constexpr int kRounds = 60;
#endif
  RoadCount total;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    GraphSpec graph;
    const std::uint32_t n = 2 + rng() % 8;
    graph.states.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      graph.states[s].accepting = rng() % 3 == 0;
      std::array<bool, 256> taken{};
      // Most states take the plain groups together, as string states do.
      const bool stringy = rng() % 4 != 0;
      for (std::size_t g = 0; g < kGroups.size(); ++g) {
        const bool plain_group = g == 0 || g == 4 || g == 5 || g == 6;
        if (!(stringy && plain_group) && rng() % 3 != 0) continue;
        const auto target = static_cast<std::uint32_t>(rng() % n);
        for (const Group& r : kGroups[g]) {
          for (unsigned b = r.lo; b <= r.hi; ++b) {
            if (taken[b]) continue;
            taken[b] = true;
            graph.states[s].transitions.push_back({static_cast<std::uint8_t>(b), target});
          }
        }
      }
    }
    graph.states[rng() % n].accepting = true;
    graph.start = static_cast<std::uint32_t>(rng() % n);
    auto dfa = from_graph_spec(std::move(graph));
    ASSERT_TRUE(dfa.has_value());
    std::vector<std::uint32_t> states;
    for (std::uint32_t s = 0; s < dfa->state_count(); ++s) states.push_back(s);
    std::shuffle(states.begin(), states.end(), rng);
    const Bound& b = *vocabularies[static_cast<std::size_t>(round) % vocabularies.size()];
    const RoadCount roads = compare_rows(b, *dfa, states, "round " + std::to_string(round));
    total.catalogue += roads.catalogue;
    total.full_walk += roads.full_walk;
  }
  RecordProperty("catalogue", std::to_string(total.catalogue));
  RecordProperty("full walk", std::to_string(total.full_walk));
  EXPECT_GT(total.catalogue, 0u);
  EXPECT_GT(total.full_walk, 0u);
}

// Without a catalogue, or with one of another vocabulary, the full walk answers.
TEST(CatalogueRow, MissingOrForeignCatalogueTakesTheFullWalk) {
  const Bound b = small_vocabulary({"a", "ab", "\"", "\\n"});
  const Bound other = small_vocabulary({"a", "b"});
  const ByteDfa dfa = compiled(std::string(JSON_STRING_BODY_PATTERN));
  auto scratch = new_joint_walk_scratch(b.trie->max_walk_stack());
  ASSERT_TRUE(scratch.has_value());
  for (const StructuredTokenCatalogue* c :
       {static_cast<const StructuredTokenCatalogue*>(nullptr), other.catalogue.get(),
        b.catalogue.get()}) {
    auto got = new_token_mask(b.handle.canonical->mask_width());
    ASSERT_TRUE(got.has_value());
    auto road = catalogue_joint_walk_state(*b.trie, dfa, dfa.start(), c, nullptr, *scratch, *got);
    ASSERT_TRUE(road.has_value());
    EXPECT_EQ(*road, c == b.catalogue.get() ? CatalogueRowRoad::Catalogue
                                            : CatalogueRowRoad::FullWalk);
    // a, ab and \n; the lone quote closes the string.
    EXPECT_EQ(got->words[0], 0b1011u);
  }
}

// A mask narrower than the catalogue's ids: the row and the error are the full walk's.
TEST(CatalogueRow, IdBeyondTheMaskGivesTheFullWalksError) {
  const Bound b = small_vocabulary({"a", "ab", "\"", "\\n", "abc"});
  const ByteDfa dfa = compiled(std::string(JSON_STRING_BODY_PATTERN));
  auto scratch = new_joint_walk_scratch(b.trie->max_walk_stack());
  ASSERT_TRUE(scratch.has_value());
  for (const std::uint64_t width : {std::uint64_t{3}, std::uint64_t{4}}) {
    SCOPED_TRACE(width);
    auto want = new_token_mask(width);
    auto got = new_token_mask(width);
    ASSERT_TRUE(want.has_value() && got.has_value());
    const auto full = joint_walk_state(*b.trie, dfa, dfa.start(), *scratch, *want);
    const auto road =
        catalogue_joint_walk_state(*b.trie, dfa, dfa.start(), b.catalogue.get(), nullptr, *scratch,
                                   *got);
    ASSERT_FALSE(full.has_value());
    ASSERT_FALSE(road.has_value());
    EXPECT_EQ(road.error(), full.error());
    EXPECT_EQ(got->words, want->words);
  }
}

// The packed fill with the catalogue equals the reference fill, table for table.
TEST(CatalogueRow, PackedFillMatchesTheReference) {
  std::vector<const Bound*> vocabularies;
  const Bound small = small_vocabulary({"a", "ab", "\"", "\\n", "\xc3\xa9", "\xc3", "abc",
                                        std::string(35, 'y')});
  vocabularies.push_back(&small);
  for (const std::string_view name : {"o200k_base", "gpt2"}) {
    VQ_SKIP_WITHOUT_FIXTURE(test_support::tokenizer_fixture(name));
    const Bound* b = real_vocabulary(name);
    ASSERT_NE(b, nullptr) << name;
    vocabularies.push_back(b);
  }
  std::vector<std::string> patterns = {std::string(JSON_STRING_BODY_PATTERN),
                                       in_quotes(chars("{0,2}")), in_quotes("[a-z]*")};
#ifndef __SANITIZE_ADDRESS__
  patterns.push_back(in_quotes(chars("{0,40}")));
#endif
  for (const Bound* b : vocabularies) {
    const std::uint64_t width = b->handle.canonical->mask_width();
    const std::uint64_t wpr = mask_words_for_width(width);
    for (const std::string& p : patterns) {
      SCOPED_TRACE(p);
      const ByteDfa dfa = compiled(p);
      std::vector<std::uint32_t> want(dfa.state_count() * wpr, 0);
      std::vector<std::uint32_t> got(want.size(), 0);
      ASSERT_TRUE(detail::fill_packed_rows(*b->trie, dfa, want, wpr, width,
                                           b->trie->max_walk_stack(), false)
                      .has_value());
      ASSERT_TRUE(fill_packed_mask_table(*b->trie, dfa, got, wpr, width,
                                         b->trie->max_walk_stack(), b->catalogue.get())
                      .has_value());
      EXPECT_TRUE(got == want);
    }
  }
}

}  // namespace
}  // namespace velquarix
