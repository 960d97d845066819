// Unicode mode: escapes and classes name code points and match their UTF-8 encodings, and
// nothing that is not UTF-8 is ever accepted.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/regex/regex_engine.hpp"
#include "regex_test_support.hpp"

namespace velquarix::regex {
namespace {

using test_support::full_match;

// Every build and every expected refusal in these tests uses this one configuration, so a pattern
// is always read in Unicode mode.
constexpr Config kUnicode{.mode = SyntaxMode::Unicode};

// Encodes a code point as UTF-8 by its size range, with the lead byte carrying the top bits and
// each continuation byte six bits; for example 0xFF gives 0xC3 (0xC0 | 3) then 0xBF (0x80 | 0x3F).
// It does not check its input, so surrogates and values above 0x10FFFF still get encoded; callers
// use is_scalar where that matters.
std::string utf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// A Unicode scalar value is any code point up to 0x10FFFF outside the surrogate block 0xD800 to
// 0xDFFF.
bool is_scalar(std::uint32_t cp) {
  return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// A refused pattern records a non-fatal failure with the engine's message and yields a
// default-constructed automaton, so the rest of the test still runs.
DenseDfa build(std::string_view pattern) {
  auto dfa = build_dense_dfa(pattern, kUnicode);
  EXPECT_TRUE(dfa) << pattern << ": " << dfa.error().to_string();
  return dfa ? std::move(*dfa) : DenseDfa{};
}

TEST(UnicodeMode, HexEscapesNameCodePoints) {
  // All seven spellings name U+00FF, so each must accept its two-byte encoding C3 BF and reject
  // the lone byte FF, which is not UTF-8.
  for (const std::string_view p : {R"(\xff)", R"(\x{FF})", R"(\x{0000ff})", R"(\u00FF)",
                                   R"(\u{ff})", R"([\xff])", R"([\xfe-\u00ff])"}) {
    SCOPED_TRACE(p);
    const DenseDfa dfa = build(p);
    EXPECT_TRUE(full_match(dfa, "\xc3\xbf"));
    EXPECT_FALSE(full_match(dfa, "\xff"));
  }
  // Traced through the encoding: U+10FFFF gives F4 8F BF BF, U+1F600 gives F0 9F 98 80, and U+20AC
  // gives E2 82 AC, concatenated in pattern order.
  const DenseDfa top = build(R"(\x{10FFFF}\u{1F600}\u20AC)");
  EXPECT_TRUE(full_match(top, "\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80\xe2\x82\xac"));

  struct Bad {
    std::string_view pattern;
    std::string_view cause;
  };
  // Values above 0x10FFFF or inside the surrogate block parse as hex but are refused as
  // non-scalar, while malformed escapes get the other message. The whole cause text is compared,
  // and the offset is 0 because each escape opens its pattern.
  const Bad bad[] = {
      {R"(\x{110000})", "hexadecimal escape is not a Unicode scalar value at byte offset 0"},
      {R"(\x{D800})", "hexadecimal escape is not a Unicode scalar value at byte offset 0"},
      {R"(\uDFFF)", "hexadecimal escape is not a Unicode scalar value at byte offset 0"},
      {R"(\x{})", "invalid hexadecimal escape at byte offset 0"},
      {R"(\x{1000000})", "invalid hexadecimal escape at byte offset 0"},
      {R"(\x{12)", "invalid hexadecimal escape at byte offset 0"},
      {R"(\u12)", "invalid hexadecimal escape at byte offset 0"},
  };
  for (const auto& b : bad) {
    auto dfa = build_dense_dfa(b.pattern, kUnicode);
    ASSERT_FALSE(dfa) << b.pattern;
    EXPECT_EQ(dfa.error().kind(), ErrorKind::Syntax);
    EXPECT_EQ(dfa.error().cause(0), b.cause);
  }
}

// Compares a single-character pattern with a predicate on every Unicode scalar value.
void expect_exact_set(std::string_view pattern, const std::function<bool(std::uint32_t)>& in) {
  SCOPED_TRACE(pattern);
  const DenseDfa dfa = build(pattern);
  int mismatches = 0;
  const StateId start = *dfa.start_state();
  // The mismatch cap stops a wrong class from reporting up to about 1.1 million failures; the loop
  // ends after the fifth.
  for (std::uint32_t cp = 0; cp <= 0x10FFFF && mismatches < 5; ++cp) {
    if (!is_scalar(cp)) continue;
    // Inline walk: this loop runs over every scalar value.
    std::uint8_t bytes[4];
    std::size_t len = 0;
    if (cp < 0x80) {
      bytes[len++] = static_cast<std::uint8_t>(cp);
    } else if (cp < 0x800) {
      bytes[len++] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      bytes[len++] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
      bytes[len++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      bytes[len++] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
      bytes[len++] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      bytes[len++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    }
    // The last continuation byte is the same for the two-, three- and four-byte forms, so it is
    // appended once here; for example 0xE9 gives C3 from the branch above, then A9.
    if (cp >= 0x80) bytes[len++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    StateId s = start;
    // Unlike full_match, this walk does not stop at the dead state, so the end-of-input test alone
    // decides.
    for (std::size_t k = 0; k < len; ++k) s = dfa.next_state(s, bytes[k]);
    if (dfa.is_match(dfa.next_eoi_state(s)) != in(cp)) {
      ADD_FAILURE() << "code point " << cp;
      ++mismatches;
    }
  }
}

TEST(UnicodeMode, ClassesMatchExactlyTheirCodePoints) {
  // The default dot excludes only line feed, while the s flag admits every scalar value.
  expect_exact_set(".", [](std::uint32_t cp) { return cp != 0x0A; });
  expect_exact_set("(?s:.)", [](std::uint32_t) { return true; });
  expect_exact_set(R"([^\n\r\x{2028}\x{2029}])", [](std::uint32_t cp) {
    return cp != 0x0A && cp != 0x0D && cp != 0x2028 && cp != 0x2029;
  });
  // Each range straddles a change of encoding length (1 to 2, 2 to 3 and 3 to 4 bytes), so it
  // holds exactly its two endpoints.
  expect_exact_set(R"([\x{7F}-\x{80}\x{7FF}-\x{800}\x{FFFF}-\x{10000}])", [](std::uint32_t cp) {
    return cp == 0x7F || cp == 0x80 || cp == 0x7FF || cp == 0x800 || cp == 0xFFFF || cp == 0x10000;
  });
  // The range spans the surrogate block, which the loop skips, so only the scalar values on either
  // side are compared.
  expect_exact_set(R"([\x{D000}-\x{E000}])",
                   [](std::uint32_t cp) { return cp >= 0xD000 && cp <= 0xE000; });
  // The raw bytes in the pattern are the UTF-8 forms of U+00E9 and U+00EB, so the negated range
  // covers those three code points, as the predicate expects.
  expect_exact_set("[^a\xc3\xa9-\xc3\xab]",
                   [](std::uint32_t cp) { return cp != 'a' && !(cp >= 0xE9 && cp <= 0xEB); });
  // The ECMA-262 white-space and line-terminator list.
  expect_exact_set(
      R"([\x09-\x0D\x20\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF}])",
      [](std::uint32_t cp) {
        return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
               (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
      });
}

TEST(UnicodeMode, RandomClassesAgreeAtEveryBoundary) {
  // A fixed seed makes every round, and any failure it reports, reproducible.
  std::mt19937 rng(41);
  // Code points where UTF-8 encodings change shape, and their neighbours.
  std::vector<std::uint32_t> probes;
  for (const std::uint32_t b :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFu, 0x1000u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u,
        0x3FFFFu, 0x40000u, 0xFFFFFu, 0x100000u, 0x10FFFFu}) {
    for (std::uint32_t d = 0; d < 3; ++d) {
      // The b >= d guard keeps b - d from wrapping below zero. Values above 0x10FFFF from b + d
      // are skipped later by is_scalar.
      if (b >= d) probes.push_back(b - d);
      probes.push_back(b + d);
    }
  }
  // The four size bands are equally likely, so short encodings turn up far more often than a
  // uniform draw would give; for example a quarter of draws fall below 0x80.
  const auto random_cp = [&] {
    switch (rng() % 4) {
      case 0:
        return static_cast<std::uint32_t>(rng() % 0x80);
      case 1:
        return static_cast<std::uint32_t>(rng() % 0x800);
      case 2:
        return static_cast<std::uint32_t>(rng() % 0x10000);
      default:
        return static_cast<std::uint32_t>(rng() % 0x110000);
    }
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // About one class in three is negated, and the flag is read back from the prefix length, 2 for
    // "[^".
    std::string pattern = rng() % 3 == 0 ? "[^" : "[";
    const bool negated = pattern.size() == 2;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      std::uint32_t a = random_cp(), b = random_cp();
      if (a > b) std::swap(a, b);
      // An endpoint inside the surrogate block is moved to the block's edge. The second swap
      // restores order when both moved; for example 0xD900 to 0xDA00 becomes 0xE000 and 0xD7FF,
      // then 0xD7FF to 0xE000.
      if (!is_scalar(a)) a = 0xE000;
      if (!is_scalar(b)) b = 0xD7FF;
      if (a > b) std::swap(a, b);
      ranges.emplace_back(a, b);
      char buf[64];
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", a, b);
      pattern += buf;
    }
    pattern += "]";
    SCOPED_TRACE(pattern);
    const DenseDfa dfa = build(pattern);
    std::vector<std::uint32_t> points = probes;
    for (const auto& [a, b] : ranges) {
      // When a is 0, a - 1 wraps to 0xFFFFFFFF, and b + 1 can pass 0x10FFFF; is_scalar discards
      // both before any comparison.
      for (const std::uint32_t p : {a - 1, a, a + 1, b - 1, b, b + 1}) points.push_back(p);
    }
    for (int i = 0; i < 500; ++i) points.push_back(random_cp());
    for (const std::uint32_t cp : points) {
      if (!is_scalar(cp)) continue;
      bool in = false;
      for (const auto& [a, b] : ranges) in = in || (cp >= a && cp <= b);
      // The expected result is membership in any range, flipped when the class is negated.
      ASSERT_EQ(full_match(dfa, utf8(cp)), in != negated) << cp;
    }
  }
}

// A byte string is UTF-8 when it splits into well-formed sequences (the table of well-formed
// byte sequences, written out independently of the engine).
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // Leads C0, C1 and F5 to FF fall through to the final branch and are refused, as are stray
    // continuation bytes 80 to BF.
    if (c <= 0x7F) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0 the second byte must be at least A0, which rules out overlong forms; after ED it
      // must be at most 9F, which rules out encoded surrogates.
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After F0 the second byte must be at least 90 (no overlong forms); after F4 it must be at
      // most 8F, which caps values at U+10FFFF.
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused, so "\xc3" alone fails.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t x = b(i + k);
      // Only the first continuation byte has the narrowed range; later ones take the full 80 to
      // BF.
      if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

TEST(UnicodeMode, AcceptsOnlyUtf8) {
  // Since (?s:.)* takes any run of scalar values, acceptance must equal UTF-8 validity, checked
  // over all 65,536 two-byte strings.
  const DenseDfa any = build("(?s:.)*");
  std::string s(2, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      ASSERT_EQ(full_match(any, s), is_utf8(s)) << a << " " << b;
    }
  }
  std::string t(3, '\0');
  // E0, ED, F0 and F4 narrow the second byte, while E1, EE and EF stand for the plain leads.
  for (const int lead : {0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF4}) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        t[0] = static_cast<char>(lead);
        t[1] = static_cast<char>(b);
        t[2] = static_cast<char>(c);
        ASSERT_EQ(full_match(any, t), is_utf8(t)) << lead << " " << b << " " << c;
        // Adding 0x80 makes a valid F0 or F4 prefix a complete four-byte sequence and makes a
        // complete three-byte sequence invalid.
        ASSERT_EQ(full_match(any, t + "\x80"), is_utf8(t + "\x80"));
      }
    }
  }
}

TEST(UnicodeMode, PropertiesAndPerlClasses) {
  struct Case {
    std::string_view pattern;
    std::vector<std::uint32_t> in, out;
  };
  // Each case lists code points its single-character pattern must match and code points it must
  // not. The cases cover loose property names, script and category spellings, negation, and the
  // Unicode meanings of the Perl classes.
  const Case cases[] = {
      {R"(\pL)", {'a', 'Z', 0xE9, 0x3B1, 0x4E2D}, {'1', '!', ' ', 0x300}},
      {R"(\p{L})", {'a', 0x4E2D}, {'1'}},
      {R"(\p{Letter})", {'a', 0x4E2D}, {'1'}},
      {R"(\p{ letter })", {'a'}, {'1'}},
      {R"(\p{Lu})", {'A', 0x391}, {'a', 0x3B1}},
      {R"(\P{L})", {'1', '!', 0x300}, {'a', 0x3B1}},
      {R"(\p{Greek})", {0x3B1, 0x391}, {'a', 0x430}},
      {R"(\p{Script=Greek})", {0x3B1}, {'a'}},
      {R"(\p{sc:Grek})", {0x3B1}, {'a'}},
      {R"(\p{gc=Nd})", {'7', 0x663}, {'a', 0xBD}},
      {R"(\p{Alphabetic})", {'a', 0x4E2D}, {'1'}},
      {R"(\p{Any})", {0, 'a', 0x10FFFF}, {}},
      {R"(\p{ASCII})", {0, 0x7F}, {0x80}},
      {R"([\p{Lu}\d])", {'A', '5', 0x663}, {'a'}},
      {R"([^\p{L}\p{N}])", {'!', ' '}, {'a', '5'}},
      {R"(\d)", {'0', '9', 0x663, 0xFF19}, {'a', 0xBD}},
      {R"(\D)", {'a', 0xBD}, {'5', 0x663}},
      {R"(\w)", {'a', '_', '5', 0xE9, 0x301, 0x4E2D, 0x200D}, {'-', ' ', 0x2028}},
      {R"(\W)", {'-', ' '}, {'a', 0xE9}},
      {R"(\s)", {' ', '\t', '\n', 0xA0, 0x2028, 0x3000}, {'a', 0x200B}},
      {R"([\S])", {'a'}, {' ', 0x3000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const DenseDfa dfa = build(c.pattern);
    for (const std::uint32_t cp : c.in) EXPECT_TRUE(full_match(dfa, utf8(cp))) << cp;
    for (const std::uint32_t cp : c.out) EXPECT_FALSE(full_match(dfa, utf8(cp))) << cp;
  }
  // Unknown names, empty values, double separators and unterminated braces must all fail as syntax
  // errors rather than match nothing.
  for (const std::string_view bad : {R"(\p{NoSuchProperty})", R"(\p{})", R"(\p{sc=})",
                                     R"(\p{a=b=c})", R"(\p{L\})", R"(\p{L)", R"(\p)", R"(\p!)"}) {
    SCOPED_TRACE(bad);
    auto dfa = build_dense_dfa(bad, kUnicode);
    ASSERT_FALSE(dfa);
    EXPECT_EQ(dfa.error().kind(), ErrorKind::Syntax);
  }
}

TEST(UnicodeMode, ConvertedPatternTexts) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string> accept, reject;
  };
  // The patterns take the shapes listed in their comments, such as a lazy any-prefix and an
  // any-suffix around a body, with their own anchors kept.
  const Case cases[] = {
      // Search form of 'abc'.
      {"(?s:.)*?(?:abc)(?s:.)*",
       {"abc", "xxabcyy",
        "\n\xc3\xa9"
        "abc"},
       {"ab c",
        "\xff"
        "abc"}},
      // Anchored at the start, open at the end.
      {"(?:abc)(?s:.)*", {"abc", "abc\n"}, {"xabc"}},
      // Search form whose body keeps its own anchors.
      {"(?s:.)*?(?:^abc$)(?s:.)*", {"abc"}, {"xabc", "abcx", ""}},
      {"(?s:.)*?(?:a$)(?s:.)*", {"a", "ba"}, {"ab"}},
      {"(?:)(?s:.)*", {"", "anything \xe2\x82\xac"}, {"\xff", "\xc3"}},
      {"(?:)", {""}, {"a"}},
      // A dot outside a class, as converted.
      {R"((?:a[^\n\r\x{2028}\x{2029}]b)(?s:.)*)",
       {"axb",
        "a\xc3\xa9"
        "b"},
       {"a\nb",
        "a\xe2\x80\xa8"
        "b"}},
      // The leading look-ahead lowering's parts.
      {R"((?:[a-z0-9]{4,}))", {"abc1", "abcd"}, {"abc", "ABCD"}},
      {R"((?:[^\n\r\x{2028}\x{2029}]*[0-9])(?s:.)*)", {"abc1", "1", "a1b"}, {"abc", "\n1"}},
      // A negated string constant, one escape per character.
      {R"(\x{61}\x{62}\x{e9})", {"ab\xc3\xa9"}, {"ab\xe9"}},
      // Raw characters and ranges of non-ASCII characters.
      {"[\xce\xb1-\xcf\x89]{2,3}",
       {"\xce\xb1\xcf\x89", "\xce\xb2\xce\xb3\xce\xb4"},
       {"\xce\xb1", "ab"}},
      {"caf\xc3\xa9|na\xc3\xafve", {"caf\xc3\xa9", "na\xc3\xafve"}, {"cafe"}},
      // Identity escapes the conversion passes through.
      {R"([\-\/]\/\.)", {"-/.", "//."}, {"-/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const DenseDfa dfa = build(c.pattern);
    for (const auto& in : c.accept) EXPECT_TRUE(full_match(dfa, in)) << in;
    for (const auto& in : c.reject) EXPECT_FALSE(full_match(dfa, in)) << in;
  }
  // What the conversion passes through but the engine refuses.
  for (const std::string_view p : {R"([\b])", R"([[a]])", R"(\uD83D\uDE00)"}) {
    auto dfa = build_dense_dfa(p, kUnicode);
    ASSERT_FALSE(dfa) << p;
    EXPECT_EQ(dfa.error().kind(), ErrorKind::Syntax);
  }
}

TEST(UnicodeMode, SameTextBuildsIdenticalAutomata) {
  // Building the same text twice must give equal automata, which the == operator compares.
  for (const std::string_view p : {R"(\w+@\p{Greek}{2,})", "(?s:.)*?(?:x)(?s:.)*"}) {
    auto a = build_dense_dfa(p, kUnicode);
    auto b = build_dense_dfa(p, kUnicode);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
  }
}

}  // namespace
}  // namespace velquarix::regex
