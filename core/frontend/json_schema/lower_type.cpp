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

// "const" wins over "enum"; both read from their first member. None when neither is present.
std::optional<Result<NodeId>> lower_literal_keywords(LoweringContext& context,
                                                     const AstNode::MemberRange& members,
                                                     std::string_view pointer,
                                                     const TypeList& types) {
  if (const auto value = find_member(members, "const")) {
    return lower_const(context, *value, pointer, types);
  }
  if (const auto value = find_member(members, "enum")) {
    return lower_enum(context, *value, pointer, types);
  }
  return std::nullopt;
}

}  // namespace

Result<NodeId> lower_type(LoweringContext& context, const AstNode::MemberRange& members,
                          std::string_view pointer, std::uint32_t depth) {
  const auto type = context.validation_vocabulary ? find_member(members, "type") : std::nullopt;
  if (!type) return lower_untyped(context, members, pointer, depth);

  const auto type_error = [&](std::string_view message) {
    return std::unexpected(malformed_error(json_pointer_child(pointer, "type"), "type", message));
  };
  TypeList types;
  if (type->is_string()) {
    // The name is not checked here: an unknown one becomes a diagnostic of its branch.
    types.add(type->text());
    if (auto literal = lower_literal_keywords(context, members, pointer, types)) {
      return std::move(*literal);
    }
    return lower_typed_keywords(context, type->text(), members, pointer, depth);
  }
  if (!type->is_array()) return type_error("type must be a string");
  if (type->size() == 0) return type_error("type array must be non-empty");
  for (const AstNode element : type->elements()) {
    if (!element.is_string()) return type_error("each type in the array must be a string");
    if (!is_json_type_name(element.text())) {
      return type_error("unrecognized JSON Schema type name");
    }
    types.add(element.text());
  }
  if (auto literal = lower_literal_keywords(context, members, pointer, types)) {
    return std::move(*literal);
  }
  NodeId branches[TypeList::kCapacity];
  for (std::size_t i = 0; i < types.size(); ++i) {
    auto branch = lower_typed_keywords(context, types[i], members, pointer, depth);
    if (!branch) return branch;
    branches[i] = *branch;
  }
  return context.builder.push_union_node(std::span<const NodeId>(branches, types.size()));
}

Result<NodeId> lower_untyped(LoweringContext& context, const AstNode::MemberRange& members,
                             std::string_view pointer, std::uint32_t depth) {
  const TypeList any_type;
  if (auto literal = lower_literal_keywords(context, members, pointer, any_type)) {
    return std::move(*literal);
  }
  IrBuilder& b = context.builder;
  // The object branch comes first. Without object keywords it is the open object with
  // "additionalProperties" absent, the node {"type": "object"} gives by default.
  auto object = has_object_keyword(members)
                    ? lower_typed_keywords(context, "object", members, pointer, depth)
                    : b.push_open_object_node({}, {}, {}, AdditionalSpec{}, std::nullopt,
                                              std::nullopt, std::nullopt, {}, {});
  if (!object) return object;
  auto null = b.push_node(node::Null{});
  if (!null) return null;
  auto boolean = b.push_node(node::Boolean{});
  if (!boolean) return boolean;
  auto string = lower_typed_keywords(context, "string", members, pointer, depth);
  if (!string) return string;
  auto number = lower_typed_keywords(context, "number", members, pointer, depth);
  if (!number) return number;
  auto array = lower_typed_keywords(context, "array", members, pointer, depth);
  if (!array) return array;
  const NodeId branches[] = {*null, *boolean, *string, *number, *array, *object};
  return b.push_union_node(branches);
}

}  // namespace velquarix
