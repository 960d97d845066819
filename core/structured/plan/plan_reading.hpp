#pragma once
// What a plan entry reads as, for the rewrites that replace or drop combinator branches: the entry
// a branch reaches through references, and whether a typed reading evaluates nothing (so that
// running it beside another reading changes no annotation).

#include <vector>

#include "core/ir/ids.hpp"
#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

// References followed at most when a branch is read through them.
inline constexpr int kPlanReferenceHops = 64;

// The entry `id` reads through references (a reference plan is its target's meaning); `id`'s
// last reach when the chain is longer than kPlanReferenceHops or leaves the table.
[[nodiscard]] NodeId through_references(const std::vector<NodePlan>& table, NodeId id) noexcept;

// A reading that evaluates no member or item: an automaton, a scalar, or a container with no
// keyword at all.
[[nodiscard]] bool reading_evaluates_nothing(const NodePlan& entry) noexcept;

}  // namespace velquarix
