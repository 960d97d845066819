#pragma once
// A checker for finished structured plans, independent of the planners' own bookkeeping:
//  - every node id a plan entry names (children, targets, branches, the root, the anchor
//    targets) is an entry of the table that was planned;
//  - the same-instance edges (references, combinator branches, negation children, unevaluated
//    applicators, dependentSchemas children) leave no cycle;
//  - `retained_bytes` equals the annotation words (8 each) + the anchor table (16 per anchor
//    record) + the sum over table entries of the slot (sizeof(NodePlan)) and 4 for its resource
//    id plus the entry's payload charge, recomputed here from the payload. An automaton inside
//    the slot or a pattern entry costs its arrays only; one in a list of its own, its record too.
// Returns the faults found, each as one line; empty for a sound plan.

#include <cstdint>
#include <string>
#include <vector>

#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/structured_plan.hpp"

namespace velquarix::testing {

inline std::uint64_t object_payload_bytes(const ObjectPlan& o) {
  std::uint64_t bytes = 8 * o.properties.size() + 48 * o.names.capacity() + o.names.key_bytes() +
                        8 * o.required.size() + sizeof(PatternEntry) * o.pattern_properties.size() +
                        // one trigger slot and one child id per dependentSchemas record
                        (48 + 4) * o.dependent_triggers.capacity() +
                        o.dependent_triggers.key_bytes();
  for (const PatternEntry& p : o.pattern_properties) bytes += dfa_heap_bytes(p.key_automaton);
  if (o.closed_key_automaton) bytes += dfa_heap_bytes(*o.closed_key_automaton);
  if (o.dependent_required) {
    const DependentRequiredPlan& d = *o.dependent_required;
    // 12 per (trigger, required) pair kept and 4 for its required id
    bytes += d.names.key_bytes() + 48 * d.names.capacity() + (12 + 4) * d.required_ids.size();
  }
  return bytes;
}

// The plan bytes the planners charge for an entry's payload, beyond its table slot.
inline std::uint64_t payload_bytes(const NodePlan& plan) {
  switch (plan.kind()) {
    case NodePlanKind::Regular:
      return dfa_heap_bytes(plan.as<NodePlan::Regular>()->automaton);
    case NodePlanKind::Object:
      return object_payload_bytes(*plan.as<NodePlan::Object>());
    case NodePlanKind::Array:
      return 4 * plan.as<NodePlan::Array>()->prefix.size();
    case NodePlanKind::String: {
      const auto& s = *plan.as<NodePlan::String>();
      return s.pattern ? dfa_heap_bytes(*s.pattern) + 4 * s.pattern_table.size() : 0;
    }
    case NodePlanKind::StringEnum: {
      const auto& e = *plan.as<NodePlan::StringEnum>();
      return e.literal_bytes.size() + 4 * e.literal_offsets.size();
    }
    case NodePlanKind::Number:
      return dfa_heap_bytes(plan.as<NodePlan::Number>()->lexeme);
    case NodePlanKind::Combinator:
      return 4 * plan.as<NodePlan::Combinator>()->branches.size();
    case NodePlanKind::Unevaluated: {
      const auto& u = *plan.as<NodePlan::Unevaluated>();
      if (!u.finite_key_scope) return 0;
      const FiniteKeyScope& k = *u.finite_key_scope;
      std::uint64_t bytes = 12 * k.trie_nodes.size() + 8 * k.trie_edges.size() +
                            k.name_bytes.size() + 4 * k.name_offsets.size() +
                            8 * k.candidates.size();
      for (const ByteDfa& dfa : k.pattern_automata) bytes += dfa_retained_bytes(dfa);
      return bytes;
    }
    default:
      return 0;
  }
}

// Every node id the entry names; `same_instance` only those read against the same JSON value.
inline std::vector<NodeId> named_ids(const NodePlan& plan, bool same_instance) {
  std::vector<NodeId> ids;
  if (const auto* o = plan.as<NodePlan::Object>()) {
    ids.insert(ids.end(), o->dependent_schemas.begin(), o->dependent_schemas.end());
    if (same_instance) return ids;
    for (const PropertyEntry& p : o->properties) ids.push_back(p.value);
    for (const PatternEntry& p : o->pattern_properties) ids.push_back(p.value);
    if (o->additional.mode == AdditionalMode::Schema) ids.push_back(o->additional.node);
    if (o->property_names) ids.push_back(*o->property_names);
  } else if (const auto* a = plan.as<NodePlan::Array>()) {
    if (same_instance) return ids;
    ids = a->prefix;
    if (a->items.mode == ItemsMode::Schema) ids.push_back(a->items.node);
    if (a->contains && a->contains->policy == ContainsPolicy::Schema) {
      ids.push_back(a->contains->node);
    }
  } else if (const auto* r = plan.as<NodePlan::Reference>()) {
    ids.push_back(r->target);
  } else if (const auto* d = plan.as<NodePlan::DynamicReference>()) {
    ids.push_back(d->initial_target);
  } else if (const auto* c = plan.as<NodePlan::Combinator>()) {
    ids = c->branches;
  } else if (const auto* n = plan.as<NodePlan::Negation>()) {
    ids.push_back(n->child);
  } else if (const auto* u = plan.as<NodePlan::Unevaluated>()) {
    ids.push_back(u->applicator);
    if (!same_instance) ids.push_back(u->schema);
  }
  return ids;
}

inline std::vector<std::string> check_structured_plan(const StructuredPlan& plan) {
  std::vector<std::string> faults;
  const std::size_t m = plan.nodes.size();
  const auto planned = [&](NodeId id) {
    return id < m && plan.nodes[id].kind() != NodePlanKind::Unplanned;
  };
  if (!planned(plan.root)) faults.push_back("the root is not planned");
  for (const DynamicAnchorEntry& e : plan.dynamic_anchors.entries) {
    if (!planned(e.target)) faults.push_back("anchor target " + std::to_string(e.target));
  }
  if (plan.node_resources.size() != m) faults.push_back("node resources are not one per entry");

  std::uint64_t want = 8 * plan.annotation_nodes.size();
  if (plan.uses_dynamic_scopes) want += 16 * plan.dynamic_anchors.anchor_name_ids.size();
  for (std::size_t i = 0; i < m; ++i) {
    want += sizeof(NodePlan) + 4 + payload_bytes(plan.nodes[i]);
    for (const NodeId id : named_ids(plan.nodes[i], false)) {
      if (!planned(id)) {
        faults.push_back("entry " + std::to_string(i) + " names unplanned " + std::to_string(id));
      }
    }
  }
  if (want != plan.retained_bytes) {
    faults.push_back("retained bytes " + std::to_string(plan.retained_bytes) + ", recomputed " +
                     std::to_string(want));
  }

  // Same-instance cycles: a depth-first walk on an explicit stack, 1 = on the path, 2 = done.
  std::vector<std::uint8_t> state(m, 0);
  struct Frame {
    NodeId id;
    std::vector<NodeId> children;
    std::size_t next = 0;
  };
  for (std::size_t start = 0; start < m; ++start) {
    if (state[start] != 0) continue;
    std::vector<Frame> stack;
    stack.push_back({static_cast<NodeId>(start), named_ids(plan.nodes[start], true)});
    state[start] = 1;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.children.size()) {
        state[top.id] = 2;
        stack.pop_back();
        continue;
      }
      const NodeId child = top.children[top.next++];
      if (child >= m || state[child] == 2) continue;
      if (state[child] == 1) {
        faults.push_back("same-instance cycle through " + std::to_string(child));
        continue;
      }
      state[child] = 1;
      stack.push_back({child, named_ids(plan.nodes[child], true)});
    }
  }
  return faults;
}

}  // namespace velquarix::testing
