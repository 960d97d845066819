// The number lexer's summaries, the exact number checks, and a property test of the checks
// against an exact decimal reference on random number texts, bounds and divisors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/automaton/regex_road.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/number_lexer.hpp"

namespace velquarix {
namespace {

// Feeds every byte of `text` through the public feed with one divisor and returns the resulting
// state. The cast to uint8_t keeps bytes above 0x7F from turning negative. The default divisor of
// 1 suits tests that do not look at the remainder.
NumberLexer lex(std::string_view text, std::uint64_t divisor = 1) {
  NumberLexer lexer;
  for (const char c : text) number_lexer_feed(lexer, static_cast<std::uint8_t>(c), divisor);
  return lexer;
}

// Kept digits are stored as values 0 to 9, so each one is shifted by '0' to make text that
// compares directly with a table entry. Only the first kept_count entries are read.
std::string kept_digits(const NumberLexer& lexer) {
  std::string out;
  for (std::uint32_t i = 0; i < lexer.kept_count; ++i)
    out += static_cast<char>('0' + lexer.kept[i]);
  return out;
}

// The expected lexer summary for one text and divisor; each field is checked against the
// NumberLexer field of the same name in Summaries.
struct LexCase {
  std::string_view text;
  std::uint64_t divisor;
  std::uint32_t fraction_digits;
  std::uint32_t significant_digits;
  std::uint32_t pending_zeros;
  std::string_view kept;
  std::uint64_t remainder;
  std::int64_t exponent;
  bool negative;
  bool exponent_negative;
};

// In "0.0050" with divisor 7 there are four fraction digits, and the single significant 5 gives
// remainder 5. The trailing zero waits in pending_zeros. "100" with divisor 4 gives remainder 1,
// not 100 mod 4 = 0, because the two waiting zeros are not yet part of it. The exponent is kept as
// a magnitude with its own sign flag ("1E-5" gives 5 and true), and the table shows it stopping at
// 10^12.
constexpr LexCase kLexCases[] = {
    {"0.0050", 7, 4, 1, 1, "5", 5, 0, false, false},
    // The last zero is never flushed; the two inner zeros are. All 29 digits are kept: the lexer
    // keeps as many digits as the longest bound has (39), not 20.
    {"123456789012345678901234567890", 9, 0, 29, 1, "12345678901234567890123456789", 0, 0, false,
     false},
    {"100", 4, 0, 1, 2, "1", 1, 0, false, false},
    {"1e999999999999", 1, 0, 1, 0, "1", 0, 999'999'999'999, false, false},
    {"1e9999999999999", 1, 0, 1, 0, "1", 0, 1'000'000'000'000, false, false},
    {"-0", 1, 0, 0, 0, "", 0, 0, true, false},
    {"1E-5", 1, 0, 1, 0, "1", 0, 5, false, true},
    {"-1.5e+3", 7, 1, 2, 0, "15", 1, 3, true, false},
    {"0.000", 3, 3, 0, 0, "", 0, 0, false, false},
    {"  12  ", 5, 0, 2, 0, "12", 2, 0, false, false},
    {"10203", 1000000007, 0, 5, 0, "10203", 10203, 0, false, false},
};

TEST(NumberLexer, Summaries) {
  for (const auto& c : kLexCases) {
    SCOPED_TRACE(c.text);
    // Each case lexes with its own divisor, so the remainder column is that case's divisor applied
    // to the flushed digits only.
    const NumberLexer l = lex(c.text, c.divisor);
    EXPECT_EQ(l.fraction_digits, c.fraction_digits);
    EXPECT_EQ(l.significant_digits, c.significant_digits);
    EXPECT_EQ(l.pending_zeros, c.pending_zeros);
    EXPECT_EQ(kept_digits(l), c.kept);
    EXPECT_EQ(l.remainder, c.remainder);
    EXPECT_EQ(l.exponent, c.exponent);
    EXPECT_EQ(l.negative, c.negative);
    EXPECT_EQ(l.exponent_negative, c.exponent_negative);
  }
}

TEST(NumberLexer, WhitespaceBytesAndEnd) {
  // Whitespace alone neither starts nor ends a number. In " 12 " only the two digits count as
  // bytes, and the trailing space ends it.
  NumberLexer l = lex(" \t");
  EXPECT_FALSE(l.started);
  EXPECT_FALSE(l.ended);
  l = lex(" 12 ");
  EXPECT_TRUE(l.started);
  EXPECT_TRUE(l.ended);
  EXPECT_EQ(l.byte_count, 2u);
  // A byte after the end is counted but changes nothing else.
  NumberLexer after = l;
  number_lexer_feed(after, '7', 1);
  EXPECT_EQ(after.byte_count, 3u);
  // byte_count is put back so that the equality covers every other field; this relies on
  // NumberLexer's operator==.
  after.byte_count = l.byte_count;
  EXPECT_EQ(after, l);
  // Past 39 significant digits the digits are counted, not kept.
  l = lex(std::string(50, '7'));
  EXPECT_EQ(l.significant_digits, 50u);
  EXPECT_EQ(l.kept_count, kKeptDigits);
}

// The inline road of a digit against the general one, byte by byte, on random number texts
// (long digit runs past the kept digits, zeros waiting, fractions, exponents, whitespace) and
// divisors near both ends of the 64-bit range, and on counters at saturation.
TEST(NumberLexer, InlineDigitRoadAgreesWithGeneral) {
  // A fixed seed makes every round reproducible, so a failing round and byte can be replayed.
  std::mt19937_64 rng(45);
  // Divisors near 2^64 make remainder steps overflow 64-bit products, so the wide arithmetic of
  // both roads is compared there.
  const std::uint64_t divisors[] = {1, 2, 7, 10, 1'000'000'007, (std::uint64_t{1} << 61) - 1,
                                    UINT64_MAX};
  // The extra zeros raise the share of zeros among alphabet picks, so runs of zeros that wait and
  // then flush appear often.
  constexpr std::string_view kAlphabet = "0123456789000-.eE+ \t";
  for (int round = 0; round < 4000; ++round) {
    const std::uint64_t divisor = divisors[rng() % std::size(divisors)];
    NumberLexer fast;
    NumberLexer general;
    // Every tenth round presets the counters next to UINT32_MAX, so both roads must saturate the
    // same way. Every twentieth round does the same to the waiting zeros.
    if (round % 10 == 0) {
      // Counters one below or at saturation.
      fast.started = general.started = true;
      fast.byte_count = general.byte_count = UINT32_MAX - static_cast<std::uint32_t>(rng() % 2);
      fast.significant_digits = general.significant_digits =
          UINT32_MAX - static_cast<std::uint32_t>(rng() % 2);
      fast.fraction_digits = general.fraction_digits =
          UINT32_MAX - static_cast<std::uint32_t>(rng() % 2);
      fast.point = general.point = true;
      if (round % 20 == 0) {
        // Waiting zeros one below or at saturation.
        fast.pending_zeros = general.pending_zeros =
            UINT32_MAX - static_cast<std::uint32_t>(rng() % 2);
      }
    }
    // Lengths reach 60, past the kept-digit limit, so the counted-but-not-kept branch is
    // exercised.
    const std::size_t length = 1 + rng() % 60;
    for (std::size_t i = 0; i < length; ++i) {
      // Three picks in four are the digits 1 to 9. The texts can be malformed, and both roads must
      // still agree byte by byte.
      const auto byte = static_cast<std::uint8_t>(
          rng() % 4 == 0 ? kAlphabet[rng() % kAlphabet.size()] : '1' + rng() % 9);
      number_lexer_feed(fast, byte, divisor);
      detail::number_lexer_feed_any(general, byte, divisor);
      // ASSERT ends the test at the first divergence, so one mismatch does not set off a cascade
      // of later ones.
      ASSERT_EQ(fast, general) << "round " << round << " byte " << i;
    }
  }
}

TEST(NumberLexer, PowerOfTenModulo) {
  // 10^0 is 1 for any divisor above 1, while modulo 1 every power, including the zeroth, is 0.
  EXPECT_EQ(pow10_mod(0, 7), 1u);
  EXPECT_EQ(pow10_mod(6, 7), 1u);  // Fermat
  EXPECT_EQ(pow10_mod(3, 1000), 0u);
  EXPECT_EQ(pow10_mod(5, 1), 0u);
  // 10^19 mod (2^64 − 59) needs the 128-bit products.
  const std::uint64_t m = 18446744073709551557ull;
  EXPECT_EQ(pow10_mod(19, m), 10000000000000000000ull);
  EXPECT_EQ(pow10_mod(20, m),
            static_cast<std::uint64_t>(
                (static_cast<unsigned __int128>(10000000000000000000ull) * 10) % m));
}

// ---- Checks ---------------------------------------------------------------------------------

struct PlanSpec {
  // Each optional left empty means that constraint is absent; integer_only defaults to off.
  std::optional<NumberBound> minimum;
  std::optional<NumberBound> maximum;
  std::optional<DecimalMultiple> multiple_of;
  bool integer_only = false;
};

PlanSpec integer() {
  PlanSpec s;
  s.integer_only = true;
  return s;
}
// Each helper sets exactly one constraint. A bound or multiple stands for mantissa × 10^-scale, so
// (1500, 3) is 1.500.
PlanSpec multiple(std::uint64_t mantissa, std::uint32_t scale) {
  PlanSpec s;
  s.multiple_of = DecimalMultiple{mantissa, scale};
  return s;
}
PlanSpec minimum(i128 mantissa, std::uint32_t scale, bool exclusive) {
  PlanSpec s;
  s.minimum = NumberBound{mantissa, scale, exclusive};
  return s;
}
PlanSpec maximum(i128 mantissa, std::uint32_t scale, bool exclusive) {
  PlanSpec s;
  s.maximum = NumberBound{mantissa, scale, exclusive};
  return s;
}

// The automaton is built once and shared by every call; the dereference assumes from_regex
// succeeds on "0".
NodePlan::Number plan_of(const PlanSpec& spec) {
  // The checks read only the constraints; any automaton stands in for the lexeme.
  static const ByteDfa lexeme = *from_regex("0");
  return NodePlan::Number{spec.minimum, spec.maximum, spec.multiple_of, spec.integer_only, lexeme};
}

bool satisfies(std::string_view text, const PlanSpec& spec) {
  // The remainder is accumulated during lexing, so the lexer must be fed the multiple's mantissa
  // as its divisor. Without a multiple, 1 is used.
  const std::uint64_t divisor = spec.multiple_of ? spec.multiple_of->mantissa : 1;
  return number_satisfies_plan(lex(text, divisor), plan_of(spec));
}

// 12345678901234567890 fits an unsigned 64-bit integer but not a signed one, so it is widened
// through the unsigned literal.
constexpr i128 kTwentyDigits = static_cast<i128>(12345678901234567890ull);

struct CheckCase {
  std::string_view text;
  PlanSpec spec;
  bool want;
};

// "1500e-2" is 15 and counts as an integer, while "1500e-4" is 0.15. "2.5" over 0.5 gives 5, and
// "2.55" over 0.5 gives 5.1. "-0" equals zero, so an exclusive minimum of 0 refuses it and an
// inclusive one takes it.
const CheckCase kCheckCases[] = {
    {"1.0", integer(), true},
    {"1e2", integer(), true},
    {"0.0", integer(), true},
    {"1.5", integer(), false},
    {"1e-1", integer(), false},
    {"1500e-2", integer(), true},
    {"1500e-4", integer(), false},
    {"0.07", multiple(1, 2), true},
    {"0.075", multiple(1, 2), false},
    {"1e3", multiple(3, 0), false},
    {"3e3", multiple(3, 0), true},
    {"0", multiple(7, 0), true},
    {"2.5", multiple(5, 1), true},  // 0.5
    {"2.55", multiple(5, 1), false},
    {"0", minimum(0, 0, true), false},
    {"-0", minimum(0, 0, true), false},
    {"1e-30", minimum(0, 0, true), true},
    {"-0", minimum(0, 0, false), true},
    {"1.5", minimum(1500, 3, false), true},  // minimum 1.500
    {"1.5", minimum(1500, 3, true), false},
    {"1.4999", minimum(1500, 3, false), false},
    {"-2", maximum(-1, 0, false), true},
    {"-0.5", maximum(-1, 0, false), false},
    {"12345678901234567890", maximum(kTwentyDigits, 0, false), true},
    {"12345678901234567890.1", maximum(kTwentyDigits, 0, false), false},
    {"123456789012345678900", maximum(kTwentyDigits, 0, false), false},
    {"1234567890123456789e1", maximum(kTwentyDigits, 0, true), false},
    // Former faults: with only 20 digits kept, a bound of 25 digits met an unknown 21st digit of
    // the number and counted it as 0; with the exponent capped at 10^9, a number beyond the cap
    // compared as if it were at the cap against a bound of larger scale.
    {"1234567890123456789012399",
     maximum(static_cast<i128>(1234567890123456789ull) * 1000000 + 12345, 0, false), false},
    {"1234567890123456789012311",
     maximum(static_cast<i128>(1234567890123456789ull) * 1000000 + 12345, 0, false), true},
    {"1e-5000000000", minimum(1, 4'000'000'000u, false), false},
    {"1e-3000000000", minimum(1, 4'000'000'000u, false), true},
    {"1e-3000000000", multiple(1, 4'000'000'000u), true},
    {"1e-4100000000", multiple(1, 4'000'000'000u), false},
};

TEST(NumberChecks, Table) {
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(satisfies(c.text, c.spec), c.want);
  }
}

// The result is the sign of number minus bound. "-2" against (-25, 1) = -2.5 gives 1, and "5"
// against 0 at scale 7 still gives 1.
TEST(NumberChecks, CompareToBound) {
  struct Case {
    std::string_view text;
    i128 mantissa;
    std::uint32_t scale;
    int want;
  };
  const Case cases[] = {
      {"0", 5, 0, -1},     {"0", -5, 0, 1},      {"-0", 0, 0, 0},   {"-3", 2, 0, -1},
      {"3", -2, 0, 1},     {"-3", -2, 0, -1},    {"-2", -25, 1, 1}, {"2.5", 25, 1, 0},
      {"2.50", 250, 2, 0}, {"0.1", 1, 0, -1},    {"10", 1, 0, 1},   {"9.99", 1, 1, 1},
      {"1e40", 1, 0, 1},   {"-1e-40", -1, 0, 1}, {"5", 0, 0, 1},    {"-5", 0, 7, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compare_number_to_bound(lex(c.text), c.mantissa, c.scale), c.want);
  }
  // The widest bounds: ±(2^127 − 1) and −2^127.
  const i128 max = static_cast<i128>(~static_cast<unsigned __int128>(0) >> 1);
  EXPECT_EQ(compare_number_to_bound(lex("170141183460469231731687303715884105727"), max, 0), 0);
  // A fraction just past the widest bound must still count, so digits beyond the bound's own are
  // compared, not dropped.
  EXPECT_EQ(compare_number_to_bound(lex("170141183460469231731687303715884105727.5"), max, 0), 1);
  EXPECT_EQ(compare_number_to_bound(lex("-170141183460469231731687303715884105728"), -max - 1, 0),
            0);
}

// ---- Property test against an exact decimal reference ----------------------------------------

// A decimal N × 10^e with N as a digit string (no leading zeros; empty for zero).
struct Decimal {
  // Zero is an empty digit string whatever the sign, so "-0" and "0" compare equal in the
  // reference.
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

std::string strip_leading(std::string s) {
  const auto first = s.find_first_not_of('0');
  // An all-zero string becomes empty, the reference's zero.
  return first == std::string::npos ? std::string() : s.substr(first);
}

// The input is assumed well formed, as random_number writes it, with no whitespace. Digits are
// joined without the point, and each fraction digit lowers the exponent by one. For "-1.5e+3":
// digits "15", fraction 1, exponent 3, so the result is 15 × 10^2.
Decimal parse_reference(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  std::int64_t fraction = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
      continue;
    }
    digits += text[i];
    fraction += in_fraction ? 1 : 0;
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  d.digits = strip_leading(digits);
  // Exponents stay below 60 in the generated texts, so this int64 arithmetic cannot overflow.
  d.exponent = exponent - fraction;
  return d;
}

Decimal bound_reference(i128 mantissa, std::uint32_t scale) {
  Decimal d;
  d.negative = mantissa < 0;
  // Negating through unsigned arithmetic handles −2^127, whose magnitude has no positive i128.
  unsigned __int128 m = mantissa < 0 ? 0 - static_cast<unsigned __int128>(mantissa)
                                     : static_cast<unsigned __int128>(mantissa);
  // Digits are prepended lowest first; a zero mantissa leaves the string empty.
  for (; m != 0; m /= 10) d.digits.insert(d.digits.begin(), static_cast<char>('0' + m % 10));
  d.exponent = -static_cast<std::int64_t>(scale);
  return d;
}

// Both magnitudes brought to the smaller exponent, then compared as integers.
int compare_reference(const Decimal& a, const Decimal& b) {
  // Signs are compared before magnitudes, with zero as sign 0.
  const bool a_zero = a.digits.empty();
  const bool b_zero = b.digits.empty();
  const int sa = a_zero ? 0 : (a.negative ? -1 : 1);
  const int sb = b_zero ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const std::int64_t low = std::min(a.exponent, b.exponent);
  // For 1.5 (15, −1) against 1.500 (1500, −3) the low exponent is −3, so both become "1500" and
  // compare equal.
  const std::string x = a.digits + std::string(static_cast<std::size_t>(a.exponent - low), '0');
  const std::string y = b.digits + std::string(static_cast<std::size_t>(b.exponent - low), '0');
  // Neither string has leading zeros, so the longer one is the larger; strings of equal length
  // compare digit by digit.
  int order = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
  order = order < 0 ? -1 : (order > 0 ? 1 : 0);
  // For two negatives the larger magnitude is the smaller number, so the order flips.
  return sa < 0 ? -order : order;
}

std::uint64_t mod_reference(std::string_view digits, std::uint64_t m) {
  unsigned __int128 r = 0;
  // Horner's rule modulo m in 128 bits, so r × 10 + 9 cannot overflow even for m near 2^64. m must
  // be nonzero.
  for (const char c : digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % m;
  return static_cast<std::uint64_t>(r);
}

bool multiple_reference(const Decimal& n, const DecimalMultiple& multiple) {
  // Zero is a multiple of every divisor.
  if (n.digits.empty()) return true;
  // n / multiple = N × 10^(e + scale) / m.
  const std::int64_t k = n.exponent + multiple.scale;
  // With k ≥ 0 the quotient's numerator is N followed by k zeros. For "2.5" over 0.5 this gives N
  // = 25, k = 0, and 25 mod 5 = 0.
  if (k >= 0) {
    return mod_reference(n.digits + std::string(static_cast<std::size_t>(k), '0'),
                         multiple.mantissa) == 0;
  }
  const auto drop = static_cast<std::size_t>(-k);
  if (drop >= n.digits.size()) return false;  // N < 10^drop and N ≠ 0
  const std::string_view tail = std::string_view(n.digits).substr(n.digits.size() - drop);
  // With k < 0 the dropped digits must all be zeros; "2.55" over 0.5 drops "5", so it is not a
  // multiple.
  if (tail.find_first_not_of('0') != std::string_view::npos) return false;
  return mod_reference(std::string_view(n.digits).substr(0, n.digits.size() - drop),
                       multiple.mantissa) == 0;
}

bool integer_reference(const Decimal& n) {
  // A nonnegative exponent leaves an integer; otherwise the last −e digits must be zeros, as "00"
  // in 1500 × 10^-2.
  if (n.digits.empty() || n.exponent >= 0) return true;
  const auto drop = static_cast<std::size_t>(-n.exponent);
  if (drop >= n.digits.size()) return false;
  return n.digits.substr(n.digits.size() - drop).find_first_not_of('0') == std::string::npos;
}

std::string random_digits(std::mt19937_64& rng, std::size_t count, bool leading_nonzero) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    // Four draws in ten give '0' outright, and the rest give '0' one time in ten more, so zeros
    // make up about 46%.
    char c = rng() % 10 < 4 ? '0' : static_cast<char>('0' + rng() % 10);
    // A forced nonzero first digit keeps the integer part free of leading zeros.
    if (i == 0 && leading_nonzero && c == '0') c = static_cast<char>('1' + rng() % 9);
    out += c;
  }
  return out;
}

std::string random_number(std::mt19937_64& rng) {
  // About 30% are negative, a fifth have integer part "0", half get a fraction, and 40% get an
  // exponent below 60 with an optional sign.
  std::string text = rng() % 10 < 3 ? "-" : "";
  text += rng() % 5 == 0 ? "0" : random_digits(rng, 1 + rng() % 45, true);
  if (rng() % 2 == 0) text += "." + random_digits(rng, 1 + rng() % 30, false);
  if (rng() % 5 < 2) {
    text += rng() % 2 == 0 ? "e" : "E";
    const auto sign = rng() % 3;
    text += sign == 0 ? "" : (sign == 1 ? "+" : "-");
    text += std::to_string(rng() % 60);
  }
  return text;
}

// A mantissa of `digits` (at most 38 of them), negated when asked.
i128 mantissa_of(std::string_view digits, bool negative) {
  i128 m = 0;
  // At most 38 digits keeps the value below 10^38, which fits i128.
  for (const char c : digits) m = m * 10 + (c - '0');
  return negative ? -m : m;
}

// A bound near `n` (its leading digits, sometimes nudged) or a random one.
NumberBound random_bound(std::mt19937_64& rng, const Decimal& n) {
  // Bounds cut from the number's own leading digits often land equal to the number or one unit
  // away, which tests the equality cases.
  NumberBound bound;
  bound.exclusive = rng() % 2 == 0;
  if (rng() % 3 != 0 && !n.digits.empty()) {
    // Dropping trailing digits raises the exponent: 123456 × 10^-3 keeping 2 gives "12" × 10^1 =
    // 120.
    const std::size_t keep = std::min<std::size_t>(n.digits.size(), 1 + rng() % 38);
    std::string digits = n.digits.substr(0, keep);
    std::int64_t exponent = n.exponent + static_cast<std::int64_t>(n.digits.size() - keep);
    if (rng() % 3 == 0 && digits.size() + 2 <= 38) {  // trailing zeros in the bound
      digits += "00";
      exponent -= 2;
    }
    i128 m = mantissa_of(digits, n.negative);
    const auto nudge = rng() % 5;
    // A nudge moves the mantissa by one unit in its last digit, toward or away from zero depending
    // on the number's sign.
    if (nudge == 0) m += 1;
    if (nudge == 1) m -= 1;
    // The scale is unsigned, so a positive exponent is multiplied into the mantissa.
    if (exponent > 0) {
      // Bring the scale to 0 while the mantissa fits 38 digits; else use a random bound.
      if (digits.size() + static_cast<std::size_t>(exponent) > 38) return random_bound(rng, {});
      for (std::int64_t i = 0; i < exponent; ++i) m *= 10;
      exponent = 0;
    }
    bound.mantissa = m;
    // The exponent is at most zero here, so the scale is its magnitude.
    bound.scale = static_cast<std::uint32_t>(-exponent);
    return bound;
  }
  bound.mantissa = mantissa_of(random_digits(rng, 1 + rng() % 38, true), rng() % 2 == 0);
  // One bound in eight is zero; scales up to 69 put the bound deep in the fraction.
  if (rng() % 8 == 0) bound.mantissa = 0;
  bound.scale = static_cast<std::uint32_t>(rng() % 70);
  return bound;
}

DecimalMultiple random_multiple(std::mt19937_64& rng) {
  constexpr std::uint64_t kSmall[] = {1, 2, 3, 5, 7, 10, 12, 25, 1000, 999983};
  // Mostly small divisors, one in four up to 10^6 and one in eight up to 10^18; the mantissa is
  // never 0, which mod_reference needs.
  std::uint64_t m = kSmall[rng() % std::size(kSmall)];
  if (rng() % 4 == 0) m = 1 + rng() % 1'000'000;
  if (rng() % 8 == 0) m = 1 + rng() % 1'000'000'000'000'000'000ull;
  return DecimalMultiple{m, static_cast<std::uint32_t>(rng() % 8)};
}

TEST(NumberChecks, AgreeWithExactDecimalReference) {
  std::mt19937_64 rng(20261214);
  int passes = 0;
  int equal_bounds = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string text = random_number(rng);
    SCOPED_TRACE(text);
    const Decimal n = parse_reference(text);
    PlanSpec spec;
    if (rng() % 2 == 0) spec.minimum = random_bound(rng, n);
    if (rng() % 2 == 0) spec.maximum = random_bound(rng, n);
    if (rng() % 3 == 0) spec.multiple_of = random_multiple(rng);
    spec.integer_only = rng() % 4 == 0;

    // The lexer divisor matches what satisfies() would pass.
    const NumberLexer lexer = lex(text, spec.multiple_of ? spec.multiple_of->mantissa : 1);
    bool want = true;
    if (spec.integer_only) want = want && integer_reference(n);
    if (spec.multiple_of) want = want && multiple_reference(n, *spec.multiple_of);
    // Iterating over pointers to the two optionals lets the address tell the minimum from the
    // maximum.
    for (const auto* bound : {&spec.minimum, &spec.maximum}) {
      if (!bound->has_value()) continue;
      const int order = compare_reference(n, bound_reference((*bound)->mantissa, (*bound)->scale));
      // Each bound's comparison is checked on its own first, so a wrong plan verdict can be traced
      // to a specific bound.
      ASSERT_EQ(compare_number_to_bound(lexer, (*bound)->mantissa, (*bound)->scale), order)
          << "bound " << static_cast<long double>((*bound)->mantissa) << "e-" << (*bound)->scale;
      equal_bounds += order == 0;
      const bool is_min = bound == &spec.minimum;
      // A minimum holds when the number is above it, or equal and inclusive; a maximum mirrors
      // that.
      if (is_min) want = want && (order > 0 || (order == 0 && !(*bound)->exclusive));
      if (!is_min) want = want && (order < 0 || (order == 0 && !(*bound)->exclusive));
    }
    ASSERT_EQ(number_satisfies_plan(lexer, plan_of(spec)), want);
    passes += want;
  }
  // Both answers and the equality case were exercised.
  EXPECT_GT(passes, 3000);
  EXPECT_LT(passes, 27000);
  EXPECT_GT(equal_bounds, 200);
}

}  // namespace
}  // namespace velquarix
