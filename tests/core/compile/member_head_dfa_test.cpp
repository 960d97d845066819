// The directly built member head against the regex road it stands for: for every name, the same
// tables (class map, rows, acceptance, start) or the same error.

#include "core/compile/detail/member_head_dfa.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/compile/regex_literal.hpp"

namespace velquarix::detail {
namespace {

std::string printable(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

void expect_same_as_regex_road(std::string_view name) {
  SCOPED_TRACE("name \"" + printable(name) + "\" (" + std::to_string(name.size()) + " bytes)");
  const auto direct = member_head_dfa(name);
  const auto road = member_head_dfa_by_regex(name);
  ASSERT_EQ(direct.has_value(), road.has_value())
      << (direct ? fmt_engine_error(road.error()) : fmt_engine_error(direct.error()));
  if (!road) {
    EXPECT_EQ(direct.error(), road.error());
    EXPECT_EQ(direct.error().observed, road.error().observed);
    return;
  }
  EXPECT_EQ(direct->class_map(), road->class_map());
  EXPECT_EQ(direct->start(), road->start());
  ASSERT_EQ(direct->state_count(), road->state_count());
  EXPECT_TRUE(std::ranges::equal(direct->row_offsets(), road->row_offsets()));
  EXPECT_TRUE(std::ranges::equal(direct->edges(), road->edges()));
  for (std::uint32_t s = 0; s < road->state_count(); ++s) {
    EXPECT_EQ(direct->is_accepting(s), road->is_accepting(s)) << "state " << s;
  }
}

TEST(MemberHeadDfa, NamedCasesMatchTheRegexRoad) {
  const std::vector<std::string> names = {
      "",
      "id",
      "a",
      "kind",
      "with space",
      "a:b",
      ":",
      "   ",
      "\t\n\r",           // escaped, so the raw whitespace bytes never reach the key
      "quote\"back\\",    // escaped quote and backslash
      "/solidus",         // copied unchanged
      "$()*+.?[\\]^{|}",  // every regex metacharacter
      std::string("\x00\x01\x1f\x7f", 4),
      "\b\f",
      "caf\xc3\xa9",                   // two-byte UTF-8
      "\xe2\x82\xac euro",             // three bytes
      "\xf0\x9f\x98\x80",              // four bytes
      "\xef\xbf\xbf\xf4\x8f\xbf\xbf",  // U+FFFF and U+10FFFF
      "aaaaaaaaaaaaaaaa",
      "abababab",
      "\"\"\"\"",
      "::  ::",
      "x\x20\x09",
  };
  for (const std::string& name : names) expect_same_as_regex_road(name);
}

TEST(MemberHeadDfa, InvalidUtf8GivesTheRegexRoadsError) {
  const std::vector<std::string> names = {
      "\x80", "a\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "ok\xff",
  };
  for (const std::string& name : names) {
    expect_same_as_regex_road(name);
    EXPECT_FALSE(member_head_dfa(name).has_value());
  }
}

TEST(MemberHeadDfa, EveryByteAndLongNamesMatchTheRegexRoad) {
  // Every single byte below 0x80, alone and between letters.
  for (std::uint32_t b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    expect_same_as_regex_road(std::string(1, c));
    expect_same_as_regex_road(std::string("k") + c + "k");
  }
  // A name that uses nearly every byte value: all of ASCII and code points whose encodings
  // cover the lead and continuation bytes, so the head has close to 256 classes.
  std::string wide;
  for (std::uint32_t b = 0; b < 0x80; ++b) wide.push_back(static_cast<char>(b));
  for (std::uint32_t cp = 0x80; cp < 0x800; cp += 37) push_regex_escaped_char(wide, cp);
  for (std::uint32_t cp = 0x800; cp < 0x10000; cp += 4099) {
    if (cp < 0xD800 || cp > 0xDFFF) push_regex_escaped_char(wide, cp);
  }
  for (std::uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 65537) push_regex_escaped_char(wide, cp);
  expect_same_as_regex_road(wide);

  // Around the longest key built directly, and past it (the regex road either way).
  const std::size_t longest = kMaxDirectHeadBytes - 2;
  for (const std::size_t n : {longest - 1, longest, longest + 1, longest + 500}) {
    std::string name(n, 'q');
    for (std::size_t i = 0; i < n; i += 7) name[i] = static_cast<char>('a' + i % 26);
    expect_same_as_regex_road(name);
  }
  // Escapes grow the key past the bound though the name is short enough.
  expect_same_as_regex_road(std::string(longest / 2 + 1, '\x01'));
}

TEST(MemberHeadDfa, RandomNamesMatchTheRegexRoad) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kNames = 300;
#else
  constexpr int kNames = 2000;
#endif
  std::mt19937 rng(16);
  // Mostly a small alphabet (so bytes repeat and share classes), with any byte now and then.
  const std::string common = "ab:\" \\\t{}\xc3\xa9";
  for (int i = 0; i < kNames; ++i) {
    const std::size_t length = rng() % 24;
    std::string name;
    for (std::size_t k = 0; k < length; ++k) {
      if (rng() % 5 == 0) {
        name.push_back(static_cast<char>(rng() % 256));
      } else {
        name.push_back(common[rng() % common.size()]);
      }
    }
    expect_same_as_regex_road(name);
  }
}

}  // namespace
}  // namespace velquarix::detail
