#pragma once
// Construction of the resource graph from parsed documents, and the preparation of its builder
// from a resource registry.
//
// `build_resource_graph` runs five phases; the first error ends the build:
//   1. document pass: per document, the identifier rules its root "$schema" selects, its root
//      resource (under its identifier, else its retrieval URI, else anonymous), a retrieval alias
//      when the two URIs differ, and the walk from its root;
//   2. discovery of JSON Pointer targets the keyword walk did not reach;
//   3. resource ordering: anonymous resources first in creation order, then by canonical URI
//      bytewise, so resource ids do not depend on the order the walks met the resources; every
//      stored resource id is remapped;
//   4. resolution of every reference;
//   5. final assembly: exact-size arrays and the retained-bytes estimate of the finished graph,
//      checked against `max_graph_bytes`.
// Errors are stage L1. Every stored id is checked before use; a broken invariant fails closed with
// Malformed instead of being trusted.

#include <cstdint>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/graph_builder.hpp"
#include "core/frontend/resources/resource_graph.hpp"
#include "core/frontend/resources/resource_registry.hpp"

namespace velquarix {

// Builds the graph from a prepared builder, which it consumes.
[[nodiscard]] Result<ResourceGraph> build_resource_graph(GraphBuilder builder);

// Prepares the builder of a registry that holds every document of the lowering (the root schema
// included): orders the documents (those without a retrieval URI first, by text bytewise, then by
// retrieval URI bytewise), checks the registry's own estimate against `max_build_bytes`, parses
// every document within what is left of `max_ast_nodes` and of `max_ast_bytes` (the latter capped
// by what is left of `max_build_bytes`), fills one `GraphDocument` per document in that order,
// seeds `seen_uris`, `total_uri_bytes` and `peak_build_bytes`, and charges the first estimate.
// The registry's limits are the build's limits. Parse errors are returned unchanged.
[[nodiscard]] Result<GraphBuilder> prepare_graph_builder(ResourceRegistry registry);

}  // namespace velquarix
