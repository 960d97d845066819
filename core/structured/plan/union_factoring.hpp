#pragma once
// Factoring an anyOf of objects that differ in one property only.
//
// Discriminated unions are often written as an anyOf of object schemas that agree on everything
// but the schema of one property (a "kind" constant, say). A session runs each branch as its own
// cursor, so every key and string byte is stepped once per branch although the branches answer
// it alike. Such a union accepts exactly the objects of the one object schema whose differing
// property takes the anyOf of the branches' schemas for it: an object the common part refuses is
// refused by every branch, and one it takes is taken by some branch exactly when the property is
// absent or its value matches some branch's schema for it (duplicate keys are refused by the
// object frame, so the property has at most one value). Each such union's plan is replaced by
// that object plan, its differing property pointing to an appended anyOf of the branches' values
// (one automaton when they all are automata; the one value when they share it). Where only some
// of an anyOf's branches are such objects, each class of them (objects apart from the class's
// first in the class's one property) becomes one appended object branch: anyOf is a union of
// its branches in any grouping, and under oneOf a class whose members no object matches twice
// (see below) matches exactly when one of its members does.
//
// Only where the rewrite is plainly exact: every branch an object plan (read through
// references) with no pattern properties, key automata or dependentRequired, every other field
// equal (names, required bits, bounds, additional mode and node, propertyNames,
// dependentSchemas), the differing property satisfiable in every branch. A oneOf qualifies too
// when no object can match two of its branches: the differing property is required and each
// branch holds its own string constant for it, so the union is the anyOf. Plans that read
// annotations (unevaluated*) or resolve dynamic references are left as they are, since there a
// branch's identity can matter beyond the values it accepts. Unions of more than 4,096 branches
// keep theirs, and a branch is compared with 64 classes at most, so the checks stay a small
// multiple of the plan's size.
//
// Budget: a merged object costs what its first branch's fields were charged (and a table slot
// when it is appended as a branch); an appended automaton its slot and heap bytes; an appended
// combinator its slot and 4 bytes per branch.

#include <cstdint>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

// Rewrites every factorable union among the entries of `table` as it is given (entries never
// planned are Unplanned and skipped); what it appends goes at the table's end. The count of
// unions rewritten.
[[nodiscard]] Result<std::uint64_t> factor_object_unions(const SchemaIR& ir,
                                                         std::vector<NodePlan>& table,
                                                         std::uint64_t& charged,
                                                         std::uint64_t limit);

}  // namespace velquarix
