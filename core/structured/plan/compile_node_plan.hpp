#pragma once
// Node plans: how one IR node is validated by a structured session.
//
// In: one node of the IR and the build context. Out: its NodePlan, every node the plan refers to
// scheduled on the context's worklist. Entry point: `compile_node_plan`.
//
// The main decision is whether the node can be one byte automaton. A node whose try-automaton
// flag is 1 (the route analysis says the byte-DFA compiler can fold it) is compiled by
// `compile_node` into NodePlan::Regular; a node routed to the structured backend, or a container
// or combinator whose automaton passes one of the compiler's caps, gets a structural plan whose
// children are planned on their own. Any other node whose automaton hits a cap (a long enum, an
// integer with a large multipleOf) fails the build: there is no structural fallback for it.
// Numbers always get their own plan (the session's number lexer checks the value), and so do
// strings with a maxLength and string constants or enums whose value an array tracks
// (uniqueItems, contains).
//
// Budget: an automaton attempt reserves 8,840 plan bytes while the compiler runs, a pattern
// automaton 128 per pattern byte + 648, so the budget is checked before the compiler allocates;
// every automaton kept is charged with `dfa_retained_bytes`.
//
// Objects and open objects get object plans (object_plan.hpp), arrays and tuples array plans
// (array_plan.hpp), unevaluated wrappers unevaluated plans (unevaluated_plan.hpp); an object
// whose closure is left to a diagnostic is refused as "open object".

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {

// Plan bytes reserved while `compile_node` or the number lexeme is compiled.
inline constexpr std::uint64_t kNodeAutomatonReserve = 8'840;

// One flag byte per node: 1 when the planner may try one automaton for the node. 0 for a node
// whose route needs the structured backend, and for a node whose annotations an unevaluated
// keyword observes unless it is a scalar (kinds Null to Enum, Not, Unsupported).
[[nodiscard]] Result<std::vector<std::uint8_t>> compute_try_dfa_flags(
    const SchemaIR& ir, std::uint64_t node_count, std::span<const std::uint64_t> annotation_nodes);

// The number of distinct strings the node admits when, through references, it is a StringConst
// (1) or an Enum of strings only (its literal count); nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> string_set_size(const SchemaIR& ir, NodeId id) noexcept;

// The plan of node `id`.
[[nodiscard]] Result<NodePlan> compile_node_plan(const SchemaIR& ir, NodeId id,
                                                 PlanBuildContext& context);

// The Number plan of a number node: its constraints and the shared number lexeme.
[[nodiscard]] Result<NodePlan> plan_number_node(const node::Number& number,
                                                PlanBuildContext& context);

// The automaton of one JSON number with optional JSON whitespace around it, built once per
// process (a failed build is not kept).
[[nodiscard]] Result<const ByteDfa*> number_lexeme_automaton();
// Its byte-indexed table (number_lexeme_table.hpp), once the automaton is built; null before, or
// when the table could not be made.
[[nodiscard]] const NumberLexemeTable* number_lexeme_table() noexcept;

namespace detail {

// Containers and combinators, whose plans fall back to structural frames when their automaton
// passes a cap.
[[nodiscard]] bool structural_fallback(NodeKind kind) noexcept;

// The bits of a node's value-tracking byte: the value-tracking test holds; the node is an
// enumeration with array or object literals at a uniqueItems position (or a branch of a union
// there), read one branch per literal.
inline constexpr std::uint8_t kTrackedValue = 1;
inline constexpr std::uint8_t kUniqueLiterals = 2;

// One byte per node, of the bits above, for the values an array's uniqueItems or contains
// tracks; `set_sizes` from `resolve_string_set_sizes`.
[[nodiscard]] Result<std::vector<std::uint8_t>> compute_value_tracked(
    const SchemaIR& ir, std::span<const std::optional<std::uint32_t>> set_sizes);

}  // namespace detail

}  // namespace velquarix
