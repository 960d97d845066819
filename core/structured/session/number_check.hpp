#pragma once
// Number constraint checks: whether the number a `NumberLexer` summarised meets the numeric
// keywords of its `NodePlan::Number` (integer-only, multipleOf, minimum, maximum).
//
// Exact in decimal, no floating point. With the lexer's value D × 10^p (number_lexer.hpp):
//  - an integer is required to have p ≥ 0 (D ends in a nonzero digit, so p < 0 leaves a fraction);
//  - a multiple of m × 10^(−scale) needs k = p + scale ≥ 0 and D × 10^k ≡ 0 (mod m), from the
//    lexer's running remainder D mod m;
//  - a bound compares by the decimal position of the leading digit, then digit by digit.
// Cost: O(log k) 128-bit products for multipleOf, at most 39 digit comparisons per bound.

#include <cstdint>

#include "core/ir/node.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/session/number_lexer.hpp"

namespace velquarix {

// −1 when the number is below mantissa × 10^(−scale), 0 when equal, 1 when above.
[[nodiscard]] int compare_number_to_bound(const NumberLexer& lexer, i128 mantissa,
                                          std::uint32_t scale) noexcept;

// Whether the number meets the plan's integer-only flag, multipleOf, minimum and maximum. The
// lexer's remainder must have been taken modulo the plan's multipleOf mantissa.
[[nodiscard]] bool number_satisfies_plan(const NumberLexer& lexer,
                                         const NodePlan::Number& plan) noexcept;

// Whether some completion of the number read so far (more digits, a fraction, an exponent, or
// nothing more once whitespace has ended it) meets the plan's minimum, maximum, integer-only
// flag and multipleOf. False is exact: no completion is valid, and the byte that led here must
// be refused, so a frame never holds a number that can only end invalid. True is exact too,
// except where a lattice (integer-only or multipleOf) meets a bound whose snapped value needs
// more than 38 digits, or more than 64 windows would be looked at (a number with that many
// waiting zeros): there a completion inside the range, with no more significant digits than the
// lattice leaves room for below the upper bound, is taken as enough, and the number's end decides
// the lattice.
//
// The completions of a prefix are: with no nonzero digit yet and no exponent, every value of its
// sign (and zero: "-0", "0.00" and "0e5" are valid); with significant digits P and no exponent,
// the values whose digits begin with P at any decimal position (an exponent can move them
// anywhere); with an exponent begun, the fixed mantissa times the powers of ten the exponent's
// digits can still become. Cost: a few digit comparisons against each bound (at most 39 digits
// each); with a lattice, a few modular products per decimal position looked at.
[[nodiscard]] bool number_prefix_viable(const NumberLexer& lexer,
                                        const NodePlan::Number& plan) noexcept;

// Whether some completion of the number read so far lies outside the plan's numbers (fails a
// bound, the integer flag or multipleOf): the question a negation of the plan asks of every byte.
// Exact. A started number's completions are: with no nonzero digit and no exponent, zero and
// every value of its sign; with digits P and no exponent, every value whose digits begin with P,
// at any decimal position, so as large or as small as wanted; with an exponent begun, the fixed
// mantissa times the powers of ten the exponent can still become (every one, or those of an
// exponent whose digits begin with the ones read, of the sign read); once ended, the value.
[[nodiscard]] bool number_prefix_escapes(const NumberLexer& lexer,
                                         const NodePlan::Number& plan) noexcept;

// Whether some completion of the number read so far that appends only digits (a reader that
// takes no fraction and no exponent, such as an integer's spelling) meets the plan; with
// `can_append` false, whether the number as it stands does. The number must hold no point and no
// exponent. Exact where the values involved fit 38 digits; beyond that (and for a lone minus)
// it answers true, which refuses nothing.
[[nodiscard]] bool digit_completion_meets(const NumberLexer& lexer, const NodePlan::Number& plan,
                                          bool can_append) noexcept;

// Whether the plan constrains the number at all (otherwise every prefix is viable).
[[nodiscard]] inline bool number_plan_constrained(const NodePlan::Number& plan) noexcept {
  return plan.minimum.has_value() || plan.maximum.has_value() || plan.multiple_of.has_value() ||
         plan.integer_only;
}

}  // namespace velquarix
