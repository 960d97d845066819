#pragma once
// The type branch of an object schema: "type" (when the validation vocabulary is in force), then
// "const" or "enum", whose values the other keywords of their branch filter (a value they cannot
// judge meets the lowered branch; lower_const_enum.hpp), otherwise one node per admitted JSON
// type from the typed keywords, joined by a union. A schema without "type" is the
// union of all JSON value kinds, each constrained by the keywords that concern it; the empty
// schema and the schema true give the unconstrained union.
//
// Node order of an untyped schema: the object branch first, then null, boolean, string, number,
// array, then the union (null, boolean, string, number, array, object).

#include <array>
#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

// The seven JSON Schema type names, matched byte for byte.
inline constexpr std::array<std::string_view, 7> kJsonTypeNames = {
    "null", "boolean", "integer", "number", "string", "array", "object",
};

// The keywords whose presence makes the untyped object branch a constrained one.
inline constexpr std::array<std::string_view, 10> kObjectKeywords = {
    "properties",    "patternProperties", "additionalProperties",
    "propertyNames", "minProperties",     "maxProperties",
    "required",      "dependentSchemas",  "dependentRequired",
    "dependencies",
};

// The members of a schema without keywords (the empty schema, the schema true).
[[nodiscard]] inline AstNode::MemberRange no_members() noexcept {
  return {AstNode(), 0};
}

// Errors (Malformed, L1, at pointer + "/type", keyword "type"): "type array must be non-empty",
// "each type in the array must be a string", "unrecognized JSON Schema type name", "type must be
// a string". Errors of const, enum and the typed keywords pass through.
[[nodiscard]] Result<NodeId> lower_type(LoweringContext& context,
                                        const AstNode::MemberRange& members,
                                        std::string_view pointer, std::uint32_t depth);

[[nodiscard]] Result<NodeId> lower_untyped(LoweringContext& context,
                                           const AstNode::MemberRange& members,
                                           std::string_view pointer, std::uint32_t depth);

}  // namespace velquarix
