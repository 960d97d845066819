/*
 * Turns a number plan's optional minimum and maximum into a magnitude range of decimal digits for
 * each sign. decimal_digits_of reduces a scaled i128 mantissa to its significant digits and the
 * position of the leading one. compare_decimal_digits orders two such magnitudes by that position
 * first, then digit by digit. summarize_number_bounds files each bound under the side of its sign
 * and marks a side empty when its ends leave nothing between them.
 */
#include "core/structured/number_bounds.hpp"

#include <algorithm>

namespace velquarix {
namespace {

using u128 = unsigned __int128;

// The sign of mantissa × 10^(−scale).
int sign_of(const NumberBound& bound) noexcept {
  return bound.mantissa > 0 ? 1 : (bound.mantissa < 0 ? -1 : 0);
}

}  // namespace

DecimalDigits decimal_digits_of(i128 mantissa, std::uint32_t scale) noexcept {
  DecimalDigits out;
  // Negating through u128 keeps even the most negative i128 exact.
  u128 magnitude =
      mantissa < 0 ? u128{0} - static_cast<u128>(mantissa) : static_cast<u128>(mantissa);
  if (magnitude == 0) return out;
  std::int64_t position = -std::int64_t{scale};  // of the last digit taken off
  while (magnitude % 10 == 0) {
    magnitude /= 10;
    ++position;
  }
  std::uint8_t reversed[39] = {};
  std::uint8_t count = 0;
  // An i128 magnitude has at most 39 digits, so the limit only guards the array.
  while (magnitude != 0 && count < 39) {
    reversed[count++] = static_cast<std::uint8_t>(magnitude % 10);
    magnitude /= 10;
  }
  out.count = count;
  for (std::uint8_t i = 0; i < count; ++i) out.digits[i] = reversed[count - 1 - i];
  // Example: 1200 with scale 3 strips to 12 at position −1, giving digits 1,2 and lead 0, as 1.2
  // leads at 10^0.
  out.lead = position + count - 1;
  return out;
}

int compare_decimal_digits(const DecimalDigits& a, const DecimalDigits& b) noexcept {
  // Zero has no lead, so it sorts below every nonzero magnitude and equals only zero.
  if (a.count == 0 || b.count == 0) return (a.count != 0) - (b.count != 0);
  // Both leading digits are nonzero, so a higher lead always means a larger magnitude.
  if (a.lead != b.lead) return a.lead < b.lead ? -1 : 1;
  const std::uint8_t n = std::max(a.count, b.count);
  for (std::uint8_t i = 0; i < n; ++i) {
    const std::uint8_t x = i < a.count ? a.digits[i] : 0;
    const std::uint8_t y = i < b.count ? b.digits[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

NumberBoundsSummary summarize_number_bounds(const std::optional<NumberBound>& minimum,
                                            const std::optional<NumberBound>& maximum) noexcept {
  NumberBoundsSummary out;
  out.ready = true;
  const int min_sign = minimum ? sign_of(*minimum) : -2;  // -2: absent
  const int max_sign = maximum ? sign_of(*maximum) : 2;
  // An absent minimum (−2) or maximum (2) counts as unbounded; exclusive is read only at sign 0,
  // where the bound exists.
  out.zero_in_range = (min_sign < 0 || (min_sign == 0 && !minimum->exclusive)) &&
                      (max_sign > 0 || (max_sign == 0 && !maximum->exclusive));

  // Positive values: the minimum bounds them below only when above zero; a maximum at or below
  // zero leaves none.
  NumberBoundsSummary::Side& positive = out.sides[0];
  if (maximum && max_sign <= 0) positive.none = true;
  if (maximum && max_sign > 0) {
    positive.upper_present = true;
    positive.upper_exclusive = maximum->exclusive;
    positive.upper = decimal_digits_of(maximum->mantissa, maximum->scale);
  }
  if (minimum && min_sign > 0) {
    positive.lower_present = true;
    positive.lower_exclusive = minimum->exclusive;
    positive.lower = decimal_digits_of(minimum->mantissa, minimum->scale);
  }
  // Negative values, by magnitude: the negated minimum above, the negated maximum below.
  NumberBoundsSummary::Side& negative = out.sides[1];
  if (minimum && min_sign >= 0) negative.none = true;
  if (minimum && min_sign < 0) {
    negative.upper_present = true;
    negative.upper_exclusive = minimum->exclusive;
    // The minimum's magnitude is the upper end: a minimum of −5 allows negative magnitudes up to
    // 5.
    negative.upper = decimal_digits_of(minimum->mantissa, minimum->scale);
  }
  if (maximum && max_sign < 0) {
    negative.lower_present = true;
    negative.lower_exclusive = maximum->exclusive;
    negative.lower = decimal_digits_of(maximum->mantissa, maximum->scale);
  }
  for (NumberBoundsSummary::Side& side : out.sides) {
    if (side.none || !side.lower_present || !side.upper_present) continue;
    const int order = compare_decimal_digits(side.lower, side.upper);
    // Equal ends with either one exclusive leave no value; for example, an exclusive minimum of 3
    // with a maximum of 3 marks the positive side none.
    if (order > 0 || (order == 0 && (side.lower_exclusive || side.upper_exclusive))) {
      side.none = true;
    }
  }
  return out;
}

}  // namespace velquarix
