#pragma once
// The same-instance graph of a plan and the checks on it: recursion that consumes no input, and
// the number of object plans that can apply to one object at once.
//
// In: the plan table after every reachable node is planned. Nodes are the planned IR nodes;
// edges go to each plan's same-instance children (combinator_plan.hpp). `build_same_instance_graph`
// finds the strongly connected components (two passes, each with an explicit stack, so the
// nesting of an IR never bears on the call stack) and hands every cycle to
// `check_plan_recursion`, sources first:
//  - a cycle through oneOf, not, unevaluated wrappers or dependentSchemas is refused
//    (NonMonotoneRecursion), since it has no least-fixed-point reading that a session could run;
//  - a cycle through references, allOf and anyOf alone is rewritten into an acyclic plan with the
//    same least-fixed-point meaning: every member becomes a Reference to its solution, a plan
//    appended after the IR's nodes (the shared never-matching plan, an exit, or new combinators).
// A cycle that holds a DynamicReference whose anchor name is declared by two or more resources
// is refused too ("dynamic reference recursion"): the rewrite would follow the initial target
// only, and an outer $dynamicAnchor could bind it elsewhere at run time.
//
// Budget. These checks compare `charged` + amount with the limit (held and reserved bytes do not
// count); every appended table slot costs kPlanTableSlotBytes (its NodePlan record), every
// appended combinator 4 per branch. The graph's own tables are checked against 66 bytes per node
// + 8 + 12 per edge before they are allocated and are never charged. Solving a component that
// mixes allOf and anyOf costs (members + operands) per round for as many rounds as there are
// members; that work is bounded by kRecursionRewriteWork.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/structured/plan/dynamic_anchors.hpp"
#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

// The plan bytes of one plan-table slot: the record itself, automata held in it included.
inline constexpr std::uint64_t kPlanTableSlotBytes = sizeof(NodePlan);
// Work units (one per member and one per operand, each round) that the fixed-point rewrite of one
// build may spend; beyond it the build fails (InternalLimitExceeded, L3,
// kRecursionWorkMessage).
inline constexpr std::uint64_t kRecursionRewriteWork = std::uint64_t{1} << 26;
inline constexpr std::string_view kRecursionWorkMessage =
    "zero-consumption recursion rewrite exceeds its work limit";
inline constexpr std::string_view kNonMonotoneRecursionMessage =
    "non-monotone zero-consumption recursion";

// charged += amount, failing with the PlanBytes error (observed the would-be total, or 2^64 - 1
// when it overflows) above `limit`; held and reserved bytes do not count.
[[nodiscard]] Result<void> add_charged_plan_bytes(std::uint64_t& charged, std::uint64_t amount,
                                                  std::uint64_t limit);

// A position in a node's child list: the next index to look at and the end.
struct ChildCursor {
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};

// Whether some same-instance child of node `id`, from the cursor on, is `id` itself; the cursor
// is left just past it.
[[nodiscard]] bool same_instance_self_edge(std::span<const NodePlan> table, NodeId id,
                                           ChildCursor& cursor) noexcept;

// Appends a plan; an added table slot costs kPlanTableSlotBytes of `charged`.
[[nodiscard]] Result<NodeId> append_plan_node(std::vector<NodePlan>& table, NodePlan plan,
                                              std::uint64_t& charged, std::uint64_t limit);

// The shared plan that accepts nothing, made and appended on the first call of a build.
[[nodiscard]] Result<NodeId> never_matching_node(std::vector<NodePlan>& table,
                                                 std::uint64_t& charged, std::uint64_t limit,
                                                 std::optional<NodeId>& never_node);

// The state the recursion check shares across the components of one build.
struct RecursionCheck {
  std::uint64_t& charged;
  std::uint64_t limit = 0;
  std::optional<NodeId>& never_node;
  const DynamicAnchorTable& anchors;
  // Fixed-point work spent so far, against `work_limit`.
  std::uint64_t work = 0;
  std::uint64_t work_limit = kRecursionRewriteWork;
};

// Checks and rewrites one strongly connected component. `member_index` has one entry per IR node:
// 0 for a node outside the component, else the member's index + 1.
[[nodiscard]] Result<void> check_plan_recursion(std::vector<NodePlan>& table,
                                                std::span<const NodeId> members,
                                                std::span<const std::uint32_t> member_index,
                                                RecursionCheck& check);

// Finds every same-instance cycle among the planned IR nodes (`planned`: one byte per node) and
// checks it; may rewrite plans and append plans. `work_limit` bounds the fixed-point rewrite
// (benchmarks raise it to measure the unbounded cost).
[[nodiscard]] Result<void> build_same_instance_graph(
    std::vector<NodePlan>& table, std::span<const std::uint8_t> planned, std::uint64_t node_count,
    std::uint64_t& charged, std::uint64_t limit, const DynamicAnchorTable& anchors,
    std::uint64_t work_limit = kRecursionRewriteWork);

// The most object plans that apply to one object through the same-instance paths from `root`:
// each object plan counts 1 and a node reached along two paths counts twice. A sum above `limit`
// fails with ActiveValidators.
[[nodiscard]] Result<std::uint64_t> count_key_cursors(std::span<const NodePlan> table,
                                                      NodeId root, std::uint64_t limit);

}  // namespace velquarix
