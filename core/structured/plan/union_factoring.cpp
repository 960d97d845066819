// Factoring an anyOf of objects that differ in one property only (see union_factoring.hpp).

#include "core/structured/plan/union_factoring.hpp"

#include <optional>
#include <span>
#include <utility>

#include "core/automaton/graph.hpp"
#include "core/automaton/product.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/same_instance_graph.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kFactoredBranchBytes = 4;
constexpr std::uint64_t kFactoredRequiredWordBytes = 8;

bool same_names(const PlanNameTable& a, const PlanNameTable& b) noexcept {
  if (a.size() != b.size() || a.capacity() != b.capacity()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.key(i) != b.key(i) || a.value(i) != b.value(i)) return false;
  }
  return true;
}

// An object plan the rewrite can read field by field: nothing in it keyed by an automaton.
bool plain_object(const ObjectPlan& plan) noexcept {
  return plan.pattern_properties.empty() && !plan.closed_key_automaton &&
         plan.open_key_automaton == nullptr && !plan.dependent_required;
}

// Whether `a` and `b` agree on everything but property values; the index of the one property
// whose value differs goes to `differing` (left as it is when none does). False when two differ.
bool differ_in_one_value(const ObjectPlan& a, const ObjectPlan& b,
                         std::optional<std::uint64_t>& differing) noexcept {
  if (a.properties.size() != b.properties.size() || a.required != b.required ||
      a.property_names != b.property_names || a.min_properties != b.min_properties ||
      a.max_properties != b.max_properties || a.additional.mode != b.additional.mode ||
      (a.additional.mode == AdditionalMode::Schema && a.additional.node != b.additional.node) ||
      a.dependent_schemas != b.dependent_schemas || !same_names(a.names, b.names) ||
      !same_names(a.dependent_triggers, b.dependent_triggers)) {
    return false;
  }
  for (std::uint64_t i = 0; i < a.properties.size(); ++i) {
    const PropertyEntry& x = a.properties[i];
    const PropertyEntry& y = b.properties[i];
    if (x.value == y.value && x.satisfiable == y.satisfiable) continue;
    if (differing && *differing != i) return false;
    differing = i;
  }
  return true;
}

// The object plan a union of `branches` factors into, with the index of its differing property
// (none when every branch is the same object); none when the union does not factor.
struct Factoring {
  const ObjectPlan* first = nullptr;
  std::optional<std::uint64_t> differing;
};

std::optional<Factoring> union_factoring(const std::vector<NodePlan>& table,
                                         const CombinatorPlan& combinator) {
  if (combinator.mode != CombinatorMode::Any || combinator.branches.size() < 2 ||
      !combinator.literal_offsets.empty()) {
    return std::nullopt;
  }
  Factoring out;
  for (const NodeId branch : combinator.branches) {
    if (branch >= table.size()) return std::nullopt;
    const ObjectPlan* object = table[branch].as<ObjectPlan>();
    if (object == nullptr || !plain_object(*object)) return std::nullopt;
    if (out.first == nullptr) {
      out.first = object;
    } else if (!differ_in_one_value(*out.first, *object, out.differing)) {
      return std::nullopt;
    }
  }
  if (out.differing) {
    for (const NodeId branch : combinator.branches) {
      if (!table[branch].as<ObjectPlan>()->properties[*out.differing].satisfiable) {
        return std::nullopt;
      }
    }
  }
  return out;
}

// The plan bytes a copy of `plan` holds, as its own build counted them.
std::optional<std::uint64_t> object_copy_bytes(const ObjectPlan& plan) noexcept {
  std::uint64_t total = 0;
  const auto add = [&](std::optional<std::uint64_t> amount) {
    if (!amount) return false;
    const auto sum = checked_add(total, *amount);
    if (!sum) return false;
    total = *sum;
    return true;
  };
  const bool ok =
      add(checked_mul<std::uint64_t>(kPropertyEntryBytes, plan.properties.size())) &&
      add(checked_mul<std::uint64_t>(kNameSlotBytes, plan.names.capacity())) &&
      add(checked_mul<std::uint64_t>(kNameSlotBytes, plan.dependent_triggers.capacity())) &&
      add(plan.dependent_triggers.key_bytes()) &&
      add(checked_mul<std::uint64_t>(kNodeIdBytes, plan.dependent_schemas.size())) &&
      add(checked_mul<std::uint64_t>(kFactoredRequiredWordBytes, plan.required.size())) &&
      add(plan.names.key_bytes());
  if (!ok) return std::nullopt;
  return total;
}

// One automaton for values that are all read by automata (constants, mostly): their union,
// appended. None when some value is not an automaton or the product passes its caps (the
// values are then kept as the branches of a combinator).
Result<std::optional<NodeId>> regular_union(std::vector<NodePlan>& table,
                                            std::span<const NodeId> values,
                                            std::uint64_t& charged, std::uint64_t limit) {
  if (values.size() > kMaxProductBranches) return std::optional<NodeId>{};
  std::vector<const ByteDfa*> automata;
  if (!try_reserve(automata, values.size())) return fail(plan_allocation_error());
  for (const NodeId v : values) {
    const auto* regular = table[v].as<NodePlan::Regular>();
    if (regular == nullptr) return std::optional<NodeId>{};
    automata.push_back(&regular->automaton);
  }
  auto spec = product_automaton(automata, ProductMode::Any, false);
  if (!spec) return std::optional<NodeId>{};
  auto dfa = from_graph_spec(std::move(*spec));
  if (!dfa) return std::optional<NodeId>{};
  if (auto r = add_charged_plan_bytes(charged, dfa_heap_bytes(*dfa), limit); !r) {
    return fail(std::move(r.error()));
  }
  auto appended =
      append_plan_node(table, NodePlan(NodePlan::Regular{std::move(*dfa)}), charged, limit);
  if (!appended) return fail(std::move(appended.error()));
  return std::optional<NodeId>{*appended};
}

}  // namespace

Result<std::uint64_t> factor_object_unions(std::vector<NodePlan>& table, std::uint64_t& charged,
                                           std::uint64_t limit) {
  const std::uint64_t planned = table.size();
  std::uint64_t rewritten = 0;
  std::vector<NodeId> values;
  for (std::uint64_t id = 0; id < planned; ++id) {
    const CombinatorPlan* combinator = table[id].as<CombinatorPlan>();
    if (combinator == nullptr) continue;
    const auto factoring = union_factoring(table, *combinator);
    if (!factoring) continue;
    const auto bytes = object_copy_bytes(*factoring->first);
    if (!bytes) return fail(plan_allocation_error());
    if (auto r = add_charged_plan_bytes(charged, *bytes, limit); !r) {
      return fail(std::move(r.error()));
    }
    ObjectPlan merged;
    try {
      merged = *factoring->first;
    } catch (...) {
      return fail(plan_allocation_error());
    }
    if (factoring->differing) {
      const std::uint64_t p = *factoring->differing;
      // The branches' values, each once, in branch order.
      values.clear();
      for (const NodeId branch : combinator->branches) {
        const NodeId value = table[branch].as<ObjectPlan>()->properties[p].value;
        bool seen = false;
        for (const NodeId v : values) seen = seen || v == value;
        if (seen) continue;
        if (!try_reserve(values, values.size() + 1)) return fail(plan_allocation_error());
        values.push_back(value);
      }
      NodeId value = values.front();
      if (values.size() > 1) {
        if (auto regular = regular_union(table, values, charged, limit); !regular) {
          return fail(std::move(regular.error()));
        } else if (*regular) {
          value = **regular;
        }
      }
      if (values.size() > 1 && value == values.front()) {
        const auto branch_bytes = checked_mul<std::uint64_t>(kFactoredBranchBytes, values.size());
        if (!branch_bytes) return fail(plan_allocation_error());
        if (auto r = add_charged_plan_bytes(charged, *branch_bytes, limit); !r) {
          return fail(std::move(r.error()));
        }
        CombinatorPlan any;
        any.mode = CombinatorMode::Any;
        if (!try_reserve(any.branches, values.size())) return fail(plan_allocation_error());
        any.branches.assign(values.begin(), values.end());
        // Appending may move the table: `combinator` and `factoring` are not read after it.
        auto appended = append_plan_node(table, NodePlan(std::move(any)), charged, limit);
        if (!appended) return fail(std::move(appended.error()));
        value = *appended;
      }
      merged.properties[p] = PropertyEntry{value, true};
    }
    table[id] = NodePlan(std::move(merged));
    ++rewritten;
  }
  return rewritten;
}

}  // namespace velquarix
