#pragma once
// Exact order of two decimals mantissa × 10^(−scale), whatever their representation: 10 at scale 1
// equals 1 at scale 0. Used by the builder, the validator and the numeric lowering.

#include <compare>
#include <cstdint>

#include "core/ir/node.hpp"

namespace velquarix {

// Never overflows: magnitudes are taken as unsigned 128-bit values (the most negative mantissa
// included) and compared by their decimal digits, not by scaling.
[[nodiscard]] std::strong_ordering compare_decimals(i128 mantissa_a, std::uint32_t scale_a,
                                                    i128 mantissa_b,
                                                    std::uint32_t scale_b) noexcept;

}  // namespace velquarix
