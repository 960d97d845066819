#pragma once
// The readers behind the integer and number branches of the typed keywords (the branches
// themselves are declared with the dispatch, in lower_typed_keywords.hpp).
//
// A value the IR cannot represent (a bound beyond a 39-digit decimal, a "multipleOf" beyond an
// unsigned 64-bit mantissa or a 32-bit scale) is recorded as a diagnostic whose node the reader
// returns; the branch then ends with that node. Every error here has stage L1.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/node.hpp"

namespace velquarix {

// The engine's digit-count keywords of the integer branch and of the number branch, pairs of
// minimum and maximum in the order the branches read them.
inline constexpr std::array<std::string_view, 2> kIntegerDigitKeys = {"minDigits", "maxDigits"};
inline constexpr std::array<std::string_view, 6> kNumberDigitKeys = {
    "minDigitsInteger",  "maxDigitsInteger",  "minDigitsFraction",
    "maxDigitsFraction", "minDigitsExponent", "maxDigitsExponent",
};

// Which side a bound limits: "minimum"/"exclusiveMinimum" or "maximum"/"exclusiveMaximum".
enum class NumericDirection : std::uint8_t { Lower, Upper };

// A bound as read: a diagnostic node, or an optional exact bound with the flag of the key it came
// from.
struct DecimalBound {
  std::optional<NodeId> diagnostic;
  std::optional<NumberBound> bound;
};

// The first member of each key, the inclusive one first. The second replaces the first only when
// it is tighter (greater for a lower bound, smaller for an upper one), or equal and exclusive
// where the first is inclusive. Not a number: Malformed "numeric bound must be a number" at the
// key's pointer (the boolean "exclusiveMinimum" of older drafts included); beyond a 128-bit
// decimal: NumberBoundUnsupported at the key's pointer.
[[nodiscard]] Result<DecimalBound> read_numeric_bound(
    LoweringContext& context, const AstNode::MemberRange& members, std::string_view pointer,
    std::string_view inclusive_key, std::string_view exclusive_key, NumericDirection direction);

// "multipleOf" as read: nothing, an exact positive decimal, or a diagnostic node.
struct MultipleOfReading {
  std::optional<DecimalMultiple> value;
  std::optional<NodeId> diagnostic;
};

// The first "multipleOf" member. Not a number: "multipleOf must be a number"; negative or zero:
// "multipleOf must be strictly positive"; digits beyond an unsigned 64-bit value, an exponent
// beyond a signed 64-bit value or a scale beyond 32 bits: NumericRangeUnsupported at
// pointer + "/multipleOf". The value is normalised (2.50 is (25, 1), 1e2 is (100, 0)); work is
// linear in the text, never in the exponent.
[[nodiscard]] Result<MultipleOfReading> parse_multiple_of(LoweringContext& context,
                                                          const AstNode::MemberRange& members,
                                                          std::string_view pointer);

// A digit-count pair: minimum `min_key` (absent or 0 reads 1), optional maximum `max_key`, which
// may not be below the minimum ("maximum digit count is less than minimum" at its pointer). A
// count above 32 bits fails with InternalLimitExceeded "numeric digit count" (no pointer).
[[nodiscard]] Result<DigitRange> read_digit_range(const AstNode::MemberRange& members,
                                                  std::string_view pointer,
                                                  std::string_view min_key,
                                                  std::string_view max_key);

// The NumberLexeme node of the digit-count keywords of an integer ("minDigits", "maxDigits") or a
// number ("minDigitsInteger" … "maxDigitsExponent"); none when no key of that set is present.
// The fraction and exponent groups are optional: a number without them satisfies any count.
[[nodiscard]] Result<std::optional<NodeId>> lower_digit_counts(LoweringContext& context,
                                                               const AstNode::MemberRange& members,
                                                               std::string_view pointer,
                                                               bool is_integer);

}  // namespace velquarix
