#pragma once
// The in-place applicators of one object schema: "$ref", "$dynamicRef", "anyOf", "allOf",
// "oneOf", "not" and the conditional "if"/"then"/"else", joined with the schema's type branch by
// one intersection. The IR has no conditional node: a conditional becomes unions, intersections
// and a complement. Nodes are created in a fixed order (the parts in keyword order, the type branch
// last), which fixes their ids.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

// The 24 applicator and annotation keywords: a schema whose keys are all among them gets no type
// branch. Any other key, known or not, calls for one.
inline constexpr std::array<std::string_view, 24> kApplicatorAndAnnotationKeywords = {
    "if",         "not",         "$id",         "$ref",        "then",        "else",
    "anyOf",      "allOf",       "oneOf",       "title",       "$defs",       "default",
    "$schema",    "$anchor",     "$comment",    "examples",    "readOnly",    "writeOnly",
    "deprecated", "$dynamicRef", "description", "definitions", "$vocabulary", "$dynamicAnchor",
};

[[nodiscard]] bool is_applicator_or_annotation_keyword(std::string_view key) noexcept;

// Lowers the members of an object schema (possibly none) at `pointer` and `depth`; sub-schemas at
// depth + 1. Errors (Malformed, L1, at the keyword's child pointer): "anyOf must be an array",
// "anyOf must be non-empty", the same for "allOf" and "oneOf", "$dynamicRef must be a string",
// "dynamic reference requires resource lowering"; for "$dynamicRef" in resource mode the errors of
// `find_reference_target` and `slot_for_location`, and InternalLimitExceeded "dynamic anchor
// mapping" for a dynamic anchor without index; errors of sub-schemas pass through.
[[nodiscard]] Result<NodeId> lower_applicators(LoweringContext& context,
                                               const AstNode::MemberRange& members,
                                               std::string_view pointer, std::uint32_t depth);

}  // namespace velquarix
