#include "core/structured/session/number_check.hpp"

#include <algorithm>
#include <array>
#include <optional>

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

namespace {

// How P, the digits read (from the first nonzero one, zeros waiting included), stands against
// the first digits of a bound B with the same leading position: every value that begins with P
// there is below B (Less) or above it (Greater); or B begins with P, and is then the least of
// those values (AtMin, B has no digit past P) or lies strictly among them (Inside).
enum class Prefix : std::uint8_t { Less, Inside, AtMin, Greater };

Prefix compare_prefix(const NumberLexer& lexer, const DecimalDigits& bound) noexcept {
  const std::uint64_t n = std::uint64_t{lexer.significant_digits} + lexer.pending_zeros;
  const auto compared = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kKeptDigits));
  for (std::uint32_t i = 0; i < compared; ++i) {
    // Past the kept digits within the first 39 only waiting zeros remain: the lexer keeps every
    // digit of D while it has at most 39.
    const std::uint8_t p = i < lexer.kept_count ? lexer.kept[i] : 0;
    const std::uint8_t b = i < bound.count ? bound.digits[i] : 0;
    if (p != b) return p < b ? Prefix::Less : Prefix::Greater;
  }
  if (n > kKeptDigits) {
    // B has no digit past the 39th; P has a nonzero one there exactly when D is that long.
    return lexer.significant_digits > kKeptDigits ? Prefix::Greater : Prefix::AtMin;
  }
  return bound.count > n ? Prefix::Inside : Prefix::AtMin;
}

// The highest leading position at which a value beginning with P is within the upper bound.
std::int64_t highest_lead(const NumberLexer& lexer, const DecimalDigits& upper, bool exclusive,
                          Prefix& order) noexcept {
  order = compare_prefix(lexer, upper);
  const bool fits = order == Prefix::Less || order == Prefix::Inside ||
                    (order == Prefix::AtMin && !exclusive);
  return fits ? upper.lead : upper.lead - 1;
}

// Digits read and no exponent: the values beginning with P at any leading position. The windows
// (values beginning with P at one position) rise with the position, so the highest window within
// the upper bound decides against the lower one.
bool prefix_window_viable(const NumberLexer& lexer, const NumberBoundsSummary::Side& side) {
  if (side.none) return false;
  if (!side.upper_present || !side.lower_present) return true;
  Prefix upper_order{};
  const std::int64_t top = highest_lead(lexer, side.upper, side.upper_exclusive, upper_order);
  const std::int64_t low = side.lower.lead;
  if (low != top) return low < top;
  // The lower bound's leading position is the top window's: where it stands in the window.
  const bool top_holds_upper = top == side.upper.lead;
  switch (compare_prefix(lexer, side.lower)) {
    case Prefix::Less:
      return false;
    case Prefix::Greater:
      return true;
    case Prefix::AtMin:
      // The lower bound is the window's least value; only it remains when the upper bound is too.
      return !(top_holds_upper && upper_order == Prefix::AtMin) || !side.lower_exclusive;
    case Prefix::Inside:
      if (!top_holds_upper || upper_order == Prefix::Less) return true;
      if (upper_order == Prefix::AtMin) return false;
      {
        // Both bounds inside the one window: the range between them decides.
        const int order = compare_decimal_digits(side.lower, side.upper);
        return order < 0 || (order == 0 && !side.lower_exclusive && !side.upper_exclusive);
      }
  }
  return true;
}

// 10^0 .. 10^19.
constexpr auto kSmallPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

// Digits read and no exponent, on the lattice m × 10^(−s) and below a finite upper bound: the
// windows (values beginning with P at one leading position) from the highest within the snapped
// upper bound down to the snapped lower one's. A snapped bound inside a window is itself a
// completion on the lattice and in range. Any other window lies wholly within the range, and
// holds a lattice value exactly when some multiple of m falls among its integers in units of
// 10^(−s): P × 10^j … (P + 1) × 10^j − 1 with j = k + s, by P × 10^j mod m from the lexer's
// remainder; with j < 0 the window holds at most the one integer P × 10^j. Windows of j ≥ 20
// hold a whole step of m; below j = −(waiting zeros) none holds an integer, so at most some 20
// windows plus the waiting zeros are looked at, and past 64 the answer is taken as yes.
bool lattice_windows_viable(const NumberLexer& lexer, const NumberBoundsSummary::Side& side,
                            std::uint64_t m, std::uint32_t s) {
  if (side.lattice_none) return false;
  Prefix upper_order{};
  std::int64_t lead = highest_lead(lexer, side.snapped_upper, /*exclusive=*/false, upper_order);
  if (lead == side.snapped_upper.lead &&
      (upper_order == Prefix::Inside || upper_order == Prefix::AtMin)) {
    return true;
  }
  const std::int64_t bottom = side.snapped_lower.lead;
  const Prefix lower_order = compare_prefix(lexer, side.snapped_lower);
  const std::int64_t n = std::int64_t{lexer.significant_digits} + lexer.pending_zeros;
  const std::int64_t pz = lexer.pending_zeros;
  const std::uint64_t r0 = m > 1 ? lexer.remainder % m : 0;
  for (int looked = 0; lead >= bottom; ++looked, --lead) {
    if (looked == 64) return true;
    if (lead == bottom) {
      if (lower_order == Prefix::Less) return false;
      if (lower_order != Prefix::Greater) return true;  // the snapped lower bound itself
    }
    const std::int64_t j = lead - n + 1 + std::int64_t{s};
    if (j >= 20) return true;
    if (pz + j < 0) {
      // Neither this window nor any below it holds an integer; only the lowest may still hold
      // the snapped lower bound.
      if (lead > bottom) {
        lead = bottom + 1;
        continue;
      }
      return false;
    }
    const std::uint64_t r =
        m > 1 ? mul_mod(r0, pow10_mod(static_cast<std::uint64_t>(pz + j), m), m) : 0;
    if (j < 0 ? r == 0 : (m - r) % m < kSmallPowersOfTen[static_cast<std::size_t>(j)]) {
      return true;
    }
  }
  return false;
}

// Whether a value of ext(e) (the numbers whose digits begin with those of e > 0) lies in
// [lo, hi]; `lo_open` / `hi_open`: that end is unbounded.
bool extension_meets(std::int64_t e, std::int64_t lo, bool lo_open, std::int64_t hi,
                     bool hi_open) noexcept {
  if (hi_open) return true;  // extensions grow without end
  if (e >= kExponentCap) return hi >= e;  // saturated: at least the cap, any larger
  for (std::int64_t start = e, end = e; start <= hi;) {
    if (lo_open || end >= lo) return true;
    if (end > (INT64_MAX - 9) / 10) break;
    start *= 10;
    end = end * 10 + 9;
  }
  return false;
}

// The least f ≥ 0 with r × 10^f ≡ 0 (mod m); none when there is none within 64 (there is then
// none at all: m has at most 63 factors 2 and 27 factors 5).
std::optional<std::int64_t> lattice_shift(std::uint64_t r, std::uint64_t m) noexcept {
  if (m <= 1) return 0;
  r %= m;
  for (std::int64_t f = 0; f <= 64; ++f) {
    if (r == 0) return f;
    r = mul_mod(r, 10 % m, m);
  }
  return std::nullopt;
}

// The exponents t for which D × 10^(pz − frac + t), the value of the digits read, lies within the
// side's bounds and on the plan's lattice: [lo, hi], each end possibly open. Nothing when no
// exponent at all puts it on the lattice.
struct ExponentWindow {
  std::int64_t lo = 0;
  bool lo_open = true;
  std::int64_t hi = 0;
  bool hi_open = true;
};

std::optional<ExponentWindow> exponent_window(const NumberLexer& lexer,
                                              const NodePlan::Number& plan,
                                              const NumberBoundsSummary::Side& side) noexcept {
  const std::int64_t n = std::int64_t{lexer.significant_digits} + lexer.pending_zeros;
  const std::int64_t frac = lexer.fraction_digits;
  const std::int64_t pz = lexer.pending_zeros;
  const std::int64_t lead0 = n - 1 - frac;  // leading position at t = 0
  // The exponents whose value is in range, [lo, hi], each end possibly open.
  ExponentWindow w;
  auto& [lo, lo_open, hi, hi_open] = w;
  if (side.upper_present) {
    Prefix order{};
    hi = highest_lead(lexer, side.upper, side.upper_exclusive, order) - lead0;
    hi_open = false;
  }
  if (side.lower_present) {
    const Prefix order = compare_prefix(lexer, side.lower);
    const bool fits =
        order == Prefix::Greater || (order == Prefix::AtMin && !side.lower_exclusive);
    lo = (fits ? side.lower.lead : side.lower.lead + 1) - lead0;
    lo_open = false;
  }
  // A lattice holds from some exponent on: an integer needs pz − frac + t ≥ 0; a multiple of
  // m × 10^(−s) needs D × 10^(pz − frac + t + s) ≡ 0 (mod m), which once true stays true.
  const auto raise_lo = [&](std::int64_t least) {
    lo = lo_open ? least : std::max(lo, least);
    lo_open = false;
  };
  if (plan.integer_only) raise_lo(frac - pz);
  if (plan.multiple_of.has_value()) {
    const auto shift = lattice_shift(lexer.remainder, plan.multiple_of->mantissa);
    if (!shift) return std::nullopt;
    raise_lo(*shift - std::int64_t{plan.multiple_of->scale} - pz + frac);
  }
  return w;
}

// An exponent begun: the value is D × 10^(pz − frac + t) for the exponents t the digits read
// can still become.
bool exponent_viable(const NumberLexer& lexer, const NodePlan::Number& plan,
                     const NumberBoundsSummary& bounds) {
  if (lexer.significant_digits == 0) return bounds.zero_in_range;
  const NumberBoundsSummary::Side& side = bounds.sides[lexer.negative ? 1 : 0];
  if (side.none) return false;
  // No exponent puts the value on the lattice: none keeps it inside.
  const auto window = exponent_window(lexer, plan, side);
  if (!window) return false;
  const auto [lo, lo_open, hi, hi_open] = *window;
  if (!lo_open && !hi_open && lo > hi) return false;
  if (!lexer.exponent_fixed) return true;  // any exponent, either sign
  const std::int64_t e = lexer.exponent;
  if (!lexer.exponent_negative) {
    if (e == 0) return hi_open || hi >= 0;
    return extension_meets(e, lo, lo_open, hi, hi_open);
  }
  // t = −x: x in [−hi, −lo].
  if (e == 0) return lo_open || lo <= 0;
  return extension_meets(e, hi_open ? 0 : -hi, hi_open, lo_open ? 0 : -lo, lo_open);
}

}  // namespace

namespace {

bool prefix_viable_within(const NumberLexer& lexer, const NodePlan::Number& plan,
                          const NumberBoundsSummary& bounds) noexcept {
  // Whether the side holds some nonzero value: on the lattice, where it has one.
  const auto side_empty = [&bounds](const NumberBoundsSummary::Side& side) {
    return bounds.lattice_mantissa != 0 && side.snapped ? side.lattice_none : side.none;
  };
  if (!lexer.started) {
    return bounds.zero_in_range || !side_empty(bounds.sides[0]) || !side_empty(bounds.sides[1]);
  }
  if (lexer.exponent_seen) return exponent_viable(lexer, plan, bounds);
  const NumberBoundsSummary::Side& side = bounds.sides[lexer.negative ? 1 : 0];
  if (lexer.significant_digits == 0) return bounds.zero_in_range || !side_empty(side);
  if (bounds.lattice_mantissa != 0 && side.snapped && side.upper_present) {
    return lattice_windows_viable(lexer, side, bounds.lattice_mantissa, bounds.lattice_scale);
  }
  // A grid whose snapped bound is too wide to hold: still, a value on the grid has no nonzero
  // digit below 10^(−scale), and none above the upper bound's leading one, so no completion of
  // more significant digits than that span lies on the grid within the bound.
  if (bounds.lattice_mantissa != 0 && side.upper_present &&
      std::int64_t{lexer.significant_digits} >
          side.upper.lead + std::int64_t{bounds.lattice_scale} + 1) {
    return false;
  }
  return prefix_window_viable(lexer, side);
}

}  // namespace

namespace {

// An exponent begun on a nonzero mantissa: whether some exponent the digits read can still
// become puts the value outside the plan's numbers. The exponents t that keep the value inside
// are those of [lo, hi] (from the bounds, as in `exponent_viable`) from which the lattice holds.
bool exponent_escapes(const NumberLexer& lexer, const NodePlan::Number& plan,
                      const NumberBoundsSummary& bounds) noexcept {
  const NumberBoundsSummary::Side& side = bounds.sides[lexer.negative ? 1 : 0];
  if (side.none) return true;
  const auto window = exponent_window(lexer, plan, side);
  if (!window) return true;  // on no exponent a multiple
  const auto [lo, lo_open, hi, hi_open] = *window;
  if (!lo_open && !hi_open && lo > hi) return true;
  // Any exponent, of either sign: as large and as small as wanted.
  if (!lexer.exponent_fixed) return !lo_open || !hi_open;
  // A sign or digits read: the exponents run from the digits' own value without end, upwards
  // for a positive exponent, downwards for a negative one (zero digits: from 0).
  const std::int64_t e = lexer.exponent;
  if (!lexer.exponent_negative) return !hi_open || (!lo_open && e < lo);
  return !lo_open || (!hi_open && -e > hi);
}

}  // namespace

bool number_prefix_escapes(const NumberLexer& lexer, const NodePlan::Number& plan) noexcept {
  if (!number_plan_constrained(plan)) return false;
  if (!lexer.started) return true;
  if (lexer.ended) return !number_satisfies_plan(lexer, plan);
  const NumberBoundsSummary bounds =
      plan.bounds.ready ? plan.bounds
                        : summarize_number_bounds(plan.minimum, plan.maximum, plan.multiple_of,
                                                  plan.integer_only);
  if (lexer.exponent_seen) {
    if (lexer.significant_digits == 0) return !bounds.zero_in_range;
    return exponent_escapes(lexer, plan, bounds);
  }
  const NumberBoundsSummary::Side& side = bounds.sides[lexer.negative ? 1 : 0];
  // Every value of the sign, at any magnitude: inside only when the side is the whole half-line
  // and no lattice thins it.
  const bool side_whole = !side.none && !side.lower_present && !side.upper_present &&
                          bounds.lattice_mantissa == 0;
  if (lexer.significant_digits == 0) return !bounds.zero_in_range || !side_whole;
  return !side_whole;
}

namespace {

// A magnitude of at most 38 digits as an integer; nothing when it has a fraction or is longer.
std::optional<u128> whole_magnitude(const DecimalDigits& d) noexcept {
  if (d.count == 0) return u128{0};
  if (d.lead > 37 || d.lead < std::int64_t{d.count} - 1) return std::nullopt;
  u128 v = 0;
  for (std::uint8_t i = 0; i < d.count; ++i) v = v * 10 + d.digits[i];
  for (std::int64_t i = d.count - 1; i < d.lead; ++i) v *= 10;
  return v;
}

}  // namespace

bool digit_completion_meets(const NumberLexer& lexer, const NodePlan::Number& plan,
                            bool can_append) noexcept {
  if (lexer.point || lexer.exponent_seen || lexer.ended) return true;
  if (!number_plan_constrained(plan)) return true;
  // Integers only: the plan's range snapped to its lattice joined with the integers.
  const NumberBoundsSummary bounds =
      summarize_number_bounds(plan.minimum, plan.maximum, plan.multiple_of, true);
  if (lexer.significant_digits == 0) {
    // "0" or "-0" is zero and takes no digit; a lone minus is left to its digits.
    if (lexer.byte_count <= (lexer.negative ? 1u : 0u)) return true;
    return bounds.zero_in_range;
  }
  const NumberBoundsSummary::Side& side = bounds.sides[lexer.negative ? 1 : 0];
  if (!side.snapped) return true;
  if (side.lattice_none) return false;
  const std::uint64_t n = std::uint64_t{lexer.significant_digits} + lexer.pending_zeros;
  if (n > 38 || lexer.significant_digits > kKeptDigits) return true;
  u128 w = 0;  // the digits read, as an integer
  for (std::uint64_t i = 0; i < n; ++i) w = w * 10 + (i < lexer.kept_count ? lexer.kept[i] : 0);
  const auto low = whole_magnitude(side.snapped_lower);
  if (!low) return true;
  std::optional<u128> high;
  if (side.upper_present) {
    high = whole_magnitude(side.snapped_upper);
    if (!high) return true;
  }
  const u128 g = bounds.lattice_mantissa;  // the integer lattice's step
  if (g == 0) return true;
  // The windows: w followed by k more digits, the integers w × 10^k … w × 10^k + 10^k − 1.
  u128 width = 1;
  for (std::uint64_t k = 0;; ++k) {
    const u128 first = w * width;
    const u128 last = first + (width - 1);
    if (high && first > *high) return false;
    const u128 from = std::max(first, *low);
    const u128 to = high ? std::min(last, *high) : last;
    if (from <= to) {
      const u128 r = from % g;
      const u128 hit = r == 0 ? from : from + (g - r);
      if (hit >= from && hit <= to) return true;
    }
    if (!can_append) return false;
    // The next window must still fit: past 38 digits, it is left open.
    if (n + k + 1 > 38) return true;
    width *= 10;
  }
}

bool number_prefix_viable(const NumberLexer& lexer, const NodePlan::Number& plan) noexcept {
  if (!number_plan_constrained(plan)) return true;
  if (lexer.ended) return number_satisfies_plan(lexer, plan);
  if (plan.bounds.ready) [[likely]]
    return prefix_viable_within(lexer, plan, plan.bounds);
  // A plan built by hand, without its summary.
  return prefix_viable_within(lexer, plan,
                              summarize_number_bounds(plan.minimum, plan.maximum,
                                                      plan.multiple_of, plan.integer_only));
}

}  // namespace velquarix
