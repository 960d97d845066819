#pragma once
// StructuredPlan: the immutable, vocabulary-independent compiled form of an IR that needs the
// structured backend, and StructuredPlanHandle, which pairs it with the limits in force.
//
// Layout. `nodes` holds one NodePlan per IR node, then the plans the recursion checks append;
// `node_resources` runs parallel to it. `annotation_nodes` and `dynamic_anchors` are the two
// plan-wide tables built before any node is planned. `retained_bytes` is what the build charged,
// the plan's size as the runtime counts it.
//
// Sharing. Both records are built once and shared as std::shared_ptr<const T>: the runtime's
// executable, the matcher and every session hold a reference; sessions take their own reference
// to the plan itself.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/ir/ids.hpp"
#include "core/structured/plan/dynamic_anchors.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/structured_limits.hpp"

namespace velquarix {

struct StructuredPlan {
  std::vector<NodePlan> nodes;
  // Bitset over IR node ids (see annotation_plan.hpp); empty without Unevaluated nodes.
  std::vector<std::uint64_t> annotation_nodes;
  // One resource id per entry of `nodes`; an appended plan carries the root's resource.
  std::vector<std::uint32_t> node_resources;
  DynamicAnchorTable dynamic_anchors;
  // The most key cursors that can apply to one object at once; at most limits.active_validators.
  std::uint64_t validator_demand = 0;
  std::uint64_t retained_bytes = 0;
  StructuredLimits limits;
  NodeId root = 0;
  // The IR has a DynamicRef node; sessions size their scope-lease table by it.
  bool uses_dynamic_scopes = false;

  // The plan of `id`; the shared Unplanned entry for an id past the table.
  [[nodiscard]] const NodePlan& node(NodeId id) const noexcept {
    return id < nodes.size() ? nodes[id] : NodePlan::unplanned_entry();
  }
};

struct StructuredPlanHandle {
  std::shared_ptr<const StructuredPlan> plan;
  StructuredLimits limits;
  // The closure verdicts and token bitsets its sessions computed (mask_memo.hpp); null: none
  // kept. Copies of the handle share it; it serves only `plan`.
  std::shared_ptr<SharedMaskStore> shared_masks;
};

}  // namespace velquarix
