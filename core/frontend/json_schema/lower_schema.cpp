/*
 * Turns one schema value into an IR node and is the single entry every sub-schema passes through.
 * `lower_at_location` picks the mode: with a resource graph it first switches to the resource that
 * owns the pointer's location, otherwise it calls `lower_schema` directly. `lower_schema` applies
 * the depth bound and spends one unit of the shared expansion budget. It then handles boolean
 * schemas and passes object members to `lower_applicators`, wrapping the result in Unevaluated
 * nodes when "unevaluatedProperties" or "unevaluatedItems" is present. The empty-schema helpers
 * apply the same two bounds but reuse a node remembered in an `EmptySchemaMemo`, keyed by the
 * context switches that shape it.
 */
#include "core/frontend/json_schema/lower_schema.hpp"

#include <string>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_applicators.hpp"
#include "core/frontend/json_schema/lower_type.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"

// Stack use: every nesting level runs lower_at_location, lower_schema, lower_applicators and the
// routine of one keyword. The recursive routines keep one `Result` variable each and build their
// errors in separate functions, so a level costs a few KiB even in unoptimised sanitizer builds,
// and the 65 levels the depth bound admits fit a 512 KiB thread stack.

namespace velquarix {
namespace {

constexpr std::string_view kUnevaluatedProperties = "unevaluatedProperties";
constexpr std::string_view kUnevaluatedItems = "unevaluatedItems";

[[gnu::noinline]] Result<NodeId> nesting_depth_error() {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "schema nesting depth");
}

// The limit is reported as one past the budget against the budget itself, because the call that
// finds the budget at zero is the one extra schema.
[[gnu::noinline]] Result<NodeId> expansion_budget_error(std::string_view pointer) {
  return std::unexpected(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1,
                                           "expanded schema-node budget exceeded")
                             .with_pointer(pointer)
                             .with_observed("lowering expansion at this schema location")
                             .with_limit(LimitKind::NodeCount,
                                         std::uint64_t{kLoweringExpansionBudget} + 1,
                                         kLoweringExpansionBudget));
}

[[gnu::noinline]] Result<NodeId> not_a_schema_error(std::string_view pointer) {
  return std::unexpected(malformed_error(pointer, "type", "a schema must be an object"));
}

// The unevaluated schema of keyword `key`, lowered with both flags cleared.
Result<NodeId> lower_unevaluated_schema(LoweringContext& context, std::string_view key,
                                        AstNode value, std::string_view pointer,
                                        std::uint32_t depth) {
  // The unevaluated schema judges what the surrounding applicators left over, so it is lowered
  // with both inherited flags off. The scope restores them on return, before the Unevaluated node
  // is pushed.
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(context, value, json_pointer_child(pointer, key), depth + 1);
}

// The applicators under the flags the two keywords set (a flag whose keyword is absent keeps its
// inherited value).
Result<NodeId> lower_evaluated_part(LoweringContext& context, const AstNode::MemberRange& members,
                                    bool properties, bool items, std::string_view pointer,
                                    std::uint32_t depth) {
  // Each flag is raised by its own keyword and otherwise inherited. For example, an inherited
  // properties flag plus a schema holding only "unevaluatedItems" lowers the applicators with both
  // flags set.
  const UnevaluatedFlagsScope scope(context, properties || context.in_unevaluated_properties,
                                    items || context.in_unevaluated_items);
  return lower_applicators(context, members, pointer, depth);
}

// A schema with "unevaluatedProperties" or "unevaluatedItems": the applicators, wrapped first by
// the properties node and then by the items node.
Result<NodeId> lower_with_unevaluated(LoweringContext& context, const AstNode::MemberRange& members,
                                      std::optional<AstNode> properties,
                                      std::optional<AstNode> items, std::string_view pointer,
                                      std::uint32_t depth) {
  Result<NodeId> r = lower_evaluated_part(context, members, properties.has_value(),
                                          items.has_value(), pointer, depth);
  if (!r) return r;
  NodeId inner = *r;
  // The properties pass runs first, so with both keywords the result is Unevaluated{Items,
  // Unevaluated{Properties, A, P}, I}, with items outermost.
  for (const UnevaluatedKind kind : {UnevaluatedKind::Properties, UnevaluatedKind::Items}) {
    const auto& value = kind == UnevaluatedKind::Properties ? properties : items;
    if (!value) continue;
    r = lower_unevaluated_schema(
        context, kind == UnevaluatedKind::Properties ? kUnevaluatedProperties : kUnevaluatedItems,
        *value, pointer, depth);
    if (!r) return r;
    r = context.builder.push_node(node::Unevaluated{kind, inner, *r});
    if (!r) return r;
    inner = *r;
  }
  return inner;
}

// Resource mode: the location's resource in force while it is lowered.
Result<NodeId> lower_in_resource(LoweringContext& context, AstNode schema, std::string_view pointer,
                                 std::uint32_t depth) {
  // A lookup failure is an error, while an empty answer (an unknown location) lowers the schema
  // under the resource already in force.
  auto resource = find_location_resource(context, pointer);
  if (!resource) return std::unexpected(std::move(resource.error()));
  if (!*resource) return lower_schema(context, schema, pointer, depth);
  // The scope holds the builder stamp and current resource only for this call and restores them
  // afterwards.
  const ResourceScope scope(context, **resource);
  return lower_schema(context, schema, pointer, depth);
}

}  // namespace

bool is_empty_schema(AstNode schema) noexcept {
  // Only `true` and `{}` count: `false`, non-empty objects and non-schema values all give false.
  return schema.is_bool() ? schema.bool_value() : schema.is_object() && schema.size() == 0;
}

Result<NodeId> lower_at_location(LoweringContext& context, AstNode schema, std::string_view pointer,
                                 std::uint32_t depth) {
  if (context.resource_graph != nullptr) return lower_in_resource(context, schema, pointer, depth);
  return lower_schema(context, schema, pointer, depth);
}

Result<NodeId> lower_empty_schema(LoweringContext& context, std::string_view pointer,
                                  std::uint32_t depth, EmptySchemaMemo& memo) {
  // `lower_schema`'s bounds, in its order.
  if (depth > kMaxSchemaNestingDepth) return nesting_depth_error();
  // The budget is spent before the memo is consulted, so a remembered empty schema still costs one
  // unit, exactly as `lower_schema` would charge.
  if (context.expansion_budget == 0) return expansion_budget_error(pointer);
  --context.expansion_budget;
  return lower_any_value(context, pointer, depth, memo);
}

Result<NodeId> lower_any_value(LoweringContext& context, std::string_view pointer,
                               std::uint32_t depth, EmptySchemaMemo& memo) {
  // Resource mode never reads or fills the memo.
  if (context.resource_graph != nullptr) {
    return lower_untyped(context, no_members(), pointer, depth);
  }
  // The key covers every switch the empty schema's node depends on; a hit returns without touching
  // the builder.
  const EmptySchemaMemo::Key key = EmptySchemaMemo::key_of(context);
  if (memo.node && memo.key == key) return *memo.node;
  Result<NodeId> node = lower_untyped(context, no_members(), pointer, depth);
  // Only a successful node is remembered; a failure leaves any earlier entry in place.
  if (node) {
    memo.node = *node;
    memo.key = key;
  }
  return node;
}

Result<NodeId> lower_schema(LoweringContext& context, AstNode schema, std::string_view pointer,
                            std::uint32_t depth) {
  // Depth is checked before the budget, so a call that is too deep spends nothing.
  if (depth > kMaxSchemaNestingDepth) return nesting_depth_error();
  if (context.expansion_budget == 0) return expansion_budget_error(pointer);
  --context.expansion_budget;

  if (schema.is_bool()) {
    // `true` builds the same node as `{}` (untyped, no members), and `false` becomes Never.
    if (schema.bool_value()) return lower_untyped(context, no_members(), pointer, depth);
    return context.builder.push_node(node::Never{});
  }
  if (!schema.is_object()) return not_a_schema_error(pointer);

  const auto members = schema.members();
  const auto properties = find_member(members, kUnevaluatedProperties);
  const auto items = find_member(members, kUnevaluatedItems);
  // Without either keyword no flag scope is opened, and the applicators see the inherited flags
  // unchanged.
  if (!properties && !items) return lower_applicators(context, members, pointer, depth);
  return lower_with_unevaluated(context, members, properties, items, pointer, depth);
}

}  // namespace velquarix
