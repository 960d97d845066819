#pragma once
// An instance's verdict on a lowered IR whose root the byte-DFA compiler refuses only for its
// references and combinators: a `Ref` is followed to its slot's target; `Union`, `Intersection`,
// `ExactlyOne` and `Not` are decided from their branches; every other node is compiled alone to
// an automaton and run on the instance. A node that cannot be compiled alone (a reference inside
// an object, say) gives no verdict unless the other branches of a combinator above decide it;
// neither does a reference cycle.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/compile/compile_node.hpp"
#include "core/ir/node.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix::lowering_test {

inline std::optional<bool> ir_verdict(const SchemaIR& ir, NodeId node, std::string_view instance,
                                      int depth = 0) {
  if (depth > 64 || node >= ir.nodes.size()) return std::nullopt;
  const Node& n = ir.nodes[node];
  if (const auto* r = n.as<node::Ref>()) {
    if (r->slot >= ir.def_targets.size()) return std::nullopt;
    return ir_verdict(ir, ir.def_targets[r->slot], instance, depth + 1);
  }
  if (const auto* no = n.as<node::Not>()) {
    const auto inner = ir_verdict(ir, no->child, instance, depth + 1);
    if (!inner) return std::nullopt;
    return !*inner;
  }
  std::optional<Run> branches;
  if (const auto* u = n.as<node::Union>()) branches = u->branches;
  if (const auto* i = n.as<node::Intersection>()) branches = i->branches;
  if (const auto* x = n.as<node::ExactlyOne>()) branches = x->branches;
  if (branches) {
    // Three-valued: a branch without verdict leaves the answer open unless the others decide it.
    std::uint32_t accepted = 0;
    std::uint32_t open = 0;
    for (std::uint32_t k = 0; k < branches->count; ++k) {
      const auto v = ir_verdict(ir, ir.node_refs[branches->start + k], instance, depth + 1);
      if (!v) {
        ++open;
      } else if (*v) {
        ++accepted;
      }
    }
    const std::uint32_t refused = branches->count - accepted - open;
    if (n.as<node::Union>()) {
      if (accepted > 0) return true;
      return open == 0 ? std::optional<bool>(false) : std::nullopt;
    }
    if (n.as<node::Intersection>()) {
      if (refused > 0) return false;
      return open == 0 ? std::optional<bool>(true) : std::nullopt;
    }
    if (accepted > 1) return false;
    return open == 0 ? std::optional<bool>(accepted == 1) : std::nullopt;
  }
  const auto dfa = compile_node(ir, node);
  if (!dfa) return std::nullopt;
  return dfa->matches(instance);
}

// The verdict at the root: the whole automaton when the root takes the byte-DFA road, else
// `ir_verdict`.
inline std::optional<bool> root_verdict(const SchemaIR& ir, std::string_view instance) {
  if (const auto dfa = compile_regular_ir(ir)) return dfa->matches(instance);
  return ir_verdict(ir, ir.root, instance);
}

}  // namespace velquarix::lowering_test
