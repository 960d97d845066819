#include "core/frontend/json_schema/lower_schema.hpp"

#include <string>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_applicators.hpp"
#include "core/frontend/json_schema/lower_type.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kUnevaluatedProperties = "unevaluatedProperties";
constexpr std::string_view kUnevaluatedItems = "unevaluatedItems";

// Lowers the unevaluated schema `value` of keyword `key` with both flags cleared and wraps `inner`.
Result<NodeId> wrap_unevaluated(LoweringContext& context, NodeId inner, UnevaluatedKind kind,
                                std::string_view key, AstNode value, std::string_view pointer,
                                std::uint32_t depth) {
  Result<NodeId> schema = [&] {
    const ClearedUnevaluatedScope cleared(context);
    return lower_at_location(context, value, json_pointer_child(pointer, key), depth + 1);
  }();
  if (!schema) return schema;
  return context.builder.push_node(node::Unevaluated{kind, inner, *schema});
}

}  // namespace

Result<NodeId> lower_at_location(LoweringContext& context, AstNode schema, std::string_view pointer,
                                 std::uint32_t depth) {
  if (context.resource_graph != nullptr) {
    auto resource = find_location_resource(context, pointer);
    if (!resource) return std::unexpected(std::move(resource.error()));
    if (*resource) {
      const ResourceScope scope(context, **resource);
      return lower_schema(context, schema, pointer, depth);
    }
  }
  return lower_schema(context, schema, pointer, depth);
}

Result<NodeId> lower_schema(LoweringContext& context, AstNode schema, std::string_view pointer,
                            std::uint32_t depth) {
  if (depth > kMaxSchemaNestingDepth) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "schema nesting depth");
  }
  if (context.expansion_budget == 0) {
    return std::unexpected(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1,
                                             "expanded schema-node budget exceeded")
                               .with_pointer(pointer)
                               .with_observed("lowering expansion at this schema location")
                               .with_limit(LimitKind::NodeCount,
                                           std::uint64_t{kLoweringExpansionBudget} + 1,
                                           kLoweringExpansionBudget));
  }
  --context.expansion_budget;

  if (schema.is_bool()) {
    if (schema.bool_value()) return lower_untyped(context, no_members(), pointer, depth);
    return context.builder.push_node(node::Never{});
  }
  if (!schema.is_object()) {
    return std::unexpected(malformed_error(pointer, "type", "a schema must be an object"));
  }

  const auto members = schema.members();
  const auto properties = find_member(members, kUnevaluatedProperties);
  const auto items = find_member(members, kUnevaluatedItems);
  if (!properties && !items) return lower_applicators(context, members, pointer, depth);

  Result<NodeId> inner = [&] {
    // A flag whose keyword is absent keeps its inherited value.
    const UnevaluatedFlagsScope scope(context,
                                      properties.has_value() || context.in_unevaluated_properties,
                                      items.has_value() || context.in_unevaluated_items);
    return lower_applicators(context, members, pointer, depth);
  }();
  if (inner && properties) {
    inner = wrap_unevaluated(context, *inner, UnevaluatedKind::Properties, kUnevaluatedProperties,
                             *properties, pointer, depth);
  }
  if (inner && items) {
    inner = wrap_unevaluated(context, *inner, UnevaluatedKind::Items, kUnevaluatedItems, *items,
                             pointer, depth);
  }
  return inner;
}

}  // namespace velquarix
