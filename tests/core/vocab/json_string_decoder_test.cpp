#include "core/vocab/json_string_decoder.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/vocab/token_class.hpp"

namespace velquarix {
namespace {

constexpr std::uint32_t N = JsonStringDecoder::needs_more;
constexpr std::uint32_t X = JsonStringDecoder::invalid;

struct Case {
  std::string_view why;
  std::string_view bytes;
  std::vector<std::uint32_t> results;  // one per byte; feeding stops after X
  std::uint64_t chars;                 // char_count after the last byte fed
};

// The result at every byte of a fresh decoder.
const std::vector<Case> kCases = {
    {"letter", "a", {'a'}, 1},
    {"DEL", "\x7f", {0x7F}, 1},
    {"tilde", "~", {'~'}, 1},
    {"control byte at a boundary", "\x1f", {X}, 0},
    {"raw quote", "\"", {X}, 0},
    {"escape of 0041", "\\u0041", {N, N, N, N, N, 0x41}, 1},
    {"upper-case hex digits", "\\u00E9", {N, N, N, N, N, 0xE9}, 1},
    {"escape of 0000 is the character 0", "\\u0000", {N, N, N, N, N, 0}, 1},
    {"surrogate pair of U+1F600", "\\ud83d\\ude00", {N, N, N, N, N, N, N, N, N, N, N, 0x1F600}, 1},
    {"high surrogate then x", "\\ud83dx", {N, N, N, N, N, N, X}, 0},
    {"high surrogate then \\n", "\\ud83d\\n", {N, N, N, N, N, N, N, X}, 0},
    // A \u digit after which the escape can hold nothing valid here is refused at once: after a
    // high surrogate only a low one's digits, and never a lone low surrogate's.
    {"two high surrogates", "\\ud83d\\ud83d", {N, N, N, N, N, N, N, N, N, X}, 0},
    {"high surrogate then 0041", "\\ud83d\\u0041", {N, N, N, N, N, N, N, N, X}, 0},
    {"high surrogate then a raw quote", "\\ud83d\"", {N, N, N, N, N, N, X}, 0},
    {"lone low surrogate", "\\udc00", {N, N, N, X}, 0},
    {"lone low surrogate, its first digits", "\\udfff", {N, N, N, X}, 0},
    {"a high surrogate's block is not cut short", "\\ud8", {N, N, N, N}, 0},
    {"non-hex digit", "\\u00g0", {N, N, N, N, X}, 0},
    {"overlong E0", "\xe0\x9f", {N, X}, 0},
    {"encoded surrogate", "\xed\xa0", {N, X}, 0},
    {"above U+10FFFF", "\xf4\x90", {N, X}, 0},
    {"C0 is never a lead", "\xc0", {X}, 0},
    {"F5 is never a lead", "\xf5", {X}, 0},
    {"stray continuation byte", "\x80", {X}, 0},
    {"euro sign", "\xe2\x82\xac", {N, N, 0x20AC}, 1},
    {"two-byte e acute", "\xc3\xa9", {N, 0xE9}, 1},
    {"four-byte U+10FFFF", "\xf4\x8f\xbf\xbf", {N, N, N, 0x10FFFF}, 1},
    {"four-byte U+10000", "\xf0\x90\x80\x80", {N, N, N, 0x10000}, 1},
    {"later continuation byte out of range", "\xe2\x82\x20", {N, N, X}, 0},
    {"backslash x", "\\x", {N, X}, 0},
    {"backslash U", "\\U", {N, X}, 0},
    {"backslash slash", "\\/", {N, 0x2F}, 1},
    {"the short escapes",
     "\\\"\\\\\\b\\f\\n\\r\\t",
     {N, 0x22, N, 0x5C, N, 0x08, N, 0x0C, N, 0x0A, N, 0x0D, N, 0x09},
     7},
    {"quote inside a UTF-8 sequence", "\xe2\"", {N, X}, 0},
    {"backslash inside a UTF-8 sequence", "\xe2\x82\\", {N, N, X}, 0},
    {"every kind counts once",
     "a\xc3\xa9\\n\\u20ac",
     {'a', N, 0xE9, N, 0x0A, N, N, N, N, N, 0x20AC},
     4},
};

TEST(JsonStringDecoder, ResultAtEveryByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    JsonStringDecoder d;
    std::vector<std::uint32_t> got;
    for (const char ch : c.bytes) {
      got.push_back(decode_string_byte(d, static_cast<std::uint8_t>(ch)));
      if (got.back() == X) break;
    }
    EXPECT_EQ(got, c.results);
    EXPECT_EQ(d.char_count, c.chars);
  }
}

TEST(JsonStringDecoder, FreshStateAndBoundary) {
  constexpr JsonStringDecoder fresh;
  static_assert(fresh.char_count == 0 && fresh.utf8_phase == 2 && fresh.escape_phase == 0 &&
                fresh.pending_high == 0 && fresh.is_at_boundary());
  // A step is usable in constant expressions: nothing allocates or calls out.
  static_assert([] {
    JsonStringDecoder d;
    return decode_string_byte(d, 0xC3) == JsonStringDecoder::needs_more &&
           decode_string_byte(d, 0xA9) == 0xE9 && d.char_count == 1;
  }());
  // Inside an escape, a UTF-8 sequence or after a high surrogate the decoder is not at a
  // boundary, and a copy tried and dropped leaves the original untouched.
  for (const std::string_view prefix : {"\\", "\\u00", "\xe2", "\xe2\x82", "\\ud800"}) {
    SCOPED_TRACE(prefix);
    JsonStringDecoder d;
    for (const char ch : prefix) {
      ASSERT_EQ(decode_string_byte(d, static_cast<std::uint8_t>(ch)), N);
    }
    EXPECT_FALSE(d.is_at_boundary());
    JsonStringDecoder trial = d;
    (void)decode_string_byte(trial, 'x');
    EXPECT_FALSE(d.is_at_boundary());
  }
}

// The class examples: how a token reads as string content.
TEST(TokenClass, Examples) {
  struct ClassCase {
    std::string_view bytes;
    TokenClass want;
    std::uint32_t chars;  // plain only
  };
  const ClassCase cases[] = {
      {"ab", TokenClass::Plain, 2},
      {"a\\n", TokenClass::Escaped, 0},
      {"a\",", TokenClass::Closing, 0},
      {"\x01", TokenClass::Invalid, 0},
      {"a\x01\"", TokenClass::Invalid, 0},
      {"\xc3\xa9", TokenClass::Plain, 1},
      {"\xc3", TokenClass::Escaped, 0},
      {"\xa9", TokenClass::Invalid, 0},
      {"\\", TokenClass::Escaped, 0},
      {"\\\"", TokenClass::Escaped, 0},
      {"\\\"\"\x01", TokenClass::Closing, 0},  // bytes after the closing quote are not read
      {"\\ud83d", TokenClass::Escaped, 0},
      {"\\ud83d\"", TokenClass::Invalid, 0},  // a quote after a pending high surrogate
      {"\"", TokenClass::Closing, 0},
      {"\x7f", TokenClass::Plain, 1},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    const TokenClassification got = classify_token(bytes);
    EXPECT_EQ(got.token_class, c.want);
    if (c.want == TokenClass::Plain) {
      EXPECT_EQ(got.chars, c.chars);
    }
    EXPECT_EQ(is_json_string_body_token(bytes), c.want == TokenClass::Escaped);
  }
}

TEST(TokenClass, VeryLongTextsAreEscaped) {
  // 65,535 characters are still plain; 65,536 are not, though the decoder takes them.
  std::vector<std::uint8_t> text(65'535, 'a');
  EXPECT_EQ(classify_token(text).token_class, TokenClass::Plain);
  EXPECT_EQ(classify_token(text).chars, 65'535u);
  text.push_back('a');
  EXPECT_EQ(classify_token(text).token_class, TokenClass::Escaped);
  // Characters, not bytes: 40,000 two-byte characters are plain.
  std::vector<std::uint8_t> wide;
  for (int i = 0; i < 40'000; ++i) wide.insert(wide.end(), {0xC3, 0xA9});
  EXPECT_EQ(classify_token(wide).token_class, TokenClass::Plain);
  EXPECT_EQ(classify_token(wide).chars, 40'000u);
}

}  // namespace
}  // namespace velquarix
