// compile_ecma_pattern_dfa: search semantics, the anchored road, leading look-aheads, and the
// refusals of the pre-scan. Acceptance is judged on whole UTF-8 strings.

#include "core/frontend/pattern/ecma_pattern_dfa.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/pattern/ecma_translate.hpp"

namespace velquarix {
namespace {

// One pattern with strings it must accept and strings it must reject; an empty list checks nothing
// on that side.
struct Examples {
  std::string_view pattern;
  std::vector<std::string_view> accepted;
  std::vector<std::string_view> rejected;
};

// Compiles the pattern once and then tests each string against that one automaton. A refusal stops
// only this helper, so the caller's later cases still run; the message shows the error and its
// observed detail, or nothing when there is none.
void expect_examples(const Examples& c) {
  SCOPED_TRACE(c.pattern);
  auto dfa = compile_ecma_pattern_dfa(c.pattern);
  ASSERT_TRUE(dfa.has_value()) << dfa.error() << " " << dfa.error().observed.value_or("");
  for (const auto s : c.accepted) EXPECT_TRUE(dfa->matches(s)) << "should accept '" << s << "'";
  for (const auto s : c.rejected) EXPECT_FALSE(dfa->matches(s)) << "should reject '" << s << "'";
}

// Without "^" a match may start anywhere ("ab" accepts "xxabyy"), and without "$" it may end
// anywhere. "$" is not multiline, so "^$" rejects "\n".
TEST(EcmaPatternDfa, SearchAndAnchoredRoads) {
  // "." excludes all four ECMA line terminators (\n, \r, U+2028, U+2029) but takes an astral
  // character as one code point. \s covers NBSP, BOM, U+3000 and U+2028 but not U+200B, and \d and
  // \w stay ASCII only.
  const Examples cases[] = {
      {"ab", {"ab", "xxabyy", "aab"}, {"", "a", "ba", "a b"}},
      {"^ab", {"ab", "abyy"}, {"xab", "a"}},
      {"ab$", {"ab", "xxab"}, {"abx"}},
      {"^ab$", {"ab"}, {"abab", "xab", "abx"}},
      {"", {"", "anything", "\n"}, {}},
      {"^", {"", "x"}, {}},
      {"^$", {""}, {"x", "\n"}},
      {"a.c", {"abc", "xa-cx", "a😀c"}, {"a\nc", "a\rc", "a\u2028c", "a\u2029c", "ac"}},
      {R"(a[\s\S]c)", {"a\nc", "a\u2028c"}, {"ac"}},
      {R"(^\s$)", {" ", "\t", "\u00A0", "\uFEFF", "\u3000", "\u2028", "\v", "\f"}, {"a", "\u200B"}},
      {R"(^\S+$)", {"ab", "😀"}, {"a b", "", "a\u00A0"}},
      {R"(^\d{3}$)", {"123"}, {"12", "١٢٣"}},
      {R"(^\w+$)", {"a_Z9"}, {"é", "a-b"}},
      // former fault (mended): a trailing "$" with a top-level "|" anchors the last alternative
      // only, and the other alternatives keep search semantics.
      {"^a|b$", {"axx", "xxb", "a", "b"}, {"xa", "bx", ""}},
      {"^ab|cd", {"abx", "xcdx"}, {"xab"}},
      // former faults (mended translations) observed through the automaton.
      {R"(^[\b]$)", {"\b"}, {"b", "\\"}},
      {"^[[]$", {"["}, {"", "[]"}},
      {"a[]", {}, {"a", "a]", "", "a[]"}},
      {"^a[^]$", {"ab", "a\n", "a😀"}, {"a", "abc"}},
      {R"(^\uD83D\uDE00$)", {"😀"}, {"\xF0\x9F\x98\x81"}},
      {R"(^[\uD83D\uDE00-\uD83D\uDE02]+$)", {"😀😁😂"}, {"😃"}},
  };
  for (const auto& c : cases) expect_examples(c);
}

// Each look-ahead after the leading "^" tests the whole string from its start. For the first
// pattern, "abc1" passes (a digit, no "x", only [a-z0-9]), while "abc1\n" fails because "$" does
// not match before a final newline and "\n" is outside the class.
TEST(EcmaPatternDfa, LeadingLookaheads) {
  const Examples cases[] = {
      {R"(^(?=.*\d)(?!.*x)[a-z0-9]+$)",
       {"abc1", "1", "9zz"},
       {"abc", "ab1x", "", "abc1!", "ABC1", "abc1\n"}},
      {R"(^(?=a)\w)", {"a", "ab", "a!"}, {"b", ""}},
      {"^(?!x)", {"", "a", "ax"}, {"x", "xa"}},
      {"^(?=ab$)a", {"ab"}, {"abc", "a"}},
      {"^(?=a)(?=.*b)(?=.*c$)(?!.*d)", {"abc", "abbc"}, {"ab", "abcd", "abdc", "bc"}},
  };
  for (const auto& c : cases) expect_examples(c);
}

// For patterns without look-aheads, the automaton must agree with from_regex_unicode over the
// translated body on every listed string.
TEST(EcmaPatternDfa, WithoutLookaheadsItEqualsTheSearchForm) {
  // The anchored road is only a cheaper spelling of the search form.
  const std::vector<std::string_view> strings = {"", "a", "ab", "abc", "xab", "a\n", "b", "\n"};
  // "^\\$" reaches the translator as ^\$, so the "$" is a literal character and not an end anchor.
  for (const std::string_view pattern : {"^ab", "^a*$", "^(a|b)", "^", "^$", "^a|b", "^\\$"}) {
    SCOPED_TRACE(pattern);
    auto direct = compile_ecma_pattern_dfa(pattern);
    auto text = translate_ecma_body(pattern);
    ASSERT_TRUE(direct.has_value() && text.has_value());
    auto search = from_regex_unicode(*text);
    ASSERT_TRUE(search.has_value());
    for (const auto s : strings) EXPECT_EQ(direct->matches(s), search->matches(s)) << s;
  }
}

// Pre-scan refusals carry code Unsupported, stage L2 and one fixed message, with the construct
// only in "observed" and no pointer, keyword or limit. A look-ahead that is followed by a
// top-level "|" gets the same observed text as one placed later in the pattern.
TEST(EcmaPatternDfa, Refusals) {
  const struct {
    std::string_view pattern;
    std::string_view observed;
  } cases[] = {
      {"(?<=a)b", "look-behind"},
      {"(a", "unclosed parenthesis"},
      {"[a", "unclosed character class"},
      {"a\\", "trailing regex escape"},
      {"(?s:a)", "unsupported ECMA group construct"},
      {"a(?=b)", "non-leading or nested look-ahead"},
      {"^(?=a)b|c", "non-leading or nested look-ahead"},
      {R"((a)\1)", "numeric backreference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = compile_ecma_pattern_dfa(c.pattern);
    ASSERT_FALSE(got.has_value());
    const EngineError& e = got.error();
    EXPECT_EQ(e.code, ErrorCode::Unsupported);
    EXPECT_EQ(e.stage, Stage::L2);
    EXPECT_EQ(e.message, "unsupported regex construct");
    EXPECT_EQ(e.observed, std::string(c.observed));
    EXPECT_FALSE(e.pointer || e.keyword || e.limit);
  }
  // Translation and engine refusals pass through unchanged.
  auto word = compile_ecma_pattern_dfa("\\bword");
  ASSERT_FALSE(word.has_value());
  EXPECT_EQ(word.error(), ecma_subset_error("word-boundary assertion"));
  auto in_assertion = compile_ecma_pattern_dfa("^(?=\\b)a");
  ASSERT_FALSE(in_assertion.has_value());
  EXPECT_EQ(in_assertion.error(), ecma_subset_error("word-boundary assertion"));
  // A lone surrogate gets past the pre-scan, so the refusal comes from the engine build at stage
  // L3.
  auto lone = compile_ecma_pattern_dfa("\\uD83D");  // a lone surrogate: the engine refuses it
  ASSERT_FALSE(lone.has_value());
  EXPECT_EQ(lone.error().stage, Stage::L3);
  EXPECT_EQ(lone.error().message, kRegexBuildFailedMessage);
}

// Both limits are checked before the engine runs. The byte limit is 1,048,576, so one byte more is
// refused. "^" plus 262,144 literals is counted as 262,146 HIR nodes against a limit of 262,144,
// and that refusal is reported at stage L2.
TEST(EcmaPatternDfa, BudgetRunsBeforeTheEngine) {
  auto bytes = compile_ecma_pattern_dfa(std::string(1'048'577, 'a'));
  ASSERT_FALSE(bytes.has_value());
  ASSERT_TRUE(bytes.error().limit);
  EXPECT_EQ(*bytes.error().limit, (LimitInfo{1'048'577, LimitKind::PatternInputBytes, 1'048'576}));
  auto weight = compile_ecma_pattern_dfa("^" + std::string(262'144, 'a'));
  ASSERT_FALSE(weight.has_value());
  ASSERT_TRUE(weight.error().limit);
  EXPECT_EQ(*weight.error().limit, (LimitInfo{262'146, LimitKind::PatternHirNodes, 262'144}));
  EXPECT_EQ(weight.error().stage, Stage::L2);
}

}  // namespace
}  // namespace velquarix
