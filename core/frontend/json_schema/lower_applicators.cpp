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
#include "core/frontend/resources/resource_graph.hpp"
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

[[gnu::noinline]] Result<NodeId> applicator_error(std::string_view pointer,
                                                  std::string_view keyword,
                                                  std::string_view message) {
  return std::unexpected(malformed_error(pointer, keyword, message));
}

Result<NodeId> lower_branches(LoweringContext& context, const BranchKeyword& keyword, AstNode value,
                              std::string_view pointer, std::uint32_t depth) {
  const std::string child = json_pointer_child(pointer, keyword.key);
  if (!value.is_array()) return applicator_error(child, keyword.key, keyword.not_array);
  if (value.size() == 0) return applicator_error(child, keyword.key, keyword.empty);
  std::vector<NodeId> branches;
  if (!try_reserve(branches, value.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "applicator branch allocation");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    Result<NodeId> branch = lower_at_location(
        context, value.child(i), json_pointer_child(child, std::to_string(i)), depth + 1);
    if (!branch) return branch;
    branches.push_back(*branch);
  }
  return (context.builder.*keyword.join)(branches);
}

// "$dynamicRef" is resolved only against a resource graph; the local path refuses it. The
// reference is the slot of its static target; when that target is a dynamic anchor, a DynamicRef
// node carries the anchor's index so the outermost resource declaring the same dynamic anchor can
// take over, the slot serving as the fallback.
Result<NodeId> lower_dynamic_ref(LoweringContext& context, AstNode value,
                                 std::string_view pointer) {
  if (!value.is_string()) {
    return applicator_error(json_pointer_child(pointer, kDynamicRef), kDynamicRef,
                            "$dynamicRef must be a string");
  }
  if (context.resource_graph == nullptr) {
    return applicator_error(json_pointer_child(pointer, kDynamicRef), kDynamicRef,
                            "dynamic reference requires resource lowering");
  }
  auto target = find_reference_target(context, pointer, kDynamicRef, true);
  if (!target) return std::unexpected(std::move(target.error()));
  Result<NodeId> fallback = slot_for_location(context, target->location);
  if (!fallback) return fallback;
  if (target->kind != static_cast<std::uint32_t>(TargetKind::PlainNameAnchor) ||
      !context.resource_graph->anchors[*target->anchor].is_dynamic) {
    return fallback;
  }
  const auto index = context.dynamic_anchor_indices.find(*target->anchor);
  if (index == context.dynamic_anchor_indices.end()) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "dynamic anchor mapping");
  }
  return context.builder.push_node(node::DynamicRef{*fallback, index->second});
}

Result<NodeId> lower_cleared(LoweringContext& context, AstNode value, std::string_view pointer,
                             std::uint32_t depth) {
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(context, value, pointer, depth);
}

Result<NodeId> lower_not(LoweringContext& context, AstNode value, std::string_view pointer,
                         std::uint32_t depth) {
  Result<NodeId> inner =
      lower_cleared(context, value, json_pointer_child(pointer, "not"), depth + 1);
  if (!inner) return inner;
  return context.builder.push_node(node::Not{*inner});
}

// The node of the empty schema: the unconstrained union of the six JSON value kinds.
Result<NodeId> empty_schema(LoweringContext& context, std::string_view pointer,
                            std::uint32_t depth) {
  return lower_untyped(context, no_members(), pointer, depth);
}

// Operand k (0 "if", 1 "then", 2 "else") of a conditional; a missing "then" or "else" is the
// empty schema.
Result<NodeId> lower_conditional_operand(LoweringContext& context, std::optional<AstNode> value,
                                         std::string_view key, std::string_view pointer,
                                         std::uint32_t depth) {
  if (!value) return empty_schema(context, pointer, depth);
  return lower_at_location(context, *value, json_pointer_child(pointer, key), depth + 1);
}

// (I and T) or (not I and E), with the nodes pushed in that order: not I first.
Result<NodeId> join_conditional(IrBuilder& b, NodeId i, NodeId t, NodeId e) {
  auto not_i = b.push_node(node::Not{i});
  if (!not_i) return not_i;
  const NodeId if_then[] = {i, t};
  auto when = b.push_intersection_node(if_then);
  if (!when) return when;
  const NodeId not_if_else[] = {*not_i, e};
  auto otherwise = b.push_intersection_node(not_if_else);
  if (!otherwise) return otherwise;
  const NodeId branches[] = {*when, *otherwise};
  return b.push_union_node(branches);
}

// "if" alone, under an unevaluated keyword: it constrains nothing but still evaluates, so it is
// kept as the tautology (if or not if).
Result<NodeId> join_if_alone(IrBuilder& b, NodeId i) {
  auto not_i = b.push_node(node::Not{i});
  if (!not_i) return not_i;
  const NodeId both[] = {i, *not_i};
  return b.push_union_node(both);
}

Result<NodeId> lower_conditional(LoweringContext& context, const AstNode::MemberRange& members,
                                 AstNode if_value, std::string_view pointer, std::uint32_t depth) {
  const std::optional<AstNode> operands[3] = {if_value, find_member(members, "then"),
                                              find_member(members, "else")};
  constexpr std::string_view kKeys[3] = {"if", "then", "else"};
  if (!operands[1] && !operands[2]) {
    if (!context.in_unevaluated_properties && !context.in_unevaluated_items) {
      return empty_schema(context, pointer, depth);
    }
    Result<NodeId> i = lower_conditional_operand(context, if_value, "if", pointer, depth);
    if (!i) return i;
    return join_if_alone(context.builder, *i);
  }
  NodeId ids[3] = {};
  for (int k = 0; k < 3; ++k) {
    Result<NodeId> r = lower_conditional_operand(context, operands[k], kKeys[k], pointer, depth);
    if (!r) return r;
    ids[k] = *r;
  }
  return join_conditional(context.builder, ids[0], ids[1], ids[2]);
}

// The parts of a schema with applicators, in the order their nodes are created.
enum class Part : std::uint8_t {
  Ref,
  DynamicRef,
  RecursiveRef,
  AnyOf,
  AllOf,
  OneOf,
  Not,
  If,
  Type
};
constexpr int kPartCount = 9;

// The members that call for each part; absent parts have no value.
struct PartMembers {
  std::optional<AstNode> value[kPartCount];
  bool has_applicator = false;
};

Result<NodeId> lower_part(LoweringContext& context, Part part, AstNode value,
                          const AstNode::MemberRange& members, std::string_view pointer,
                          std::uint32_t depth) {
  switch (part) {
    case Part::Ref:
      return lower_ref(context, value, pointer, depth);
    case Part::DynamicRef:
      return lower_dynamic_ref(context, value, pointer);
    case Part::RecursiveRef:
      return context.builder.push_unsupported(kRecursiveRef, UnsupportedReason::UnsupportedKeyword,
                                              json_pointer_child(pointer, kRecursiveRef));
    case Part::AnyOf:
      return lower_branches(context, kAnyOf, value, pointer, depth);
    case Part::AllOf:
      return lower_branches(context, kAllOf, value, pointer, depth);
    case Part::OneOf:
      return lower_branches(context, kOneOf, value, pointer, depth);
    case Part::Not:
      return lower_not(context, value, pointer, depth);
    case Part::If:
      return lower_conditional(context, members, value, pointer, depth);
    case Part::Type:
      break;
  }
  return lower_type(context, members, pointer, depth);
}

Result<NodeId> lower_parts(LoweringContext& context, const PartMembers& found,
                           const AstNode::MemberRange& members, std::string_view pointer,
                           std::uint32_t depth) {
  NodeId parts[kPartCount];
  std::size_t count = 0;
  for (int k = 0; k < kPartCount; ++k) {
    if (!found.value[k]) continue;
    Result<NodeId> part =
        lower_part(context, static_cast<Part>(k), *found.value[k], members, pointer, depth);
    if (!part) return part;
    parts[count++] = *part;
  }
  return context.builder.push_intersection_node(std::span<const NodeId>(parts, count));
}

// Finds the member of every part; `has_applicator` tells whether any part other than the type
// branch is present. Kept apart from the recursive routines so its temporaries are not on the
// stack while sub-schemas are lowered.
[[gnu::noinline]] void scan_parts(const AstNode::MemberRange& members, DraftFlags flags,
                                  PartMembers& found) {
  auto& value = found.value;
  value[static_cast<int>(Part::Ref)] = find_member(members, kRef);
  value[static_cast<int>(Part::DynamicRef)] = find_member(members, kDynamicRef);
  value[static_cast<int>(Part::RecursiveRef)] = find_member(members, kRecursiveRef);
  value[static_cast<int>(Part::AnyOf)] = find_member(members, kAnyOf.key);
  value[static_cast<int>(Part::AllOf)] = find_member(members, kAllOf.key);
  value[static_cast<int>(Part::OneOf)] = find_member(members, kOneOf.key);
  value[static_cast<int>(Part::Not)] = find_member(members, "not");
  if (!flags.no_conditionals) value[static_cast<int>(Part::If)] = find_member(members, "if");
  for (const auto& v : value) found.has_applicator = found.has_applicator || v.has_value();
  for (const AstMember m : members) {
    if (!is_applicator_or_annotation_keyword(m.key)) {
      // The type branch reads the members itself; the value only marks the part present.
      value[static_cast<int>(Part::Type)] = m.value;
      break;
    }
  }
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
  PartMembers found;
  scan_parts(members, flags, found);
  const auto& ref = found.value[static_cast<int>(Part::Ref)];
  if (ref && flags.ref_overrides_siblings) return lower_ref(context, *ref, pointer, depth);
  if (!found.has_applicator) return lower_type(context, members, pointer, depth);
  return lower_parts(context, found, members, pointer, depth);
}

}  // namespace velquarix
