#include "core/structured/session/number_check.hpp"

#include <algorithm>
#include <array>

#include "core/structured/session/internal_fault.hpp"

namespace velquarix {
namespace {

using u128 = unsigned __int128;

constexpr std::string_view kFaultZeroMultiple =
    "internal error: entered unreachable code: a multipleOf mantissa is never zero";

// Decimal position of the last nonzero digit: the number is D × 10^p. Every term is far inside
// 64 bits (exponent ≤ 10^12, the counts below 2^32), so no step can overflow.
std::int64_t last_digit_position(const NumberLexer& lexer) noexcept {
  const std::int64_t exponent = lexer.exponent_negative ? -lexer.exponent : lexer.exponent;
  return exponent - std::int64_t{lexer.fraction_digits} + std::int64_t{lexer.pending_zeros};
}

// 10^0 .. 10^38.
constexpr auto kPowersOfTen = [] {
  std::array<u128, 39> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

}  // namespace

int compare_number_to_bound(const NumberLexer& lexer, i128 mantissa, std::uint32_t scale) noexcept {
  if (lexer.significant_digits == 0) return mantissa > 0 ? -1 : (mantissa < 0 ? 1 : 0);
  if (mantissa == 0 || lexer.negative != (mantissa < 0)) return lexer.negative ? -1 : 1;

  // The bound's magnitude B has `count` digits (at most 39); its leading digit sits at
  // count − 1 − scale. Trailing zeros of B need no removal: they meet digits of the number that
  // are either zeros too or settle the order on their own.
  const u128 bound =
      mantissa < 0 ? u128{0} - static_cast<u128>(mantissa) : static_cast<u128>(mantissa);
  std::uint32_t count = 1;
  while (count < 39 && bound >= kPowersOfTen[count]) ++count;
  const std::int64_t number_lead =
      last_digit_position(lexer) + std::int64_t{lexer.significant_digits} - 1;
  const std::int64_t bound_lead = std::int64_t{count} - 1 - std::int64_t{scale};
  int order = 0;
  if (number_lead != bound_lead) {
    order = number_lead > bound_lead ? 1 : -1;
  } else {
    // Same leading position: compare B with the number's first `count` digits read as an integer
    // (digits past the significant ones are zeros). The lexer keeps at least 39 digits, as many as
    // any bound has. A 39-digit B is below 2 × 10^38, so a prefix that starts above 1 is larger
    // and any other prefix fits 128 bits.
    if (count == 39 && lexer.kept[0] > 1) {
      order = 1;
    } else {
      u128 prefix = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        prefix = prefix * 10 + (i < lexer.kept_count ? lexer.kept[i] : 0);
      }
      if (prefix != bound) {
        order = prefix > bound ? 1 : -1;
      } else if (lexer.significant_digits > count) {
        order = 1;  // a nonzero digit follows where B has ended
      }
    }
  }
  return lexer.negative ? -order : order;
}

bool number_satisfies_plan(const NumberLexer& lexer, const NodePlan::Number& plan) noexcept {
  const bool zero = lexer.significant_digits == 0;
  const std::int64_t p = last_digit_position(lexer);
  if (plan.integer_only && !zero && p < 0) return false;
  if (plan.multiple_of.has_value() && !zero) {
    const std::uint64_t m = plan.multiple_of->mantissa;
    const std::int64_t k = p + std::int64_t{plan.multiple_of->scale};
    if (k < 0) return false;
    if (m == 0) internal_fault(kFaultZeroMultiple);
    if (m != 1 &&
        mul_mod(lexer.remainder % m, pow10_mod(static_cast<std::uint64_t>(k), m), m) != 0) {
      return false;
    }
  }
  if (plan.minimum.has_value()) {
    const int r = compare_number_to_bound(lexer, plan.minimum->mantissa, plan.minimum->scale);
    if (r < 0 || (r == 0 && plan.minimum->exclusive)) return false;
  }
  if (plan.maximum.has_value()) {
    const int r = compare_number_to_bound(lexer, plan.maximum->mantissa, plan.maximum->scale);
    if (r > 0 || (r == 0 && plan.maximum->exclusive)) return false;
  }
  return true;
}

}  // namespace velquarix
