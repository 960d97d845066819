#pragma once
// How the resource graph grows: schema resources under their canonical URIs, retrieval aliases of
// existing resources, and plain-name anchors.
//
// Each operation checks its budgets before it changes the builder, appends through the builder's
// accounted functions (graph_builder.hpp) and then charges the full build estimate. Failures are
// stage L1; a failure leaves the builder unusable.

#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/graph_builder.hpp"
#include "core/frontend/resources/shared_string.hpp"

namespace velquarix {

// A plain name, the form of every anchor name: a non-empty string whose first byte is an ASCII
// letter and whose every further byte is an ASCII letter or digit, "-", ".", ":" or "_".
[[nodiscard]] bool is_plain_name(std::string_view name) noexcept;

// Opens a new schema resource of `document` under `canonical_uri` (null for an anonymous one),
// with empty anchor arrays and maps and root location 0 until the walk registers its root; returns
// its id. Checks, in order: ResourceCount; a URI already in `canonical_index` (DuplicateResource
// "duplicate canonical schema-resource URI", observed the URI); the URI's length (UriBytes); the
// URI total, charged only the first time that exact URI is seen (UriBytes); the quick build check
// of 136 bytes (ResourceBuildBytes); then appends and charges the estimate.
[[nodiscard]] Result<std::uint32_t> register_canonical_resource(GraphBuilder& builder,
                                                                std::uint32_t document,
                                                                SharedString canonical_uri);

// Makes `canonical_index` map `uri` to `resource`. A URI already mapped to that resource is a
// success without change; mapped to another one it fails with DuplicateResource "retrieval URI
// collides with another schema resource", observed the URI. Charges no URI budget.
[[nodiscard]] Result<void> register_retrieval_alias(GraphBuilder& builder, SharedString uri,
                                                    std::uint32_t resource);

// Declares the anchor `name` of `resource` at `location`. Checks, in order: the plain-name rule
// (Malformed "invalid schema anchor name", observed the name); the resource id (Malformed
// "resource ID is invalid"); the resource's anchors (AnchorCount, `max_anchors_per_resource`); the
// graph's anchors (AnchorCount, `max_total_anchors`); the name already declared in the resource,
// static or dynamic (DuplicateAnchor "duplicate static or dynamic anchor in one resource",
// observed the name); the quick build check of 32 + name length (ResourceBuildBytes); then
// appends and charges the estimate.
[[nodiscard]] Result<void> register_anchor(GraphBuilder& builder, std::uint32_t resource,
                                           std::uint32_t location, std::string_view name,
                                           bool is_dynamic);

}  // namespace velquarix
