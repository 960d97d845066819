// Reading the branches of a oneOf or anyOf of typeless schemas by the one kind of value they
// constrain (see reading_lifting.hpp).

#include "core/structured/plan/reading_lifting.hpp"

#include <optional>

#include "core/structured/plan/plan_reading.hpp"
#include "core/structured/plan/value_cover.hpp"

namespace velquarix {
namespace {

// The reading of class `kind` of the union branch `branch` reads as, when the union qualifies
// (see the header): under oneOf (`one`) a reading that takes nothing outside `kind`; under anyOf
// beside readings that evaluate nothing. None for a branch that leads to `owner` itself.
std::optional<NodeId> reading_of(const SchemaIR& ir, const std::vector<NodePlan>& table,
                                 NodeId branch, std::uint8_t kind, bool one,
                                 NodeId owner) noexcept {
  const NodeId id = through_references(table, branch);
  if (id == owner || id >= table.size() || id >= ir.nodes.size()) return std::nullopt;
  const auto* plan = table[id].as<NodePlan::Combinator>();
  if (plan == nullptr || plan->mode != CombinatorMode::Any || !plan->literal_offsets.empty() ||
      plan->branches.size() < 2) {
    return std::nullopt;
  }
  const auto others = static_cast<std::uint8_t>(kAllValueClasses & ~kind);
  if ((covered_value_classes(ir, id) & others) != others) return std::nullopt;
  std::optional<NodeId> found;
  for (const NodeId reading : plan->branches) {
    if (reading == owner || reading >= table.size() || reading >= ir.nodes.size()) {
      return std::nullopt;
    }
    const std::uint8_t classes = possible_value_classes(ir, reading);
    if ((classes & kind) != 0) {
      if (found || (one && (classes & others) != 0)) return std::nullopt;
      found = reading;
    } else if (!one && !reading_evaluates_nothing(table[reading])) {
      return std::nullopt;
    }
  }
  return found;
}

// Lifts the branches of the oneOf or anyOf at `at` for class `kind` when all of them qualify;
// whether it did.
bool lift(const SchemaIR& ir, std::vector<NodePlan>& table, std::size_t at,
          std::uint8_t kind) noexcept {
  const auto owner = static_cast<NodeId>(at);
  const auto& plan = *table[at].as<NodePlan::Combinator>();
  const bool one = plan.mode == CombinatorMode::ExactlyOne;
  for (const NodeId branch : plan.branches) {
    if (!reading_of(ir, table, branch, kind, one, owner)) return false;
  }
  // Only this entry's branch ids change, and no branch leads to it: each reads as before.
  auto& branches = table[at].as<NodePlan::Combinator>()->branches;
  for (std::size_t i = one ? 0 : 1; i < branches.size(); ++i) {
    branches[i] = *reading_of(ir, table, branches[i], kind, one, owner);
  }
  return true;
}

}  // namespace

std::uint64_t lift_typed_readings(const SchemaIR& ir, std::vector<NodePlan>& table) noexcept {
  std::uint64_t rewritten = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto* plan = table[i].as<NodePlan::Combinator>();
    if (plan == nullptr || plan->mode == CombinatorMode::All || !plan->literal_offsets.empty() ||
        plan->branches.size() < 2) {
      continue;
    }
    if (lift(ir, table, i, kValueObject) || lift(ir, table, i, kValueArray)) ++rewritten;
  }
  return rewritten;
}

}  // namespace velquarix
