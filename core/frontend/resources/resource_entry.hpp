#pragma once
// The resource-path entry: a root schema together with caller-supplied schema documents, for
// schemas that use identifiers, anchors, dynamic references or references into other documents.
//
// What goes in: the root schema text, its retrieval URI or none, the lowering options, the
// `ResourceLimits` and a `ResourceRegistry` (by value) holding the caller's documents. What comes
// out: the finished `SchemaIR`, or the first error (stage L1 for everything raised here).
//
// Steps: the root text is registered as one more document; the registry's own limits govern the
// registration, the reading of every document (in document order: without retrieval URI first, by
// text, then by retrieval URI, so the order of registration does not matter) and the building of
// the resource graph, while the limits argument bounds the finished graph's retained and peak
// bytes. Then the root location is found (by retrieval URI, or as the one anonymous document with
// the root's bytes), a root "$schema" naming no known dialect must name a registered meta-schema
// whose required vocabularies are all implemented (and so must the "$schema" of every other
// resource, nested or registered, referred to or not: its errors point at that resource's own
// "$schema", and its validation vocabulary holds while it is lowered), every resource gets its
// draft rules and every anchor its dense index (the IR's anchor layout), and the root and every
// resource root are lowered in resource mode before the IR is finished.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "core/frontend/resources/resource_graph.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "core/frontend/resources/resource_registry.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// Schema resource id -> the draft rules its schemas are lowered under.
using ResourceDialectMap = std::unordered_map<std::uint32_t, DraftFlags>;
// Anchor id -> the anchor's position in the IR's anchor table.
using AnchorIndexMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// Lowers the root schema `text` with the documents of `registry`. Errors raised here (the others
// pass through unchanged): "schema resource limit exceeded" (ResourceBuildBytes) and the size
// message of the registry footprint and the reading; InternalLimitExceeded "retained
// schema-resource graph" and "peak schema-resource graph construction"; ReferenceResolution "root
// retrieval URI is not registered" (observed the normalised URI); Malformed "anonymous root
// document is not registered" / "anonymous root document is ambiguous"; the custom meta-schema
// errors at "/$schema" (another resource's at its root pointer + "/$schema") (Unsupported "custom
// metaschema is not registered", Malformed "metaschema must be an object", Unsupported "custom
// metaschema does not declare $vocabulary", Unsupported "required vocabulary is not implemented")
// and at "/$vocabulary" (Malformed "vocabulary requirement must be boolean"); the map errors below;
// for a graph handing back an id out of range, Malformed "root resource ID is invalid" / "schema
// location ID is invalid" / "document ID is invalid" and InternalLimitExceeded "root location" /
// "resource root" / "resource root document".
[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> compile_schema_with_resources(
    std::string_view text, std::optional<std::string_view> retrieval_uri,
    const LoweringOptions& options, const ResourceLimits& limits, ResourceRegistry registry);

// The draft rules of every resource: those of its root's "$schema" string, else `root_flags` (the
// root document's, never an enclosing resource's). Errors: InternalLimitExceeded "resource
// dialect mapping"; Malformed "schema location ID is invalid" / "document ID is invalid"; the
// pointer navigation's.
[[nodiscard]] Result<ResourceDialectMap> map_resource_dialects(const ResourceGraph& graph,
                                                               DraftFlags root_flags);

// Numbers the anchors as the IR lays them out: per resource in graph order its plain anchors, then
// its dynamic anchors, each list by name bytewise (an id beyond the anchor table sorts as the
// empty name); a repeated id keeps its later index. Errors: InternalLimitExceeded "anchor
// mapping".
[[nodiscard]] Result<AnchorIndexMap> map_anchors(const ResourceGraph& graph);

// Whether `uri` is one of the seven implemented 2020-12 vocabularies, byte for byte.
[[nodiscard]] bool is_known_vocabulary(std::string_view uri) noexcept;

}  // namespace velquarix
