#pragma once
// PlanBuildContext: the mutable state of one structured plan build, and the plan-byte budget that
// every planner works in.
//
// Budget. Every planner tests charged + held + reserved + amount against `limits.plan_bytes`
// before it allocates or compiles: `charged` is what the plan keeps (it becomes the plan's
// retained bytes), `held` the build's own per-node working tables (41 bytes a node, never
// retained), `reserved` work in progress (an automaton being compiled, a table being filled),
// released when that work ends. A failed charge, reservation or release changes nothing.
//
// Errors. Passing the budget is InternalLimitExceeded at L3, "structured engine resource limit
// exceeded", LimitKind PlanBytes with the tested total as observed; an overflowing size or a
// refused table allocation is InternalLimitExceeded at L3, "structured plan allocation", with no
// limit. An IR inconsistency met while planning is Malformed at L3, "invalid structured IR", with
// the planner's detail as observed text; a construct without a structured plan is Unsupported at
// L3 with the construct as keyword.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/structured_limits.hpp"

namespace velquarix {

inline constexpr std::string_view kPlanBytesMessage = "structured engine resource limit exceeded";
inline constexpr std::string_view kPlanAllocationMessage = "structured plan allocation";
inline constexpr std::string_view kMalformedStructuredIrMessage = "invalid structured IR";
inline constexpr std::string_view kUnsupportedStructuredMessage =
    "construct not yet supported by the incremental structured engine";

// Bytes held back per node for the build's working tables.
inline constexpr std::uint64_t kPlanHeldBytesPerNode = 41;

struct PlanBuildContext {
  // One byte per node: 1 when the planner may try one automaton for the node. Read only.
  std::vector<std::uint8_t> try_dfa;
  // The limits of the build; the budget is limits.plan_bytes. Read only.
  StructuredLimits limits;
  // Plan bytes committed so far.
  std::uint64_t charged = 0;
  // Nodes still to be planned. The build reserves it for the node count before planning:
  // `schedule_node` pushes each node at most once and never grows it.
  std::vector<NodeId> worklist;
  // One byte per node: 1 once the node has been put on the worklist. Its length is the node
  // count that `schedule_node` bounds ids by.
  std::vector<std::uint8_t> visited;
  // 41 bytes per node for the working tables; counted in every budget test, never charged.
  std::uint64_t held = 0;
  // Bytes reserved for work in progress.
  std::uint64_t reserved = 0;
  // One byte per node: how an array (uniqueItems, contains) tracks the node's value, in the bits
  // of compile_node_plan.hpp. Depends on the IR only; filled by the first node plan that needs
  // it (part of `held`).
  std::vector<std::uint8_t> value_tracked;
  // Per node, `string_set_size` with every reference chain resolved once; filled with
  // `value_tracked` (part of `held`).
  std::vector<std::optional<std::uint32_t>> string_set_sizes;
  // One byte per node: 1 when the node's plan must judge values, not spellings (value_exact.hpp).
  // Depends on the IR only; filled with `value_tracked` (part of `held`).
  std::vector<std::uint8_t> value_exact;
  // Plans that belong to no IR node (the parts of a literal judged by value), ids from the IR's
  // node count on; the build appends them to its table after planning. Charged when made.
  std::vector<NodePlan> appended;
  // The property records a finite-key scope's walk may collect, summed over the whole IR. Depends
  // on the IR only; the first scope counts them and later scopes reuse the count.
  std::optional<std::uint64_t> finite_key_records;
};

// The budget error: PlanBytes, observed `observed`, maximum `plan_bytes`.
[[nodiscard]] EngineError plan_bytes_error(std::uint64_t observed, std::uint64_t plan_bytes);
// The allocation error: an overflowing size or a refused table allocation.
[[nodiscard]] EngineError plan_allocation_error();
// Malformed, L3, "invalid structured IR", the detail as observed text.
[[nodiscard]] EngineError malformed_structured_ir(std::string_view detail);
// Unsupported, L3, the construct as keyword.
[[nodiscard]] EngineError unsupported_structured(std::string_view construct);

// The budget test for `amount` alone, nothing changed: the allocation error when the sum
// overflows, the PlanBytes error when it passes the budget.
[[nodiscard]] Result<void> test_plan_bytes(const PlanBuildContext& context, std::uint64_t amount);
// Passes the budget test, then charged += amount.
[[nodiscard]] Result<void> charge_plan_bytes(PlanBuildContext& context, std::uint64_t amount);
// Passes the budget test, then reserved += amount.
[[nodiscard]] Result<void> reserve_plan_bytes(PlanBuildContext& context, std::uint64_t amount);
// reserved -= amount; a release above the reservation is the PlanBytes error with observed
// 2^64 - 1 and changes nothing.
[[nodiscard]] Result<void> release_plan_bytes(PlanBuildContext& context, std::uint64_t amount);

// The fixed part of a pattern automaton's reservation.
inline constexpr std::uint64_t kPatternAutomatonBaseBytes = 648;
// The plan bytes reserved while a pattern automaton of `length` pattern bytes is compiled:
// 128 a byte + 648. A length of 2^57 or more is the allocation error.
[[nodiscard]] Result<std::uint64_t> pattern_automaton_reserve(std::uint64_t length);

// Marks the node visited and pushes it on the worklist, unless it is already visited or its id is
// not below the node count.
void schedule_node(PlanBuildContext& context, NodeId id);

// An owned copy of a name, its allocation fallible (refused: the allocation error).
[[nodiscard]] Result<std::string> copy_plan_name(std::string_view bytes);

// The plan bytes an automaton costs where it is a record of its own (an element of a list, a
// transient operand): sizeof(ByteDfa) and the capacity of its arrays, saturating. An automaton
// held inside a plan-table slot (a Regular, String or Number plan, an object's closed-key
// automaton) has its record paid by the slot and costs dfa_heap_bytes only.
[[nodiscard]] std::uint64_t dfa_retained_bytes(const ByteDfa& dfa) noexcept;
[[nodiscard]] std::uint64_t dfa_heap_bytes(const ByteDfa& dfa) noexcept;

}  // namespace velquarix
