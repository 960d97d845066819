#include "core/automaton/string_trie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::expect_dfa_invariants;
using testing_support::expect_graph_cap;

// Takes every word as a string literal and passes the whole list as the range, with first index 0
// and count `lits.size()`, the same (first, count) pair that `RunsAndErrors` probes.
Result<ByteDfa> enum_of(const std::vector<std::string>& words) {
  std::vector<ScalarLit> lits;
  for (const std::string& w : words) lits.push_back(ScalarLit::str(w));
  return enum_strings_automaton(lits, 0, static_cast<std::uint32_t>(lits.size()));
}

// Every text of `spellings` joined by all choices: the cartesian product of the lists.
std::vector<std::string> all_joins(const std::vector<std::vector<std::string>>& parts) {
  // Starts from one empty text so the first list's choices become the first prefixes. No lists
  // give {""}, and any empty list empties the result. Earlier lists vary slowest:
  // {{"a","b"},{"c"}} gives "ac", "bc".
  std::vector<std::string> out{""};
  for (const auto& choices : parts) {
    std::vector<std::string> next;
    for (const std::string& prefix : out) {
      for (const std::string& c : choices) next.push_back(prefix + c);
    }
    out = std::move(next);
  }
  return out;
}

TEST(LiteralTrieGraph, Shapes) {
  {
    // With no words only the root exists, and it does not accept.
    auto g = literal_trie_graph({});
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(g->states.size(), 1u);
    EXPECT_FALSE(g->states[0].accepting);
  }
  {
    // The empty word adds no state; it only makes the root accepting.
    const std::string_view words[] = {""};
    auto g = literal_trie_graph(words);
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(g->states.size(), 1u);
    EXPECT_TRUE(g->states[0].accepting);
  }
  {
    // The repeated "12" shares its path, so there are four states: the root, the state after '1',
    // and one state each after "12" and "15".
    const std::string_view words[] = {"12", "15", "12"};
    auto g = literal_trie_graph(words);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->states.size(), 4u);
    auto dfa = from_graph(*g);
    ASSERT_TRUE(dfa.has_value());
    expect_dfa_invariants(*dfa);
    EXPECT_TRUE(dfa->matches("12"));
    EXPECT_TRUE(dfa->matches("15"));
    EXPECT_FALSE(dfa->matches("1"));
    EXPECT_FALSE(dfa->matches("125"));
  }
}

TEST(LiteralTrieGraph, StateCap) {
  // Distinct strings over two letters: the root plus 65,535 states fit; one more does not.
  std::vector<std::string> words;
  // Counts the root plus every level of the full two-letter trie while the total stays within
  // 65,536. After length L the count is 2^(L+1) - 1, so the loop stops after length 15 at 65,535.
  std::uint32_t states = 1;
  for (std::uint32_t len = 1; states + (1u << len) <= 65'536; ++len) {
    for (std::uint32_t bits = 0; bits < (1u << len); ++bits) {
      std::string w;
      for (std::uint32_t i = 0; i < len; ++i) w.push_back((bits >> i) & 1 ? 'b' : 'a');
      words.push_back(w);
    }
    states += 1u << len;
  }
  // Top up with a chain hanging off the root on 'c'.
  std::string chain(65'536 - states, 'c');
  // 65,536 - 65,535 leaves a chain of length one, the single word "c", which brings the total to
  // exactly 65,536.
  words.push_back(chain);
  std::vector<std::string_view> views(words.begin(), words.end());
  auto fits = literal_trie_graph(views);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->states.size(), 65'536u);
  // "cc" adds exactly one state below the existing 'c' state, making 65,537.
  words.push_back(chain + "c");
  // The views are rebuilt because `push_back` may have reallocated `words` and left the old views
  // dangling.
  views.assign(words.begin(), words.end());
  auto over = literal_trie_graph(views);
  ASSERT_FALSE(over.has_value());
  expect_graph_cap(over.error(), "byte trie state cap");
}

TEST(UnicodeEscapeSpellings, LettersDoubleTheList) {
  // 0xABCD has four hex letters, each in either case, giving 2^4 = 16 spellings. The first digit's
  // case changes fastest: index 1 uppercases 'a', index 2 uppercases 'b'.
  auto abcd = unicode_escape_spellings(0xABCD);
  ASSERT_TRUE(abcd.has_value());
  ASSERT_EQ(abcd->size(), 16u);
  EXPECT_EQ(abcd->front(), "\\uabcd");
  EXPECT_EQ(abcd->back(), "\\uABCD");
  EXPECT_EQ((*abcd)[1], "\\uAbcd");
  EXPECT_EQ((*abcd)[2], "\\uaBcd");
  auto e9 = unicode_escape_spellings(0x00E9);
  ASSERT_TRUE(e9.has_value());
  EXPECT_EQ(*e9, (std::vector<std::string>{"\\u00e9", "\\u00E9"}));
  // 0x0061 has only decimal digits, so it has a single spelling.
  auto digits = unicode_escape_spellings(0x0061);
  ASSERT_TRUE(digits.has_value());
  EXPECT_EQ(*digits, (std::vector<std::string>{"\\u0061"}));
}

TEST(EnumStringsAutomaton, Spellings) {
  // A `state_count` of 0 means the count is not checked for that case.
  struct Case {
    std::vector<std::string> words;
    std::uint64_t state_count;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  // The surrogate pair for U+1F600 has two letter digits in each half, giving 2^4 = 16 escaped
  // texts.
  const std::vector<std::string> smiley_pairs = all_joins({{"\"\\u"},
                                                           {"d", "D"},
                                                           {"8"},
                                                           {"3"},
                                                           {"d", "D"},
                                                           {"\\u"},
                                                           {"d", "D"},
                                                           {"e", "E"},
                                                           {"0"},
                                                           {"0"},
                                                           {"\""}});
  ASSERT_EQ(smiley_pairs.size(), 16u);
  std::vector<std::string> smiley_ok = smiley_pairs;
  // The raw UTF-8 form makes the seventeenth accepted text.
  smiley_ok.push_back("\"\xF0\x9F\x98\x80\"");
  const Case cases[] = {
      {{"a"}, 10, {"\"a\"", "\"\\u0061\""}, {"\"\\u0041\"", "a", "\"a", " \"a\"", "\"A\""}},
      {{"\xC3\xA9"}, 12, {"\"\xC3\xA9\"", "\"\\u00e9\"", "\"\\u00E9\""}, {"\"\\u00c9\"", "\"e\""}},
      {{"/"}, 10, {"\"/\"", "\"\\/\"", "\"\\u002f\"", "\"\\u002F\""}, {"\"\\\\\""}},
      {{"\t"}, 0, {"\"\\t\"", "\"\\u0009\""}, {"\"\t\""}},
      {{"\""}, 0, {"\"\\\"\"", "\"\\u0022\""}, {"\"\"\""}},
      {{"\\"}, 0, {"\"\\\\\"", "\"\\u005c\"", "\"\\u005C\""}, {"\"\\\""}},
      {{"\x01"}, 0, {"\"\\u0001\""}, {"\"\x01\""}},
      {{"\xF0\x9F\x98\x80"}, 68, smiley_ok, {"\"\\u1F600\"", "\"\\ud83d\""}},
      {{"ab", "a", "ab"},
       0,
       {"\"a\"", "\"ab\"", "\"\\u0061b\"", "\"a\\u0062\""},
       {"\"\"", "\"b\""}},
      {{""}, 0, {"\"\""}, {"\"a\"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("-") : c.words.front());
    auto dfa = enum_of(c.words);
    ASSERT_TRUE(dfa.has_value()) << fmt_engine_error(dfa.error());
    expect_dfa_invariants(*dfa);
    if (c.state_count != 0) {
      EXPECT_EQ(dfa->state_count(), c.state_count);
    }
    for (const std::string& w : c.accepted) EXPECT_TRUE(dfa->matches(w)) << w;
    for (const std::string& w : c.rejected) EXPECT_FALSE(dfa->matches(w)) << w;
    // Exactly the listed spellings when the list is complete (one word, finite language).
    if (c.words.size() == 1) {
      EXPECT_EQ(dfa->completion_count(dfa->start()), c.accepted.size());
    }
  }
}

TEST(EnumStringsAutomaton, RunsAndErrors) {
  std::vector<ScalarLit> lits = {ScalarLit::integer(3), ScalarLit::str("x"), ScalarLit::null()};
  // An empty range is not an error.
  auto none = enum_strings_automaton(lits, 0, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->start(), 0u);
  // Index 2 holds only a null, so the range has no strings and still succeeds.
  auto no_strings = enum_strings_automaton(lits, 2, 1);
  ASSERT_TRUE(no_strings.has_value());
  EXPECT_EQ(no_strings->start(), 0u);
  // Literals that are not strings are skipped, so the integer 3 is not accepted.
  auto mixed = enum_strings_automaton(lits, 0, 3);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_TRUE(mixed->matches("\"x\""));
  EXPECT_FALSE(mixed->matches("3"));

  // First index 2 with count 2 reaches past the three literals and is reported as "enum ref", with
  // no observed value.
  auto outside = enum_strings_automaton(lits, 2, 2);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(outside.error().stage, Stage::L2);
  EXPECT_EQ(outside.error().message, "enum ref");
  EXPECT_FALSE(outside.error().observed.has_value());
  // First index plus count overflows 32 bits, and this too is reported as "enum ref".
  auto wraps = enum_strings_automaton(lits, 0xFFFFFFFFu, 2);
  ASSERT_FALSE(wraps.has_value());
  EXPECT_EQ(wraps.error().message, "enum ref");
}

TEST(InsertSpellingPath, ConflictingLastByte) {
  // The path "ab" from state 0 to state 1 needs one new state after 'a', giving 4 states.
  // Repeating the same path or inserting an empty one adds nothing.
  JsonStringGraph g;
  g.states.resize(3);
  ASSERT_TRUE(insert_spelling_path(g, 0, 1, "ab").has_value());
  ASSERT_TRUE(insert_spelling_path(g, 0, 1, "ab").has_value());  // already present
  ASSERT_TRUE(insert_spelling_path(g, 0, 1, "").has_value());    // nothing to add
  EXPECT_EQ(g.states.size(), 4u);
  // The same bytes ending at state 2 would give 'b' a second target, so the insertion fails.
  auto clash = insert_spelling_path(g, 0, 2, "ab");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().code, ErrorCode::Malformed);
  EXPECT_EQ(clash.error().stage, Stage::L3);
  EXPECT_EQ(clash.error().message, "JSON scalar spellings are not deterministic");
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Every JSON spelling of one character, written out independently of the builder.
std::vector<std::string> char_spellings(std::uint32_t c, const std::string& raw) {
  std::vector<std::string> out;
  // The raw form exists only for characters at or above 0x20 other than quote and backslash, which
  // JSON requires to be escaped.
  if (c >= 0x20 && c != '"' && c != '\\') out.push_back(raw);
  const std::map<std::uint32_t, std::string> short_forms = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'/', "\\/"}, {8, "\\b"},
      {12, "\\f"},   {10, "\\n"},    {13, "\\r"},  {9, "\\t"}};
  if (auto it = short_forms.find(c); it != short_forms.end()) out.push_back(it->second);
  const auto unit_forms = [](std::uint32_t unit) {
    std::vector<std::string> forms{"\\u"};
    for (int d = 3; d >= 0; --d) {
      const std::uint32_t digit = (unit >> (4 * d)) & 0xF;
      std::vector<std::string> next;
      for (const std::string& f : forms) {
        next.push_back(f + "0123456789abcdef"[digit]);
        if (digit >= 10) next.push_back(f + "0123456789ABCDEF"[digit]);
      }
      forms = next;
    }
    return forms;
  };
  if (c < 0x10000) {
    for (const std::string& f : unit_forms(c)) out.push_back(f);
  } else {
    // Builds the surrogate pair for code points above the BMP. For 0x1F600: (0xF600 >> 10) = 0x3D
    // gives 0xD83D, and 0x1F600 & 0x3FF = 0x200 gives 0xDC00 + 0x200 = 0xDE00.
    for (const std::string& h : unit_forms(0xD800 + ((c - 0x10000) >> 10))) {
      for (const std::string& l : unit_forms(0xDC00 + (c & 0x3FF))) out.push_back(h + l);
    }
  }
  return out;
}

TEST(EnumStringsProperty, AcceptsExactlyEverySpelling) {
  struct Char {
    std::uint32_t cp;
    std::string raw;
  };
  const Char pool[] = {{'a', "a"},
                       {'z', "z"},
                       {0xE9, "\xC3\xA9"},
                       {'/', "/"},
                       {'"', "\""},
                       {'\\', "\\"},
                       {'\t', "\t"},
                       {1, "\x01"},
                       {0x100, "\xC4\x80"},
                       {0x4E2D, "\xE4\xB8\xAD"},
                       {0x1F600, "\xF0\x9F\x98\x80"},
                       {' ', " "}};
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const int count = 1 + static_cast<int>(rng() % 4);
    std::vector<std::string> words;
    std::set<std::string> spellings;
    for (int w = 0; w < count; ++w) {
      const int len = static_cast<int>(rng() % 4);
      std::string word;
      // Each word's forms start with the opening quote, and each character multiplies them by its
      // spelling count.
      std::vector<std::string> forms{"\""};
      bool wide = false;
      for (int i = 0; i < len; ++i) {
        Char ch = pool[rng() % std::size(pool)];
        // A second supplementary character in a word is replaced by 'a'. This keeps each word's
        // cartesian product of forms small.
        if (ch.cp >= 0x10000 && wide) ch = pool[0];  // one surrogate pair per word at most
        wide = wide || ch.cp >= 0x10000;
        word += ch.raw;
        std::vector<std::string> next;
        for (const std::string& f : forms) {
          for (const std::string& s : char_spellings(ch.cp, ch.raw)) next.push_back(f + s);
        }
        forms = next;
      }
      words.push_back(word);
      // The set merges spellings shared by repeated words. An empty word contributes the text made
      // of two quotes.
      for (const std::string& f : forms) spellings.insert(f + "\"");
    }
    SCOPED_TRACE(::testing::PrintToString(words));
    auto dfa = enum_of(words);
    ASSERT_TRUE(dfa.has_value()) << fmt_engine_error(dfa.error());
    expect_dfa_invariants(*dfa);
    // A finite language: all spellings accepted and no more strings than spellings.
    EXPECT_EQ(dfa->completion_count(dfa->start()), spellings.size());
    for (const std::string& s : spellings) ASSERT_TRUE(dfa->matches(s)) << s;
    for (const std::string& s : spellings) {
      EXPECT_FALSE(dfa->matches(" " + s));
      EXPECT_FALSE(dfa->matches(s + " "));
    }
    // Equal inputs give identical automata.
    auto again = enum_of(words);
    ASSERT_TRUE(again.has_value());
    // Building twice from the same words must give the same edges and class map.
    EXPECT_TRUE(std::ranges::equal(again->edges(), dfa->edges()));
    EXPECT_EQ(again->class_map(), dfa->class_map());
  }
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

TEST(EnumStringsAutomaton, TwoThousandWordsExceedTheGraphCap) {
  // About 2,000 distinct eight-letter words need more than 65,536 graph states (each letter
  // brings its escape paths); the cap is reported, not a wrong automaton.
  std::mt19937 rng(5);
  std::vector<std::string> words;
  // Random lowercase letters from a fixed seed. A repeated word is not removed, and the cap is
  // still expected to be reached.
  for (int i = 0; i < 2'000; ++i) {
    std::string w;
    for (int j = 0; j < 8; ++j) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(w);
  }
  auto dfa = enum_of(words);
  ASSERT_FALSE(dfa.has_value());
  expect_graph_cap(dfa.error(), "JSON string graph state cap");
}

}  // namespace
}  // namespace velquarix
