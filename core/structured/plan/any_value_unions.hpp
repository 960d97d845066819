#pragma once
// Marking the unions that take every JSON value and constrain none of them.
//
// A schema without a "type" keyword and without keywords of its own (`{}`, `true`, and every
// schema whose keywords the lowering does not carry into a reading) is lowered as the anyOf of
// six readings: null, boolean, a string with no pattern or length, a number with no bound or
// multiple, an array with no keyword and an object with no keyword. A session runs such a union
// as a combinator: every value placed under it installs six cursors and three nested states, and
// every byte of the value steps the one reading its first byte chose, one nesting level down.
// The session's any-value frame reads the same language directly: JSON syntax, duplicate keys
// refused, the session's limits.
//
// A union qualifies by its shape in the IR and in the plan, never by the text it came from: a
// Union node of exactly those six nodes, each kind once and with every field at its default (the
// string's pattern the body of every JSON string, the object's additionalProperties absent, the
// array's items absent), planned as an anyOf over the
// same six ids with no enumeration text, each reading planned as the unconstrained plan of its
// kind. Such a union evaluates no property and no item. Where annotations are read (the union in
// the annotation set) or dynamic scopes resolved, unions are left unmarked, so that what a frame
// passes on to unevaluated* and which scope a value runs in stay as they were. A reading in the
// set does not keep a union out: the IR builder keeps one node for equal nodes of a resource, so
// an unconstrained reading is shared by every union of the resource that has it, and is in the
// set wherever an observed union (a typeless schema beside unevaluated*) has it. A union outside
// the set (a member's value, an item, the subschema of an unevaluated keyword) passes nothing on
// whichever way it is read.
//
// Budget: a flag in the combinator's plan; nothing is charged.

#include <cstdint>
#include <span>
#include <vector>

#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

// Sets `any_value` on every qualifying union among the entries of `table` (entries never planned
// are Unplanned and skipped); `annotation_nodes` is the plan's annotation set. The count marked.
std::uint64_t mark_any_value_unions(const SchemaIR& ir, std::vector<NodePlan>& table,
                                    std::span<const std::uint64_t> annotation_nodes) noexcept;

}  // namespace velquarix
