#pragma once
// Reading the branches of a oneOf or anyOf of typeless schemas by the one kind of value they
// constrain.
//
// A schema without a "type" keyword is lowered as a union of its six typed readings. Where its
// keywords constrain only objects (`required`, `properties`, ...), every other reading takes
// every value of its kind, and the object reading alone decides. The idiom `oneOf: [{required:
// [a]}, {required: [b]}]` is a combinator of such unions, and a session runs each as a nested
// state whose combinator steps the one reading that took the value's first byte: two levels a
// branch where one would do. The same holds of arrays (`contains`, `items`, ...).
//
// For a class K (objects, or arrays), a union qualifies when exactly one of its readings may take
// a value of class K, and the union, by the IR, takes every value of every other class. Then:
// - a oneOf whose branches all qualify for the same K takes no value outside K (each takes it,
//   and there are two or more), and a value of K is taken by a branch exactly when its K reading
//   takes it: each branch is replaced by its K reading, which takes nothing outside K;
// - an anyOf whose branches all qualify for the same K, and whose readings outside K evaluate
//   nothing (automata, scalars, containers with no keyword), takes every value outside K, with no
//   annotation, through its first branch alone, and a value of K as before: every branch after
//   the first is replaced by its K reading.
// Either way the branches evaluate what they did (a K reading is what its union passes on for a
// value of K), so unevaluated* reads the same. Branches are read through references; plans that
// resolve dynamic references are left as they are. Enumerations' combinators are not touched.
//
// Budget: the branch count is unchanged, so is the charge.

#include <cstdint>
#include <vector>

#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

// Rewrites every qualifying oneOf and anyOf among the entries of `table` (entries never planned
// are Unplanned and skipped). The count of combinators rewritten.
std::uint64_t lift_typed_readings(const SchemaIR& ir, std::vector<NodePlan>& table) noexcept;

}  // namespace velquarix
