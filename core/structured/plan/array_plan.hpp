#pragma once
// Array plans: the payload of NodePlan::Array, built from an IR Array or Tuple node, and the
// finite string sets that bound a uniqueItems array.
//
// Positions. A Tuple's prefix positions each have their own schema; the positions after the
// prefix follow `items` (a Tuple's tail, an Array's items schema, nothing at all, or anything).
// `array_item_schema` answers for one position.
//
// Finite string sets. A node that, through a chain of references, is a string constant or an
// enum of strings only admits finitely many strings; a uniqueItems array over it can hold at most
// that many items (`unique_bound`), and the session follows its values literal by literal. The
// sizes of every node are resolved once per build, each reference chain walked once
// (`resolve_string_set_sizes`), so many arrays over one long chain cost linear time.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/structured_plan.hpp"

namespace velquarix {

// The string-set size of the node a reference chain ends in, for a node that is not a Ref:
// 1 for a StringConst, the literal count of an Enum of strings only (0 for an empty one);
// nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> terminal_string_set_size(const SchemaIR& ir,
                                                                    const Node& node) noexcept;

// `string_set_size` of every node, each reference chain followed once: a chain that leaves the
// IR (a slot outside the definition targets, an id past the nodes) or closes a cycle has no
// size. The allocation error when the table cannot be made.
[[nodiscard]] Result<std::vector<std::optional<std::uint32_t>>> resolve_string_set_sizes(
    const SchemaIR& ir);

// The contains plan of a node's constraint; the subschema is scheduled for the Schema policy.
[[nodiscard]] std::optional<ContainsPlan> plan_contains(
    const std::optional<ContainsConstraint>& contains, PlanBuildContext& context);

// The plan of an Array node; `unique_bound` reads `set_sizes` (one entry per node, from
// `resolve_string_set_sizes`).
[[nodiscard]] Result<ArrayPlan> plan_array(const node::Array& array,
                                           std::span<const std::optional<std::uint32_t>> set_sizes,
                                           PlanBuildContext& context);
// The plan of a Tuple node; its prefix copy is charged 4 bytes a position. Malformed detail:
// "tuple prefix slice".
[[nodiscard]] Result<ArrayPlan> plan_tuple(const SchemaIR& ir, const node::Tuple& tuple,
                                           PlanBuildContext& context);

// The schema of position `index`: a prefix entry as Schema, else the plan's `items`.
[[nodiscard]] ArrayItems array_item_schema(const ArrayPlan& plan, std::uint64_t index) noexcept;

// The array plan of entry `id`, or null when the entry is not an array plan or lies past the
// table.
[[nodiscard]] const ArrayPlan* array_plan_of(const StructuredPlan& plan, NodeId id) noexcept;

}  // namespace velquarix
