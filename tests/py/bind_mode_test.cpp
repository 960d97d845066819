/*
 * Checks that parse_bind_mode maps exactly "byte_trie" to Packed and "byte_trie_lazy" to Lazy. Any
 * other text, including case, whitespace and embedded-NUL variants, gives an Unsupported error at
 * stage L4Bind that carries the raw text and a message built with quoted_text. The escaping rules
 * of quoted_text are pinned case by case.
 */
#include "py/bind_mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquarix {
namespace {

using namespace std::string_literals;

TEST(BindMode, TheTwoPublicNames) {
  EXPECT_EQ(parse_bind_mode("byte_trie"), BindMode::Packed);
  EXPECT_EQ(parse_bind_mode("byte_trie_lazy"), BindMode::Lazy);
}

TEST(BindMode, AnythingElseIsUnknownWithTheTextAsGiven) {
  // The s suffix keeps embedded NULs, so "byte_trie\0"s is ten bytes and must not match
  // "byte_trie"; a plain literal would stop at the NUL.
  const std::string texts[] = {
      "Byte_trie", " byte_trie", "byte_trie ", "naive", "internal", "", "byte_trie\0"s,
      "a\"b\\c\td\re\nf\0g\x7Fh"s};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto got = parse_bind_mode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "Unsupported");
    EXPECT_EQ(got.error().stage, "L4Bind");
    // observed holds the raw bytes; only the message uses the quoted form.
    EXPECT_EQ(got.error().observed, text);
    EXPECT_EQ(got.error().message, "unknown bind mode " + quoted_text(text) +
                                       "; expected \"byte_trie\" or \"byte_trie_lazy\"");
    EXPECT_FALSE(got.error().pointer || got.error().keyword || got.error().limit);
  }
  EXPECT_EQ(parse_bind_mode("naive").error().message,
            "unknown bind mode \"naive\"; expected \"byte_trie\" or \"byte_trie_lazy\"");
  EXPECT_EQ(parse_bind_mode("a\"b\\c\td\re\nf\0g\x7Fh"s).error().message,
            R"(unknown bind mode "a\"b\\c\td\re\nf\0g\u{7f}h"; expected "byte_trie" or )"
            R"("byte_trie_lazy")");
}

TEST(BindMode, QuotedForm) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"it's", R"("it's")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},
      // C1 control, no-break space, soft hyphen, zero-width space, line and paragraph separators,
      // byte order mark, private use, a noncharacter, a tag character.
      {"\u0085\u00a0\u00ad\u200b\u2028\u2029\ufeff\ue000\ufdd0\U000E0041",
       R"("\u{85}\u{a0}\u{ad}\u{200b}\u{2028}\u{2029}\u{feff}\u{e000}\u{fdd0}\u{e0041}")"},
      {"\U0010FFFF\U0001FFFE", R"("\u{10ffff}\u{1fffe}")"},
      // Bytes that start no well-formed sequence: a stray continuation, an overlong form, a
      // truncated sequence at the end.
      {"a\x80z\xC0\xAF\xE4\xB8", R"("a\u{fffd}z\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoted_text(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace velquarix
