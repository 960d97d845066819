#pragma once
// Lowering in resource mode: each schema location of the resource graph is lowered once, on its
// own, and every reference to it is a `Ref` to the definition slot that stands for it.
//
// What goes in: a `LoweringContext` whose `resource_graph` is set. `lower_location` lowers one
// location (memo by location id; each location starts its own depth count, the expansion budget
// is shared) and gives the location's definition slot its target once the node exists.
// `finish_resource_lowering` lowers every anchor's location, drains the queue of referenced
// locations (which grows while it is drained), collects each resource's anchors and hands the
// builder to `finish_ir`. Every slot created in resource mode belongs to a queued location, so
// after the drain every slot has its target.
//
// The lowering recurses only through the per-location driver, whose depth is capped; the queue is
// visited iteratively, so a long chain of references costs queue entries, not call frames.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// The node of schema location `location`. Errors: InternalLimitExceeded (L1) "resource graph is
// absent", "schema location" (an id beyond the graph), "lowered location memo" (the memo cannot
// grow); Malformed (L1) "document ID is invalid"; Malformed (L2) "def slot index out of range",
// "def slot already assigned"; the pointer navigation's and the lowering's errors unchanged.
[[nodiscard]] Result<NodeId> lower_location(LoweringContext& context, std::uint32_t location);

// Lowers what is still waiting and finishes the IR: `root` is the root document's node and
// `retrieval_uri` the root's retrieval URI as the caller gave it (resolved again without a base;
// its errors are returned). Consumes the context. Errors: InternalLimitExceeded (L1) "resource
// graph is absent", "resource metadata" (records not reserved), "anchor ID" (an anchor id beyond
// the graph); those of `lower_location` and `finish_ir` unchanged.
[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> finish_resource_lowering(
    LoweringContext&& context, NodeId root, std::optional<std::string_view> retrieval_uri);

}  // namespace velquarix
