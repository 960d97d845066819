#include "core/frontend/json_schema/lower_type.hpp"

#include <string>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_const_enum.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"

namespace velquarix {
namespace {

bool is_json_type_name(std::string_view name) noexcept {
  for (const auto t : kJsonTypeNames) {
    if (t == name) return true;
  }
  return false;
}

bool has_object_keyword(const AstNode::MemberRange& members) noexcept {
  for (const AstMember m : members) {
    for (const auto k : kObjectKeywords) {
      if (m.key == k) return true;
    }
  }
  return false;
}

// "const" wins over "enum"; both are read from their first member.
struct LiteralKeyword {
  AstNode value;
  bool is_const = false;
};
std::optional<LiteralKeyword> find_literal_keyword(const AstNode::MemberRange& members) noexcept {
  if (const auto value = find_member(members, "const")) return LiteralKeyword{*value, true};
  if (const auto value = find_member(members, "enum")) return LiteralKeyword{*value, false};
  return std::nullopt;
}

[[gnu::noinline]] Result<NodeId> lower_literal_keyword(LoweringContext& context,
                                                       const LiteralKeyword& keyword,
                                                       const AstNode::MemberRange& members,
                                                       std::string_view pointer,
                                                       std::uint32_t depth,
                                                       const TypeList& types) {
  if (keyword.is_const) {
    return lower_const(context, keyword.value, members, pointer, depth, types);
  }
  return lower_enum(context, keyword.value, members, pointer, depth, types);
}

// Reads an array "type" into `types`; the message of the first bad element, or empty.
std::string_view read_type_array(AstNode type, TypeList& types) noexcept {
  if (type.size() == 0) return "type array must be non-empty";
  for (const AstNode element : type.elements()) {
    if (!element.is_string()) return "each type in the array must be a string";
    if (!is_json_type_name(element.text())) return "unrecognized JSON Schema type name";
    types.add(element.text());
  }
  return {};
}

[[gnu::noinline]] Result<NodeId> type_error(std::string_view pointer, std::string_view message) {
  return std::unexpected(malformed_error(json_pointer_child(pointer, "type"), "type", message));
}

// One branch per name, in order, joined by a union.
Result<NodeId> lower_type_list(LoweringContext& context, const TypeList& types,
                               const AstNode::MemberRange& members, std::string_view pointer,
                               std::uint32_t depth) {
  NodeId branches[TypeList::kCapacity];
  for (std::size_t i = 0; i < types.size(); ++i) {
    Result<NodeId> branch = lower_typed_keywords(context, types[i], members, pointer, depth);
    if (!branch) return branch;
    branches[i] = *branch;
  }
  return context.builder.push_union_node(std::span<const NodeId>(branches, types.size()));
}

// The untyped branch of kind k, in creation order: object, null, boolean, string, number, array.
Result<NodeId> lower_untyped_branch(LoweringContext& context, int k,
                                    const AstNode::MemberRange& members, std::string_view pointer,
                                    std::uint32_t depth) {
  switch (k) {
    case 0:
      // Without object keywords: the open object with "additionalProperties" absent, the node
      // {"type": "object"} gives by default.
      if (has_object_keyword(members)) {
        return lower_typed_keywords(context, "object", members, pointer, depth);
      }
      return context.builder.push_open_object_node({}, {}, {}, AdditionalSpec{}, std::nullopt,
                                                   std::nullopt, std::nullopt, {}, {});
    case 1:
      return context.builder.push_node(node::Null{});
    case 2:
      return context.builder.push_node(node::Boolean{});
    case 3:
      return lower_typed_keywords(context, "string", members, pointer, depth);
    case 4:
      return lower_typed_keywords(context, "number", members, pointer, depth);
    default:
      return lower_typed_keywords(context, "array", members, pointer, depth);
  }
}

// The six branches of an untyped schema without a literal keyword. Kept out of `lower_untyped`
// so the literal road's frames stay small: both roads recurse into sub-schemas.
[[gnu::noinline]] Result<NodeId> lower_untyped_branches(LoweringContext& context,
                                                        const AstNode::MemberRange& members,
                                                        std::string_view pointer,
                                                        std::uint32_t depth) {
  // Branch nodes in creation order; the union lists them as null, boolean, string, number,
  // array, object.
  NodeId created[6];
  for (int k = 0; k < 6; ++k) {
    Result<NodeId> branch = lower_untyped_branch(context, k, members, pointer, depth);
    if (!branch) return branch;
    created[k] = *branch;
  }
  const NodeId branches[] = {created[1], created[2], created[3],
                             created[4], created[5], created[0]};
  return context.builder.push_union_node(branches);
}

}  // namespace

Result<NodeId> lower_type(LoweringContext& context, const AstNode::MemberRange& members,
                          std::string_view pointer, std::uint32_t depth) {
  const auto type = context.validation_vocabulary ? find_member(members, "type") : std::nullopt;
  if (!type) return lower_untyped(context, members, pointer, depth);

  TypeList types;
  if (type->is_string()) {
    // The name is not checked here: an unknown one becomes a diagnostic of its branch.
    types.add(type->text());
  } else if (!type->is_array()) {
    return type_error(pointer, "type must be a string");
  } else if (const std::string_view message = read_type_array(*type, types); !message.empty()) {
    return type_error(pointer, message);
  }
  if (const auto literal = find_literal_keyword(members)) {
    return lower_literal_keyword(context, *literal, members, pointer, depth, types);
  }
  if (type->is_string())
    return lower_typed_keywords(context, type->text(), members, pointer, depth);
  return lower_type_list(context, types, members, pointer, depth);
}

Result<NodeId> lower_untyped(LoweringContext& context, const AstNode::MemberRange& members,
                             std::string_view pointer, std::uint32_t depth) {
  if (const auto literal = find_literal_keyword(members)) {
    return lower_literal_keyword(context, *literal, members, pointer, depth, TypeList{});
  }
  return lower_untyped_branches(context, members, pointer, depth);
}

}  // namespace velquarix
