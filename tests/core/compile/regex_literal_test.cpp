/*
 * Tests three helpers that turn text into literal pieces: JSON string escaping, quoting a string
 * as an exact regex literal, and appending one code point as escaped UTF-8. The quoting test also
 * compiles each quoted character with from_regex and runs the result. This judges the escapes by
 * what the automaton accepts, not only by their spelling.
 */
#include "core/compile/regex_literal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/automaton/regex_road.hpp"

namespace velquarix {
namespace {

TEST(RegexLiteral, EscapeJsonString) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {std::string_view("\b\t\n\f\r", 5), R"(\b\t\n\f\r)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {std::string_view("\x00\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
      {"/\x7f", "/\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(escape_json_string(c.in), c.want);
  }
}

TEST(RegexLiteral, QuoteEscapesEveryMetacharacterAndNothingElse) {
  // The quote wraps the text in double quotes and backslashes only the listed metacharacters. The
  // second case shows that '-', '/', spaces and an inner double quote pass through as they are.
  EXPECT_EQ(quote_regex_literal(R"($()*+.?[\]^{|})"), R"("\$\(\)\*\+\.\?\[\\\]\^\{\|\}")");
  EXPECT_EQ(quote_regex_literal("a-b/c\"d #"), "\"a-b/c\"d #\"");
  // Every ASCII character quoted this way matches itself and nothing else.
  for (int b = 0x20; b < 0x7f; ++b) {
    const std::string ch(1, static_cast<char>(b));
    auto dfa = from_regex(quote_regex_literal(ch));
    ASSERT_TRUE(dfa.has_value()) << ch;
    // The compiled DFA must accept exactly the quoted character. It must refuse that character
    // with a backslash before it, and the empty quoted string.
    EXPECT_TRUE(dfa->matches("\"" + ch + "\"")) << ch;
    EXPECT_FALSE(dfa->matches("\"\\" + ch + "\"")) << ch;
    EXPECT_FALSE(dfa->matches("\"\"")) << ch;
  }
}

TEST(RegexLiteral, PushEscapedCharWritesUtf8) {
  std::string out;
  push_regex_escaped_char(out, U'.');
  push_regex_escaped_char(out, U'a');
  push_regex_escaped_char(out, U'\u00e9');
  push_regex_escaped_char(out, U'\u20ac');
  push_regex_escaped_char(out, U'\U0001F600');
  // 0x110000 is past the last Unicode code point, and the expected bytes end in EF BF BD, the
  // UTF-8 form of U+FFFD.
  push_regex_escaped_char(out, static_cast<char32_t>(0x110000));
  EXPECT_EQ(out, "\\.a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace velquarix
