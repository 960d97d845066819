// The integer and number branches of the typed keywords: bounds and "multipleOf" read as exact
// decimals, the engine's digit-count keywords as a NumberLexeme, an Integer node where every
// constraint is a plain signed 64-bit integer and a Number node otherwise.
//
// All arithmetic on the values read is exact and checked: a bound is a signed 128-bit mantissa
// with a 32-bit scale, a "multipleOf" an unsigned 64-bit mantissa; nothing is ever rounded, and a
// value that does not fit becomes a diagnostic rather than a wider language.

#include <array>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_numeric.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/decimal.hpp"
#include "core/ir/node.hpp"

namespace velquarix {
namespace {

bool has_any_member(const AstNode::MemberRange& members,
                    std::span<const std::string_view> keys) noexcept {
  for (const AstMember m : members) {
    for (const auto key : keys) {
      if (m.key == key) return true;
    }
  }
  return false;
}

// A JSON number written as an integer: no fraction, no exponent.
constexpr std::string_view kIntegerSpelling = "-?(?:0|[1-9][0-9]*)";

std::unexpected<EngineError> digit_count_limit() {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "numeric digit count");
}

// The repetition of the digits after the leading non-zero digit of an integer part of `range`
// digits: "{a-1}", "{a-1,b-1}" or "{a-1,}".
std::string integer_quantifier(DigitRange range) {
  std::string out = "{" + std::to_string(range.min - 1);
  if (!range.max) {
    out += ",";
  } else if (*range.max != range.min) {
    out += "," + std::to_string(*range.max - 1);
  }
  out += "}";
  return out;
}

// Both bounds present and no value between them: greater, or equal with either one exclusive.
bool empty_range(const NumberBound& minimum, const NumberBound& maximum) noexcept {
  const auto order =
      compare_decimals(minimum.mantissa, minimum.scale, maximum.mantissa, maximum.scale);
  if (order == std::strong_ordering::greater) return true;
  return order == std::strong_ordering::equal && (minimum.exclusive || maximum.exclusive);
}

// A bound as an inclusive signed 64-bit integer: the scale must be 0, and an exclusive bound moves
// one step inwards (a checked step: the mantissa may be the largest 128-bit value).
std::optional<std::int64_t> integer_bound(const NumberBound& bound,
                                          NumericDirection direction) noexcept {
  if (bound.scale != 0) return std::nullopt;
  i128 value = bound.mantissa;
  if (bound.exclusive) {
    const i128 step = direction == NumericDirection::Lower ? 1 : -1;
    if (__builtin_add_overflow(value, step, &value)) return std::nullopt;
  }
  if (value < std::numeric_limits<std::int64_t>::min() ||
      value > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// The digits of a "multipleOf" number text without its sign, read into an unsigned 64-bit
// mantissa and a scale; none when any step leaves its range. The exponent is never looped over:
// a mantissa of zero stays zero, and a non-zero one cannot take more than 19 factors of ten.
struct MultipleDigits {
  std::uint64_t mantissa = 0;
  std::uint32_t scale = 0;
};

std::optional<MultipleDigits> read_multiple_digits(std::string_view text) noexcept {
  std::uint64_t mantissa = 0;
  std::int64_t fraction_digits = 0;
  std::size_t i = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (__builtin_mul_overflow(mantissa, std::uint64_t{10}, &mantissa) ||
        __builtin_add_overflow(mantissa, static_cast<std::uint64_t>(c - '0'), &mantissa)) {
      return std::nullopt;
    }
    if (in_fraction) ++fraction_digits;  // bounded by the text's length
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (__builtin_mul_overflow(exponent, std::int64_t{10}, &exponent) ||
          __builtin_add_overflow(exponent, static_cast<std::int64_t>(text[i] - '0'), &exponent)) {
        return std::nullopt;
      }
    }
    if (negative) exponent = -exponent;
  }
  std::int64_t scale = 0;
  if (__builtin_sub_overflow(fraction_digits, exponent, &scale)) return std::nullopt;
  if (scale < 0) {
    if (mantissa != 0) {
      // 10^20 exceeds every unsigned 64-bit value, so more factors than that always overflow.
      if (scale < -19) return std::nullopt;
      for (std::int64_t k = scale; k < 0; ++k) {
        if (__builtin_mul_overflow(mantissa, std::uint64_t{10}, &mantissa)) return std::nullopt;
      }
    }
    scale = 0;
  }
  if (scale > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  MultipleDigits out{mantissa, static_cast<std::uint32_t>(scale)};
  if (out.mantissa == 0) {
    out.scale = 0;
  } else {
    // At most 19 steps: the mantissa has at most 20 digits and is not zero.
    while (out.scale > 0 && out.mantissa % 10 == 0) {
      out.mantissa /= 10;
      --out.scale;
    }
  }
  return out;
}

}  // namespace

Result<MultipleOfReading> parse_multiple_of(LoweringContext& context,
                                            const AstNode::MemberRange& members,
                                            std::string_view pointer) {
  const auto value = find_member(members, "multipleOf");
  if (!value) return MultipleOfReading{};
  const std::string child = json_pointer_child(pointer, "multipleOf");
  if (!value->is_number()) {
    return fail(malformed_error(child, "multipleOf", "multipleOf must be a number"));
  }
  const std::string_view text = value->text();
  if (!text.empty() && text.front() == '-') {
    return fail(malformed_error(child, "multipleOf", "multipleOf must be strictly positive"));
  }
  const auto digits = read_multiple_digits(text);
  if (!digits) {
    auto node = context.builder.push_unsupported("multipleOf",
                                                 UnsupportedReason::NumericRangeUnsupported, child);
    if (!node) return fail(std::move(node.error()));
    return MultipleOfReading{std::nullopt, *node};
  }
  if (digits->mantissa == 0) {
    return fail(malformed_error(child, "multipleOf", "multipleOf must be strictly positive"));
  }
  return MultipleOfReading{DecimalMultiple{digits->mantissa, digits->scale}, std::nullopt};
}

Result<DecimalBound> read_numeric_bound(LoweringContext& context,
                                        const AstNode::MemberRange& members,
                                        std::string_view pointer, std::string_view inclusive_key,
                                        std::string_view exclusive_key,
                                        NumericDirection direction) {
  DecimalBound out;
  for (const bool exclusive : {false, true}) {
    const std::string_view key = exclusive ? exclusive_key : inclusive_key;
    const auto value = find_member(members, key);
    if (!value) continue;
    if (!value->is_number()) {
      return fail(
          malformed_error(json_pointer_child(pointer, key), key, "numeric bound must be a number"));
    }
    const auto decimal = parse_decimal_number(value->text());
    if (!decimal) {
      auto node = context.builder.push_unsupported(key, UnsupportedReason::NumberBoundUnsupported,
                                                   json_pointer_child(pointer, key));
      if (!node) return fail(std::move(node.error()));
      return DecimalBound{*node, std::nullopt};
    }
    const NumberBound candidate{decimal->mantissa, decimal->scale, exclusive};
    if (!out.bound) {
      out.bound = candidate;
      continue;
    }
    const auto order = compare_decimals(candidate.mantissa, candidate.scale, out.bound->mantissa,
                                        out.bound->scale);
    const auto tighter = direction == NumericDirection::Lower ? std::strong_ordering::greater
                                                              : std::strong_ordering::less;
    if (order == tighter ||
        (order == std::strong_ordering::equal && candidate.exclusive && !out.bound->exclusive)) {
      out.bound = candidate;
    }
  }
  return out;
}

Result<DigitRange> read_digit_range(const AstNode::MemberRange& members, std::string_view pointer,
                                    std::string_view min_key, std::string_view max_key) {
  auto min_count = parse_count_keyword(members, min_key, pointer);
  if (!min_count) return fail(std::move(min_count.error()));
  DigitRange range{1, std::nullopt};
  switch (min_count->kind) {
    case CountValue::Kind::TooLarge:
      return digit_count_limit();
    case CountValue::Kind::Count:
      // A count of 0 asks for nothing: every part has at least one digit.
      range.min = min_count->count == 0 ? 1 : min_count->count;
      break;
    case CountValue::Kind::Absent:
      break;
  }
  auto max_count = parse_count_keyword(members, max_key, pointer);
  if (!max_count) return fail(std::move(max_count.error()));
  switch (max_count->kind) {
    case CountValue::Kind::TooLarge:
      return digit_count_limit();
    case CountValue::Kind::Count:
      if (max_count->count < range.min) {
        return fail(malformed_error(json_pointer_child(pointer, max_key), max_key,
                                    "maximum digit count is less than minimum"));
      }
      range.max = max_count->count;
      break;
    case CountValue::Kind::Absent:
      break;
  }
  return range;
}

Result<std::optional<NodeId>> lower_digit_counts(LoweringContext& context,
                                                 const AstNode::MemberRange& members,
                                                 std::string_view pointer, bool is_integer) {
  const std::span<const std::string_view> keys =
      is_integer ? std::span<const std::string_view>(kIntegerDigitKeys)
                 : std::span<const std::string_view>(kNumberDigitKeys);
  if (!has_any_member(members, keys)) return std::nullopt;
  auto integer_part = read_digit_range(members, pointer, keys[0], keys[1]);
  if (!integer_part) return fail(std::move(integer_part.error()));
  // A lone "0" is the only integer part with a leading zero, and it has one digit.
  std::string regex = "-?(?:";
  if (integer_part->min == 1) regex += "0|";
  regex += "[1-9][0-9]";
  regex += integer_quantifier(*integer_part);
  regex += ")";
  if (!is_integer) {
    auto fraction = read_digit_range(members, pointer, keys[2], keys[3]);
    if (!fraction) return fail(std::move(fraction.error()));
    auto exponent = read_digit_range(members, pointer, keys[4], keys[5]);
    if (!exponent) return fail(std::move(exponent.error()));
    regex += digit_group_regex(kFractionDigitPrefix, *fraction);
    regex += digit_group_regex(kExponentDigitPrefix, *exponent);
  }
  auto node = context.builder.push_number_lexeme_node(regex);
  if (!node) return fail(std::move(node.error()));
  return *node;
}

Result<NodeId> lower_number_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                     std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  IrBuilder& builder = context.builder;
  if (!context.validation_vocabulary) return builder.push_node(node::Number{});
  auto digits = lower_digit_counts(context, members, pointer, /*is_integer=*/false);
  if (!digits) return fail(std::move(digits.error()));
  auto multiple = parse_multiple_of(context, members, pointer);
  if (!multiple) return fail(std::move(multiple.error()));
  if (multiple->diagnostic) return *multiple->diagnostic;
  auto lower = read_numeric_bound(context, members, pointer, "minimum", "exclusiveMinimum",
                                  NumericDirection::Lower);
  if (!lower) return fail(std::move(lower.error()));
  if (lower->diagnostic) return *lower->diagnostic;
  auto upper = read_numeric_bound(context, members, pointer, "maximum", "exclusiveMaximum",
                                  NumericDirection::Upper);
  if (!upper) return fail(std::move(upper.error()));
  if (upper->diagnostic) return *upper->diagnostic;
  // No number between the bounds: the branch admits nothing, as in the integer branch.
  if (lower->bound && upper->bound && empty_range(*lower->bound, *upper->bound)) {
    return builder.push_node(node::Never{});
  }
  auto number = builder.push_node(node::Number{false, lower->bound, upper->bound, multiple->value});
  if (!number || !*digits) return number;
  const NodeId parts[] = {*number, **digits};
  return builder.push_intersection_node(parts);
}

Result<NodeId> lower_integer_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                      std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  IrBuilder& builder = context.builder;
  if (!context.validation_vocabulary) {
    return builder.push_integer_node(std::nullopt, std::nullopt, std::nullopt);
  }
  auto digits = lower_digit_counts(context, members, pointer, /*is_integer=*/true);
  if (!digits) return fail(std::move(digits.error()));
  auto lower = read_numeric_bound(context, members, pointer, "minimum", "exclusiveMinimum",
                                  NumericDirection::Lower);
  if (!lower) return fail(std::move(lower.error()));
  if (lower->diagnostic) return *lower->diagnostic;
  auto upper = read_numeric_bound(context, members, pointer, "maximum", "exclusiveMaximum",
                                  NumericDirection::Upper);
  if (!upper) return fail(std::move(upper.error()));
  if (upper->diagnostic) return *upper->diagnostic;
  auto multiple = parse_multiple_of(context, members, pointer);
  if (!multiple) return fail(std::move(multiple.error()));
  if (multiple->diagnostic) return *multiple->diagnostic;
  if (lower->bound && upper->bound && empty_range(*lower->bound, *upper->bound)) {
    return builder.push_node(node::Never{});
  }

  // Each part converted on its own; any part that does not fit keeps the exact decimals.
  bool fits = true;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<std::uint64_t> multiple_of;
  if (lower->bound) {
    minimum = integer_bound(*lower->bound, NumericDirection::Lower);
    fits = fits && minimum.has_value();
  }
  if (upper->bound) {
    maximum = integer_bound(*upper->bound, NumericDirection::Upper);
    fits = fits && maximum.has_value();
  }
  if (multiple->value) {
    if (multiple->value->scale == 0) multiple_of = multiple->value->mantissa;
    fits = fits && multiple_of.has_value();
  }
  Result<NodeId> result;
  if (fits) {
    // Exclusive bounds one apart leave no integer between them.
    if (minimum && maximum && *minimum > *maximum) return builder.push_node(node::Never{});
    result = builder.push_integer_node(minimum, maximum, multiple_of);
  } else {
    result = builder.push_node(node::Number{true, lower->bound, upper->bound, multiple->value});
  }
  if (!result) return result;
  std::optional<NodeId> spelling = *digits;
  if (!spelling && context.flags_in_force().integer_by_spelling) {
    // Where an integer is a spelling, the spelling is a constraint of its own: a checker that
    // reads the value (a Number plan, or any plan where a spelling must not decide) then still
    // refuses 1.0. The digit-count lexeme, when present, already spells an integer.
    auto lexeme = builder.push_number_lexeme_node(kIntegerSpelling);
    if (!lexeme) return fail(std::move(lexeme.error()));
    spelling = *lexeme;
  }
  if (!spelling) return result;
  const NodeId parts[] = {*result, *spelling};
  return builder.push_intersection_node(parts);
}

}  // namespace velquarix
