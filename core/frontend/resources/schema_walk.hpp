#pragma once
// The schema location walk: every subschema position of one document reachable through the
// schema-bearing keywords, from the positions on a walk list.
//
// At each position the walk decides whether an identifier opens a new schema resource, registers
// the position as a schema location, declares its anchors, records its "$ref" and "$dynamicRef"
// occurrences and queues the subschemas below it. Children are pushed last first, so positions
// are processed depth-first in document order; ids (locations, resources before ordering,
// anchors, reference occurrences) follow that processing order.
//
// Entered keywords: one schema ("additionalProperties", "unevaluatedProperties", "propertyNames",
// "contentSchema", "unevaluatedItems", "if", "then", "else", "not", "items", "contains"); arrays
// of schemas ("prefixItems", "allOf", "anyOf", "oneOf"); maps of schemas ("properties",
// "patternProperties", "dependentSchemas", "definitions", "$defs", "dependencies"). Only member
// values that are objects or booleans are positions: an array-valued "items" and the name lists
// of "dependencies" are not.
//
// Under the legacy rules (drafts 04 to 07) a position with a "$ref" member reads no identifier and
// declares no identifier anchor: "$ref" makes its siblings ignored, so a sibling "id"/"$id" never
// sets the reference's base. A position without an inherited base (a document without retrieval
// URI) resolves its identifier against `kDefaultBaseUri`; an identifier that names just that base
// opens no resource.

#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/resources/graph_builder.hpp"
#include "core/frontend/walk_item.hpp"

namespace velquarix {

// The identifier rules a document's root "$schema" selects. With every trailing "#" removed: the
// http draft-04 meta-schema URI selects "id" with the legacy rules; the http draft-06 and draft-07
// meta-schema URIs select "$id" with the legacy rules; everything else (no "$schema", the https
// forms, 2019-09, 2020-12, unknown texts) "$id" with the current rules.
[[nodiscard]] IdentifierRules identifier_rules_for_schema(std::string_view schema_uri) noexcept;

// Under the legacy rules (drafts 04 to 07) a "$ref" member makes every sibling ignored, the
// identifier and its anchor included: true when `node` is an object with a "$ref" member there.
[[nodiscard]] bool ref_hides_identifier(AstNode node, const IdentifierRules& rules) noexcept;

// The identifier rules of a document from its root: "$schema" read with `find_identity_keyword`,
// whose failures (a duplicated or non-string "$schema") are returned.
[[nodiscard]] Result<IdentifierRules> document_identifier_rules(AstNode root);

// One unit of the ResolutionWork counter that the walk's items and the resolved references share:
// fails with ResolutionWork (observed the new count) when the count before was not less than
// `max_resolution_work`, and with the size message when the counter cannot grow.
[[nodiscard]] Result<void> charge_resolution_work(GraphBuilder& builder);

// Walks every item of `list` (all positions of document `document`) until the list is empty.
// Errors are stage L1 and end the walk at once; the builder is then unusable.
[[nodiscard]] Result<void> walk_schema_locations(GraphBuilder& builder, std::uint32_t document,
                                                 WalkList& list);

}  // namespace velquarix
