// Dropping the allOf branches that accept every value and evaluate nothing (see
// all_of_pruning.hpp).

#include "core/structured/plan/all_of_pruning.hpp"

#include <algorithm>

#include "core/structured/plan/plan_reading.hpp"
#include "core/structured/plan/value_cover.hpp"

namespace velquarix {
namespace {

// What a combinator's branch id is charged (as `plan_combinator` charges it).
constexpr std::uint64_t kBranchIdBytes = 4;

// Whether branch `id` is an anyOf of readings that evaluate nothing and, by the IR, accepts every
// value.
bool unconstrained_union(const SchemaIR& ir, const std::vector<NodePlan>& table,
                         NodeId id) noexcept {
  if (id >= table.size() || id >= ir.nodes.size()) return false;
  const auto* plan = table[id].as<NodePlan::Combinator>();
  if (plan == nullptr || plan->mode != CombinatorMode::Any || !plan->literal_offsets.empty() ||
      plan->branches.empty()) {
    return false;
  }
  for (const NodeId branch : plan->branches) {
    if (branch >= table.size() || !reading_evaluates_nothing(table[branch])) return false;
  }
  return covered_value_classes(ir, id) == kAllValueClasses;
}

// Whether `from` reaches `target` through references (or is it), or the chain is too long to tell.
bool leads_to(const std::vector<NodePlan>& table, NodeId from, NodeId target) noexcept {
  NodeId id = from;
  for (int hop = 0; hop < kPlanReferenceHops; ++hop) {
    if (id == target || id >= table.size()) return id == target;
    const auto* reference = table[id].as<NodePlan::Reference>();
    if (reference == nullptr) return table[id].is<NodePlan::DynamicReference>();
    id = reference->target;
  }
  return true;
}

}  // namespace

std::uint64_t drop_unconstrained_all_of_branches(const SchemaIR& ir, std::vector<NodePlan>& table,
                                                 std::uint64_t& charged) noexcept {
  std::uint64_t rewritten = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto* plan = table[i].as<NodePlan::Combinator>();
    if (plan == nullptr || plan->mode != CombinatorMode::All || !plan->literal_offsets.empty()) {
      continue;
    }
    std::vector<NodeId>& branches = plan->branches;
    const auto kept = std::count_if(branches.begin(), branches.end(), [&](NodeId branch) {
      return !unconstrained_union(ir, table, branch);
    });
    if (kept == 0 || static_cast<std::size_t>(kept) == branches.size()) continue;
    const std::uint64_t before = branches.size();
    // Erasing moves ids within the vector's storage: nothing is allocated.
    branches.erase(
        std::remove_if(branches.begin(), branches.end(),
                       [&](NodeId branch) { return unconstrained_union(ir, table, branch); }),
        branches.end());
    ++rewritten;
    std::uint64_t dropped = before - branches.size();
    if (branches.size() == 1 && !leads_to(table, branches.front(), static_cast<NodeId>(i))) {
      const NodeId target = branches.front();
      table[i] = NodePlan(NodePlan::Reference{target});
      dropped = before;
    }
    charged -= std::min(charged, kBranchIdBytes * dropped);
  }
  return rewritten;
}

}  // namespace velquarix
