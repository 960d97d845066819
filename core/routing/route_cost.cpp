#include "core/routing/route_cost.hpp"

#include <optional>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/routing/child_ids.hpp"

namespace velquarix {
namespace {

constexpr std::uint8_t kNew = 0;
constexpr std::uint8_t kInProgress = 1;
constexpr std::uint8_t kDone = 2;

constexpr RouteCost kTooLarge{true, 0};

constexpr RouteCost fits(std::uint64_t estimate) {
  return RouteCost{false, estimate};
}

// The children the estimate recurses into: array items, tuple entries and tail, union branches.
detail::ChildIds cost_children(const SchemaIR& ir, const Node& node) noexcept {
  detail::ChildIds ids(ir);
  switch (node.kind()) {
    case NodeKind::Array: {
      const auto& a = *node.as<node::Array>();
      if (a.items.policy == ItemsPolicy::Schema) ids.add_one(a.items.schema);
      break;
    }
    case NodeKind::Tuple: {
      const auto& t = *node.as<node::Tuple>();
      ids.add_node_refs(t.prefix);
      if (t.tail) ids.add_one(*t.tail);
      break;
    }
    case NodeKind::Union:
      ids.add_node_refs(node.as<node::Union>()->branches);
      break;
    default:
      break;
  }
  return ids;
}

// A string of at most m characters: 8 states per character for a short character pattern, 96 for
// anything longer (a UTF-8 or escape alternation per position).
RouteCost string_cost(const SchemaIR& ir, const node::String& s) noexcept {
  if (!s.max_length) return fits(512);
  const std::uint64_t m = *s.max_length;
  const auto pattern = ir.str_at(s.pattern);
  if (pattern && pattern->size() <= 8) return m > 8'190 ? kTooLarge : fits(8 * m + 16);
  return m > 682 ? kTooLarge : fits(96 * m + 16);
}

// One state per literal byte and a terminator per literal, 17 for a non-string literal, times 8.
RouteCost enum_cost(const SchemaIR& ir, const node::Enum& e) noexcept {
  if (!run_in_range(e.literals, ir.literals.size())) return kTooLarge;
  std::uint64_t s = 1;
  for (std::uint32_t k = 0; k < e.literals.count; ++k) {
    const ScalarLit& lit = ir.literals[e.literals.start + k];
    s = saturating_add<std::uint64_t>(
        s, lit.kind == ScalarLitKind::Str ? lit.text.size() + 1 : std::uint64_t{17});
    if (s > kRouteCostCap) return kTooLarge;
  }
  return 8 * s > kRouteCostCap ? kTooLarge : fits(8 * s);
}

}  // namespace

namespace detail {

bool RouteCostMemo::ensure_tables() noexcept {
  if (tables_ready_) return true;
  const std::size_t n = ir_.nodes.size();
  // Each node is in progress at most once, so the stack never outgrows n frames and never
  // reallocates after this reservation.
  if (!try_resize(state_, n, kNew) || !try_resize(value_, n) || !try_reserve(stack_, n)) {
    return false;
  }
  tables_ready_ = true;
  return true;
}

RouteCost RouteCostMemo::child_cost(NodeId child) const noexcept {
  // A child still in progress is a cycle, which a validated IR never has on these edges.
  if (child >= ir_.nodes.size() || state_[child] != kDone) return kTooLarge;
  return value_[child];
}

RouteCost RouteCostMemo::own_cost(const Node& node) const noexcept {
  switch (node.kind()) {
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
      return fits(1);
    case NodeKind::Integer:
    case NodeKind::Number:
      return fits(512);
    case NodeKind::String:
      return string_cost(ir_, *node.as<node::String>());
    case NodeKind::NumberLexeme: {
      const auto pattern = ir_.str_at(node.as<node::NumberLexeme>()->pattern);
      return pattern ? fits(pattern->size()) : kTooLarge;
    }
    case NodeKind::Enum:
      return enum_cost(ir_, *node.as<node::Enum>());
    case NodeKind::Array: {
      const auto& a = *node.as<node::Array>();
      if (a.items.policy != ItemsPolicy::Schema) return fits(2'048);
      const RouteCost item = child_cost(a.items.schema);
      if (item.too_large || item.estimate > kRouteCostCap - 32) return kTooLarge;
      return fits(item.estimate + 32);
    }
    case NodeKind::Tuple: {
      bool too_large = false;
      std::uint64_t total = 32;
      cost_children(ir_, node).for_each([&](NodeId id) {
        const RouteCost c = child_cost(id);
        too_large = too_large || c.too_large;
        total = saturating_add(total, c.estimate);
      });
      return too_large || total > kRouteCostCap ? kTooLarge : fits(total);
    }
    case NodeKind::Union: {
      // The largest branch; a too-large branch is larger than any number.
      const ChildIds branches = cost_children(ir_, node);
      if (branches.size() == 0) return fits(1);
      RouteCost best = fits(0);
      branches.for_each([&](NodeId id) {
        const RouteCost c = child_cost(id);
        if (best.too_large) return;
        if (c.too_large || c.estimate >= best.estimate) best = c;
      });
      return best;
    }
    default:
      return fits(2'048);
  }
}

RouteCost RouteCostMemo::cost(NodeId node) noexcept {
  const std::size_t n = ir_.nodes.size();
  if (node >= n || !ensure_tables()) return kTooLarge;
  if (state_[node] != kNew) return child_cost(node);

  state_[node] = kInProgress;
  stack_.push_back({node, 0});
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    const Node& current = ir_.nodes[top.node];
    const ChildIds kids = cost_children(ir_, current);
    std::optional<NodeId> next;
    while (top.next < kids.size()) {
      const NodeId c = kids[top.next++];
      if (c < n && state_[c] == kNew) {
        next = c;
        break;
      }
    }
    if (next) {
      state_[*next] = kInProgress;
      stack_.push_back({*next, 0});  // within the reservation: cannot reallocate
      continue;
    }
    value_[top.node] = own_cost(current);
    state_[top.node] = kDone;
    stack_.pop_back();
  }
  return value_[node];
}

}  // namespace detail

RouteCost estimate_route_cost(const SchemaIR& ir, NodeId node) noexcept {
  detail::RouteCostMemo memo(ir);
  return memo.cost(node);
}

}  // namespace velquarix
