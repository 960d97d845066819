/*
 * Computes, for one IR node, an upper-bound guess of its automaton size, recursing only through
 * array items, tuple entries and union branches. RouteCostMemo::cost answers leaf-like nodes
 * straight from own_cost; otherwise walk runs an iterative post-order search over stack_, marking
 * each node in progress in the open-addressed table_ when pushed and done once own_cost has read
 * its children's finished entries. Entries are never removed, so a later cost call reuses every
 * value already computed. After any refused allocation failed_ makes every answer too large.
 */
#include "core/routing/route_cost.hpp"

#include <optional>
#include <utility>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/routing/child_ids.hpp"

namespace velquarix {
namespace {

using detail::ChildIds;

// Entry states: kNew marks an empty slot, kInProgress a node pushed but not yet costed, kDone a
// node whose value is final.
constexpr std::uint8_t kNew = 0;
constexpr std::uint8_t kInProgress = 1;
constexpr std::uint8_t kDone = 2;

// The estimate is 0 here, as the header requires for a too-large cost.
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
      // Other item policies have no child schema and cost a flat 2'048 in own_cost.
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
  // The bounds keep the result within kRouteCostCap: 8 * 8'190 + 16 = 65'536, while 8'191
  // characters would give 65'544.
  if (pattern && pattern->size() <= 8) return m > 8'190 ? kTooLarge : fits(8 * m + 16);
  // 96 * 682 + 16 = 65'488 fits the cap; 683 would give 65'584.
  return m > 682 ? kTooLarge : fits(96 * m + 16);
}

// One state per literal byte and a terminator per literal, 17 for a non-string literal, times 8.
RouteCost enum_cost(const SchemaIR& ir, const node::Enum& e) noexcept {
  const detail::EnumLiteralStates s = detail::enum_literal_states(ir, e.literals);
  // s.value is at most kRouteCostCap when not too_large, so the product cannot overflow; literals
  // "ab" and true give 1 + 3 + 17 = 21, hence 168.
  return s.too_large || 8 * s.value > kRouteCostCap ? kTooLarge : fits(8 * s.value);
}

// The home slot of a node id in a table of mask + 1 entries: bits of the id times the golden
// ratio, so consecutive ids spread over the table.
std::size_t slot_of(NodeId node, std::size_t mask) noexcept {
  // Works only when mask + 1 is a power of two, which grow guarantees.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(node) * 0x9E37'79B9'7F4A'7C15ULL) >>
                                  32) &
         mask;
}

}  // namespace

namespace detail {

EnumLiteralStates enum_literal_states(const SchemaIR& ir, Run literals) noexcept {
  if (!run_in_range(literals, ir.literals.size())) return {true, 0};
  std::uint64_t v = 1;
  for (std::uint32_t k = 0; k < literals.count; ++k) {
    const ScalarLit& lit = ir.literals[literals.start + k];
    v = saturating_add<std::uint64_t>(
        v, lit.kind == ScalarLitKind::Str ? lit.text.size() + 1 : std::uint64_t{17});
    // Stops at the first literal that pushes the sum past the cap, so later literals are not read.
    if (v > kRouteCostCap) return {true, v};
  }
  return {false, v};
}

}  // namespace detail

std::size_t RouteCostMemo::index_of(NodeId node) const noexcept {
  // With no table yet, 0 equals table_.size(), which callers read as "no slot".
  if (table_.empty()) return 0;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = slot_of(node, mask);; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    // Entries are never erased and add keeps the table at most half full, so an empty slot always
    // exists and ends the probe.
    if (e.state == kNew) return table_.size();  // an empty slot ends the probe
    if (e.node == node) return i;
  }
}

RouteCostMemo::Entry* RouteCostMemo::find(NodeId node) noexcept {
  const std::size_t i = index_of(node);
  return i < table_.size() ? &table_[i] : nullptr;
}

const RouteCostMemo::Entry* RouteCostMemo::find(NodeId node) const noexcept {
  const std::size_t i = index_of(node);
  return i < table_.size() ? &table_[i] : nullptr;
}

bool RouteCostMemo::grow() noexcept {
  // Starts at 16 and doubles, keeping the length a power of two for the mask.
  const std::size_t size = table_.empty() ? 16 : 2 * table_.size();
  std::vector<Entry> bigger;
  // On refusal the old table stays as it was.
  if (!try_resize(bigger, size, Entry{0, kNew, {}})) return false;
  const std::size_t mask = size - 1;
  // In-progress entries are carried over too, so the walk's markings survive growth; Entry
  // pointers taken before growth no longer point into table_.
  for (const Entry& e : table_) {
    if (e.state == kNew) continue;
    std::size_t i = slot_of(e.node, mask);
    while (bigger[i].state != kNew) i = (i + 1) & mask;
    bigger[i] = e;
  }
  table_ = std::move(bigger);
  return true;
}

RouteCostMemo::Entry* RouteCostMemo::add(NodeId node) noexcept {
  // Keeps used_ + 1 at most half the length: with 16 slots, 8 entries fit and adding the 9th first
  // grows to 32.
  if (2 * (used_ + 1) > table_.size() && !grow()) return nullptr;
  const std::size_t mask = table_.size() - 1;
  std::size_t i = slot_of(node, mask);
  while (table_[i].state != kNew) i = (i + 1) & mask;
  table_[i] = Entry{node, kInProgress, {}};
  ++used_;
  return &table_[i];
}

RouteCost RouteCostMemo::child_cost(NodeId child) const noexcept {
  // A child still in progress is a cycle, which a validated IR never has on these edges.
  const Entry* e = child < ir_.nodes.size() ? find(child) : nullptr;
  // Unwalked ids, out-of-arena ids and in-progress entries (a cycle) all count as too large.
  return e != nullptr && e->state == kDone ? e->value : kTooLarge;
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
      // Checked before adding 32, so the sum never passes the cap.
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
        // Once a branch is too large, best stays too large.
        if (best.too_large) return;
        if (c.too_large || c.estimate >= best.estimate) best = c;
      });
      return best;
    }
    default:
      return fits(2'048);
  }
}

RouteCost RouteCostMemo::walk(NodeId node) noexcept {
  const std::size_t n = ir_.nodes.size();
  const auto push = [this](NodeId id) {
    // Reserving before push_back keeps push_back from allocating, so it cannot throw.
    if (stack_.size() == stack_.capacity() && !try_reserve(stack_, 2 * stack_.size() + 16)) {
      return false;
    }
    // The entry is added before the frame, so a refused growth leaves no frame without an entry.
    if (add(id) == nullptr) return false;  // marked in progress
    stack_.push_back({id, 0});
    return true;
  };
  if (!push(node)) return abandon();
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    const Node& current = ir_.nodes[top.node];
    const ChildIds kids = cost_children(ir_, current);
    std::optional<NodeId> next;
    // top.next persists in the frame, so a resumed node continues with its next unvisited child
    // rather than restarting.
    while (top.next < kids.size()) {
      const NodeId c = kids[top.next++];
      // Children already in the table, done or in progress, are not pushed again; an in-progress
      // one is later answered too large by child_cost.
      if (c < n && find(c) == nullptr) {
        next = c;
        break;
      }
    }
    if (next) {
      if (!push(*next)) return abandon();
      continue;
    }
    // Looked up again because a grow during a push may have moved the entry.
    Entry* done = find(top.node);
    done->value = own_cost(current);
    done->state = kDone;
    stack_.pop_back();
  }
  return child_cost(node);
}

RouteCost RouteCostMemo::abandon() noexcept {
  // failed_ is never reset, so the memo answers too large from here on even for nodes already
  // done.
  failed_ = true;
  stack_.clear();
  return kTooLarge;
}

RouteCost RouteCostMemo::cost(NodeId node) noexcept {
  if (node >= ir_.nodes.size() || failed_) return kTooLarge;
  const Node& current = ir_.nodes[node];
  // A node whose estimate reads no child needs no table.
  if (cost_children(ir_, current).size() == 0) return own_cost(current);
  if (const Entry* e = find(node)) return e->state == kDone ? e->value : kTooLarge;
  return walk(node);
}

RouteCost estimate_route_cost(const SchemaIR& ir, NodeId node) noexcept {
  // A fresh memo per call: nothing is shared between calls.
  RouteCostMemo memo(ir);
  return memo.cost(node);
}

}  // namespace velquarix
