// What a plan entry reads as (see plan_reading.hpp).

#include "core/structured/plan/plan_reading.hpp"

#include <algorithm>

namespace velquarix {

// Follows Reference entries for at most 64 hops and returns the first id that is not a reference.
// It also stops when the id leaves the table and returns that out-of-range id unchanged. After 64
// hops it returns the id reached, even if that is still a reference. Example: 5 → Reference(9) →
// Object gives 9 after one hop.
NodeId through_references(const std::vector<NodePlan>& table, NodeId id) noexcept {
  for (int hop = 0; hop < kPlanReferenceHops && id < table.size(); ++hop) {
    const auto* reference = table[id].as<NodePlan::Reference>();
    if (reference == nullptr) return id;
    id = reference->target;
  }
  return id;
}

// Only the four automaton and scalar kinds and keywordless containers count as evaluating nothing.
// Any other kind (combinators, references, negations and so on) answers false, so a lift over it
// is refused.
bool reading_evaluates_nothing(const NodePlan& entry) noexcept {
  switch (entry.kind()) {
    case NodePlanKind::Regular:
    case NodePlanKind::String:
    case NodePlanKind::StringEnum:
    case NodePlanKind::Number:
      return true;
    case NodePlanKind::Object: {
      const ObjectPlan& o = *entry.as<NodePlan::Object>();
      // The required bits are compared word by word: a node with no required names may still keep
      // zeroed words, so emptiness of the vector is not enough.
      return o.properties.empty() && o.pattern_properties.empty() &&
             std::all_of(o.required.begin(), o.required.end(),
                         [](std::uint64_t word) { return word == 0; }) &&
             !o.property_names && !o.min_properties && !o.max_properties &&
             o.additional.mode == AdditionalMode::Absent && o.dependent_schemas.empty() &&
             !o.closed_key_automaton && o.open_key_automaton == nullptr && !o.dependent_required;
    }
    case NodePlanKind::Array: {
      const ArrayPlan& a = *entry.as<NodePlan::Array>();
      // An array counts as evaluating nothing only when items admit anything and min_items is 0; a
      // min_items of 1 or any prefix entry already evaluates.
      return a.prefix.empty() && a.items.mode == ItemsMode::Any && !a.items_keyword &&
             a.min_items == 0 && !a.max_items && !a.unique_items && !a.contains;
    }
    default:
      return false;
  }
}

}  // namespace velquarix
