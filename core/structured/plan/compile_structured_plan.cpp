// Plan compilation, step by step: diagnostics, the base check, the plan-wide tables, the
// worklist of node plans, the same-instance checks, resources and the finished handle.

#include "core/structured/plan/compile_structured_plan.hpp"

#include <limits>
#include <new>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/all_of_pruning.hpp"
#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/any_value_unions.hpp"
#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/plan/dynamic_anchors.hpp"
#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/reading_lifting.hpp"
#include "core/structured/plan/same_instance_graph.hpp"
#include "core/structured/plan/union_factoring.hpp"

namespace velquarix {
namespace {

// Per node: its plan-table slot (charged) and the build's working tables (held).
constexpr std::uint64_t kBaseBytesPerNode = kPlanTableSlotBytes + kPlanHeldBytesPerNode;
// Per 64 nodes, one word of the annotation set.
constexpr std::uint64_t kAnnotationWordBytes = 8;
constexpr std::uint64_t kResourceIdBytes = 4;

using HandlePtr = std::shared_ptr<const StructuredPlanHandle>;

bool forced_structural(NodeKind kind) noexcept {
  switch (kind) {
    case NodeKind::Array:
    case NodeKind::Tuple:
    case NodeKind::Object:
    case NodeKind::OpenObject:
    case NodeKind::Union:
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<HandlePtr> compile_structured_plan(std::shared_ptr<const SchemaIR> ir) {
  return detail::compile_structured_plan(std::move(ir), StructuredLimits{},
                                         detail::PlanBuildOptions{});
}

namespace detail {

Result<HandlePtr> compile_structured_plan(std::shared_ptr<const SchemaIR> ir_handle,
                                          const StructuredLimits& limits,
                                          const PlanBuildOptions& options) {
  if (!ir_handle) return fail(malformed_structured_ir("node id out of range"));
  const SchemaIR& ir = *ir_handle;

  // 1. Diagnostics.
  if (!ir.diagnostics.empty()) {
    return fail(EngineError::make(ErrorCode::Unsupported, Stage::L3,
                                  kUnsupportedDiagnosticsMessage));
  }

  // 2-3. The base check, before anything is allocated.
  const std::uint64_t n = ir.nodes.size();
  bool dynamic = false;
  bool unevaluated = false;
  for (const Node& node : ir.nodes) {
    dynamic = dynamic || node.is<node::DynamicRef>();
    unevaluated = unevaluated || node.is<node::Unevaluated>();
  }
  const std::uint64_t words = unevaluated ? n / 64 + (n % 64 != 0 ? 1 : 0) : 0;
  const auto word_bytes = checked_mul(kAnnotationWordBytes, words);
  const auto node_bytes = checked_mul(kBaseBytesPerNode, n);
  const auto base = word_bytes && node_bytes ? checked_add(*node_bytes, *word_bytes)
                                             : std::nullopt;
  if (!base) return fail(plan_allocation_error());
  if (*base > limits.plan_bytes) return fail(plan_bytes_error(*base, limits.plan_bytes));
  if (ir.root >= n) return fail(malformed_structured_ir("node id out of range"));

  // 4. The context and the table of n Unplanned entries.
  PlanBuildContext context;
  context.limits = limits;
  context.charged = kPlanTableSlotBytes * n + *word_bytes;
  context.held = kPlanHeldBytesPerNode * n;
  std::vector<NodePlan> nodes;
  if (!try_resize(nodes, n) || !try_resize(context.visited, n, std::uint8_t{0}) ||
      !try_reserve(context.worklist, n)) {
    return fail(plan_allocation_error());
  }
  std::vector<std::uint8_t> planned;
  if (!try_resize(planned, n, std::uint8_t{0})) return fail(plan_allocation_error());

  // 5. Dynamic anchors.
  DynamicAnchorTable anchors;
  if (dynamic) {
    auto made = plan_dynamic_anchors(ir);
    if (!made) return fail(std::move(made.error()));
    if (auto r = add_charged_plan_bytes(context.charged, made->retained_bytes, limits.plan_bytes); !r) return fail(r.error());
    anchors = std::move(made->table);
  }

  // 6. The annotation set.
  auto annotations = plan_annotations(ir, n, anchors.anchor_name_ids, anchors.entries);
  if (!annotations) return fail(std::move(annotations.error()));

  // 7. Try-automaton flags.
  auto flags = compute_try_dfa_flags(ir, n, annotations->annotation_nodes);
  if (!flags) return fail(std::move(flags.error()));
  context.try_dfa = std::move(*flags);
  if (options.force_structural) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (forced_structural(ir.nodes[i].kind())) context.try_dfa[i] = 0;
    }
  }

  // 8-9. The worklist from the root and every dynamic anchor target, depth first.
  context.visited[ir.root] = 1;
  context.worklist.push_back(ir.root);
  for (const DynamicAnchorEntry& entry : anchors.entries) schedule_node(context, entry.target);
  while (!context.worklist.empty()) {
    const NodeId id = context.worklist.back();
    context.worklist.pop_back();
    if (planned[id] != 0) continue;
    auto plan = compile_node_plan(ir, id, context);
    if (!plan) return fail(std::move(plan.error()));
    nodes[id] = std::move(*plan);
    planned[id] = 1;
  }

  // The plans of literal parts judged by value follow the IR's nodes, planned like them.
  if (!context.appended.empty()) {
    const std::uint64_t total = n + context.appended.size();
    if (!try_reserve(nodes, total) || !try_resize(context.visited, total, std::uint8_t{1})) {
      return fail(plan_allocation_error());
    }
    for (NodePlan& plan : context.appended) nodes.push_back(std::move(plan));
    context.appended.clear();
  }

  // An anyOf of objects that differ in one property's value only reads as one object; plans
  // that read annotations or dynamic scopes keep their branches.
  if (!unevaluated && !dynamic) {
    auto factored = factor_object_unions(ir, nodes, context.charged, limits.plan_bytes);
    if (!factored) return fail(std::move(factored.error()));
    if (nodes.size() > context.visited.size() &&
        !try_resize(context.visited, nodes.size(), std::uint8_t{1})) {
      return fail(plan_allocation_error());
    }
  }

  // oneOf and anyOf branches that constrain one kind of value are read by that kind; allOf
  // branches that accept every value and evaluate nothing are not run; a value under a union that
  // takes every value unconstrained is read by an any-value frame. Plans that resolve dynamic
  // scopes keep their branches.
  if (!dynamic) {
    (void)lift_typed_readings(ir, nodes);
    (void)drop_unconstrained_all_of_branches(ir, nodes, context.charged);
    (void)mark_any_value_unions(ir, nodes, annotations->annotation_nodes);
  }

  // 10-11. Zero-consumption recursion, then the key-cursor count.
  if (auto r = build_same_instance_graph(nodes, context.visited, nodes.size(), context.charged,
                                         limits.plan_bytes, anchors);
      !r) {
    return fail(std::move(r.error()));
  }
  auto demand = count_key_cursors(nodes, ir.root, limits.active_validators);
  if (!demand) return fail(std::move(demand.error()));

  // 12-13. Resources: the IR's for its nodes, the root's for appended plans.
  if (ir.root >= ir.node_resources.size()) {
    return fail(malformed_structured_ir("root resource is invalid"));
  }
  const std::uint32_t root_resource = ir.node_resources[ir.root];
  std::vector<std::uint32_t> node_resources;
  if (!try_reserve(node_resources, nodes.size())) return fail(plan_allocation_error());
  for (std::uint64_t i = 0; i < nodes.size(); ++i) {
    if (i >= n) {
      node_resources.push_back(root_resource);
    } else if (i < ir.node_resources.size()) {
      node_resources.push_back(ir.node_resources[i]);
    } else {
      return fail(malformed_structured_ir("node resource is invalid"));
    }
  }
  const auto resource_bytes = checked_mul<std::uint64_t>(kResourceIdBytes, nodes.size());
  if (!resource_bytes) return fail(plan_allocation_error());
  if (auto r = add_charged_plan_bytes(context.charged, *resource_bytes, limits.plan_bytes); !r) return fail(r.error());

  // 14. The plan and its handle.
  try {
    auto plan = std::make_shared<StructuredPlan>();
    plan->nodes = std::move(nodes);
    plan->annotation_nodes = std::move(annotations->annotation_nodes);
    plan->node_resources = std::move(node_resources);
    plan->dynamic_anchors = std::move(anchors);
    plan->validator_demand = *demand;
    plan->retained_bytes = context.charged;
    plan->limits = limits;
    plan->root = ir.root;
    plan->uses_dynamic_scopes = dynamic;
    auto handle = std::make_shared<StructuredPlanHandle>();
    handle->shared_masks = std::make_shared<SharedMaskStore>(plan);
    handle->plan = std::move(plan);
    handle->limits = limits;
    return HandlePtr(std::move(handle));
  } catch (const std::bad_alloc&) {
    return fail(plan_allocation_error());
  }
}

}  // namespace detail

}  // namespace velquarix
