#pragma once
// Unevaluated plans and finite-key scopes.
//
// In: an IR Unevaluated node (an applicator whose evaluated properties or items count, and the
// unevaluatedProperties or unevaluatedItems schema) and the build context. Out: the
// UnevaluatedPlan, its applicator and schema scheduled in that order. Entry point:
// `plan_unevaluated`, called by `compile_node_plan`.
//
// Finite-key scope. Under unevaluatedProperties false a key is admitted only when something
// evaluates it. When every node that applies to the same object can be captured (property names,
// patternProperties patterns, through combinators, dependentSchemas and nested unevaluated
// wrappers; no reference, no open additionalProperties, no unsatisfiable pattern), the plan
// keeps the complete set: the names as a byte trie whose node ids follow creation order, each
// node's edges ascending by byte, with one candidate row per trie node (bit j set when the node
// lies on name j's path), and one automaton per pattern. While a key is read, the session looks
// up one edge per byte and reads the surviving names off a row.
//
// Budget. The scope is optional: its reservations are tested against the plan budget before each
// stage (the walk's tables, each pattern automaton while it compiles and once kept, the trie at
// its worst case) and a stage that does not fit gives up silently, the reservation restored and
// nothing charged. Only the final charge (12 per trie node, 8 per edge, the name bytes, 4 per
// name offset, 8 per candidate word and every automaton's retained bytes) fails with the
// PlanBytes error. The context's reservation is back at its entry value on every exit.
//
// Bounds. The walk runs on an explicit stack with a visited map over all node ids, so each node
// is visited once whatever the IR's nesting; the trie has at most total name bytes + 1 nodes.

#include <cstdint>
#include <optional>
#include <span>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {

// The plan of an Unevaluated node; a scope only for unevaluatedProperties whose schema is Never.
// Malformed detail: "unevaluated child node" when either id is not below the node count.
[[nodiscard]] Result<UnevaluatedPlan> plan_unevaluated(const SchemaIR& ir,
                                                       const node::Unevaluated& node,
                                                       PlanBuildContext& context);

// The finite-key scope of the keys that `applicator` and the nodes applying to the same object
// can evaluate; nothing when the walk meets a construct it cannot capture or a reservation does
// not fit. Malformed details: "finite-key object property slice", "finite-key open-object
// property slice", "finite-key pattern property slice", "finite-key known property slice",
// "finite-key dependent schema slice", "finite-key combinator branch slice", "finite-key scope
// node", "finite-key property value node", "finite-key pattern regex", "finite-key property
// name". The pattern compiler's errors are returned unchanged.
[[nodiscard]] Result<std::optional<FiniteKeyScope>> plan_finite_key_scope(
    const SchemaIR& ir, NodeId applicator, PlanBuildContext& context);

// The total byte length of the names: Malformed ("finite-key property name") for a name outside
// the blob or not UTF-8, the allocation error on overflow.
[[nodiscard]] Result<std::uint64_t> sum_name_bytes(const SchemaIR& ir,
                                                   std::span<const StrRef> names);

// The child of trie node `node` along `byte`, by binary search over its edges; nothing when there
// is none or the node lies outside the trie.
[[nodiscard]] std::optional<std::uint32_t> finite_key_trie_step(const FiniteKeyScope& scope,
                                                                std::uint32_t node,
                                                                std::uint8_t byte) noexcept;

// The plan bytes a finished scope is charged (see above), saturating.
[[nodiscard]] std::uint64_t finite_key_scope_bytes(const FiniteKeyScope& scope) noexcept;

}  // namespace velquarix
