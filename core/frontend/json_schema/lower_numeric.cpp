// The integer and number branches of the typed keywords.

#include <array>

#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/ir/node.hpp"

namespace velquarix {
namespace {

constexpr std::array<std::string_view, 7> kIntegerKeywords = {
    "minimum",    "maximum",   "exclusiveMinimum", "exclusiveMaximum",
    "multipleOf", "minDigits", "maxDigits",
};
constexpr std::array<std::string_view, 11> kNumberKeywords = {
    "minimum",           "maximum",           "exclusiveMinimum",  "exclusiveMaximum",
    "multipleOf",        "minDigitsInteger",  "maxDigitsInteger",  "minDigitsFraction",
    "maxDigitsFraction", "minDigitsExponent", "maxDigitsExponent",
};

}  // namespace

// Without the validation vocabulary, or without their keywords, the branches are the
// unconstrained Integer and Number nodes; the keywords themselves are not lowered yet and are
// recorded as unsupported.
Result<NodeId> lower_integer_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                      std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  if (context.validation_vocabulary) {
    auto pending = detail::diagnose_unlowered_keyword(context, members, pointer, kIntegerKeywords);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) return **pending;
  }
  return context.builder.push_integer_node(std::nullopt, std::nullopt, std::nullopt);
}

Result<NodeId> lower_number_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                     std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  if (context.validation_vocabulary) {
    auto pending = detail::diagnose_unlowered_keyword(context, members, pointer, kNumberKeywords);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) return **pending;
  }
  return context.builder.push_node(node::Number{});
}

}  // namespace velquarix
