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

}  // namespace velquarix
