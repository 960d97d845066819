// multipleOf automata: languages against a slow reference over every short text, the three
// roads, the eager product's refusals and the errors with their stages.

#include "core/automaton/multiple_of.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automaton_test_support.hpp"
#include "core/automaton/integer_range_regex.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/gates/process_gates.hpp"

namespace velquarix {
namespace {

using testing_support::expect_dfa_invariants;

// The reference: a canonical JSON integer (no leading zero, no "-0") within the bounds whose
// value is a multiple of m.
bool reference_accepts(std::string_view text, std::optional<std::int64_t> minimum,
                       std::optional<std::int64_t> maximum, std::uint64_t m) {
  // Parses an optional '-' and 1 to 19 digits, rejects leading zeros and "-0", and accumulates the
  // value in __int128 before checking the bounds and divisibility. Every text checked here has at
  // most 19 digits, since std::to_string of an int64 never gives more. The modulus m must be
  // nonzero.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (digits.size() > 1 && digits[0] == '0') return false;
  if (negative && digits == "0") return false;
  __int128 value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  if (negative) value = -value;
  if (minimum && value < *minimum) return false;
  if (maximum && value > *maximum) return false;
  const __int128 magnitude = value < 0 ? -value : value;
  return magnitude % static_cast<__int128>(m) == 0;
}

// Every text over "-0123456789" of at most `length` bytes.
std::vector<std::string> short_texts(std::size_t length) {
  // Builds the texts length by length, extending each text of the previous length by each of the
  // 11 bytes. For length 5 that gives 1 + 11 + 121 + 1,331 + 14,641 + 161,051 = 177,156 texts.
  static constexpr std::string_view kAlphabet = "-0123456789";
  std::vector<std::string> out = {""};
  for (std::size_t begin = 0, len = 0; len < length; ++len) {
    // end is captured before pushing, so the texts added in this round are extended only in the
    // next one.
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : kAlphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// Each listed spelling is checked both against the automaton and against the reference, so the
// lists themselves are verified too.
struct LanguageCase {
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::uint64_t m;
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
};

TEST(MultipleOf, LanguagesAgainstReference) {
  // The moduli include 509 and 1,362, the largest the eager product accepts for the unbounded
  // range and for 0..0 (see EagerProductRefusesLargeResidues). They also include 10,000, 5,000 and
  // 15,625, which have decimal suffix plans.
  const std::vector<LanguageCase> cases = {
      {-5, 5, 1, {"-5", "0", "5"}, {"6", "-6", "05", "-0", ""}},
      {std::nullopt, std::nullopt, 3, {"0", "3", "-3", "12", "300"}, {"1", "10", "03", "-0", ""}},
      {-100, 1000, 7, {"-98", "0", "994"}, {"1001", "-105", "7-"}},
      {std::nullopt, std::nullopt, 509, {"509", "-1018", "259081"}, {"510", "1"}},
      {std::nullopt, std::nullopt, 10'000, {"0", "10000", "-20000"}, {"1000", "100", "-10"}},
      {std::nullopt, std::nullopt, 5'000, {"0", "5000", "15000"}, {"2500", "500"}},
      {std::nullopt, std::nullopt, 15'625, {"15625", "31250", "-1000000"}, {"5", "15624"}},
      {0, 0, 1'362, {"0"}, {"1362", "-0"}},
  };
  const std::vector<std::string> texts = short_texts(5);
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "m=" << c.m);
    auto dfa = multiple_of_automaton(c.minimum, c.maximum, c.m);
    ASSERT_TRUE(dfa.has_value()) << dfa.error();
    expect_dfa_invariants(*dfa);
    for (const std::string& t : c.accepted) {
      EXPECT_TRUE(dfa->matches(t)) << t;
      EXPECT_TRUE(reference_accepts(t, c.minimum, c.maximum, c.m)) << t;
    }
    for (const std::string& t : c.rejected) {
      EXPECT_FALSE(dfa->matches(t)) << t;
      EXPECT_FALSE(reference_accepts(t, c.minimum, c.maximum, c.m)) << t;
    }
    for (const std::string& t : texts) {
      // The check is exhaustive over all 177,156 texts of at most 5 bytes, and an assertion stops
      // the case at the first disagreement.
      ASSERT_EQ(dfa->matches(t), reference_accepts(t, c.minimum, c.maximum, c.m)) << t;
    }
    // Long texts: multiples and their neighbours near the largest magnitudes.
    for (std::int64_t k = 1; k < 2'000; k += 37) {
      const std::int64_t v = static_cast<std::int64_t>(c.m) * (k * 1'000'003);
      for (const std::int64_t w : {v, v + 1, -v, -v - 1}) {
        const std::string t = std::to_string(w);
        ASSERT_EQ(dfa->matches(t), reference_accepts(t, c.minimum, c.maximum, c.m)) << t;
      }
    }
  }
}

// m = 1 leaves exactly the range automaton's language.
TEST(MultipleOf, ModulusOneIsTheRange) {
  auto with = multiple_of_automaton(-5, 5, 1);
  auto range = from_regex(integer_range_regex(-5, 5));
  ASSERT_TRUE(with.has_value() && range.has_value());
  for (const std::string& t : short_texts(4)) {
    EXPECT_EQ(with->matches(t), range->matches(t)) << t;
  }
  int accepted = 0;
  for (int v = -50; v <= 50; ++v) accepted += with->matches(std::to_string(v)) ? 1 : 0;
  // Exactly the 11 values -5..5 among -50..50 are accepted.
  EXPECT_EQ(accepted, 11);
}

// Cap errors are at stage L2 with the fixed message "multipleOf cap" and a label, and carry no
// numeric limit.
void expect_cap(const Result<ByteDfa>& r, std::string_view observed) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), multiple_of_cap_error(observed));
  EXPECT_EQ(r.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(r.error().stage, Stage::L2);
  EXPECT_EQ(r.error().message, "multipleOf cap");
  EXPECT_FALSE(r.error().limit.has_value());
}

TEST(MultipleOf, ModulusErrors) {
  {
    auto r = multiple_of_automaton(std::nullopt, std::nullopt, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::make(ErrorCode::Malformed, Stage::L2,
                                           "multipleOf must be a positive integer"));
  }
  // 1,048,577 is the smallest modulus refused by the size cap; 1,048,576 passes it and is refused
  // only by the factor check below.
  expect_cap(multiple_of_automaton(std::nullopt, std::nullopt, 1'048'577), "multipleOf modulus");
  expect_cap(multiple_of_automaton(std::nullopt, std::nullopt, UINT64_MAX), "multipleOf modulus");
  // 4,097 = 17 * 241 has neither factor; 8,192 = 2^13 needs 5^13 endings; 1,048,576 = 2^20
  // needs 10^20, beyond 64 bits; 3 * 2^12 has a cofactor.
  for (const std::uint64_t m : {4'097ull, 8'192ull, 1'048'576ull, 12'288ull, 1'048'575ull}) {
    SCOPED_TRACE(m);
    expect_cap(multiple_of_automaton(0, 100, m), "multipleOf modulus needs a factor of 2 or 5");
  }
  // The suffix road's permit is given back on success and failure alike.
  ASSERT_TRUE(multiple_of_automaton(std::nullopt, std::nullopt, 15'625).has_value());
  // 0..0 under 640,000 is refused; after both calls, no bytes stay charged to the gate.
  EXPECT_FALSE(multiple_of_automaton(0, 0, 640'000).has_value());
  EXPECT_EQ(automaton_build_gate_stats().active_bytes, 0u);
}

// The eager product's edge refusal is at stage L3, with the edge cap of 1,048,576.
void expect_product_edges(const Result<ByteDfa>& r, std::uint64_t observed) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(r.error().stage, Stage::L3);
  EXPECT_EQ(r.error().message, "product cap");
  EXPECT_EQ(r.error().observed, std::optional<std::string>("product edge estimate"));
  ASSERT_TRUE(r.error().limit.has_value());
  EXPECT_EQ(r.error().limit->kind, LimitKind::ProductEdges);
  EXPECT_EQ(r.error().limit->observed, observed);
  EXPECT_EQ(r.error().limit->maximum, 1'048'576u);
}

// The eager product refuses most residue cases; kept as it is, a reported error rather than a
// wrong answer. The unbounded range automaton has 8 states (dead included) and the residue
// automaton m + 3.
TEST(MultipleOf, EagerProductRefusesLargeResidues) {
  auto unbounded = from_regex(integer_range_regex(std::nullopt, std::nullopt));
  ASSERT_TRUE(unbounded.has_value());
  ASSERT_EQ(unbounded->state_count(), 8u);
  EXPECT_TRUE(multiple_of_automaton(std::nullopt, std::nullopt, 509).has_value());
  // The estimate is range states * (m + 3) * 256. For m = 509: 8 * 512 * 256 = 1,048,576, exactly
  // the cap, so it is accepted. For m = 510: 8 * 513 * 256 = 1,050,624, over the cap. For m =
  // 4,096: 8 * 4,099 * 256 = 8,394,752.
  expect_product_edges(multiple_of_automaton(std::nullopt, std::nullopt, 510), 8 * 513 * 256);
  expect_product_edges(multiple_of_automaton(std::nullopt, std::nullopt, 4'096), 8'394'752);
  // The smallest range automaton ("0": 3 states) still refuses every m from 1,363 on.
  EXPECT_TRUE(multiple_of_automaton(0, 0, 1'362).has_value());
  expect_product_edges(multiple_of_automaton(0, 0, 1'363), 3 * 1'366 * 256);
}

TEST(MultipleOf, DecimalSuffixPlans) {
  struct Case {
    std::uint64_t m;
    std::uint32_t width;
    std::uint64_t endings;
  };
  // In every case the width is the larger of m's exponents of 2 and 5, and endings = 10^width / m.
  // For example, 6,400 = 2^8 * 5^2 gives width 8 and 10^8 / 6,400 = 15,625; 390,625 = 5^8 gives
  // 256.
  constexpr Case kCases[] = {
      {10'000, 4, 1},     {5'000, 4, 2},         {15'625, 6, 64},
      {6'400, 8, 15'625}, {640'000, 10, 15'625}, {390'625, 8, 256},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.m);
    auto plan = detail::plan_decimal_suffix(c.m);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->width, c.width);
    EXPECT_EQ(plan->endings, c.endings);
    // The permit grows with both the number of endings and their width: 2 bytes per digit plus 48
    // per ending.
    EXPECT_EQ(plan->permit_bytes, c.endings * (2 * c.width + 48));
  }
  // 5^6: 64 endings of 6 digits, 64 * 60 bytes.
  EXPECT_EQ(detail::plan_decimal_suffix(15'625)->permit_bytes, 3'840u);
}

TEST(MultipleOf, SuffixAutomatonOfEndings) {
  // m = 5,000: padded endings 0000 and 5000, short ending 0.
  const std::vector<std::string> short_endings = {"0"};
  const std::vector<std::string> padded = {"0000", "5000"};
  // Accepts an optional '-', then either a short ending alone, or any digits followed by a padded
  // ending. Canonical form is not checked here: "-0" and "0015000" are accepted, while "00" and
  // "500" match neither form.
  auto dfa = multiple_of_suffix_automaton(short_endings, padded);
  ASSERT_TRUE(dfa.has_value());
  expect_dfa_invariants(*dfa);
  for (const std::string_view t : {"0", "-0", "0000", "5000", "-15000", "0015000", "12345000"}) {
    EXPECT_TRUE(dfa->matches(t)) << t;
  }
  for (const std::string_view t : {"", "-", "500", "2500", "00", "5001", "--5000"}) {
    EXPECT_FALSE(dfa->matches(t)) << t;
  }
}

TEST(MultipleOf, SignAndDigits) {
  auto sign = sign_automaton();
  auto digits = digits_automaton();
  ASSERT_TRUE(sign.has_value() && digits.has_value());
  // The sign automaton accepts the empty string or one '-'; the digits automaton accepts any run
  // of ASCII digits, including the empty one.
  EXPECT_TRUE(sign->matches(""));
  EXPECT_TRUE(sign->matches("-"));
  EXPECT_FALSE(sign->matches("--"));
  EXPECT_FALSE(sign->matches("+"));
  EXPECT_TRUE(digits->matches(""));
  EXPECT_TRUE(digits->matches("0123456789"));
  EXPECT_FALSE(digits->matches("1a"));
  EXPECT_FALSE(digits->matches("-1"));
}

TEST(MultipleOf, ZeroPaddedDecimal) {
  struct Case {
    std::uint64_t value;
    std::uint32_t width;
    std::string_view want;
  };
  // Values are padded with zeros to the width and never cut, as 12345 at width 2 shows. Width 0
  // gives the plain decimal, so zero still gives "0".
  constexpr Case kCases[] = {
      {0, 0, "0"},
      {0, 1, "0"},
      {0, 4, "0000"},
      {7, 0, "7"},
      {5000, 4, "5000"},
      {5000, 6, "005000"},
      {12345, 2, "12345"},
      {UINT64_MAX, 0, "18446744073709551615"},
      {UINT64_MAX, 22, "0018446744073709551615"},
  };
  for (const Case& c : kCases) {
    auto got = zero_padded_decimal(c.value, c.width);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace velquarix
