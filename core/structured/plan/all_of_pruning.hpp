#pragma once
// Dropping the allOf branches that accept every value and evaluate nothing.
//
// A schema without a "type" keyword is lowered as a union of its six typed readings, and where
// such a schema holds only keywords the union does not carry (an `unevaluated*` keyword beside an
// allOf, an `if` beside nothing else), every reading is unconstrained: the union accepts every
// JSON value. Under allOf that branch decides nothing, yet a session runs it as a cursor of its
// own, with a nested state for the typed reading the value takes, and every byte of the value
// steps it. It is dropped from the allOf; an allOf left with one branch reads as a reference to
// it, so its value is stepped by that branch's frames alone, one nesting level up.
//
// Only where the rewrite is plainly exact: the dropped branch is an anyOf (no enumeration) whose
// branches are each an automaton, a string, a number, a string enumeration, an object with no
// keyword at all (no properties, patterns, additionalProperties, bounds, required names,
// dependencies, propertyNames) or an array with no keyword at all (no items, prefix, contains,
// bounds, uniqueItems), and the IR says it accepts every class of value. Such a branch evaluates
// no property and no item, so what `unevaluated*` reads of the allOf is what its other branches
// evaluate; allOf passes exactly when they do. Plans that resolve dynamic references are left as
// they are (a branch's scope can matter there beyond the values it accepts). An allOf whose every
// branch is such keeps its branches, and one whose remaining branch leads back to it through
// references keeps that one branch as a combinator, so no cycle of references is made.
//
// Budget: nothing is added; the 4 bytes a branch id was charged are given back for every id an
// allOf no longer holds (all of them where it becomes a reference).

#include <cstdint>
#include <vector>

#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

// Drops the branches described above from every allOf among the entries of `table` (entries
// never planned are Unplanned and skipped), crediting `charged`. The count of allOf entries
// rewritten.
std::uint64_t drop_unconstrained_all_of_branches(const SchemaIR& ir, std::vector<NodePlan>& table,
                                                 std::uint64_t& charged) noexcept;

}  // namespace velquarix
