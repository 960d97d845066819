#include "core/frontend/json_schema/child_schema_step.hpp"

#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lower_type.hpp"

namespace velquarix {

Result<NodeId> lower_child_step(LoweringContext& context, const ChildSchemaStep& step,
                                std::string_view pointer, std::uint32_t depth) {
  if (step.kind == ChildSchemaStep::Kind::AnyValue) {
    const ClearedUnevaluatedScope cleared(context);
    return lower_untyped(context, no_members(), pointer, depth + 1);
  }
  if (!step.clear_flags) return lower_at_location(context, step.value, pointer, depth + 1);
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(context, step.value, pointer, depth + 1);
}

// This routine replaces the one above on the recursion path of the array and object branches,
// so it must not cost more stack: the empty schema, which lowers no sub-schema, goes through the
// memo; every other schema calls `lower_at_location` exactly as the routine above does.
Result<NodeId> lower_child_step(LoweringContext& context, const ChildSchemaStep& step,
                                std::string_view pointer, std::uint32_t depth,
                                EmptySchemaMemo& memo) {
  if (step.kind == ChildSchemaStep::Kind::AnyValue) {
    const ClearedUnevaluatedScope cleared(context);
    return lower_any_value(context, pointer, depth + 1, memo);
  }
  if (context.resource_graph == nullptr && is_empty_schema(step.value)) {
    if (!step.clear_flags) return lower_empty_schema(context, pointer, depth + 1, memo);
    const ClearedUnevaluatedScope cleared(context);
    return lower_empty_schema(context, pointer, depth + 1, memo);
  }
  if (!step.clear_flags) return lower_at_location(context, step.value, pointer, depth + 1);
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(context, step.value, pointer, depth + 1);
}

}  // namespace velquarix
