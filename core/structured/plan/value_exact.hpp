#pragma once
// Value-exact nodes: the nodes whose plan must judge a value, never the way it is spelled.
//
// A check that refuses a value for its spelling (an escape in a string or a key, "1.0" for 1,
// members in another order) only narrows the language where the value must match. Where a
// refusal turns into an acceptance it widens it: under "not", in a "oneOf" branch (the other
// branches must fail), and in the contains subschema of an array with maxContains (an item it
// refuses is not counted). Every node reachable from such a position, through every child,
// reference and dynamic anchor, is value-exact, and its plan judges the decoded value:
//  - a node keeps its automaton only when the automaton reads no spelling (`automaton_reads_value`:
//    null, booleans, Never, plain numbers, number lexemes, whose text is the constraint, and
//    enumerations of null and booleans); strings, constants, integers and containers get
//    structural plans, which decode strings and keys and read numbers by their exact decimal
//    value; a string with a per-character pattern only its automaton holds is refused
//    (Unsupported, "this node shape");
//  - a string constant or an enumeration of strings is a StringEnum plan, followed by decoded
//    characters;
//  - an Integer is a Number plan: "1.0" and "1e2" are integers, as from draft 6 on;
//  - an enumeration with array or object literals is an anyOf over one plan per literal, each
//    judging the literal as a structure (a number by value, a string by its characters, an array
//    item by item, an object as its set of members); these plans are appended after the IR's
//    nodes and charged like every plan-table slot. Literals nested deeper than 64 are refused
//    (Unsupported, "a literal judged by value").
//
// In: the IR. Out: one flag byte per node. Linear in nodes plus edges, with an explicit stack.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/routing/routing.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {

// One byte per IR node: 1 when the node is value-exact. The allocation error when a table is
// refused.
[[nodiscard]] Result<std::vector<std::uint8_t>> compute_value_exact(const SchemaIR& ir);

// The plan of a value-exact Integer: the same bounds on a number's exact value.
[[nodiscard]] Result<NodePlan> exact_integer_plan(const node::Integer& integer,
                                                  PlanBuildContext& context);

// The plan of a value-exact Enum whose literals are not only null and booleans: the literals as
// structures, in an anyOf when there are several, which keeps the JSON text of each branch's one
// value (CombinatorPlan). With `keep_texts`, a lone literal is such an anyOf too, of one branch,
// so that its text stays. Plans of parts are appended to `context.appended` with ids from the
// IR's node count on.
[[nodiscard]] Result<NodePlan> exact_enum_plan(const SchemaIR& ir, const node::Enum& node,
                                               PlanBuildContext& context, bool keep_texts = false);

// Whether the Enum holds an array or object literal.
[[nodiscard]] bool holds_container_literals(const SchemaIR& ir, const node::Enum& node) noexcept;

// The plan of a value-exact string constant: the one literal, followed by decoded characters.
[[nodiscard]] Result<NodePlan> exact_string_plan(std::string_view text, PlanBuildContext& context);

}  // namespace velquarix
