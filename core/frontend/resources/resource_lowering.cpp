/*
 * Lowers the locations of a resource graph into IR nodes and builds the per-resource records that
 * finish the IR. `lower_location` memoises each location's node in `lowered_locations`. A fresh
 * location is lowered by navigating its document pointer inside that document's scope. A node
 * owned by another resource is wrapped in a `Ref` through a definition slot, and a definition slot
 * waiting on a location receives its node once. `finish_resource_lowering` lowers every anchor
 * location, drains `pending_locations`, then builds one `IrResourceInput` per resource in graph
 * order and hands the builder to `finish_ir`.
 */
#include "core/frontend/resources/resource_lowering.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/resources/resource_graph.hpp"
#include "core/frontend/uri_reference.hpp"
#include "core/ir/finish_ir.hpp"
#include "core/ir/node.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// InternalLimitExceeded at stage L1 carrying only the message, with no limit kind, observed value
// or maximum attached.
[[gnu::noinline]] std::unexpected<EngineError> limit(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, message);
}

// Gives the slot standing for `location`, if there is one without its target yet, the target
// `node`.
Result<void> assign_location_slot(LoweringContext& context, std::uint32_t location, NodeId node) {
  // Returns early when no slot waits for the location or its slot already has a target, so each
  // slot is assigned at most once even though every memo hit calls here.
  const auto slot = context.location_slots.find(location);
  if (slot == context.location_slots.end() || context.assigned_locations.contains(location)) {
    return {};
  }
  if (auto assigned = context.builder.assign_def_slot(slot->second, node); !assigned) {
    return assigned;
  }
  try {
    // Recorded only after the assignment succeeded; a failed assignment leaves the location
    // unmarked.
    context.assigned_locations.insert(location);
  } catch (const std::bad_alloc&) {
    return limit("lowered location memo");
  }
  return {};
}

// The node of the schema at `location`, lowered in its own document.
Result<NodeId> lower_fresh_location(LoweringContext& context, const SchemaLocation& location) {
  const ResourceGraph& graph = *context.resource_graph;
  // The document id is checked before indexing rather than trusted.
  if (location.document >= graph.documents.size()) {
    return fail(ErrorCode::Malformed, Stage::L1, "document ID is invalid");
  }
  auto schema = navigate_document_pointer(graph.documents[location.document].tree.root(),
                                          location.pointer, context.location_navigation);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // The scope is held until the function returns, so the lowering below runs inside the location's
  // own document.
  const DocumentScope document(context, location.document);
  return lower_at_location(context, *schema, location.pointer, 0);
}

// A node the resource `resource` owns that stands for `node`. A location's node belongs to another
// resource when the schema is nothing but one in-place applicator branch that opens a resource of
// its own (`{"allOf": [{"$id": ...}]}`); the IR requires each resource's root and anchors to be
// its own nodes, so such a node is reached through a definition slot whose `Ref` node is created
// under the location's resource.
Result<NodeId> owned_node(LoweringContext& context, std::uint32_t resource, NodeId node) {
  const auto& owners = context.builder.node_resources();
  // Returned unchanged when the node id is beyond the owner table or the node already belongs to
  // `resource`; only a foreign node gets a new slot and `Ref`.
  if (node >= owners.size() || owners[node] == resource) return node;
  auto slot = context.builder.new_def_slot();
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (auto assigned = context.builder.assign_def_slot(*slot, node); !assigned) {
    return std::unexpected(std::move(assigned.error()));
  }
  // The scope makes the `Ref` node belong to `resource`, while the slot points at the foreign
  // node.
  const ResourceScope scope(context, resource);
  return context.builder.push_node(node::Ref{*slot});
}

// (name, node) of every anchor in `ids`, sorted by name.
Result<std::vector<NamedNode>> anchor_nodes(LoweringContext& context,
                                            const std::vector<std::uint32_t>& ids) {
  const ResourceGraph& graph = *context.resource_graph;
  std::vector<NamedNode> out;
  // Reserved up front so the loop's vector growth cannot fail; the name copy can still throw,
  // hence the catch below.
  if (!try_reserve(out, ids.size())) return limit("resource metadata");
  for (const std::uint32_t id : ids) {
    // An anchor id beyond the anchor table fails with InternalLimitExceeded rather than being
    // indexed.
    if (id >= graph.anchors.size()) return limit("anchor ID");
    auto node = lower_location(context, graph.anchors[id].location);
    if (!node) return std::unexpected(std::move(node.error()));
    try {
      out.emplace_back(std::string(shared_view(graph.anchors[id].name)), *node);
    } catch (const std::bad_alloc&) {
      return limit("resource metadata");
    }
  }
  // Plain byte order of the names: anchors declared as "b" then "a" come out as "a", "b".
  // `std::sort` is not stable, so entries with equal names have no fixed order.
  std::sort(out.begin(), out.end(),
            [](const NamedNode& a, const NamedNode& b) { return a.first < b.first; });
  return out;
}

Result<IrResourceInput> resource_record(LoweringContext& context, const SchemaResource& resource) {
  IrResourceInput record;
  // The root is lowered before the anchors; all of these are memo hits once
  // `finish_resource_lowering` has lowered the anchor locations.
  auto root = lower_location(context, resource.root_location);
  if (!root) return std::unexpected(std::move(root.error()));
  record.root = *root;
  auto plain = anchor_nodes(context, resource.static_anchors);
  if (!plain) return std::unexpected(std::move(plain.error()));
  record.static_anchors = std::move(*plain);
  auto dynamic = anchor_nodes(context, resource.dynamic_anchors);
  if (!dynamic) return std::unexpected(std::move(dynamic.error()));
  record.dynamic_anchors = std::move(*dynamic);
  // An anonymous resource has a null canonical URI and leaves the record's URI empty.
  if (resource.canonical_uri) {
    try {
      record.canonical_uri.emplace(*resource.canonical_uri);
    } catch (const std::bad_alloc&) {
      return limit("resource metadata");
    }
  }
  return record;
}

}  // namespace

Result<NodeId> lower_location(LoweringContext& context, std::uint32_t location) {
  // A memo hit still offers the node to a waiting slot, since a slot for the location may have
  // been created after its first lowering.
  if (const auto it = context.lowered_locations.find(location);
      it != context.lowered_locations.end()) {
    const NodeId node = it->second;
    if (auto assigned = assign_location_slot(context, location, node); !assigned) {
      return std::unexpected(std::move(assigned.error()));
    }
    return node;
  }
  if (context.resource_graph == nullptr) return limit("resource graph is absent");
  // An out-of-range location id fails here before it is used as an index.
  if (location >= context.resource_graph->locations.size()) return limit("schema location");
  const SchemaLocation& schema = context.resource_graph->locations[location];
  Result<NodeId> node = lower_fresh_location(context, schema);
  if (!node) return node;
  // The memo stores the owned node, so later lookups of this location return the same `Ref`
  // wrapper, not the foreign node.
  node = owned_node(context, schema.resource, *node);
  if (!node) return node;
  try {
    context.lowered_locations.emplace(location, *node);
  } catch (const std::bad_alloc&) {
    return limit("lowered location memo");
  }
  if (auto assigned = assign_location_slot(context, location, *node); !assigned) {
    return std::unexpected(std::move(assigned.error()));
  }
  return node;
}

Result<std::shared_ptr<const SchemaIR>> finish_resource_lowering(
    LoweringContext&& context_in, NodeId root, std::optional<std::string_view> retrieval_uri) {
  LoweringContext& context = context_in;
  if (context.resource_graph == nullptr) return limit("resource graph is absent");
  const ResourceGraph& graph = *context.resource_graph;

  // Only the side effects matter here: every anchor location is lowered and memoised, and the
  // returned nodes are discarded.
  for (const GraphAnchor& anchor : graph.anchors) {
    auto node = lower_location(context, anchor.location);
    if (!node) return std::unexpected(std::move(node.error()));
  }
  // The queue grows while it is drained; each entry is visited once, in queue order.
  for (std::size_t i = 0; i < context.pending_locations.size(); ++i) {
    auto node = lower_location(context, context.pending_locations[i]);
    if (!node) return std::unexpected(std::move(node.error()));
  }

  std::vector<IrResourceInput> records;
  if (!try_reserve(records, graph.resources.size())) return limit("resource metadata");
  // Records follow `graph.resources` order, one per resource, which is the order `finish_ir`
  // receives them in.
  for (const SchemaResource& resource : graph.resources) {
    auto record = resource_record(context, resource);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }

  std::optional<std::string> uri;
  if (retrieval_uri) {
    // Resolved with no base, so the IR stores the resolved form of the caller's retrieval URI;
    // resolution errors pass through unchanged.
    auto resolved = resolve_uri_reference(std::nullopt, *retrieval_uri);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    try {
      uri.emplace(shared_view(resolved->uri));
    } catch (const std::bad_alloc&) {
      return limit("resource metadata");
    }
  }
  // The builder is moved out, so the context must not be used after this call.
  return finish_ir(std::move(context.builder), root, std::move(uri), std::move(records));
}

}  // namespace velquarix
