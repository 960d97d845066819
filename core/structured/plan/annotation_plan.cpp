// plan_annotations: a marking walk over the same-instance edges, from every Unevaluated node's
// applicator, with an explicit stack. Each node is pushed at most once (its bit is set when it is
// pushed), so the stack reserved for the node count never grows and the walk costs one visit per
// node plus its edges, whatever the IR's shape.

#include "core/structured/plan/annotation_plan.hpp"

#include <algorithm>

#include "core/ir/run_range.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {

namespace detail {

Result<void> mark_annotation_node(AnnotationMarking& marking, NodeId id) {
  if (id >= marking.node_count)
    return fail(malformed_structured_ir("annotation node id out of range"));
  std::uint64_t& word = marking.words[id / 64];
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  if ((word & bit) != 0) return {};
  word |= bit;
  marking.stack.push_back(id);
  return {};
}

}  // namespace detail

namespace {

using detail::AnnotationMarking;
using detail::mark_annotation_node;

// Marks the values of a run of property records (dependentSchemas children).
Result<void> mark_property_values(const SchemaIR& ir, Run run, AnnotationMarking& marking) {
  if (!run_in_range(run, ir.props.size())) {
    return fail(malformed_structured_ir("annotation dependentSchemas slice"));
  }
  for (std::uint32_t k = 0; k < run.count; ++k) {
    if (auto r = mark_annotation_node(marking, ir.props[std::size_t{run.start} + k].value); !r) {
      return r;
    }
  }
  return {};
}

Result<void> mark_branches(const SchemaIR& ir, Run run, AnnotationMarking& marking) {
  if (!run_in_range(run, ir.node_refs.size())) {
    return fail(malformed_structured_ir("annotation branch slice"));
  }
  for (std::uint32_t k = 0; k < run.count; ++k) {
    if (auto r = mark_annotation_node(marking, ir.node_refs[std::size_t{run.start} + k]); !r) {
      return r;
    }
  }
  return {};
}

// The same-instance children of one node.
Result<void> mark_children(const SchemaIR& ir, const Node& n,
                           std::span<const std::uint32_t> anchor_name_ids,
                           std::span<const DynamicAnchorEntry> entries,
                           AnnotationMarking& marking) {
  switch (n.kind()) {
    case NodeKind::Object:
      return mark_property_values(ir, n.as<node::Object>()->dependent_schemas, marking);
    case NodeKind::OpenObject:
      return mark_property_values(ir, n.as<node::OpenObject>()->dependent_schemas, marking);
    case NodeKind::Union:
      return mark_branches(ir, n.as<node::Union>()->branches, marking);
    case NodeKind::Intersection:
      return mark_branches(ir, n.as<node::Intersection>()->branches, marking);
    case NodeKind::ExactlyOne:
      return mark_branches(ir, n.as<node::ExactlyOne>()->branches, marking);
    case NodeKind::Ref: {
      const std::uint32_t slot = n.as<node::Ref>()->slot;
      if (slot >= ir.def_targets.size()) {
        return fail(malformed_structured_ir("reference definition slot is invalid"));
      }
      return mark_annotation_node(marking, ir.def_targets[slot]);
    }
    case NodeKind::DynamicRef: {
      const auto* d = n.as<node::DynamicRef>();
      if (auto r = mark_annotation_node(marking, d->target); !r) return r;
      if (d->anchor >= anchor_name_ids.size() ||
          anchor_name_ids[d->anchor] == kNoDynamicAnchorName) {
        return fail(malformed_structured_ir("dynamic annotation anchor is invalid"));
      }
      // Any resource in the dynamic scope may supply the target.
      for (const DynamicAnchorEntry& e : dynamic_anchor_run(entries, anchor_name_ids[d->anchor])) {
        if (auto r = mark_annotation_node(marking, e.target); !r) return r;
      }
      return {};
    }
    case NodeKind::Unevaluated:
      return mark_annotation_node(marking, n.as<node::Unevaluated>()->inner);
    default:
      // Properties, items and `not` evaluate other instances or pass no annotation on.
      return {};
  }
}

}  // namespace

Result<AnnotationPlan> plan_annotations(const SchemaIR& ir, std::uint64_t node_count,
                                        std::span<const std::uint32_t> anchor_name_ids,
                                        std::span<const DynamicAnchorEntry> entries) {
  const bool any_unevaluated = std::any_of(ir.nodes.begin(), ir.nodes.end(), [](const Node& n) {
    return n.kind() == NodeKind::Unevaluated;
  });
  if (!any_unevaluated) return AnnotationPlan{};

  AnnotationMarking marking;
  // Ids are read from the IR's own arena, so the walk never looks past it.
  marking.node_count = std::min<std::uint64_t>(node_count, ir.nodes.size());
  const std::uint64_t words = node_count / 64 + (node_count % 64 != 0 ? 1 : 0);
  if (!try_resize(marking.words, words) || !try_reserve(marking.stack, marking.node_count)) {
    return fail(plan_allocation_error());
  }
  for (std::size_t id = 0; id < ir.nodes.size(); ++id) {
    if (const auto* u = ir.nodes[id].as<node::Unevaluated>()) {
      if (auto r = mark_annotation_node(marking, u->inner); !r) return fail(std::move(r.error()));
    }
  }
  while (!marking.stack.empty()) {
    const NodeId id = marking.stack.back();
    marking.stack.pop_back();
    // Every id on the stack passed the range check when it was marked.
    if (auto r = mark_children(ir, ir.nodes[id], anchor_name_ids, entries, marking); !r) {
      return fail(std::move(r.error()));
    }
  }
  return AnnotationPlan{std::move(marking.words)};
}

}  // namespace velquarix
