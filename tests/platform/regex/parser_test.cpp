// Syntax of the engine's dialect: what it reads, what it refuses and how a refusal reads.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/regex/regex_engine.hpp"
#include "regex_test_support.hpp"

namespace velquarix::regex {
namespace {

using test_support::full_match;

// One pattern with one whole input it must match and one whole input it must not.
struct Accepted {
  std::string_view pattern;
  std::string_view yes;  // a whole input the pattern matches
  std::string_view no;   // a whole input it does not
};

// Inputs are written with C escapes; patterns are regex text.
constexpr Accepted kAccepted[] = {
    {"abc", "abc", "ab"},
    {R"(\$\(\)\*\+\.\?\[\\\]\^\{\|\})", "$()*+.?[\\]^{|}", "$()*+.?[\\]^{|"},
    {R"(\-\/\"\#\&\~\ )", "-/\"#&~ ", "-/\"#&~"},
    {R"(\x41\x7a)", "Az", "az"},
    {R"(\n\t\r\f\v\a)", "\n\t\r\f\v\a", "\n\t\r\f\v"},
    {"[a-c]x", "bx", "dx"},
    {"[^a-c]", "d", "a"},
    {"[]a]", "]", "b"},
    {"[^]a]", "b", "]"},
    {"[a-]", "-", "b"},
    {"[-a]", "-", "b"},
    {"[a-c-e]", "-", "d"},
    {R"([\x20-\x21\x23])", "#", "\""},
    {R"([\]\\\-])", "\\", "a"},
    {R"([\n\t])", "\t", " "},
    {R"(\d\w\s)", "7_ ", "7_a"},
    {R"(\D\W\S)", "a-x", "1-x"},
    {R"([\d_])", "_", "a"},
    {R"([^\W])", "a", "-"},
    {"a.c",
     "a\x01"
     "c",
     "a\nc"},
    {"(?s:a.c)", "a\nc", "ac"},
    {"(?s:.)(?:.)", "\n.", "\n\n"},
    {"(?:ab)+", "abab", "aba"},
    {"(ab)+", "abab", "aba"},
    {"a|", "", "b"},
    {"|a", "a", "aa"},
    {"(?:)", "", "a"},
    {"()", "", "a"},
    {"a(|b)c", "ac", "abbc"},
    {"a*", "", "b"},
    {"a+", "aa", ""},
    {"a?b", "b", "aab"},
    {"a{3}", "aaa", "aa"},
    {"a{2,}", "aaaa", "a"},
    {"a{1,2}", "aa", "aaa"},
    {"a{0}b", "b", "ab"},
    {"a{0,0}", "", "a"},
    {"a{01}", "a", ""},
    {"a*?b+?c??d{1,2}?", "bd", "bc"},
    {"(?:a*)*", "aa", "b"},
    {"(?:a+){2}?", "aa", "a"},
    {"(?:a?)?", "a", "aa"},
    {"a{2}?", "aa", "a"},
    {"a+?", "aa", ""},
    {"(?:a{2}){3}", "aaaaaa", "aaaaa"},
    {"}", "}", ""},
    {"]", "]", ""},
    {"a<b>", "a<b>", "ab"},
    {"caf\xc3\xa9", "caf\xc3\xa9", "cafe"},
    {"^ab$", "ab", "abc"},
    {"a^b|c", "c", "ab"},
    {"a$b|c", "c", "ab"},
    {"(?:a$)*", "a", "aa"},
    {"$^", "", "a"},
};

// Each pattern must build under the default config and tell its two inputs apart; entries such as
// "(ab)+" and the lazy forms show that capture groups and laziness leave the language unchanged.
TEST(RegexSyntax, AcceptedForms) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.pattern);
    auto dfa = build_dense_dfa(c.pattern);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    EXPECT_TRUE(full_match(*dfa, c.yes));
    EXPECT_FALSE(full_match(*dfa, c.no));
  }
}

// A pattern the parser refuses, the byte offset it blames and the cause text that comes before the
// offset suffix.
struct Refused {
  std::string_view pattern;
  // A byte index into the pattern, e.g. 2 for "a**", where the second star sits.
  std::uint64_t offset;
  std::string_view cause;
};

// Each offset points at the refused construct: an unclosed group or class at its opening byte, a
// repetition of a repetition or assertion at the second operator, and a count overflow at its
// first digit, e.g. 2 for "a{4294967296}" and 4 for "a{0,99999999999}".
constexpr Refused kRefused[] = {
    {"(", 0, "unclosed group"},
    {"a(b(c)", 1, "unclosed group"},
    {"a)", 1, "unmatched closing parenthesis"},
    {"*a", 0, "repetition operator missing expression"},
    {"a|*", 2, "repetition operator missing expression"},
    {"(+)", 1, "repetition operator missing expression"},
    {"{2}", 0, "repetition operator missing expression"},
    {"a**", 2, "repetition operator applied to a repetition"},
    {"a*{3}", 2, "repetition operator applied to a repetition"},
    {"x{2}{3}", 4, "repetition operator applied to a repetition"},
    {"a*?*", 3, "repetition operator applied to a repetition"},
    {"a??+", 3, "repetition operator applied to a repetition"},
    {"(?:a)+*", 6, "repetition operator applied to a repetition"},
    {"^*", 1, "repetition operator applied to an assertion"},
    {"a$+", 2, "repetition operator applied to an assertion"},
    {"b^{2}", 2, "repetition operator applied to an assertion"},
    {"^?", 1, "repetition operator applied to an assertion"},
    {"(?:a?)?{2}", 7, "repetition operator applied to a repetition"},
    {"a{", 1, "unclosed counted repetition"},
    {"a{1", 1, "unclosed counted repetition"},
    {"a{1,", 1, "unclosed counted repetition"},
    {"a{x}", 1, "invalid counted repetition"},
    {"a{,2}", 1, "invalid counted repetition"},
    {"a{1;2}", 1, "invalid counted repetition"},
    {"a{2,1}", 1, "repetition minimum above its maximum"},
    {"a{4294967296}", 2, "repetition count above 4294967295"},
    {"a{0,99999999999}", 4, "repetition count above 4294967295"},
    {"[a", 0, "unclosed character class"},
    {"[]", 0, "unclosed character class"},
    {"[^]", 0, "unclosed character class"},
    {"x[a\\]", 1, "unclosed character class"},
    {"[[a]]", 1, "nested character classes are not supported"},
    {"[a[:alpha:]]", 2, "nested character classes are not supported"},
    {"[a&&b]", 2, "character class set operations are not supported"},
    {"[a--b]", 2, "character class set operations are not supported"},
    {"[a~~b]", 2, "character class set operations are not supported"},
    {"[z-a]", 1, "invalid character class range"},
    {R"([\d-z])", 1, "invalid character class range"},
    {R"([a-\d])", 1, "invalid character class range"},
    {R"([\b])", 1, "\\b is not allowed in a character class"},
    {R"(a\b)", 1, "word boundary assertions are not supported"},
    {R"(\B)", 0, "word boundary assertions are not supported"},
    {R"((a)\1)", 3, "backreferences are not supported"},
    {R"([\1])", 1, "backreferences are not supported"},
    {R"(\k<n>)", 0, "backreferences are not supported"},
    {R"(\0)", 0, "octal escapes are not supported"},
    {R"(\012)", 0, "octal escapes are not supported"},
    {"(?=a)", 0, "look-around assertions are not supported"},
    {"(?!a)", 0, "look-around assertions are not supported"},
    {"(?<=a)b", 0, "look-around assertions are not supported"},
    {"(?<!a)b", 0, "look-around assertions are not supported"},
    {"(?<n>a)", 0, "named groups are not supported"},
    {"(?P<n>a)", 0, "named groups are not supported"},
    {"(?i:a)", 0, "unsupported group syntax"},
    {"(?s)a", 0, "unsupported group syntax"},
    {"(?)", 0, "unsupported group syntax"},
    {"a\\", 1, "trailing backslash"},
    {"[a\\", 2, "trailing backslash"},
    {R"(\q)", 0, "unrecognized escape sequence"},
    {R"(\<)", 0, "unrecognized escape sequence"},
    {R"(\A)", 0, "unrecognized escape sequence"},
    {"\\\xc3\xa9", 0, "non-ASCII character after a backslash"},
    {R"(\x4)", 0, "invalid hexadecimal escape"},
    {R"(\xg0)", 0, "invalid hexadecimal escape"},
    {R"(ab\x{41})", 2, "braced hexadecimal escapes need Unicode mode"},
    {R"(\u0041)", 0, "\\u escapes need Unicode mode"},
    {R"(\pL)", 0, "Unicode property classes need Unicode mode"},
    {R"(\P{L})", 0, "Unicode property classes need Unicode mode"},
    {"[\xc3\xa9]", 1, "non-ASCII character in a byte-mode class"},
    {"a\xff", 1, "invalid UTF-8 in the pattern"},
    {"\xc3", 0, "invalid UTF-8 in the pattern"},
    {"\xed\xa0\x80", 0, "invalid UTF-8 in the pattern"},
};

// Every refusal is a syntax failure and never a size limit, with the one generic description and
// exactly one cause.
TEST(RegexSyntax, RefusedFormsAreSyntaxFailures) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.pattern);
    auto dfa = build_dense_dfa(c.pattern);
    ASSERT_FALSE(dfa);
    const BuildError& e = dfa.error();
    EXPECT_EQ(e.kind(), ErrorKind::Syntax);
    EXPECT_FALSE(e.is_size_limit());
    EXPECT_EQ(e.offset(), c.offset);
    EXPECT_EQ(e.description(), "error parsing the pattern");
    ASSERT_EQ(e.cause_count(), 1u);
    // The cause reads as the table's text, then " at byte offset ", then the decimal offset.
    EXPECT_EQ(e.cause(0), std::string(c.cause) + " at byte offset " + std::to_string(c.offset));
  }
}

// to_string joins the description and the cause with ": ".
TEST(RegexSyntax, FailureRendersItsChain) {
  auto dfa = build_dense_dfa("ab(c");
  ASSERT_FALSE(dfa);
  EXPECT_EQ(dfa.error().to_string(), "error parsing the pattern: unclosed group at byte offset 2");
}

// "(?:(?:...(?:a)*...)*)*" with `n` groups: 2n levels of nesting.
std::string repeated_groups(int n) {
  // Writes n "(?:" openers, then "a", then n ")*" closers, for a length of 5n + 1.
  std::string out;
  for (int i = 0; i < n; ++i) out += "(?:";
  out += "a";
  for (int i = 0; i < n; ++i) out += ")*";
  return out;
}

// The default bound sits at 4096 levels: a pattern at the bound builds, and one more level fails
// as a nesting failure.
TEST(RegexSyntax, NestingLimitCountsGroupsAndRepetitions) {
  const std::string open(4096, '('), close(4096, ')');
  // 4096 nested capturing groups sit exactly at the bound and still build.
  auto deepest = build_dense_dfa(open + "a" + close);
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  EXPECT_TRUE(test_support::full_match(*deepest, "a"));

  struct Case {
    std::string pattern;
    std::uint64_t offset;
  };
  // Each offset lands on the byte that crosses the bound: the 4097th "(" at index 4096, and the
  // "*" at 4097 right after the "a" inside 4096 groups.
  const Case cases[] = {
      {"(" + open + "a" + close + ")", 4096},  // the 4097th group
      {open + "a*" + close, 4097},             // a repetition inside 4096 groups
      // 2049 groups, each repeated: the 2048th "*" reaches level 4097.
      {repeated_groups(2049), 3 * 2049 + 1 + 2 * 2047 + 1},
  };
  // Each over-deep pattern fails with the nesting kind, not as a size limit, at its own offset.
  for (const auto& c : cases) {
    auto dfa = build_dense_dfa(c.pattern);
    ASSERT_FALSE(dfa);
    EXPECT_EQ(dfa.error().kind(), ErrorKind::NestingLimit);
    EXPECT_FALSE(dfa.error().is_size_limit());
    EXPECT_EQ(dfa.error().offset(), c.offset);
  }
  // One repeated group fewer than the failing case stays within the bound.
  auto stacked = build_dense_dfa(repeated_groups(2048));
  ASSERT_TRUE(stacked) << stacked.error().to_string();
  EXPECT_TRUE(test_support::full_match(*stacked, "aaa"));
  // An unclosed group still reads as a syntax failure, not a nesting one.
  EXPECT_EQ(build_dense_dfa("(").error().to_string(),
            "error parsing the pattern: unclosed group at byte offset 0");
  // With the bound at 2, the two groups of "((a))*" fit, and the "*" at offset 5 that wraps them
  // adds a third level; the message names the bound.
  Config shallow;
  shallow.limits.nesting = 2;
  auto refused = build_dense_dfa("((a))*", shallow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().to_string(),
      "error parsing the pattern: groups and repetitions nest deeper than 2 at byte offset 5");
}

}  // namespace
}  // namespace velquarix::regex
