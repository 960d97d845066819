#pragma once
// The annotation plan: the nodes whose evaluated properties and items an unevaluatedProperties
// or unevaluatedItems keyword can observe. A session consults it before it records an
// evaluation, so that schemas without such keywords record nothing.
//
// The set is a bitset over node ids in 64-bit words (bit n % 64 of word n / 64 for node n):
// ceil(node count / 64) words when the IR holds an Unevaluated node, no words otherwise. It is
// found by a walk from every Unevaluated node's applicator over the edges that apply to the same
// instance (dependentSchemas, combinator branches, references, dynamic anchor targets, nested
// applicators); properties, items and `not` do not pass an annotation on.

#include <cstdint>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/dynamic_anchors.hpp"

namespace velquarix {

struct AnnotationPlan {
  std::vector<std::uint64_t> annotation_nodes;
};

// Whether node `id`'s bit is set in the annotation words (false past them).
[[nodiscard]] inline bool annotation_node_marked(std::span<const std::uint64_t> words,
                                                 NodeId id) noexcept {
  const std::size_t word = id / 64;
  return word < words.size() && ((words[word] >> (id % 64)) & 1) != 0;
}

// Builds the plan over the first `node_count` nodes. Malformed ("invalid structured IR") with the
// details "annotation node id out of range", "annotation dependentSchemas slice", "annotation
// branch slice", "reference definition slot is invalid" and "dynamic annotation anchor is
// invalid"; refused allocations are the plan allocation error.
[[nodiscard]] Result<AnnotationPlan> plan_annotations(
    const SchemaIR& ir, std::uint64_t node_count, std::span<const std::uint32_t> anchor_name_ids,
    std::span<const DynamicAnchorEntry> entries);

namespace detail {

// The walk state of plan_annotations: the words and the explicit work stack (reserved for one
// entry per node, so a push never allocates: each node is pushed at most once).
struct AnnotationMarking {
  std::vector<std::uint64_t> words;
  std::vector<NodeId> stack;
  std::uint64_t node_count = 0;
};

// Sets the bit of `id` and pushes it when it was clear; "annotation node id out of range" for an
// id not below the node count.
[[nodiscard]] Result<void> mark_annotation_node(AnnotationMarking& marking, NodeId id);

}  // namespace detail

}  // namespace velquarix
