#include "core/structured/plan/number_bounds.hpp"

#include <algorithm>
#include <utility>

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
  while (magnitude != 0 && count < 39) {
    reversed[count++] = static_cast<std::uint8_t>(magnitude % 10);
    magnitude /= 10;
  }
  out.count = count;
  for (std::uint8_t i = 0; i < count; ++i) out.digits[i] = reversed[count - 1 - i];
  out.lead = position + count - 1;
  return out;
}

int compare_decimal_digits(const DecimalDigits& a, const DecimalDigits& b) noexcept {
  if (a.count == 0 || b.count == 0) return (a.count != 0) - (b.count != 0);
  if (a.lead != b.lead) return a.lead < b.lead ? -1 : 1;
  const std::uint8_t n = std::max(a.count, b.count);
  for (std::uint8_t i = 0; i < n; ++i) {
    const std::uint8_t x = i < a.count ? a.digits[i] : 0;
    const std::uint8_t y = i < b.count ? b.digits[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

// Values a snapped bound may take: at most 38 digits, so every one fits an i128 mantissa.
constexpr u128 kMaxSnapped = [] {
  u128 v = 1;
  for (int i = 0; i < 38; ++i) v *= 10;
  return v - 1;
}();

// The lattice of integer-only and multipleOf m × 10^(−s) together: the multiples of both are
// the integers that are multiples of m / gcd(m, 10^s). Mantissa 0: no lattice.
std::pair<std::uint64_t, std::uint32_t> lattice_of(
    const std::optional<DecimalMultiple>& multiple_of, bool integer_only) noexcept {
  if (!multiple_of.has_value()) return {integer_only ? 1 : 0, 0};
  if (!integer_only) return {multiple_of->mantissa, multiple_of->scale};
  std::uint64_t m = multiple_of->mantissa;
  for (std::uint32_t i = 0; i < multiple_of->scale && m % 2 == 0; ++i) m /= 2;
  for (std::uint32_t i = 0; i < multiple_of->scale && m % 5 == 0; ++i) m /= 5;
  return {m, 0};
}

// A positive magnitude `units` × 10^(−scale).
struct Scaled {
  u128 units = 0;
  std::uint32_t scale = 0;
};

// The magnitude mag × 10^(−bs) moved to the lattice m × 10^(−s): down to the greatest lattice
// magnitude at or below it (`up` false) or up to the least at or above it, past the bound
// itself when it is exclusive. Nothing when the result needs more than 38 digits.
std::optional<Scaled> snap(u128 mag, std::uint32_t bs, bool exclusive, std::uint64_t m,
                           std::uint32_t s, bool up) noexcept {
  // Both in units of 10^(−max(bs, s)): the bound X and the lattice step M.
  const std::uint32_t scale = std::max(bs, s);
  const auto widen = [](u128 v, std::uint32_t e) -> std::optional<u128> {
    for (std::uint32_t i = 0; i < e; ++i) {
      if (v > kMaxSnapped / 10) return std::nullopt;
      v *= 10;
    }
    return v;
  };
  const auto x = widen(mag, scale - bs);
  if (!x) return std::nullopt;
  const auto step = widen(m, scale - s);
  if (!step) {
    // A step wider than any bound: no lattice magnitude lies at or below this one.
    if (!up) return Scaled{0, scale};
    return std::nullopt;
  }
  const u128 r = *x % *step;
  u128 out = *x;
  if (!up) {
    out -= r;
    if (r == 0 && exclusive) out = out >= *step ? out - *step : 0;
  } else {
    const u128 add = r != 0 ? *step - r : (exclusive ? *step : 0);
    if (out > kMaxSnapped - add) return std::nullopt;
    out += add;
  }
  return Scaled{out, scale};
}

u128 magnitude_of(i128 mantissa) noexcept {
  return mantissa < 0 ? u128{0} - static_cast<u128>(mantissa) : static_cast<u128>(mantissa);
}

// The side's range snapped to the lattice m × 10^(−s).
void snap_side(NumberBoundsSummary::Side& side, const std::optional<NumberBound>& lower,
               const std::optional<NumberBound>& upper, std::uint64_t m, std::uint32_t s) {
  side.snapped = true;
  if (side.none) {
    side.lattice_none = true;
    return;
  }
  Scaled low{m, s};  // the least positive lattice magnitude
  if (side.lower_present) {
    const auto snapped = snap(magnitude_of(lower->mantissa), lower->scale, lower->exclusive, m, s,
                              /*up=*/true);
    if (!snapped) {
      side.snapped = false;
      return;
    }
    low = *snapped;
  }
  side.snapped_lower = decimal_digits_of(static_cast<i128>(low.units), low.scale);
  if (side.upper_present) {
    const auto snapped = snap(magnitude_of(upper->mantissa), upper->scale, upper->exclusive, m, s,
                              /*up=*/false);
    if (!snapped) {
      side.snapped = false;
      return;
    }
    side.snapped_upper = decimal_digits_of(static_cast<i128>(snapped->units), snapped->scale);
    side.lattice_none = snapped->units == 0 ||
                        compare_decimal_digits(side.snapped_lower, side.snapped_upper) > 0;
  }
}

}  // namespace

NumberBoundsSummary summarize_number_bounds(const std::optional<NumberBound>& minimum,
                                            const std::optional<NumberBound>& maximum,
                                            const std::optional<DecimalMultiple>& multiple_of,
                                            bool integer_only) noexcept {
  NumberBoundsSummary out;
  out.ready = true;
  const int min_sign = minimum ? sign_of(*minimum) : -2;  // -2: absent
  const int max_sign = maximum ? sign_of(*maximum) : 2;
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
    if (order > 0 || (order == 0 && (side.lower_exclusive || side.upper_exclusive))) {
      side.none = true;
    }
  }
  const auto [m, s] = lattice_of(multiple_of, integer_only);
  out.lattice_mantissa = m;
  out.lattice_scale = s;
  if (m != 0) {
    // Positive values: bounded below by the minimum, above by the maximum; negative ones, by
    // magnitude, the other way round.
    snap_side(out.sides[0], minimum, maximum, m, s);
    snap_side(out.sides[1], maximum, minimum, m, s);
  }
  return out;
}

}  // namespace velquarix
