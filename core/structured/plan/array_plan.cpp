// Array plans: prefixes, items modes, contains plans, and the finite string sets behind
// `unique_bound`.

#include "core/structured/plan/array_plan.hpp"

#include "core/ir/run_range.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kPrefixEntryBytes = 4;

enum : std::uint8_t { kUnresolved = 0, kOnChain = 1, kResolved = 2 };

}  // namespace

std::optional<std::uint32_t> terminal_string_set_size(const SchemaIR& ir,
                                                      const Node& node) noexcept {
  if (node.is<node::StringConst>()) return 1;
  const auto* e = node.as<node::Enum>();
  if (e == nullptr || !run_in_range(e->literals, ir.literals.size())) return std::nullopt;
  for (std::uint64_t i = e->literals.start;
       i < std::uint64_t{e->literals.start} + e->literals.count; ++i) {
    if (ir.literals[i].kind != ScalarLitKind::Str) return std::nullopt;
  }
  return e->literals.count;
}

Result<std::vector<std::optional<std::uint32_t>>> resolve_string_set_sizes(const SchemaIR& ir) {
  const std::size_t n = ir.nodes.size();
  std::vector<std::optional<std::uint32_t>> sizes;
  std::vector<std::uint8_t> state;
  std::vector<NodeId> chain;
  if (!try_resize(sizes, n) || !try_resize(state, n, std::uint8_t{kUnresolved}) ||
      !try_reserve(chain, n)) {
    return fail(plan_allocation_error());
  }
  for (std::size_t start = 0; start < n; ++start) {
    if (state[start] == kResolved) continue;
    // Follow the references from `start` until a resolved node, a node that is not a Ref, a
    // broken link or a node already on this chain (a cycle); every Ref passed shares the result.
    chain.clear();
    std::optional<std::uint32_t> result;
    std::uint64_t id = start;
    while (true) {
      if (id >= n || state[id] == kOnChain) break;
      if (state[id] == kResolved) {
        result = sizes[id];
        break;
      }
      const Node& node = ir.nodes[id];
      const auto* ref = node.as<node::Ref>();
      if (ref == nullptr) {
        result = terminal_string_set_size(ir, node);
        sizes[id] = result;
        state[id] = kResolved;
        break;
      }
      state[id] = kOnChain;
      chain.push_back(static_cast<NodeId>(id));  // each node at most once: room for n
      if (ref->slot >= ir.def_targets.size()) break;
      id = ir.def_targets[ref->slot];
    }
    for (const NodeId on : chain) {
      sizes[on] = result;
      state[on] = kResolved;
    }
  }
  return sizes;
}

std::optional<ContainsPlan> plan_contains(const std::optional<ContainsConstraint>& contains,
                                          PlanBuildContext& context) {
  if (!contains) return std::nullopt;
  ContainsPlan plan{contains->policy, 0, contains->min_contains, contains->max_contains};
  if (contains->policy == ContainsPolicy::Schema) {
    plan.node = contains->schema;
    schedule_node(context, contains->schema);
  }
  return plan;
}

namespace {

// The fields an Array and a Tuple node share, and the contains plan, built last so that its
// subschema is scheduled after the positions'.
template <class ArrayNode>
void copy_counts(const ArrayNode& node, ArrayPlan& plan, PlanBuildContext& context) {
  plan.min_items = node.min_items;
  plan.max_items = node.max_items;
  plan.unique_items = node.unique_items;
  plan.items_keyword = node.items_keyword;
  plan.contains = plan_contains(node.contains, context);
}

}  // namespace

Result<ArrayPlan> plan_array(const node::Array& array,
                             std::span<const std::optional<std::uint32_t>> set_sizes,
                             PlanBuildContext& context) {
  ArrayPlan plan;
  if (array.items.policy == ItemsPolicy::Schema) {
    plan.items = ArrayItems{ItemsMode::Schema, array.items.schema};
    schedule_node(context, array.items.schema);
    if (array.unique_items && array.items.schema < set_sizes.size()) {
      plan.unique_bound = set_sizes[array.items.schema];
    }
  } else {
    plan.items = ArrayItems{ItemsMode::Any, 0};
  }
  copy_counts(array, plan, context);
  return plan;
}

Result<ArrayPlan> plan_tuple(const SchemaIR& ir, const node::Tuple& tuple,
                             PlanBuildContext& context) {
  // A prefix outside the node references cannot be read as empty: that would free positions the
  // schema constrains.
  if (!run_in_range(tuple.prefix, ir.node_refs.size())) {
    return fail(malformed_structured_ir("tuple prefix slice"));
  }
  const std::uint64_t bytes = kPrefixEntryBytes * tuple.prefix.count;
  if (auto r = test_plan_bytes(context, bytes); !r) return fail(std::move(r.error()));
  ArrayPlan plan;
  if (!try_reserve(plan.prefix, tuple.prefix.count)) return fail(plan_allocation_error());
  const auto prefix =
      std::span<const NodeId>(ir.node_refs).subspan(tuple.prefix.start, tuple.prefix.count);
  for (const NodeId id : prefix) {
    plan.prefix.push_back(id);
    schedule_node(context, id);
  }
  if (tuple.tail) {
    plan.items = ArrayItems{ItemsMode::Schema, *tuple.tail};
    schedule_node(context, *tuple.tail);
  } else {
    plan.items = ArrayItems{ItemsMode::Closed, 0};
  }
  copy_counts(tuple, plan, context);
  if (auto r = charge_plan_bytes(context, bytes); !r) return fail(std::move(r.error()));
  return plan;
}

ArrayItems array_item_schema(const ArrayPlan& plan, std::uint64_t index) noexcept {
  if (index < plan.prefix.size()) return ArrayItems{ItemsMode::Schema, plan.prefix[index]};
  if (plan.items.mode == ItemsMode::Closed) return ArrayItems{ItemsMode::Closed, 0};
  return plan.items;
}

const ArrayPlan* array_plan_of(const StructuredPlan& plan, NodeId id) noexcept {
  return plan.node(id).as<NodePlan::Array>();
}

}  // namespace velquarix
