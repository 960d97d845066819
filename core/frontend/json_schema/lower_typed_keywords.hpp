#pragma once
// The keywords of one type branch of a schema object, dispatched on the type name: "null" and
// "boolean" give their plain nodes, "integer", "number", "string", "array" and "object" their
// branches (one file each: lower_numeric.cpp, lower_string.cpp, lower_array.cpp,
// lower_object.cpp), and any other name an UnsupportedKeyword diagnostic at pointer + "/type".
//
// Every branch takes the schema's members, pointer and depth; sub-schemas of the typed keywords
// are lowered at depth + 1 with both unevaluated flags cleared (`ClearedUnevaluatedScope`).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

[[nodiscard]] Result<NodeId> lower_typed_keywords(LoweringContext& context,
                                                  std::string_view type_name,
                                                  const AstNode::MemberRange& members,
                                                  std::string_view pointer, std::uint32_t depth);

// The plain string body node: `JSON_STRING_BODY_PATTERN`, charset Body, no length bounds.
[[nodiscard]] Result<NodeId> push_any_string(IrBuilder& builder);

// Why the engine cannot take a "pattern" that the builder's pattern check refuses as unsupported:
// look-behind and misplaced look-ahead give RegexAssertionUnsupported, backreferences
// RegexBackreferenceUnsupported, anything else InvalidPattern.
[[nodiscard]] UnsupportedReason classify_pattern_error(std::string_view pattern) noexcept;

// `error` pointed at the "pattern" keyword of the schema at `pointer`: pointer + "/pattern",
// keyword "pattern"; everything else kept.
[[nodiscard]] EngineError pattern_error_at(std::string_view pointer, EngineError error);

// The branches behind the dispatch.
[[nodiscard]] Result<NodeId> lower_string_keywords(LoweringContext& context,
                                                   const AstNode::MemberRange& members,
                                                   std::string_view pointer, std::uint32_t depth);
[[nodiscard]] Result<NodeId> lower_integer_keywords(LoweringContext& context,
                                                    const AstNode::MemberRange& members,
                                                    std::string_view pointer, std::uint32_t depth);
[[nodiscard]] Result<NodeId> lower_number_keywords(LoweringContext& context,
                                                   const AstNode::MemberRange& members,
                                                   std::string_view pointer, std::uint32_t depth);
[[nodiscard]] Result<NodeId> lower_array_keywords(LoweringContext& context,
                                                  const AstNode::MemberRange& members,
                                                  std::string_view pointer, std::uint32_t depth);
[[nodiscard]] Result<NodeId> lower_object_keywords(LoweringContext& context,
                                                   const AstNode::MemberRange& members,
                                                   std::string_view pointer, std::uint32_t depth);

}  // namespace velquarix
