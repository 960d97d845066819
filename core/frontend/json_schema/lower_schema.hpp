#pragma once
// The per-location driver of the JSON Schema lowering: every schema of a document, the root and
// every sub-schema (items, properties, branches, reference targets), becomes a node through
// `lower_at_location`, and no other route creates the node of a sub-schema.
//
// What goes in: a `SchemaAst` node, its JSON Pointer text and its nesting depth (the root is at
// depth 0, every sub-schema at its parent's depth + 1). What comes out: the `NodeId` of the
// lowered schema, or the first error. `lower_schema` applies what holds for every schema: the
// nesting bound (`kMaxSchemaNestingDepth`), the expansion budget (one unit per call), boolean
// schemas, the non-object error and the "unevaluatedProperties"/"unevaluatedItems" wrappers
// (items outermost); the members of an object schema go to `lower_applicators`.
//
// Bounds: recursion is at most 65 levels of a short chain of routines with small frames, safe on a
// 512 KiB thread stack; total work is bounded by the expansion budget.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

// Resource mode: switches to the resource that owns the location `pointer` names in the current
// document (builder stamp and current resource, restored after), then `lower_schema`. Local mode,
// or a pointer that names no known location: `lower_schema` with nothing switched.
[[nodiscard]] Result<NodeId> lower_at_location(LoweringContext& context, AstNode schema,
                                               std::string_view pointer, std::uint32_t depth);

// The node of the empty schema ("true", "{}", and the any-value step of the array and object
// branches), remembered by one branch for its later sub-schemas. Lowering the empty schema again
// would give the same node: it reads no member, no pointer and no depth, only the switches
// below, and the builder hash-conses every node it pushes (within the resource stamp), finding
// each before checking any cap, so a repeat stores nothing and cannot fail. A wide object of
// empty property schemas then pays one lowering instead of one per property.
struct EmptySchemaMemo {
  struct Key {
    std::uint32_t resource_stamp = 0;
    bool validation_vocabulary = false;
    bool format_assertion = false;
    bool in_unevaluated_properties = false;
    bool in_unevaluated_items = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::optional<NodeId> node;
  Key key;

  [[nodiscard]] static Key key_of(const LoweringContext& context) noexcept {
    return Key{context.builder.resource_stamp(), context.validation_vocabulary,
               context.format_assertion, context.in_unevaluated_properties,
               context.in_unevaluated_items};
  }
};

// "true", or an object without members.
[[nodiscard]] bool is_empty_schema(AstNode schema) noexcept;

// Local mode, an empty schema at `pointer`: what `lower_at_location` gives (the depth bound and
// the expansion budget are applied first, as there), the node taken from `memo` when it holds
// one for the context's switches.
[[nodiscard]] Result<NodeId> lower_empty_schema(LoweringContext& context, std::string_view pointer,
                                                std::uint32_t depth, EmptySchemaMemo& memo);

// The empty schema's node (the union of every JSON value kind) as `lower_untyped` builds it for
// no members, through `memo` in local mode.
[[nodiscard]] Result<NodeId> lower_any_value(LoweringContext& context, std::string_view pointer,
                                             std::uint32_t depth, EmptySchemaMemo& memo);

// Called only by `lower_at_location`. Errors: depth above 64, InternalLimitExceeded "schema
// nesting depth" (no pointer); budget spent, InternalLimitExceeded "expanded schema-node budget
// exceeded" at the pointer with limit NodeCount 100,001/100,000; neither boolean nor object,
// Malformed "a schema must be an object" at the pointer, keyword "type".
[[nodiscard]] Result<NodeId> lower_schema(LoweringContext& context, AstNode schema,
                                          std::string_view pointer, std::uint32_t depth);

// Resource mode: the schema location that `pointer` names in document `context.current_document`,
// or none in local mode or when the document or the pointer is not a known location. The id is
// not checked against the graph's locations.
[[nodiscard]] std::optional<std::uint32_t> find_schema_location(const LoweringContext& context,
                                                                std::string_view pointer) noexcept;

// Resource mode: the schema resource owning the location that `pointer` names in document
// `context.current_document`, or none when the document or the pointer is not a known location.
// Fails with InternalLimitExceeded "schema location" (L1, nothing else) for a location id beyond
// the graph's locations.
[[nodiscard]] Result<std::optional<std::uint32_t>> find_location_resource(
    const LoweringContext& context, std::string_view pointer);

}  // namespace velquarix
