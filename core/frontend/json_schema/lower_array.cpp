// The array branch of the typed keywords: an Array node (homogeneous items) or, with
// "prefixItems", a Tuple node (positional prefix and an optional tail); an unsatisfiable
// combination of counts gives Never. "additionalItems" is never read, and an array given as
// "items" is lowered as a schema, which refuses it like every non-object schema.
//
// Sub-schemas ("items", each "prefixItems" element, "contains") are lowered at depth + 1 with both
// unevaluated flags cleared. The routines on the recursive path keep their frames small: pointers
// are built in the callee, errors in separate functions.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lower_type.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// The sub-schema `value` of keyword `key` at pointer + "/" + key, flags cleared.
Result<NodeId> lower_keyword_schema(LoweringContext& context, AstNode value,
                                    std::string_view pointer, std::string_view key,
                                    std::uint32_t depth) {
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(context, value, json_pointer_child(pointer, key), depth + 1);
}

// Element `index` of "prefixItems", flags cleared.
Result<NodeId> lower_prefix_element(LoweringContext& context, AstNode value,
                                    std::string_view pointer, std::size_t index,
                                    std::uint32_t depth) {
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(
      context, value,
      json_pointer_child(json_pointer_child(pointer, "prefixItems"), std::to_string(index)),
      depth + 1);
}

[[gnu::noinline]] EngineError prefix_items_error(std::string_view pointer,
                                                 std::string_view message) {
  return malformed_error(json_pointer_child(pointer, "prefixItems"), "prefixItems", message);
}

// What "contains" with "minContains" and "maxContains" amounts to.
struct ContainsOutcome {
  std::optional<ContainsConstraint> constraint;  // none: "contains" absent
  bool unsatisfiable = false;
};

Result<ContainsOutcome> lower_contains(LoweringContext& context,
                                       const AstNode::MemberRange& members,
                                       std::string_view pointer, std::uint32_t depth) {
  const auto value = find_member(members, "contains");
  if (!value) return ContainsOutcome{};
  ContainsConstraint c;
  if (value->is_bool()) {
    c.policy = value->bool_value() ? ContainsPolicy::True : ContainsPolicy::False;
  } else {
    auto schema = lower_keyword_schema(context, *value, pointer, "contains", depth);
    if (!schema) return fail(std::move(schema.error()));
    c.policy = ContainsPolicy::Schema;
    c.schema = *schema;
  }
  auto min = parse_count_keyword(members, "minContains", pointer);
  if (!min) return fail(std::move(min.error()));
  if (min->kind == CountValue::Kind::TooLarge) return ContainsOutcome{std::nullopt, true};
  c.min_contains = min->kind == CountValue::Kind::Count ? min->count : 1;
  auto max = parse_count_keyword(members, "maxContains", pointer);
  if (!max) return fail(std::move(max.error()));
  if (max->kind == CountValue::Kind::Count) {
    if (max->count < c.min_contains) return ContainsOutcome{std::nullopt, true};
    c.max_contains = max->count;
  }
  return ContainsOutcome{c, false};
}

// The counts and flags both node kinds share.
struct ArrayBounds {
  std::uint32_t min_items = 0;
  std::optional<std::uint32_t> max_items;
  bool unique_items = false;
};

Result<NodeId> lower_array_node(LoweringContext& context, const AstNode::MemberRange& members,
                                std::string_view pointer, std::uint32_t depth,
                                const ArrayBounds& bounds) {
  auto contains = lower_contains(context, members, pointer, depth);
  if (!contains) return fail(std::move(contains.error()));
  if (contains->unsatisfiable) return context.builder.push_node(node::Never{});
  node::Array array;
  const auto items = find_member(members, "items");
  if (items && !(items->is_bool() && items->bool_value())) {
    auto schema = lower_keyword_schema(context, *items, pointer, "items", depth);
    if (!schema) return schema;
    array.items = ItemsSpec{ItemsPolicy::Schema, *schema};
  }
  array.min_items = bounds.min_items;
  array.max_items = bounds.max_items;
  array.unique_items = bounds.unique_items;
  array.contains = contains->constraint;
  array.items_keyword = has_items_member(members);
  return context.builder.push_node(array);
}

Result<NodeId> lower_tuple_node(LoweringContext& context, const AstNode::MemberRange& members,
                                AstNode prefix_items, std::string_view pointer, std::uint32_t depth,
                                const ArrayBounds& bounds) {
  if (!prefix_items.is_array()) {
    return fail(prefix_items_error(pointer, "prefixItems must be an array"));
  }
  if (prefix_items.size() == 0) {
    return fail(prefix_items_error(pointer, "prefixItems must be non-empty"));
  }
  if (prefix_items.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "tuple prefix length");
  }
  std::vector<NodeId> prefix;
  if (!try_reserve(prefix, prefix_items.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "tuple prefix allocation");
  }
  for (std::size_t i = 0; i < prefix_items.size(); ++i) {
    auto element = lower_prefix_element(context, prefix_items.child(i), pointer, i, depth);
    if (!element) return element;
    prefix.push_back(*element);
  }

  std::optional<NodeId> tail;
  const auto items = find_member(members, "items");
  if (!items || (items->is_bool() && items->bool_value())) {
    // Any further element: the empty schema.
    const ClearedUnevaluatedScope cleared(context);
    auto any = lower_untyped(context, no_members(), pointer, depth + 1);
    if (!any) return any;
    tail = *any;
  } else if (items->is_bool()) {
    if (prefix.size() < bounds.min_items) return context.builder.push_node(node::Never{});
  } else {
    auto schema = lower_keyword_schema(context, *items, pointer, "items", depth);
    if (!schema) return schema;
    tail = *schema;
  }

  auto contains = lower_contains(context, members, pointer, depth);
  if (!contains) return fail(std::move(contains.error()));
  if (contains->unsatisfiable) return context.builder.push_node(node::Never{});
  // A maximum below the prefix length is kept as written; later stages decide what it admits.
  return context.builder.push_tuple_node(prefix, tail, bounds.min_items, bounds.max_items,
                                         bounds.unique_items, contains->constraint,
                                         tail.has_value() && items.has_value());
}

}  // namespace

Result<NodeId> lower_array_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                    std::string_view pointer, std::uint32_t depth) {
  ArrayBounds bounds;
  auto min = parse_count_keyword(members, "minItems", pointer);
  if (!min) return fail(std::move(min.error()));
  if (min->kind == CountValue::Kind::TooLarge) return context.builder.push_node(node::Never{});
  if (min->kind == CountValue::Kind::Count) bounds.min_items = min->count;
  auto max = parse_count_keyword(members, "maxItems", pointer);
  if (!max) return fail(std::move(max.error()));
  if (max->kind == CountValue::Kind::Count) {
    if (max->count < bounds.min_items) return context.builder.push_node(node::Never{});
    bounds.max_items = max->count;
  }
  if (const auto unique = find_member(members, "uniqueItems")) {
    if (!unique->is_bool()) {
      return fail(malformed_error(pointer, "uniqueItems", "uniqueItems must be a boolean"));
    }
    bounds.unique_items = unique->bool_value();
  }
  if (const auto prefix_items = find_member(members, "prefixItems")) {
    return lower_tuple_node(context, members, *prefix_items, pointer, depth, bounds);
  }
  return lower_array_node(context, members, pointer, depth, bounds);
}

}  // namespace velquarix
