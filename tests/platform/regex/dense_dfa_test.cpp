// The automaton as its reader sees it: byte classes, the anchored start, late match reports,
// all-match semantics, and the shapes the byte-DFA materialisation derives from it.

#include <gtest/gtest.h>

#include <string>

#include "platform/regex/regex_engine.hpp"
#include "regex_test_support.hpp"

namespace velquarix::regex {
namespace {

using test_support::full_match;
using test_support::materialise;

TEST(DenseDfa, EmptyPatternMatchesOnlyTheEmptyInput) {
  auto dfa = build_dense_dfa("");
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  const StateId start = *dfa->start_state();
  EXPECT_FALSE(dfa->is_dead(start));
  EXPECT_FALSE(dfa->is_match(start));                      // a match is reported one step late...
  EXPECT_TRUE(dfa->is_match(dfa->next_eoi_state(start)));  // ...so the empty input is read here
  // Any byte leads to the state that only reports the empty match late; it continues nowhere.
  const StateId late = dfa->next_state(start, 'x');
  EXPECT_TRUE(dfa->is_match(late));
  EXPECT_FALSE(dfa->is_match(dfa->next_eoi_state(late)));
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(dfa->next_state(start, static_cast<std::uint8_t>(b)), late);
    EXPECT_TRUE(dfa->is_dead(dfa->next_state(late, static_cast<std::uint8_t>(b))));
  }
  // The materialisation drops the late state: one kept state, accepting, with no edges.
  const auto m = materialise(*dfa);
  EXPECT_EQ(m.reached, 2u);
  EXPECT_EQ(m.state_count, 2u);
  EXPECT_EQ(m.start, 1u);
  EXPECT_EQ(m.edge_count, 0u);
  EXPECT_TRUE(m.accepting[1]);
}

TEST(DenseDfa, EmptyClassMatchesNothing) {
  auto dfa = build_dense_dfa(R"([^\x00-\xff])");
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  EXPECT_TRUE(dfa->is_dead(*dfa->start_state()));
  EXPECT_FALSE(full_match(*dfa, ""));
  EXPECT_FALSE(full_match(*dfa, "a"));
  const auto m = materialise(*dfa);
  EXPECT_EQ(m.state_count, 1u);
  EXPECT_EQ(m.start, 0u);
  EXPECT_EQ(m.class_count, 1u);
}

TEST(DenseDfa, ByteModeHexEscapeIsOneByte) {
  auto dfa = build_dense_dfa(R"(\xff)");
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  EXPECT_TRUE(full_match(*dfa, "\xff"));
  EXPECT_FALSE(full_match(*dfa, "\xc3\xbf"));
  EXPECT_FALSE(full_match(*dfa, ""));
  EXPECT_NE(dfa->byte_class(0xff), dfa->byte_class(0xfe));
  const auto m = materialise(*dfa);
  EXPECT_EQ(m.state_count, 3u);  // dead, start, after 0xFF
  EXPECT_EQ(m.start, 1u);
}

TEST(DenseDfa, AllMatchKeepsExtensionsOfAMatchedWord) {
  for (const std::string_view pattern : {"ab|abc", "abc|ab"}) {
    SCOPED_TRACE(pattern);
    auto dfa = build_dense_dfa(pattern);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    EXPECT_TRUE(full_match(*dfa, "ab"));
    EXPECT_TRUE(full_match(*dfa, "abc"));
    EXPECT_FALSE(full_match(*dfa, "a"));
    EXPECT_FALSE(full_match(*dfa, "abcc"));
    // The state after "ab" accepts and still has an edge.
    StateId s = *dfa->start_state();
    s = dfa->next_state(dfa->next_state(s, 'a'), 'b');
    EXPECT_TRUE(dfa->is_match(dfa->next_eoi_state(s)));
    EXPECT_FALSE(dfa->is_dead(dfa->next_state(s, 'c')));
    EXPECT_EQ(materialise(*dfa).state_count, 5u);  // dead, start, a, ab, abc
  }
}

TEST(DenseDfa, ByteClassesAreAscendingIntervals) {
  auto dfa = build_dense_dfa(R"([0-9]+|[a-f]x|\x00|\xff)");
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  EXPECT_EQ(dfa->byte_class(0), 0u);
  std::uint32_t prev = 0;
  for (int b = 1; b < 256; ++b) {
    const std::uint32_t c = dfa->byte_class(static_cast<std::uint8_t>(b));
    EXPECT_TRUE(c == prev || c == prev + 1) << b;
    prev = c;
  }
  EXPECT_EQ(prev + 1, dfa->class_count());
  EXPECT_EQ(dfa->eoi_class(), dfa->class_count());
  // 0x00 | 0x01-0x2F | 0-9 | 0x3A-0x60 | a-f | g-w | x | y-0xFE | 0xFF
  EXPECT_EQ(dfa->class_count(), 9u);
  EXPECT_EQ(dfa->byte_class('0'), dfa->byte_class('9'));
  EXPECT_NE(dfa->byte_class('x'), dfa->byte_class('w'));
}

TEST(DenseDfa, AnchorsHoldOnlyAtTheEnds) {
  struct Case {
    std::string_view pattern, input;
    bool want;
  };
  const Case cases[] = {
      {"^abc$", "abc", true},
      {"(?:^)*a(?:$)*", "a", true},
      {"a$|b", "a", true},
      {"a$c|b", "ac", false},
      {"(?:a|^)b", "b", true},
      {"(?:a|^)b", "ab", true},
      {"x(?:a|^)b", "xb", false},
      {"a(?:$|b)", "a", true},
      {"a(?:$|b)", "ab", true},
      {"a(?:$|b)c", "ac", false},
      {"$", "", true},
      {"^", "", true},
      {"(?:$)(?:^)", "", true},
      {"^$x", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.input));
    auto dfa = build_dense_dfa(c.pattern);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    EXPECT_EQ(full_match(*dfa, c.input), c.want);
  }
}

TEST(DenseDfa, ReachesTwoToTheFifteenPlusOneStates) {
  // After [ab]*a the 13 counted positions and the late-match bit (whether the byte 15 back was
  // the "a") are independent: 2^15 states, plus the state that only reports a late match after
  // a byte outside [ab]. No minimisation merges any of them.
  auto dfa = build_dense_dfa("(?:[ab]*a[ab]{13})");
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  EXPECT_EQ(dfa->state_count(), 32770u);  // and the dead state
  const auto m = materialise(*dfa);
  EXPECT_EQ(m.reached, 32769u);
  EXPECT_EQ(m.state_count, 32769u);  // the late-only state is dropped, the dead state added
  EXPECT_EQ(m.start, 1u);
  const std::string word = std::string("a").append(13, 'b');
  EXPECT_TRUE(full_match(*dfa, word));
  EXPECT_TRUE(full_match(*dfa, "ba" + word));
  EXPECT_FALSE(full_match(*dfa, word + "b"));
}

TEST(DenseDfa, SameTextBuildsIdenticalAutomata) {
  for (const std::string_view pattern :
       {"", "(?:[ab]*a[ab]{6})", "(?:true|false)|null|-?(?:0|[1-9][0-9]*)", R"([^\x00-\xff])"}) {
    SCOPED_TRACE(pattern);
    auto first = build_dense_dfa(pattern);
    auto second = build_dense_dfa(pattern);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first == *second);
  }
}

TEST(DenseDfa, QueriesOutsideTheTablesAnswerDead) {
  auto dfa = build_dense_dfa("a");
  ASSERT_TRUE(dfa);
  EXPECT_TRUE(dfa->is_dead(dfa->next_state(dfa->state_count(), 'a')));
  EXPECT_TRUE(dfa->is_dead(dfa->next_state_by_class(1, dfa->eoi_class() + 1)));
  EXPECT_FALSE(dfa->is_match(dfa->state_count()));
  for (StateId s = 0; s < dfa->state_count(); ++s) EXPECT_FALSE(dfa->is_quit(s));
  for (int b = 0; b < 256; ++b) EXPECT_EQ(dfa->next_state(0, static_cast<std::uint8_t>(b)), 0u);
  EXPECT_EQ(dfa->next_eoi_state(0), 0u);

  const DenseDfa never_built;
  auto start = never_built.start_state();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), ErrorKind::NoStartState);
  EXPECT_EQ(start.error().to_string(),
            "the DFA has no anchored start state: the automaton was not built");
}

}  // namespace
}  // namespace velquarix::regex
