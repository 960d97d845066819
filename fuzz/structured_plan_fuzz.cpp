// libFuzzer target for compile_structured_plan over IRs read from untrusted wire bytes.
//
// Each input is read as an envelope as given and as a payload sealed into an envelope with a
// correct checksum (an input starting with "VQIR" has its payload part resealed), as
// compile_ir_fuzz does, so that mutated payloads pass the decoder's validation and reach the plan
// build: every node kind and run the validator lets through, reference cycles through any
// combinator, dynamic anchors, and IRs as large as the node cap allows.
//
// Oracles besides the sanitizers: a failure is Unsupported, Malformed, NonMonotoneRecursion or
// InternalLimitExceeded at stage L2 or L3 with a message; a success is a plan whose table covers
// every IR node, whose resources run parallel to it, whose references all point into it, whose
// same-instance graph is acyclic (the key-cursor count finds no cycle) and whose retained bytes
// stay within the budget; building again gives the same table length and retained bytes.
//
// Build and run: fuzz/README.md. The structured unit tests include this file with
// VQ_FUZZ_NO_ENTRY_POINT defined and replay seeds and mutations through
// `structured_plan_fuzz::one_input`.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/structured/plan/combinator_plan.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/plan/same_instance_graph.hpp"
#include "core/wire/wire_envelope.hpp"
#include "fuzz/sealed_envelope.hpp"

namespace velquarix::structured_plan_fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline void check_plan(const SchemaIR& ir, const StructuredPlan& plan) {
  const std::uint64_t n = ir.node_count();
  require(plan.nodes.size() >= n && plan.root == ir.root && plan.root < n);
  require(plan.node_resources.size() == plan.nodes.size());
  require(plan.retained_bytes <= plan.limits.plan_bytes);
  require(plan.validator_demand <= plan.limits.active_validators);
  require(!plan.node(plan.root).is<NodePlan::Unplanned>());
  for (const NodePlan& p : plan.nodes) {
    const std::uint64_t count = same_instance_child_count(p);
    for (std::uint64_t k = 0; k < count; ++k) {
      const SameInstanceChild child = same_instance_child(p, k);
      require(child.edge != SameInstanceEdge::End && child.node < plan.nodes.size());
      require(!plan.node(child.node).is<NodePlan::Unplanned>());
    }
  }
  const auto demand = count_key_cursors(plan.nodes, plan.root, plan.limits.active_validators);
  require(demand.has_value() && *demand == plan.validator_demand);
}

inline void check_build(std::span<const std::uint8_t> bytes) {
  const auto ir = decode_wire(bytes);
  if (!ir) return;  // decode_wire_fuzz judges the decoder's failures
  const auto first = compile_structured_plan(*ir);
  if (!first) {
    const EngineError& e = first.error();
    require(e.code == ErrorCode::Unsupported || e.code == ErrorCode::Malformed ||
            e.code == ErrorCode::NonMonotoneRecursion ||
            e.code == ErrorCode::InternalLimitExceeded);
    require(e.stage == Stage::L2 || e.stage == Stage::L3);
    require(!e.message.empty());
    return;
  }
  const StructuredPlan& plan = *(*first)->plan;
  check_plan(**ir, plan);
  const auto second = compile_structured_plan(*ir);
  require(second.has_value() && (*second)->plan->nodes.size() == plan.nodes.size() &&
          (*second)->plan->retained_bytes == plan.retained_bytes);
}

inline int one_input(const std::uint8_t* data, std::size_t size) {
  fuzz_support::for_each_envelope(data, size, [](std::span<const std::uint8_t> bytes) { check_build(bytes); });
  return 0;
}

}  // namespace velquarix::structured_plan_fuzz

#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquarix::structured_plan_fuzz::one_input(data, size);
}
#endif
