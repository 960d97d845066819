#pragma once
// Combinator plans and the same-instance children of a plan.
//
// A combinator plan runs several schemas against one JSON value: all of them (allOf), at least
// one (anyOf) or exactly one (oneOf). Combinators, references, negations, unevaluated wrappers
// and dependentSchemas apply a node to the same instance without consuming a byte; those edges
// are a plan's same-instance children, read by position through `same_instance_child` so that
// the graph walks of the recursion check share one explicit stack without allocating per node:
//
//   Object            its dependent_schemas, in order
//   Reference         its target (edge kind 0)
//   DynamicReference  its initial target (edge kind 0)
//   Combinator        its branches, in order
//   Negation          its child
//   Unevaluated       its applicator (not its schema)
//   any other plan    none

#include <cstdint>
#include <optional>
#include <span>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {

// Edge kinds of `same_instance_child`.
enum class SameInstanceEdge : std::uint8_t {
  Reference = 0,  // the target of a Reference or DynamicReference
  Other = 1,      // any other same-instance child
  End = 2,        // the index is past the last child
};

struct SameInstanceChild {
  SameInstanceEdge edge = SameInstanceEdge::End;
  NodeId node = 0;
};

// The child at `index` of the plan; edge End past the last one.
[[nodiscard]] SameInstanceChild same_instance_child(const NodePlan& plan,
                                                    std::uint64_t index) noexcept;
// The number of same-instance children of the plan.
[[nodiscard]] std::uint64_t same_instance_child_count(const NodePlan& plan) noexcept;

// The combinator plan of a branch run (nothing when the run lies outside the IR's node
// references): every branch scheduled, 4 bytes charged per branch. Malformed details:
// "combinator branch slice", "combinator branch node".
[[nodiscard]] Result<CombinatorPlan> plan_combinator(
    const SchemaIR& ir, CombinatorMode mode, std::optional<std::span<const NodeId>> branches,
    PlanBuildContext& context);

}  // namespace velquarix
