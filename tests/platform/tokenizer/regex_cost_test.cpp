/*
 * Checks regex_compile_cost against charges worked out by hand: a pattern costs its byte length
 * plus extra units. A case-insensitive run of n bytes adds n*n/kFoldRunDivisor, and classes,
 * properties and class intersections add their fixed unit constants. Each CostCase row names the
 * tokenizing rule it exercises, such as which tokens cut a folded run and which join it. The
 * single test walks the table and compares each total to the pattern's size plus the row's extra.
 * The run helper mirrors the quadratic fold charge, so rows are written as byte counts of runs
 * rather than raw numbers.
 */
#include "platform/tokenizer/regex_cost.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velquarix::tokenizer {
namespace {

using detail::kClassIntersectionUnits;
using detail::kClassUnits;
using detail::kFoldedClassUnits;
using detail::kFoldRunDivisor;
using detail::kPropertyUnits;
using detail::regex_compile_cost;

// Concatenates piece times times; reserving the final size first avoids regrowth while building
// the 100-byte literals, and zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The charge of one case-insensitive run of n bytes.
constexpr std::uint64_t run(std::uint64_t n) { return n * n / kFoldRunDivisor; }

// One table row; why is only the trace label, so a failing row reports the rule it checks.
struct CostCase {
  std::string pattern;
  std::uint64_t extra;  // the charge above the pattern's length
  std::string_view why;
};

// Each expected charge is worked out by hand from the rules in regex_cost.hpp.
TEST(RegexCompileCost, Charges) {
  // With the four bytes of (?i) this run is the run(104) of many rows, so each row's run lengths
  // show which token joined or cut the run. For example, (?i), k100, {x and k100 form one run of
  // 4+100+2+100 = 206 bytes, charged run(206) above the 206-byte length.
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
  // SCOPED_TRACE attaches the row's why, so a mismatch names its rule rather than a 200-byte
  // pattern.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Length is charged for every pattern, so rows with extra 0, such as the empty and
    // case-sensitive ones, still expect their size.
    EXPECT_EQ(regex_compile_cost(c.pattern), c.pattern.size() + c.extra);
  }
}

}  // namespace
}  // namespace velquarix::tokenizer
