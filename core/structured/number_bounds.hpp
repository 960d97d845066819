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
    friend bool operator==(const Side&, const Side&) = default;
  };
  bool ready = false;
  bool zero_in_range = true;
  Side sides[2];  // [0] positive values, [1] negative values
  friend bool operator==(const NumberBoundsSummary&, const NumberBoundsSummary&) = default;
};

// The digits of |mantissa| × 10^(−scale).
[[nodiscard]] DecimalDigits decimal_digits_of(i128 mantissa, std::uint32_t scale) noexcept;

// −1, 0 or 1 as a < b, a = b, a > b, both magnitudes.
[[nodiscard]] int compare_decimal_digits(const DecimalDigits& a, const DecimalDigits& b) noexcept;

[[nodiscard]] NumberBoundsSummary summarize_number_bounds(
    const std::optional<NumberBound>& minimum, const std::optional<NumberBound>& maximum) noexcept;

}  // namespace velquarix
