#pragma once
// The sixteen budgets of the multi-document schema road.
//
// The field order and widths are part of the contract: caches hash and compare the fields one by
// one in this order (fifteen unsigned 64-bit budgets, then the unsigned 32-bit resource depth).
// A budget is exceeded when the counted value would become greater than the field; a value equal
// to it is allowed. Each field's comment names the `LimitKind` its failure carries and what it
// counts.

#include <cstdint>

namespace velquarix {

struct ResourceLimits {
  // DocumentCount: documents in the registry, the root schema included.
  std::uint64_t max_documents = 128;
  // ResourceCount: schema resources of the graph (document roots and embedded resources).
  std::uint64_t max_resources = 4096;
  // InputBytes: sum of the text lengths of all registered documents.
  std::uint64_t max_total_input_bytes = 16'777'216;
  // InputBytes: text length of one document.
  std::uint64_t max_document_bytes = 4'194'304;
  // AstNodeCount: parsed JSON nodes over all documents.
  std::uint64_t max_ast_nodes = 1'000'000;
  // AstBytes: bytes of the parsed trees over all documents.
  std::uint64_t max_ast_bytes = 134'217'728;
  // UriBytes: one URI text (a normalised retrieval URI, a canonical resource URI, the text of one
  // "$ref" or "$dynamicRef").
  std::uint64_t max_uri_bytes = 16'384;
  // UriBytes: running total of URI bytes: every normalised retrieval URI, every distinct canonical
  // URI once, and every reference text each time it occurs.
  std::uint64_t max_total_uri_bytes = 4'194'304;
  // AnchorCount: static plus dynamic anchors of one schema resource.
  std::uint64_t max_anchors_per_resource = 4096;
  // AnchorCount: anchors of the whole graph.
  std::uint64_t max_total_anchors = 65'536;
  // ReferenceCount: "$ref" and "$dynamicRef" occurrences found by the walk.
  std::uint64_t max_references = 1'000'000;
  // SchemaLocationCount: schema locations of the graph.
  std::uint64_t max_schema_locations = 1'000'000;
  // ResolutionWork: one counter shared by the location walk's work items and the references the
  // resolution pass resolves.
  std::uint64_t max_resolution_work = 4'000'000;
  // ResourceGraphBytes: estimated bytes the finished graph keeps.
  std::uint64_t max_graph_bytes = 134'217'728;
  // ResourceBuildBytes: estimated bytes held while the graph is built (registry, parsed trees and
  // the graph builder).
  std::uint64_t max_build_bytes = 268'435'456;
  // ResourceDepth: embedded schema resources nested along one path of the walk.
  std::uint32_t max_resource_depth = 1024;

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// The sixteen defaults, which every entry point starts from.
[[nodiscard]] constexpr ResourceLimits default_resource_limits() noexcept {
  return {};
}

}  // namespace velquarix
