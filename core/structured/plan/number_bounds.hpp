#pragma once
// NumberBoundsSummary: a number plan's minimum and maximum written out as decimal digits per
// sign, so that a session can ask of every byte of a number whether some completion of what it
// has read can still land inside the range, without a 128-bit division per byte.
//
// A nonzero value of sign σ has magnitude y > 0; its range [lower, upper] (either end absent,
// each end inclusive or exclusive) is what the minimum and maximum leave of y for that sign:
// for positive values the minimum (when above zero) and the maximum, for negative ones the
// negated maximum (when below zero) and the negated minimum. `none` marks a sign no nonzero value
// in range has. Zero, of either sign, is in range or not on its own (`zero_in_range`).
//
// A bound's magnitude is its digits from the leading nonzero one, trailing zeros removed (at
// most 39, as its i128 mantissa), and the decimal position of the leading digit (the count of
// digits − 1 − scale). Built once per plan; a plan built without it (`ready` false) has it
// built again, on the stack, when a byte asks.
//
// With integer-only or multipleOf the values lie on a lattice a × Z (a = `lattice_mantissa` ×
// 10^(−`lattice_scale`); integer-only and multipleOf m × 10^(−s) together give the integer
// lattice m / gcd(m, 10^s)). Each side then also holds its range snapped to the lattice: the
// least positive lattice magnitude within it (`snapped_lower`, at least a) and the greatest
// (`snapped_upper`, when the side has an upper bound), both inclusive, or `lattice_none` when
// no lattice value of that sign is in range. `snapped` is false where a snapped bound would need
// more than 38 digits; the lattice is then left to the number's end.

#include <cstdint>
#include <optional>

#include "core/ir/node.hpp"

namespace velquarix {

struct DecimalDigits {
  std::uint8_t digits[39] = {};  // leading digit first
  std::uint8_t count = 0;        // 0 only for the value zero
  std::int64_t lead = 0;         // decimal position of the leading digit
  friend bool operator==(const DecimalDigits&, const DecimalDigits&) = default;
};

struct NumberBoundsSummary {
  struct Side {
    bool none = false;
    bool lower_present = false;
    bool lower_exclusive = false;
    bool upper_present = false;
    bool upper_exclusive = false;
    DecimalDigits lower;
    DecimalDigits upper;
    bool snapped = false;
    bool lattice_none = false;
    DecimalDigits snapped_lower;
    DecimalDigits snapped_upper;  // meaningful with `upper_present`
    friend bool operator==(const Side&, const Side&) = default;
  };
  bool ready = false;
  bool zero_in_range = true;
  std::uint64_t lattice_mantissa = 0;  // 0: no lattice
  std::uint32_t lattice_scale = 0;
  Side sides[2];  // [0] positive values, [1] negative values
  friend bool operator==(const NumberBoundsSummary&, const NumberBoundsSummary&) = default;
};

// The digits of |mantissa| × 10^(−scale).
[[nodiscard]] DecimalDigits decimal_digits_of(i128 mantissa, std::uint32_t scale) noexcept;

// −1, 0 or 1 as a < b, a = b, a > b, both magnitudes.
[[nodiscard]] int compare_decimal_digits(const DecimalDigits& a, const DecimalDigits& b) noexcept;

[[nodiscard]] NumberBoundsSummary summarize_number_bounds(
    const std::optional<NumberBound>& minimum, const std::optional<NumberBound>& maximum,
    const std::optional<DecimalMultiple>& multiple_of, bool integer_only) noexcept;

}  // namespace velquarix
