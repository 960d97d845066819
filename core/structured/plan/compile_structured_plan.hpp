#pragma once
// Plan compilation: a shared IR in, the shared StructuredPlanHandle every structured session
// walks out. Entry point: `compile_structured_plan`.
//
// Order of work:
//  1. refuse an IR with unsupported diagnostics;
//  2. the base check, kPlanTableSlotBytes + 41 plan bytes per node (its table slot, the size of
//     the NodePlan record, and 41 held for the build's working tables) plus 8 per 64 nodes when
//     an unevaluated keyword needs the annotation set, before anything is allocated;
//  3. the plan-wide tables: dynamic anchors (only with a DynamicRef node) and the annotation set;
//  4. the try-automaton flags from the IR's route table;
//  5. every node reachable from the root or a dynamic anchor target planned once, depth first
//     over a worklist (compile_node_plan.hpp);
//  6. the same-instance graph: zero-consumption recursion rewritten or refused, then the
//     key-cursor count of the root (same_instance_graph.hpp);
//  7. per-entry resource ids, 4 plan bytes each.
// Every planner tests the 64 MiB plan-byte budget before it allocates or compiles; a failed build
// leaves nothing behind. The build only reads the IR; several threads may build from one IR.

#include <memory>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/structured_limits.hpp"
#include "core/structured/plan/structured_plan.hpp"

namespace velquarix {

inline constexpr std::string_view kUnsupportedDiagnosticsMessage =
    "schema has unsupported diagnostics";

// The plan of `ir` under the built-in limits.
[[nodiscard]] Result<std::shared_ptr<const StructuredPlanHandle>> compile_structured_plan(
    std::shared_ptr<const SchemaIR> ir);

namespace detail {

struct PlanBuildOptions {
  // Tests only: no automaton attempt for Array, Tuple, Object, OpenObject, Union, Intersection
  // and ExactlyOne nodes (scalars keep their flags), so their structural plans are built.
  bool force_structural = false;
};

// The build under given limits and options; `compile_structured_plan` passes the defaults.
[[nodiscard]] Result<std::shared_ptr<const StructuredPlanHandle>> compile_structured_plan(
    std::shared_ptr<const SchemaIR> ir, const StructuredLimits& limits,
    const PlanBuildOptions& options);

}  // namespace detail

}  // namespace velquarix
