// Combinator plans and the positional same-instance child list of every plan.

#include "core/structured/plan/combinator_plan.hpp"

#include <variant>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// Charged per branch id kept in the plan: three branches cost 12 bytes, tested before the copy and
// charged after it.
constexpr std::uint64_t kBytesPerBranch = 4;

}  // namespace

// Answers one child by position, so a walk can keep just (plan, index) on its stack; any index
// past the plan's children yields the default, edge End with node 0.
SameInstanceChild same_instance_child(const NodePlan& plan, std::uint64_t index) noexcept {
  const auto at = [index](std::span<const NodeId> ids) -> SameInstanceChild {
    if (index >= ids.size()) return {};
    return {SameInstanceEdge::Other, ids[index]};
  };
  // Plans with a single same-instance child answer only index 0.
  const auto one = [index](SameInstanceEdge edge, NodeId id) -> SameInstanceChild {
    if (index != 0) return {};
    return {edge, id};
  };
  if (const auto* o = plan.as<NodePlan::Object>()) return at(o->dependent_schemas);
  if (const auto* r = plan.as<NodePlan::Reference>()) {
    return one(SameInstanceEdge::Reference, r->target);
  }
  if (const auto* d = plan.as<NodePlan::DynamicReference>()) {
    return one(SameInstanceEdge::Reference, d->initial_target);
  }
  if (const auto* c = plan.as<NodePlan::Combinator>()) return at(c->branches);
  if (const auto* n = plan.as<NodePlan::Negation>()) {
    return one(SameInstanceEdge::Other, n->child);
  }
  if (const auto* u = plan.as<NodePlan::Unevaluated>()) {
    return one(SameInstanceEdge::Other, u->applicator);
  }
  return {};
}

// Matches `same_instance_child`: every index below this count yields a child, and the count itself
// yields End.
std::uint64_t same_instance_child_count(const NodePlan& plan) noexcept {
  if (const auto* o = plan.as<NodePlan::Object>()) return o->dependent_schemas.size();
  if (const auto* c = plan.as<NodePlan::Combinator>()) return c->branches.size();
  switch (plan.kind()) {
    case NodePlanKind::Reference:
    case NodePlanKind::DynamicReference:
    case NodePlanKind::Negation:
    case NodePlanKind::Unevaluated:
      return 1;
    default:
      return 0;
  }
}

Result<CombinatorPlan> plan_combinator(const SchemaIR& ir, CombinatorMode mode,
                                       std::optional<std::span<const NodeId>> branches,
                                       PlanBuildContext& context) {
  // An absent span means the branch run lay outside the IR's node references.
  if (!branches) return fail(malformed_structured_ir("combinator branch slice"));
  // An overflowing byte count is reported as an allocation failure, not as a malformed IR.
  const auto bytes = checked_mul<std::uint64_t>(kBytesPerBranch, branches->size());
  if (!bytes) return fail(plan_allocation_error());
  if (auto tested = test_plan_bytes(context, *bytes); !tested) return fail(tested.error());
  CombinatorPlan plan;
  plan.mode = mode;
  if (!try_reserve(plan.branches, branches->size())) return fail(plan_allocation_error());
  for (const NodeId id : *branches) {
    // Every branch id is checked against the node count before it is scheduled, so an id past the
    // nodes fails the whole plan.
    if (id >= ir.nodes.size()) return fail(malformed_structured_ir("combinator branch node"));
    schedule_node(context, id);
    plan.branches.push_back(id);
  }
  // The charge comes only after every branch has passed its check, so a malformed branch leaves
  // nothing charged.
  if (auto charged = charge_plan_bytes(context, *bytes); !charged) return fail(charged.error());
  return plan;
}

}  // namespace velquarix
