#pragma once
// Object plans: the payload of NodePlan::Object, built from an IR Object or OpenObject node.
//
// In: the node's runs (properties, pattern properties, dependentSchemas records, dependentRequired
// pairs), its required bits and its additionalProperties policy. Out: the ObjectPlan, every node
// it refers to scheduled on the build's worklist in this order: property values, pattern values,
// the additional schema, the propertyNames node, the dependentSchemas children.
//
// Budget. The whole plan is estimated and tested before anything is allocated; a pattern
// automaton reserves 128 bytes per pattern byte + 648 while it compiles, the closed-key automaton
// 16 per pattern entry, the dependentSchemas tables 24 per record and the dependentRequired plan
// 44 per pair while they are filled. What the plan keeps is charged at fixed amounts (8 per
// property, 656 per pattern entry, 48 per name-table entry of the requested capacity, 4 per
// dependentSchemas record, 8 per required word, each table's key bytes) plus each automaton's
// retained bytes.
//
// Errors. An inconsistent IR is Malformed ("invalid structured IR") with the detail of the record
// at fault; the pattern compiler's and the product builders' errors are returned unchanged.

#include <cstdint>
#include <optional>
#include <span>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/structured_plan.hpp"

namespace velquarix {

// Fixed plan-byte amounts of an object plan.
inline constexpr std::uint64_t kPropertyEntryBytes = 8;
// A pattern entry holds its key automaton's record; the automaton's arrays are charged apart.
inline constexpr std::uint64_t kPatternEntryBytes = sizeof(PatternEntry);
inline constexpr std::uint64_t kNameSlotBytes = 48;
inline constexpr std::uint64_t kNodeIdBytes = 4;

// The arguments of `plan_object`: an OpenObject node's own fields, or an Object node's fields
// with no pattern members, no propertyNames and no property-count bounds.
struct ObjectPlanInput {
  Run properties;  // in the IR's property records
  RequiredBits required;
  Run pattern_properties;  // in the IR's property records; names are ECMA-262 patterns
  AdditionalSpec additional;
  std::optional<NodeId> property_names;
  std::optional<std::uint32_t> min_properties;
  std::optional<std::uint32_t> max_properties;
  Run dependent_schemas;   // in the IR's property records
  Run dependent_required;  // in the IR's dependentRequired pairs
};

// The input of an Object node: additionalProperties false unless the node is open (closure 3).
[[nodiscard]] ObjectPlanInput object_plan_input(const node::Object& object) noexcept;
[[nodiscard]] ObjectPlanInput object_plan_input(const node::OpenObject& object) noexcept;

// Malformed details: "dependentSchemas property slice", "dependentRequired pair slice",
// "property slice", "pattern property slice", "property name string reference",
// "dependentSchemas trigger string reference", "pattern property regex string reference",
// "dependentSchemas child node", "duplicate dependentSchemas trigger" and those of
// `plan_dependent_required`.
[[nodiscard]] Result<ObjectPlan> plan_object(const SchemaIR& ir, PlanBuildContext& context,
                                             const ObjectPlanInput& input);

// The keys a closed object admits beyond its named properties: those matched by a pattern entry
// whose value is satisfiable and by none whose value is not. Nothing without such an entry.
[[nodiscard]] Result<std::optional<ByteDfa>> build_closed_key_automaton(
    std::span<const PatternEntry> patterns, PlanBuildContext& context);

// The dependentRequired pairs as name ids grouped by trigger; nothing for no pairs. Malformed
// details: "dependentRequired trigger string reference", "dependentRequired name string
// reference".
[[nodiscard]] Result<std::optional<DependentRequiredPlan>> plan_dependent_required(
    const SchemaIR& ir, std::span<const DependentRequiredPair> pairs, PlanBuildContext& context);

// The object plan of entry `id`, or null when the entry is not an object plan or lies past the
// table.
[[nodiscard]] const ObjectPlan* object_plan_of(const StructuredPlan& plan, NodeId id) noexcept;

}  // namespace velquarix
