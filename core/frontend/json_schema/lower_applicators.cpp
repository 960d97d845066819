#include "core/frontend/json_schema/lower_applicators.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_ref.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lower_type.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kRef = "$ref";
constexpr std::string_view kDynamicRef = "$dynamicRef";
// Draft 2019-09's recursive reference: not lowered, and recorded as unsupported rather than
// ignored, since ignoring it would admit values the schema refuses.
constexpr std::string_view kRecursiveRef = "$recursiveRef";

// The branch combinator of "anyOf", "allOf" and "oneOf", with its messages.
struct BranchKeyword {
  std::string_view key;
  std::string_view not_array;
  std::string_view empty;
  Result<NodeId> (IrBuilder::*join)(std::span<const NodeId>);
};
constexpr BranchKeyword kAnyOf{"anyOf", "anyOf must be an array", "anyOf must be non-empty",
                               &IrBuilder::push_union_node};
constexpr BranchKeyword kAllOf{"allOf", "allOf must be an array", "allOf must be non-empty",
                               &IrBuilder::push_intersection_node};
constexpr BranchKeyword kOneOf{"oneOf", "oneOf must be an array", "oneOf must be non-empty",
                               &IrBuilder::push_exactly_one_node};

Result<NodeId> lower_branches(LoweringContext& context, const BranchKeyword& keyword, AstNode value,
                              std::string_view pointer, std::uint32_t depth) {
  const std::string child = json_pointer_child(pointer, keyword.key);
  if (!value.is_array()) {
    return std::unexpected(malformed_error(child, keyword.key, keyword.not_array));
  }
  if (value.size() == 0) return std::unexpected(malformed_error(child, keyword.key, keyword.empty));
  std::vector<NodeId> branches;
  if (!try_reserve(branches, value.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "applicator branch allocation");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto branch = lower_at_location(context, value.child(i),
                                    json_pointer_child(child, std::to_string(i)), depth + 1);
    if (!branch) return branch;
    branches.push_back(*branch);
  }
  return (context.builder.*keyword.join)(branches);
}

// "$dynamicRef" is resolved only against a resource graph; the local path refuses it.
Result<NodeId> lower_dynamic_ref(LoweringContext& context, AstNode value,
                                 std::string_view pointer) {
  const std::string child = json_pointer_child(pointer, kDynamicRef);
  if (!value.is_string()) {
    return std::unexpected(malformed_error(child, kDynamicRef, "$dynamicRef must be a string"));
  }
  if (context.resource_graph == nullptr) {
    return std::unexpected(
        malformed_error(child, kDynamicRef, "dynamic reference requires resource lowering"));
  }
  // Resource mode resolves the reference through the resource graph's occurrence records; no
  // such graph exists yet, so this is reported as not indexed.
  return std::unexpected(
      malformed_error(pointer, kDynamicRef, "reference location is not indexed"));
}

Result<NodeId> lower_not(LoweringContext& context, AstNode value, std::string_view pointer,
                         std::uint32_t depth) {
  Result<NodeId> inner = [&] {
    const ClearedUnevaluatedScope cleared(context);
    return lower_at_location(context, value, json_pointer_child(pointer, "not"), depth + 1);
  }();
  if (!inner) return inner;
  return context.builder.push_node(node::Not{*inner});
}

// The node of the empty schema: the unconstrained union of the six JSON value kinds.
Result<NodeId> empty_schema(LoweringContext& context, std::string_view pointer,
                            std::uint32_t depth) {
  return lower_untyped(context, no_members(), pointer, depth);
}

Result<NodeId> lower_conditional(LoweringContext& context, const AstNode::MemberRange& members,
                                 AstNode if_value, std::string_view pointer, std::uint32_t depth) {
  IrBuilder& b = context.builder;
  const auto then_value = find_member(members, "then");
  const auto else_value = find_member(members, "else");
  if (!then_value && !else_value) {
    // Alone, "if" constrains nothing; under an unevaluated keyword it still evaluates, so it is
    // kept as the tautology (if or not if), which carries what "if" evaluates.
    if (!context.in_unevaluated_properties && !context.in_unevaluated_items) {
      return empty_schema(context, pointer, depth);
    }
    auto i = lower_at_location(context, if_value, json_pointer_child(pointer, "if"), depth + 1);
    if (!i) return i;
    auto not_i = b.push_node(node::Not{*i});
    if (!not_i) return not_i;
    const NodeId both[] = {*i, *not_i};
    return b.push_union_node(both);
  }
  auto i = lower_at_location(context, if_value, json_pointer_child(pointer, "if"), depth + 1);
  if (!i) return i;
  auto t = then_value ? lower_at_location(context, *then_value, json_pointer_child(pointer, "then"),
                                          depth + 1)
                      : empty_schema(context, pointer, depth);
  if (!t) return t;
  auto e = else_value ? lower_at_location(context, *else_value, json_pointer_child(pointer, "else"),
                                          depth + 1)
                      : empty_schema(context, pointer, depth);
  if (!e) return e;
  auto not_i = b.push_node(node::Not{*i});
  if (!not_i) return not_i;
  const NodeId if_then[] = {*i, *t};
  auto when = b.push_intersection_node(if_then);
  if (!when) return when;
  const NodeId not_if_else[] = {*not_i, *e};
  auto otherwise = b.push_intersection_node(not_if_else);
  if (!otherwise) return otherwise;
  const NodeId branches[] = {*when, *otherwise};
  return b.push_union_node(branches);
}

}  // namespace

bool is_applicator_or_annotation_keyword(std::string_view key) noexcept {
  for (const auto k : kApplicatorAndAnnotationKeywords) {
    if (k == key) return true;
  }
  return false;
}

Result<NodeId> lower_applicators(LoweringContext& context, const AstNode::MemberRange& members,
                                 std::string_view pointer, std::uint32_t depth) {
  if (members.empty()) return lower_type(context, members, pointer, depth);
  const DraftFlags flags = context.flags_in_force();

  const auto ref = find_member(members, kRef);
  if (ref && flags.ref_overrides_siblings) return lower_ref(context, *ref, pointer, depth);

  const auto dynamic_ref = find_member(members, kDynamicRef);
  const bool recursive_ref = find_member(members, kRecursiveRef).has_value();
  const auto any_of = find_member(members, kAnyOf.key);
  const auto all_of = find_member(members, kAllOf.key);
  const auto one_of = find_member(members, kOneOf.key);
  const auto not_value = find_member(members, "not");
  const auto if_value = flags.no_conditionals ? std::nullopt : find_member(members, "if");
  if (!if_value && !ref && !dynamic_ref && !recursive_ref && !any_of && !all_of && !one_of &&
      !not_value) {
    return lower_type(context, members, pointer, depth);
  }

  // At most nine parts: eight applicators and the type branch.
  NodeId parts[9];
  std::size_t count = 0;
  Result<NodeId> failed = NodeId{0};
  const auto step = [&](Result<NodeId> part) {
    if (!part) {
      failed = std::move(part);
      return false;
    }
    parts[count++] = *part;
    return true;
  };

  if (ref && !step(lower_ref(context, *ref, pointer, depth))) return failed;
  if (dynamic_ref && !step(lower_dynamic_ref(context, *dynamic_ref, pointer))) return failed;
  if (recursive_ref &&
      !step(context.builder.push_unsupported(kRecursiveRef, UnsupportedReason::UnsupportedKeyword,
                                             json_pointer_child(pointer, kRecursiveRef)))) {
    return failed;
  }
  if (any_of && !step(lower_branches(context, kAnyOf, *any_of, pointer, depth))) return failed;
  if (all_of && !step(lower_branches(context, kAllOf, *all_of, pointer, depth))) return failed;
  if (one_of && !step(lower_branches(context, kOneOf, *one_of, pointer, depth))) return failed;
  if (not_value && !step(lower_not(context, *not_value, pointer, depth))) return failed;
  if (if_value && !step(lower_conditional(context, members, *if_value, pointer, depth))) {
    return failed;
  }
  bool needs_type = false;
  for (const AstMember m : members) {
    if (!is_applicator_or_annotation_keyword(m.key)) {
      needs_type = true;
      break;
    }
  }
  if (needs_type && !step(lower_type(context, members, pointer, depth))) return failed;
  return context.builder.push_intersection_node(std::span<const NodeId>(parts, count));
}

}  // namespace velquarix
