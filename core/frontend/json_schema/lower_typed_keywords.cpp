/*
 * Turns a type name into the node of its branch. "null" and "boolean" push plain nodes at once,
 * the other five names hand the schema's members, pointer and depth to their own keyword lowering,
 * and any other name becomes an unsupported-keyword node. push_any_string pushes the string body
 * node with no length bounds.
 */
#include "core/frontend/json_schema/lower_typed_keywords.hpp"

#include "core/frontend/json_pointer.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/ir/node.hpp"

namespace velquarix {
namespace {

// Pushes an unsupported node for the keyword "type", pointed at the schema's "type" member,
// instead of returning an error.
[[gnu::noinline]] Result<NodeId> unknown_type_name(IrBuilder& builder, std::string_view pointer) {
  return builder.push_unsupported("type", UnsupportedReason::UnsupportedKeyword,
                                  json_pointer_child(pointer, "type"));
}

}  // namespace

Result<NodeId> lower_typed_keywords(LoweringContext& context, std::string_view type_name,
                                    const AstNode::MemberRange& members, std::string_view pointer,
                                    std::uint32_t depth) {
  // The comparisons are exact, so spellings such as "Integer" or "NULL" fall through to
  // unknown_type_name.
  if (type_name == "null") return context.builder.push_node(node::Null{});
  if (type_name == "boolean") return context.builder.push_node(node::Boolean{});
  if (type_name == "integer") return lower_integer_keywords(context, members, pointer, depth);
  if (type_name == "number") return lower_number_keywords(context, members, pointer, depth);
  if (type_name == "string") return lower_string_keywords(context, members, pointer, depth);
  if (type_name == "array") return lower_array_keywords(context, members, pointer, depth);
  if (type_name == "object") return lower_object_keywords(context, members, pointer, depth);
  return unknown_type_name(context.builder, pointer);
}

Result<NodeId> push_any_string(IrBuilder& builder) {
  return builder.push_string_node(JSON_STRING_BODY_PATTERN, std::nullopt, std::nullopt,
                                  Charset::Body);
}

}  // namespace velquarix
