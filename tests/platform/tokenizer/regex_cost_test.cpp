#include "platform/tokenizer/regex_cost.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer/regex_check.hpp"
#include "platform/tokenizer/tokenizer_definition.hpp"

namespace velquarix::tokenizer {
namespace {

using detail::kClassIntersectionUnits;
using detail::kClassUnits;
using detail::kFoldedClassUnits;
using detail::kFoldRunDivisor;
using detail::kPropertyUnits;
using detail::kRegexCompileBudgetBytes;
using detail::kRegexCompileOverheadBytes;
using detail::regex_compile_cost;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The charge of one case-insensitive run of n bytes.
constexpr std::uint64_t run(std::uint64_t n) { return n * n / kFoldRunDivisor; }

struct CostCase {
  std::string pattern;
  std::uint64_t extra;  // the charge above the pattern's length
  std::string_view why;
};

// Each expected charge is worked out by hand from the rules in regex_cost.hpp.
TEST(RegexCompileCost, Charges) {
  const std::string k100 = repeat("k", 100);
  const CostCase cases[] = {
      {"", 0, "empty"},
      {k100, 0, "case-sensitive literals cost their bytes"},
      {"(?i)" + k100, run(104), "the option group joins the run"},
      {k100 + "(?i)", run(104), "a run reaching past the first (?i is folded whole"},
      {"(?i)" + k100 + "|" + k100, run(104) + run(100), "a bar cuts the run"},
      {"(?i)" + k100 + "*" + k100, run(104) + run(100), "a quantifier cuts the run"},
      {"(?i)" + k100 + "{2,3}" + k100, run(104) + run(100), "an interval cuts the run"},
      {"(?i)" + k100 + "{x" + k100, run(206), "a brace that is no interval is a literal"},
      {"(?i)" + k100 + "{,}" + k100, run(207), "an interval needs a number"},
      {"(?i)" + k100 + "(" + k100 + ")" + k100, run(104) + run(101) + run(101),
       "a capturing group cuts at both ends"},
      {"(?i)" + k100 + "(?:" + k100 + ")" + k100, run(308), "a non-capturing group does not"},
      {"(?i)" + k100 + "(?=" + k100 + ")" + k100, run(104) + run(103) + run(101),
       "a look-ahead cuts at both ends"},
      {"(?i)" + k100 + "\\b" + k100, run(104) + run(100), "an anchor cuts"},
      {"(?i)" + k100 + "\\w" + k100, run(104) + run(100), "a type escape cuts"},
      {"(?i)" + k100 + "\\x{6b}" + k100, run(210), "a literal escape joins"},
      {"(?i)" + k100 + "\\c|" + k100, run(207), "a control escape takes the bar as its operand"},
      {"(?i)" + k100 + "(?#|)" + k100, run(209), "a comment group joins, bar and all"},
      {"(?i)" + k100 + "[k]" + k100, run(207) + kFoldedClassUnits,
       "a class joins the run and is charged as folded"},
      {"[k]", kClassUnits, "a class while case-sensitive"},
      {"[[:alpha:]]", 2 * kClassUnits + kPropertyUnits, "a POSIX bracket is a nested class"},
      {"[]|]", kClassUnits, "a leading ] is a member, and so is the bar"},
      {"[\\p{L}&&\\p{Lu}]", kClassUnits + 2 * kPropertyUnits + kClassIntersectionUnits,
       "properties and an intersection inside a class"},
      {"\\p{L}\\P{N}", 2 * kPropertyUnits, "properties outside a class"},
      {"(?ix)" + k100 + "#|\n" + k100, run(207), "nothing cuts inside an extended-mode comment"},
      {"(?i)" + k100 + "#|" + k100, run(105) + run(100), "without x, # is a literal"},
      {"\\(?i)" + k100, run(2) + run(102), "an escaped (?i still turns folding on, to err high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(regex_compile_cost(c.pattern), c.pattern.size() + c.extra);
  }
}

// A definition whose pre-tokenizer holds the given patterns.
std::string with_patterns(const std::vector<std::string>& patterns) {
  std::string out = R"({"model":{"vocab":{}},"pre_tokenizer":{"type":"Sequence","pretokenizers":[)";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"type":"Split","pattern":{"Regex":")" + patterns[i] + R"("}})";
  }
  return out + "]}}";
}

// The pre-tokenizer patterns of widely used byte-level tokenizers (GPT-2's, cl100k's and o200k's,
// JSON-escaped) are far inside the budget and compile.
TEST(RegexCompileCost, RealPatternsAreCheap) {
  const std::vector<std::string> real = {
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+)",
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)",
      R"([^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)",
  };
  std::uint64_t total = 0;
  for (const auto& json : real) {
    // Unescape the JSON text's doubled backslashes to get the pattern itself.
    std::string pattern;
    for (std::size_t i = 0; i < json.size(); ++i) {
      pattern += json[i];
      if (json[i] == '\\') ++i;
    }
    total += regex_compile_cost(pattern) + kRegexCompileOverheadBytes;
    EXPECT_TRUE(detail::oniguruma_compiles(pattern)) << pattern;
  }
  // o200k's pattern is the costliest, its classes after the first (?i charged as folded.
  EXPECT_LT(total, kRegexCompileBudgetBytes / 8);
  EXPECT_TRUE(read_tokenizer_definition(with_patterns(real)).has_value());
}

// The worst shape of each kind just inside the budget is read; the same shape one step larger is
// refused as over the limit, before Oniguruma sees it (so at once).
TEST(RegexCompileCost, BudgetEdges) {
  struct Shape {
    std::string_view why;
    std::string fits;
    std::string over;
  };
  // Each shape repeats a piece; the most pieces whose pattern the budget admits, by bisection.
  const auto most = [](std::string_view head, std::string_view piece) {
    const auto cost = [&](std::size_t c) {
      return regex_compile_cost(std::string(head) + repeat(piece, c)) + kRegexCompileOverheadBytes;
    };
    std::size_t fits = 0;
    std::size_t over = 1;
    while (cost(over) <= kRegexCompileBudgetBytes) fits = over, over *= 2;
    while (over - fits > 1) {
      const std::size_t mid = fits + (over - fits) / 2;
      (cost(mid) <= kRegexCompileBudgetBytes ? fits : over) = mid;
    }
    return fits;
  };
  // In the definition's JSON text a backslash is written twice.
  const std::size_t n = most("(?i)", "k");
  const std::size_t classes = most("(?i)", "[[:alpha:]]|");
  const std::size_t properties = most("", "\\p{L}|");
  // The bounds the charges give (regex_cost.hpp): a run of 4,093 bytes, 135 folded POSIX
  // classes (two classes and a POSIX name each), 4,169 properties (1,006 units each).
  EXPECT_EQ(n, 4'089u);
  EXPECT_EQ(classes, 135u);
  EXPECT_EQ(properties, 4'169u);
  const Shape shapes[] = {
      {"case-insensitive run", "(?i)" + repeat("k", n), "(?i)" + repeat("k", n + 1)},
      {"folded POSIX classes", "(?i)" + repeat("[[:alpha:]]|", classes),
       "(?i)" + repeat("[[:alpha:]]|", classes + 1)},
      {"properties", repeat("\\\\p{L}|", properties), repeat("\\\\p{L}|", properties + 1)},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.why);
    auto fits = read_tokenizer_definition(with_patterns({s.fits}));
    EXPECT_TRUE(fits.has_value()) << fits.error().reason;
    auto over = read_tokenizer_definition(with_patterns({s.over}));
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().over_limit);
    EXPECT_EQ(over.error().reason, "regex patterns exceed the compile budget");
  }
  // A refusal for content is not over the limit.
  auto bad = read_tokenizer_definition(with_patterns({"[z-a]"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().over_limit);
}

}  // namespace
}  // namespace velquarix::tokenizer
