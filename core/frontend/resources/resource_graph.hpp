#pragma once
// The records of the resource graph: the front end's index of every schema document taking part
// in one multi-document lowering.
//
// Every identifier is an unsigned 32-bit index into one array of the graph: a document id into
// `documents`, a resource id into `resources`, a location id into `locations`, an anchor id into
// `anchors`, a reference id into `resolved_references`. URIs and anchor names are shared strings,
// so one text sits in several records and maps without being copied; JSON Pointers are owned.
//
// Invariants of a finished graph (the construction checks every stored id before it uses it and
// fails closed with Malformed instead of trusting it):
//   1. Every stored id is in range of its array. Each resource's `root_location` belongs to that
//      resource and has the resource-relative pointer "".
//   2. Canonical URIs are unique; `canonical_index` maps each of them, and each alias, to exactly
//      one resource.
//   3. A document pointer occurs once in its document's `pointer_index`; within one resource a
//      relative pointer occurs once in `fragment_index`, and an anchor name once in
//      `anchor_index` (static and dynamic anchors share that namespace).
//   4. The `static_reference` slot of location l, when set, names a resolved reference at l that
//      is not dynamic; `dynamic_reference` likewise a dynamic one. Every resolved reference sits
//      in exactly one slot.
//   5. A location and its resource lie in the same document.
//
// The working state that builds these records, and its byte accounting, is `GraphBuilder`
// (graph_builder.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/resources/shared_string.hpp"

namespace velquarix {

// The id meaning "none" in a `ReferenceSlots` field.
inline constexpr std::uint32_t kNoReference = 0xFFFF'FFFF;

struct GraphDocument {
  // The parsed tree; the graph owns it.
  SchemaAst tree;
  // The document text, shared with the registry.
  SharedString text;
  // Document JSON Pointer to location id, filled by the walk.
  OwnedStringMap<std::uint32_t> pointer_index;
  // The normalised retrieval URI; null for a document registered without one.
  SharedString retrieval_uri;
  // The bytes the parser charged for `tree`.
  std::uint64_t ast_bytes = 0;
};

struct SchemaResource {
  // "$anchor" anchors (and legacy plain-name identifiers), in registration order.
  std::vector<std::uint32_t> static_anchors;
  // "$dynamicAnchor" anchors, in registration order.
  std::vector<std::uint32_t> dynamic_anchors;
  // Resource-relative JSON Pointer (without "#"; "" for the resource root) to location id.
  OwnedStringMap<std::uint32_t> fragment_index;
  // Anchor name to anchor id; static and dynamic anchors share this one namespace.
  SharedStringMap<std::uint32_t> anchor_index;
  // Absolute, without fragment; null for an anonymous resource.
  SharedString canonical_uri;
  // The document the resource lies in.
  std::uint32_t document = 0;
  // The location of the resource's root schema (0 until the walk registers it).
  std::uint32_t root_location = 0;
};

struct SchemaLocation {
  // JSON Pointer of the subschema within its document ("" for the document root).
  std::string pointer;
  // The base URI in force at the location; null when there is none.
  SharedString base_uri;
  std::uint32_t document = 0;
  // The innermost resource containing the location.
  std::uint32_t resource = 0;
};

struct GraphAnchor {
  // A plain name, shared with the resource's `anchor_index`.
  SharedString name;
  std::uint32_t resource = 0;
  // Where the anchor was declared.
  std::uint32_t location = 0;
  bool is_dynamic = false;
};

// What a resolved reference's `target` names.
enum class TargetKind : std::uint32_t {
  ResourceRoot = 0,     // a location id: the resource's root
  PointerFragment = 1,  // a location id: the location a JSON Pointer fragment names
  PlainNameAnchor = 2,  // an anchor id; the anchor's `location` is the target
};

struct ResolvedReference {
  TargetKind target_kind = TargetKind::ResourceRoot;
  std::uint32_t target = 0;
  // The resource the reference resolved into.
  std::uint32_t resource = 0;
  // The location of the occurrence.
  std::uint32_t location = 0;
  // "$dynamicRef" rather than "$ref".
  bool is_dynamic = false;
};

// The reference ids of the "$ref" and the "$dynamicRef" at one location.
struct ReferenceSlots {
  std::uint32_t static_reference = kNoReference;
  std::uint32_t dynamic_reference = kNoReference;
};

// One "$ref" or "$dynamicRef" found by the walk; the builder keeps it until it is resolved.
struct ReferenceOccurrence {
  // The raw value of the keyword.
  std::string text;
  // The location's base URI; null when there is none.
  SharedString base_uri;
  std::uint32_t location = 0;
  bool is_dynamic = false;
};

// The finished graph; immutable once built.
struct ResourceGraph {
  // In the order the documents were supplied to the build.
  std::vector<GraphDocument> documents;
  // Anonymous resources first in creation order, then by canonical URI bytewise.
  std::vector<SchemaResource> resources;
  // In the order the walks registered them.
  std::vector<SchemaLocation> locations;
  // Static and dynamic anchors in registration order.
  std::vector<GraphAnchor> anchors;
  // One per occurrence, in occurrence order.
  std::vector<ResolvedReference> resolved_references;
  // One per location.
  std::vector<ReferenceSlots> reference_slots;
  // Every canonical URI and every alias to its resource id.
  SharedStringMap<std::uint32_t> canonical_index;
  // The retained-bytes estimate of the finished graph.
  std::uint64_t retained_bytes = 0;
  // The largest build-bytes estimate reached, at least `retained_bytes`.
  std::uint64_t peak_build_bytes = 0;
};

}  // namespace velquarix
