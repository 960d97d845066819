// Factoring an anyOf of objects that differ in one property only (see union_factoring.hpp).

#include "core/structured/plan/union_factoring.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/automaton/graph.hpp"
#include "core/automaton/product.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/plan_reading.hpp"
#include "core/structured/plan/same_instance_graph.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kFactoredBranchBytes = 4;
// A union of more branches keeps them: the checks below compare branches pairwise.
constexpr std::size_t kMaxFactoredBranches = 4096;
// A branch is compared with this many classes at most before it makes a class of its own.
constexpr std::size_t kMaxOpenClasses = 64;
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

// The object plan a branch reads as through references, if any.
const ObjectPlan* branch_object(const std::vector<NodePlan>& table, NodeId branch) noexcept {
  const NodeId id = through_references(table, branch);
  return id < table.size() ? table[id].as<ObjectPlan>() : nullptr;
}

// Whether the values are string constants of the IR, pairwise different: no value matches two
// of them.
bool distinct_string_constants(const SchemaIR& ir, std::span<const NodeId> values) {
  std::vector<std::string_view> texts;
  if (!try_reserve(texts, values.size())) return false;
  for (const NodeId v : values) {
    if (v >= ir.nodes.size()) return false;
    const auto* c = ir.nodes[v].as<node::StringConst>();
    if (c == nullptr) return false;
    const auto text = ir.str_at(c->value);
    if (!text) return false;
    texts.push_back(*text);
  }
  std::sort(texts.begin(), texts.end());
  return std::adjacent_find(texts.begin(), texts.end()) == texts.end();
}

// The object plan a union of `branches` factors into, with the index of its differing property
// (none when every branch is the same object); none when the union does not factor.
struct Factoring {
  const ObjectPlan* first = nullptr;
  std::optional<std::uint64_t> differing;
};

// The branches' values of property `p`, each once, in branch order.
bool branch_values(const std::vector<NodePlan>& table, std::span<const NodeId> branches,
                   std::uint64_t p, std::vector<NodeId>& values) {
  values.clear();
  for (const NodeId branch : branches) {
    const NodeId value = branch_object(table, branch)->properties[p].value;
    if (std::find(values.begin(), values.end(), value) != values.end()) continue;
    if (!try_reserve(values, values.size() + 1)) return false;
    values.push_back(value);
  }
  return true;
}

// Whether `branches` (two or more) factor into one object; their differing property's values go
// to `values`. oneOf reads as anyOf where no object matches two branches: the differing property
// is required and every branch holds its own string constant for it.
std::optional<Factoring> group_factoring(const SchemaIR& ir, const std::vector<NodePlan>& table,
                                         std::span<const NodeId> branches, bool exactly_one,
                                         std::vector<NodeId>& values) {
  if (branches.size() < 2) return std::nullopt;
  Factoring out;
  for (const NodeId branch : branches) {
    const ObjectPlan* object = branch_object(table, branch);
    if (object == nullptr || !plain_object(*object)) return std::nullopt;
    if (out.first == nullptr) {
      out.first = object;
    } else if (!differ_in_one_value(*out.first, *object, out.differing)) {
      return std::nullopt;
    }
  }
  if (!out.differing) {
    if (exactly_one) return std::nullopt;
    return out;
  }
  const std::uint64_t p = *out.differing;
  for (const NodeId branch : branches) {
    if (!branch_object(table, branch)->properties[p].satisfiable) return std::nullopt;
  }
  if (!branch_values(table, branches, p, values)) return std::nullopt;
  if (exactly_one) {
    const std::vector<std::uint64_t>& required = out.first->required;
    const bool is_required = p / 64 < required.size() && ((required[p / 64] >> (p % 64)) & 1) != 0;
    if (!is_required || values.size() != branches.size() ||
        !distinct_string_constants(ir, values)) {
      return std::nullopt;
    }
  }
  return out;
}

// The branches of an anyOf in classes of objects that differ from the class's first in one
// property (the same for the whole class); a branch that is no such object is a class alone.
// Class k holds branches[i] for every i with class_of[i] == k.
bool branch_classes(const std::vector<NodePlan>& table, std::span<const NodeId> branches,
                    std::vector<std::uint32_t>& class_of, std::uint32_t& classes) {
  struct Open {
    const ObjectPlan* first = nullptr;
    std::optional<std::uint64_t> differing;
    std::uint32_t id = 0;
  };
  std::vector<Open> open;
  if (!try_resize(class_of, branches.size(), std::uint32_t{0})) return false;
  classes = 0;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const ObjectPlan* object = branch_object(table, branches[i]);
    bool joined = false;
    if (object != nullptr && plain_object(*object)) {
      for (Open& c : open) {
        std::optional<std::uint64_t> differing = c.differing;
        if (!differ_in_one_value(*c.first, *object, differing)) continue;
        c.differing = differing;
        class_of[i] = c.id;
        joined = true;
        break;
      }
      if (!joined && open.size() < kMaxOpenClasses) {
        if (!try_reserve(open, open.size() + 1)) return false;
        open.push_back(Open{object, std::nullopt, classes});
      }
    }
    if (!joined) class_of[i] = classes++;
  }
  return true;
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
                                            std::span<const NodeId> values, std::uint64_t& charged,
                                            std::uint64_t limit) {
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

// The object `branches` factor into, as `factoring` found them: a copy of the first, its
// differing property pointing to the union of `values` (appended). Appending may move the table:
// `factoring.first` is copied before.
Result<ObjectPlan> merged_object(std::vector<NodePlan>& table, const Factoring& factoring,
                                 std::span<const NodeId> values, std::uint64_t& charged,
                                 std::uint64_t limit) {
  const auto bytes = object_copy_bytes(*factoring.first);
  if (!bytes) return fail(plan_allocation_error());
  if (auto r = add_charged_plan_bytes(charged, *bytes, limit); !r) {
    return fail(std::move(r.error()));
  }
  ObjectPlan merged;
  try {
    merged = *factoring.first;
  } catch (...) {
    return fail(plan_allocation_error());
  }
  if (!factoring.differing) return merged;
  NodeId value = values.front();
  if (values.size() > 1) {
    auto regular = regular_union(table, values, charged, limit);
    if (!regular) return fail(std::move(regular.error()));
    if (*regular) {
      value = **regular;
    } else {
      const auto branch_bytes = checked_mul<std::uint64_t>(kFactoredBranchBytes, values.size());
      if (!branch_bytes) return fail(plan_allocation_error());
      if (auto r = add_charged_plan_bytes(charged, *branch_bytes, limit); !r) {
        return fail(std::move(r.error()));
      }
      CombinatorPlan any;
      any.mode = CombinatorMode::Any;
      if (!try_reserve(any.branches, values.size())) return fail(plan_allocation_error());
      any.branches.assign(values.begin(), values.end());
      auto appended = append_plan_node(table, NodePlan(std::move(any)), charged, limit);
      if (!appended) return fail(std::move(appended.error()));
      value = *appended;
    }
  }
  merged.properties[*factoring.differing] = PropertyEntry{value, true};
  return merged;
}

}  // namespace

Result<std::uint64_t> factor_object_unions(const SchemaIR& ir, std::vector<NodePlan>& table,
                                           std::uint64_t& charged, std::uint64_t limit) {
  const std::uint64_t planned = table.size();
  std::uint64_t rewritten = 0;
  std::vector<NodeId> branches;
  std::vector<NodeId> values;
  std::vector<std::uint32_t> class_of;
  std::vector<NodeId> members;
  std::vector<NodeId> kept;
  for (std::uint64_t id = 0; id < planned; ++id) {
    const CombinatorPlan* combinator = table[id].as<CombinatorPlan>();
    if (combinator == nullptr || !combinator->literal_offsets.empty() ||
        combinator->mode == CombinatorMode::All ||
        combinator->branches.size() > kMaxFactoredBranches) {
      continue;
    }
    const bool exactly_one = combinator->mode == CombinatorMode::ExactlyOne;
    // Copied: appending may move the table and the combinator with it.
    if (!try_reserve(branches, combinator->branches.size())) return fail(plan_allocation_error());
    branches.assign(combinator->branches.begin(), combinator->branches.end());
    if (const auto whole = group_factoring(ir, table, branches, exactly_one, values)) {
      auto merged = merged_object(table, *whole, values, charged, limit);
      if (!merged) return fail(std::move(merged.error()));
      table[id] = NodePlan(std::move(*merged));
      ++rewritten;
      continue;
    }
    // Objects among the branches fall in classes: each class of two or more that factors becomes
    // one branch. Under oneOf a class factors only when no object matches two of its members, so
    // that the class matches exactly when one of them does and the count of matching branches
    // stays what it was.
    std::uint32_t classes = 0;
    if (branches.size() < 3) continue;
    if (!branch_classes(table, branches, class_of, classes)) return fail(plan_allocation_error());
    if (classes == branches.size()) continue;
    kept.clear();
    if (!try_reserve(kept, branches.size())) return fail(plan_allocation_error());
    bool changed = false;
    for (std::size_t i = 0; i < branches.size(); ++i) {
      members.clear();
      bool first = true;
      for (std::size_t j = 0; j < branches.size(); ++j) {
        if (class_of[j] != class_of[i]) continue;
        first = first && j >= i;
        if (!try_reserve(members, members.size() + 1)) return fail(plan_allocation_error());
        members.push_back(branches[j]);
      }
      if (!first) continue;  // the class went in at its first member
      const auto factoring = members.size() > 1
                                 ? group_factoring(ir, table, members, exactly_one, values)
                                 : std::nullopt;
      if (!factoring) {
        for (const NodeId m : members) kept.push_back(m);
        continue;
      }
      auto merged = merged_object(table, *factoring, values, charged, limit);
      if (!merged) return fail(std::move(merged.error()));
      auto appended = append_plan_node(table, NodePlan(std::move(*merged)), charged, limit);
      if (!appended) return fail(std::move(appended.error()));
      kept.push_back(*appended);
      changed = true;
    }
    if (!changed) continue;
    // Fewer branches than before: the bytes charged for the list cover the new one.
    table[id].as<CombinatorPlan>()->branches.assign(kept.begin(), kept.end());
    ++rewritten;
  }
  return rewritten;
}

}  // namespace velquarix
