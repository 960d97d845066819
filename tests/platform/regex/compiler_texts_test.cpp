// Every kind of regex text the compiler writes builds, and accepts exactly what it should.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/regex/regex_engine.hpp"
#include "regex_test_support.hpp"

namespace velquarix::regex {
namespace {

using test_support::full_match;

// The canonical JSON string body: a repetition of an unescaped character or an escape.
constexpr std::string_view kJsonStringBody =
    R"re((?:[\x20-\x21\x23-\x5b\x5d-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|[\xee-\xef][\x80-\xbf][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*)re";

// The canonical single JSON string character (no lone surrogate escapes).
constexpr std::string_view kJsonStringChar =
    R"re((?:[\x20\x21\x23-\x5b\x5d-\x7f]|\\["\\/bfnrt]|\\u(?:[0-9a-ceA-CE][0-9a-fA-F]{3}|[fF][0-9a-fA-F]{3}|[dD][0-7][0-9a-fA-F]{2})|\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|[\xee-\xef][\x80-\xbf][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf]))re";

// Zero or more JSON whitespace bytes; form feed and vertical tab fall outside it, as the rejected
// inputs below show.
constexpr std::string_view kWhitespace = R"([\x20\x09\x0A\x0D]*)";
// A JSON number: an optional minus, then 0 or a digit run with no leading zero, an optional
// fraction of at least one digit and an optional exponent of at least one digit; there is no
// leading plus, so "+1" and "01" fail.
constexpr std::string_view kNumber = R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)";

// One pattern with the whole inputs it must match and the whole inputs it must not.
struct Table {
  std::string pattern;
  std::vector<std::string> accept;
  std::vector<std::string> reject;
};

// Builds the pattern and checks every input with full_match; the ASSERT returns only from this
// helper, so a failed build skips that table's inputs while the calling test goes on to its next
// table.
void check(const Table& t) {
  // Tags each failure below with the pattern text, since one test runs many tables.
  SCOPED_TRACE(t.pattern);
  auto dfa = build_dense_dfa(t.pattern);
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  for (const auto& in : t.accept) EXPECT_TRUE(full_match(*dfa, in)) << "should accept: " << in;
  for (const auto& in : t.reject) EXPECT_FALSE(full_match(*dfa, in)) << "should reject: " << in;
}

TEST(CompilerTexts, JsonStringPatterns) {
  // Pins the exact lengths, so any edit to either constant fails here before its language is
  // checked.
  ASSERT_EQ(kJsonStringBody.size(), 334u);
  ASSERT_EQ(kJsonStringChar.size(), 449u);
  check({std::string(kJsonStringBody),
         {"", "abc", " !#[]~\x7f", "a\\\"b", "\\\\", "\\/", "\\b\\f\\n\\r\\t", "\\u00e9", "\\uD83D",
          "\\uFFFF", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
          "\xed\x9f\xbf", "\xef\xbf\xbf", "x\\u0000y"},
         {"\"",
          "\\",
          "a\"b",
          "\\x",
          "\\u12",
          "\\u12g4",
          "\\U0041",
          "\x1f",
          "\n",
          "\t",
          "\xc3",
          "\xc0\x80",
          "\xc1\xbf",
          "\xe0\x80\x80",
          "\xed\xa0\x80",
          "\xf0\x80\x80\x80",
          "\xf4\x90\x80\x80",
          "\xf5\x80\x80\x80",
          "\xff",
          "\x80",
          std::string("a\0b", 3)}});
  check({std::string(kJsonStringChar),
         {"a", " ", "!", "\x7f", "\\\"", "\\\\", "\\/", "\\n", "\\u0041", "\\uffff", "\\uD7FF",
          "\\uE000", "\\uD83D\\uDE00", "\\udbff\\udfff", "\xc3\xa9", "\xf0\x9f\x98\x80"},
         {"", "ab", "\"", "\\", "\\x", "\\uD83D", "\\uDE00", "\\uD83D\\u0041", "\\uD83D\\uD83D",
          "\xc3", "\xed\xa0\x80", "\x1f", "\\u00e9\\u00e9"}});
}

TEST(CompilerTexts, WhitespaceNumberAndLexemes) {
  check({std::string(kWhitespace), {"", " ", " \t\n\r\r\n"}, {"\f", "\v", "a", " a"}});
  check({std::string(kNumber),
         {"0", "-0", "7", "1.5", "-12.340e+10", "1E5", "0.0", "10e-0", "123456789012345678901"},
         {"", "01", "-", "1.", ".5", "+1", "1e", "1e+", "--1", "1.e5", "0x1", " 1", "1 "}});
  // Digit-count lexemes of integer and number keywords.
  check({"-?(?:0|[1-9][0-9]{0,2})", {"0", "-999", "10"}, {"1000", "00", "-"}});
  // "[0-9]{1,}" after a nonzero digit means at least two digits in all, so "9" fails.
  check({"-?(?:[1-9][0-9]{1,})", {"10", "-123456"}, {"9", "0", "01"}});
  // Exactly four digits with a nonzero lead; three or five digits fail.
  check({"-?(?:[1-9][0-9]{3})", {"1000", "-9999"}, {"999", "10000"}});
  // A number whose fraction has one or two digits; "1.255" has three and fails.
  check({R"(-?(?:0|[1-9][0-9]{0,})(?:\.[0-9]{1,2})?(?:[eE][+-]?[0-9]{1,})?)",
         {"1", "1.25", "-0.5e7"},
         {"1.255", "1.", "1e"}});
}

TEST(CompilerTexts, NodeTexts) {
  const std::string w(kWhitespace);
  // A comma with optional whitespace on each side, as JSON allows between items.
  const std::string sep = w + "," + w;
  // The keyword between optional whitespace; case matters and trailing text fails.
  check({w + "null" + w, {"null", " \tnull\n"}, {"nul", "null x", "Null"}});
  check({w + "(?:true|false)" + w, {"true", " false "}, {"tru", "truefalse"}});
  // The complement of every byte is empty, so even the empty input fails and the accept list is
  // empty.
  check({R"([^\x00-\xff])", {}, {"", "a", "\xff"}});
  // An enum of 5, 10 and "a", longest text first.
  check({"(?:\"a\"|10|5)", {"5", "10", "\"a\""}, {"a", "105", "\"a"}});
  // The string constant a"b\ : JSON-escaped, then regex-escaped.
  check({R"("a\\"b\\\\")", {R"("a\"b\\")"}, {R"("a"b\")", R"("a\"b\")"}});
  // The escaped dot, plus and parentheses match only themselves: "105" fails because the dot is
  // literal.
  check({R"re("1\.5\+\(x\)")re", {"\"1.5+(x)\""}, {"\"105+(x)\""}});
  // A property key with non-ASCII characters, then the colon.
  check(
      {"\"caf\xc3\xa9\"" + w + ":" + w, {"\"caf\xc3\xa9\":", "\"caf\xc3\xa9\" : "}, {"\"cafe\":"}});
  // Arrays of two nulls, and of zero to three booleans.
  const std::string null_item = "(?:null)";
  // One item, then exactly one more through {1,1}, so only two-item arrays match.
  check({R"(\[)" + w + null_item + "(?:" + sep + null_item + "){1,1}" + w + R"(\])",
         {"[null,null]", "[ null , null ]"},
         {"[null]", "[null,null,null]", "[]"}});
  const std::string bool_item = "(?:(?:true|false))";
  // The whole item list is optional, which admits "[]"; after the first item {0,2} allows up to
  // two more, giving zero to three items. A trailing comma has no item after it and fails.
  check({R"(\[)" + w + "(?:" + bool_item + "(?:" + sep + bool_item + "){0,2})?" + w + R"(\])",
         {"[]", "[ ]", "[true]", "[true, false,true]"},
         {"[true,]", "[,]", "[true,true,true,true]"}});
  // A string of one to three characters, and a patterned body.
  check({"\"(?:" + std::string(kJsonStringChar) + "){1,3}\"",
         {"\"a\"", "\"\\u0041bc\"", "\"\\uD83D\\uDE00\xc3\xa9\""},
         {"\"\"", "\"abcd\"", "\"\\uD83D\""}});
  // The body form between quotes accepts the empty string but not a bare quote inside.
  check({"\"(?:" + std::string(kJsonStringBody) + ")\"", {"\"\"", "\"a\\nb\""}, {"\"\"\""}});
  // A tuple of a number and a null, one or two items.
  check({R"(\[)" + w + "(?:(?:" + std::string(kNumber) + ")" + sep +
             "(?:null)|(?:" + std::string(kNumber) + "))" + w + R"(\])",
         {"[1]", "[-2.5e3, null]"},
         {"[]", "[null]", "[1,2]"}});
}

// Integer ranges, written as the compiler writes them: split by digit count, then recursively
// by leading digit.
std::string digit_class(std::uint64_t a, std::uint64_t b) {
  // A single value gives the bare digit, e.g. (3,3) gives "3"; otherwise it gives a class, e.g.
  // (2,8) gives "[2-8]". Callers pass single digits with a <= b.
  if (a == b) return std::to_string(a);
  return std::string("[").append(std::to_string(a)).append("-").append(std::to_string(b)) + "]";
}

// Joins the texts as one non-capturing alternation; a single text comes back unwrapped, so "[0-9]"
// stays bare.
std::string join_alternatives(const std::vector<std::string>& texts) {
  if (texts.size() == 1) return texts[0];
  std::string out = "(?:";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "|" : "") + texts[i];
  return out + ")";
}

// Computes 10 to the n by repeated multiplication; n up to 19 stays within uint64, which covers
// the digit count of every int64 magnitude.
std::uint64_t pow10(std::uint32_t n) {
  std::uint64_t p = 1;
  while (n--) p *= 10;
  return p;
}

// Counts digits through the decimal text, e.g. 123 gives 3 and 0 gives 1.
std::uint32_t digit_count(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::to_string(v).size());
}

// Writes every len-digit string from a to b inclusive, leading zeros allowed; it needs a <= b and
// both below 10^len. For (100,123,3) the shared leading 1 is peeled off, then (0,23,2) splits into
// "0[0-9]", "1[0-9]" and "2[0-3]", giving "1(?:0[0-9]|1[0-9]|2[0-3])".
std::string same_length(std::uint64_t a, std::uint64_t b, std::uint32_t len) {
  if (len == 0) return "";
  // The full span of len digits collapses to one counted class; this is checked before the
  // single-digit case.
  if (a == 0 && b == pow10(len) - 1) {
    return len == 1 ? "[0-9]" : "[0-9]{" + std::to_string(len) + "}";
  }
  if (len == 1) return digit_class(a, b);
  // p is the place value of the leading digit; da and db are the leading digits of a and b.
  const std::uint64_t p = pow10(len - 1), da = a / p, db = b / p;
  // Any n digits, written after the middle leading digits.
  const auto rest = [&](std::uint32_t n) {
    return n == 1 ? std::string("[0-9]") : "[0-9]{" + std::to_string(n) + "}";
  };
  // Equal leading digits: write that digit and recurse on both remainders.
  if (da == db) return std::to_string(da) + same_length(a % p, b % p, len - 1);
  std::vector<std::string> alts;
  // The low piece is da followed by a's remainder up to all nines, and the high piece is db
  // followed by zero up to b's remainder; e.g. (10,99,2) gives "1[0-9]", "[2-8][0-9]" and
  // "9[0-9]".
  alts.push_back(std::to_string(da) + same_length(a % p, p - 1, len - 1));
  // The middle piece exists only when at least one digit lies strictly between da and db.
  if (db >= da + 2) alts.push_back(digit_class(da + 1, db - 1) + rest(len - 1));
  alts.push_back(std::to_string(db) + same_length(0, b % p, len - 1));
  return join_alternatives(alts);
}

// Matches every value >= a: first a up to the largest number with a's digit count, then any longer
// number with a nonzero lead. For a = 1 this is "(?:[1-9]|[1-9][0-9]+)"; for 250 the longer part
// is "[1-9][0-9]{3,}".
std::string digits_at_least(std::uint64_t a) {
  const std::uint32_t d = digit_count(a);
  const std::string more = d == 1 ? "[1-9][0-9]+" : "[1-9][0-9]{" + std::to_string(d) + ",}";
  return "(?:" + same_length(a, pow10(d) - 1, d) + "|" + more + ")";
}

// Writes a..b when the digit counts may differ: equal counts go straight to same_length. Otherwise
// it writes the tail of a's count, every full count in between, and 10^(j-1)..b in b's count. For
// (5,123) this gives "[5-9]", "[1-9][0-9]{1}" and "1(?:...)".
std::string digits_range(std::uint64_t a, std::uint64_t b) {
  const std::uint32_t i = digit_count(a), j = digit_count(b);
  if (i == j) return same_length(a, b, i);
  std::vector<std::string> list{same_length(a, pow10(i) - 1, i)};
  for (std::uint32_t len = i + 1; len < j; ++len) {
    list.push_back("[1-9][0-9]{" + std::to_string(len - 1) + "}");
  }
  list.push_back(same_length(pow10(j - 1), b, j));
  // Reversed so the longest digit count comes first, as in the expected texts.
  return join_alternatives({list.rbegin(), list.rend()});
}

// Takes the absolute value of a negative through unsigned wrap-around, so INT64_MIN gives
// 9223372036854775808, which int64 negation cannot hold.
std::uint64_t magnitude(std::int64_t v) {
  return 0 - static_cast<std::uint64_t>(v);
}

// Writes the text for lo..hi, where a missing bound means unbounded. It has up to three parts in
// this order: negatives as "-" and a magnitude, then "0", then positives. No part allows a leading
// zero or "-0".
std::string integer_range(std::optional<std::int64_t> lo, std::optional<std::int64_t> hi) {
  std::vector<std::string> alts;
  // nh is the largest negative admitted: hi when it is below -1, otherwise -1; e.g. hi = -7 gives
  // -7 and hi = 250 gives -1.
  const std::int64_t nh = hi && *hi < -1 ? *hi : -1;
  if (!lo) {
    alts.push_back("-" + digits_at_least(magnitude(nh)));
  } else if (*lo < 0 && *lo <= nh) {
    alts.push_back("-" + digits_range(magnitude(nh), magnitude(*lo)));
  }
  // Zero is its own alternative whenever the range spans it.
  if ((!lo || *lo <= 0) && (!hi || *hi >= 0)) alts.push_back("0");
  // pl is the smallest positive admitted, at least 1; positives are written only when hi reaches
  // it.
  const std::int64_t pl = lo && *lo > 1 ? *lo : 1;
  if (!hi) {
    alts.push_back(digits_at_least(static_cast<std::uint64_t>(pl)));
  } else if (*hi >= pl) {
    alts.push_back(digits_range(static_cast<std::uint64_t>(pl), static_cast<std::uint64_t>(*hi)));
  }
  // The result is always wrapped, even with one part, so (0,0) gives "(?:0)".
  std::string out = "(?:";
  for (std::size_t i = 0; i < alts.size(); ++i) out += (i ? "|" : "") + alts[i];
  return out + ")";
}

// Compares the generated texts character for character.
TEST(CompilerTexts, IntegerRangeGeneratorWritesTheKnownTexts) {
  // Texts quoted from the range construction's worked examples.
  EXPECT_EQ(integer_range(5, 123), "(?:(?:1(?:0[0-9]|1[0-9]|2[0-3])|[1-9][0-9]{1}|[5-9]))");
  EXPECT_EQ(integer_range(std::nullopt, std::nullopt),
            "(?:-(?:[1-9]|[1-9][0-9]+)|0|(?:[1-9]|[1-9][0-9]+))");
  EXPECT_EQ(integer_range(0, std::nullopt), "(?:0|(?:[1-9]|[1-9][0-9]+))");
  EXPECT_EQ(integer_range(10, 99), "(?:(?:1[0-9]|[2-8][0-9]|9[0-9]))");
  EXPECT_EQ(integer_range(0, 0), "(?:0)");
}

// Compares languages rather than texts, so different spellings of the same set would still pass.
TEST(CompilerTexts, IntegerRangesAcceptExactlyTheirIntegers) {
  using Bound = std::optional<std::int64_t>;
  struct Range {
    Bound lo, hi;
  };
  const Range ranges[] = {
      {5, 123},
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {10, 99},
      {0, 0},
      {-5, 0},
      {std::nullopt, -1},
      {-37, 42},
      {-1000, -7},
      {99, 1001},
      {std::nullopt, 250},
      {-250, std::nullopt},
  };
  for (const auto& r : ranges) {
    const std::string text = integer_range(r.lo, r.hi);
    SCOPED_TRACE(text);
    auto dfa = build_dense_dfa(text);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    // Every integer in -1500..1500 must match exactly when it lies inside the bounds, which covers
    // each sign, each digit-count boundary and both ends of every listed range.
    for (std::int64_t v = -1500; v <= 1500; ++v) {
      const bool in = (!r.lo || v >= *r.lo) && (!r.hi || v <= *r.hi);
      ASSERT_EQ(full_match(*dfa, std::to_string(v)), in) << v;
    }
    // Non-canonical spellings fail for every range, the unbounded ones included.
    for (const std::string bad : {"-0", "00", "01", "+1", "", "-", "1.0", "1e2", " 1"}) {
      EXPECT_FALSE(full_match(*dfa, bad)) << bad;
    }
  }

  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The extreme bounds: lo's magnitude is 2^63 through magnitude, and both ends have 19 digits.
  const std::string text = integer_range(kMin, kMax);
  auto dfa = build_dense_dfa(text);
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  for (const std::string in : {"-9223372036854775808", "9223372036854775807", "0", "-1",
                               "1000000000000000000", "-999999999999999999"}) {
    EXPECT_TRUE(full_match(*dfa, in)) << in;
  }
  // One past each end fails, and so does "-0".
  for (const std::string in :
       {"-9223372036854775809", "9223372036854775808", "10000000000000000000", "-0"}) {
    EXPECT_FALSE(full_match(*dfa, in)) << in;
  }
  // Both bounds share their first 18 digits, so same_length peels those digits off one by one and
  // ends in the class "[2-7]".
  auto narrow = build_dense_dfa(integer_range(kMax - 5, kMax));
  ASSERT_TRUE(narrow);
  EXPECT_TRUE(full_match(*narrow, "9223372036854775802"));
  EXPECT_FALSE(full_match(*narrow, "9223372036854775801"));
}

}  // namespace
}  // namespace velquarix::regex
