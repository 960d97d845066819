#include "core/structured/number_check.hpp"

#include <algorithm>

#include "core/structured/internal_fault.hpp"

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

}  // namespace

int compare_number_to_bound(const NumberLexer& lexer, i128 mantissa, std::uint32_t scale) noexcept {
  if (lexer.significant_digits == 0) return mantissa > 0 ? -1 : (mantissa < 0 ? 1 : 0);
  if (mantissa == 0 || lexer.negative != (mantissa < 0)) return lexer.negative ? -1 : 1;

  // The bound's magnitude in decimal (at most 39 digits), trailing zeros moved into its scale.
  u128 magnitude = mantissa < 0 ? u128{0} - static_cast<u128>(mantissa) : static_cast<u128>(mantissa);
  std::int64_t bound_last = -std::int64_t{scale};  // position of the bound's last digit
  while (magnitude % 10 == 0) {
    magnitude /= 10;
    ++bound_last;
  }
  std::uint8_t digits[40];
  std::uint32_t count = 0;
  for (u128 m = magnitude; m != 0; m /= 10) digits[count++] = static_cast<std::uint8_t>(m % 10);
  std::reverse(digits, digits + count);

  const std::int64_t number_lead =
      last_digit_position(lexer) + std::int64_t{lexer.significant_digits} - 1;
  const std::int64_t bound_lead = bound_last + std::int64_t{count} - 1;
  int order = 0;
  if (number_lead != bound_lead) {
    order = number_lead > bound_lead ? 1 : -1;
  } else {
    // The lexer keeps at least as many digits as any bound has, so every bound digit meets a
    // known digit of the number; past the kept ones the bound has only zeros.
    const std::uint32_t positions = std::max<std::uint32_t>(lexer.kept_count, count);
    for (std::uint32_t i = 0; i < positions && order == 0; ++i) {
      const std::uint8_t a = i < lexer.kept_count ? lexer.kept[i] : 0;
      const std::uint8_t b = i < count ? digits[i] : 0;
      if (a != b) order = a > b ? 1 : -1;
    }
    if (order == 0 && lexer.significant_digits > positions) order = 1;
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
        u128{lexer.remainder} * pow10_mod(static_cast<std::uint64_t>(k), m) % m != 0) {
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
