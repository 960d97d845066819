#include "core/frontend/json_schema/lower_const_enum.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"
#include "core/ir/scalar_lit.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// Whether `types` admits a number with this source text.
bool admits_number(const TypeList& types, std::string_view text) noexcept {
  return types.empty() || types.contains("number") ||
         (types.contains("integer") && is_integral_number(text));
}

// Whether `types` admits a (non-numeric) literal.
bool admits_literal(const TypeList& types, const ScalarLit& literal) noexcept {
  if (types.empty()) return true;
  switch (literal.kind) {
    case ScalarLitKind::Null:
      return types.contains("null");
    case ScalarLitKind::Bool:
      return types.contains("boolean");
    case ScalarLitKind::Str:
      return types.contains("string");
    case ScalarLitKind::Json:
      return types.contains(literal.text.starts_with('[') ? "array" : "object");
    case ScalarLitKind::Int:
      break;
  }
  return false;  // integers are read as numbers, never as literals
}

// The exact one-value range of a number.
Result<NodeId> push_number_value(IrBuilder& builder, const DecimalNumber& value,
                                 const TypeList& types) {
  const NumberBound bound{value.mantissa, value.scale, false};
  node::Number n;
  n.integer_only = types.contains("integer") && !types.contains("number");
  n.minimum = bound;
  n.maximum = bound;
  return builder.push_node(n);
}

}  // namespace

Result<NodeId> lower_const(LoweringContext& context, AstNode value, std::string_view pointer,
                           const TypeList& types) {
  IrBuilder& b = context.builder;
  if (value.is_number()) {
    if (!admits_number(types, value.text())) return b.push_node(node::Never{});
    const auto decimal = parse_decimal_number(value.text());
    if (!decimal) {
      return b.push_unsupported("const", UnsupportedReason::NumericRangeUnsupported,
                                json_pointer_child(pointer, "const"));
    }
    return push_number_value(b, *decimal, types);
  }
  auto literal = ast_to_literal(value);
  if (!literal) return std::unexpected(std::move(literal.error()));
  if (!admits_literal(types, literal->value)) return b.push_node(node::Never{});
  if (literal->value.kind == ScalarLitKind::Str) {
    auto text = b.intern_str(literal->value.text);
    if (!text) return std::unexpected(std::move(text.error()));
    return b.push_node(node::StringConst{*text});
  }
  std::vector<ScalarLit> one;
  one.push_back(std::move(literal->value));
  return b.push_enum_node(std::move(one));
}

Result<NodeId> lower_enum(LoweringContext& context, AstNode value, std::string_view pointer,
                          const TypeList& types) {
  IrBuilder& b = context.builder;
  const std::string enum_pointer = json_pointer_child(pointer, "enum");
  if (!value.is_array()) {
    return std::unexpected(malformed_error(enum_pointer, "enum", "enum must be an array"));
  }
  if (value.size() == 0) return b.push_node(node::Never{});

  std::vector<ScalarLit> literals;
  std::vector<DecimalNumber> numbers;
  if (!try_reserve(literals, value.size()) || !try_reserve(numbers, value.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "enum allocation");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const AstNode element = value.child(i);
    if (element.is_number()) {
      if (!admits_number(types, element.text())) continue;
      const auto decimal = parse_decimal_number(element.text());
      if (!decimal) {
        // One value the IR cannot hold makes the whole keyword unsupported.
        return b.push_unsupported("enum", UnsupportedReason::NumericRangeUnsupported,
                                  json_pointer_child(enum_pointer, std::to_string(i)));
      }
      numbers.push_back(*decimal);
      continue;
    }
    auto literal = ast_to_literal(element);
    if (!literal) return std::unexpected(std::move(literal.error()));
    if (admits_literal(types, literal->value)) literals.push_back(std::move(literal->value));
  }

  std::sort(literals.begin(), literals.end(),
            [](const ScalarLit& x, const ScalarLit& y) { return scalar_lit_cmp(x, y) < 0; });
  literals.erase(std::unique(literals.begin(), literals.end()), literals.end());
  std::sort(numbers.begin(), numbers.end(), [](const DecimalNumber& x, const DecimalNumber& y) {
    return x.mantissa != y.mantissa ? x.mantissa < y.mantissa : x.scale < y.scale;
  });
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  std::vector<NodeId> branches;
  if (!try_reserve(branches, numbers.size() + 1)) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "enum allocation");
  }
  if (!literals.empty()) {
    auto e = b.push_enum_node(std::move(literals));
    if (!e) return e;
    branches.push_back(*e);
  }
  for (const DecimalNumber& n : numbers) {
    auto node = push_number_value(b, n, types);
    if (!node) return node;
    branches.push_back(*node);
  }
  if (branches.empty()) return b.push_node(node::Never{});
  return b.push_union_node(branches);
}

}  // namespace velquarix
