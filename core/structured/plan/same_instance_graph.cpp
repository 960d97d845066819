// The same-instance graph: strongly connected components by two explicit-stack passes (finish
// order on the graph, then collection over the reverse adjacency), the recursion check and
// rewrite of each cycle, and the key-cursor count.
//
// Work: the graph passes are linear in nodes + edges; the fixed-point rewrite of a component that
// mixes allOf and anyOf is (members + operands) per round for `members` rounds, bounded by
// kRecursionRewriteWork; the key-cursor count visits every node and edge once (memoised).

#include "core/structured/plan/same_instance_graph.hpp"

#include <algorithm>
#include <limits>

#include "core/automaton/regex_road.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/combinator_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {
namespace {

// Reported as the observed total when a running charge overflows 64 bits, since no real total
// exists.
constexpr std::uint64_t kNoValue = std::numeric_limits<std::uint64_t>::max();
// Node ids are 32-bit: a table or node count past this cannot name another entry.
constexpr std::uint64_t kMaxNodeId = std::numeric_limits<std::uint32_t>::max();
// The charge of one branch of a combinator appended here, refunded when a member combinator is
// rewritten into a reference.
constexpr std::uint64_t kBytesPerBranch = 4;
// The graph's working tables, per node, per edge and fixed.
constexpr std::uint64_t kGraphBytesPerNode = 66;
// The per-edge and fixed parts of the working-table estimate. They are tested with charged in step
// 2 but never added to it. Example: 10 nodes and 20 edges test charged + 660 + 8 + 240.
constexpr std::uint64_t kGraphBytesPerEdge = 12;
constexpr std::uint64_t kGraphBytesFixed = 8;
// An automaton that accepts no string at all.
constexpr std::string_view kNeverPattern = "[^\\x00-\\xff]";

// The error for a cycle through a keyword whose result does not grow monotonically with its
// operands: NonMonotoneRecursion at L3, with the detail as observed text.
EngineError non_monotone(std::string_view detail) {
  return EngineError::make(ErrorCode::NonMonotoneRecursion, Stage::L3,
                           kNonMonotoneRecursionMessage)
      .with_observed(detail);
}

// Whether the dynamic reference's anchor name is declared by two or more resources: then an
// outer scope may bind it to a target other than the initial one.
bool anchor_declared_twice(const DynamicAnchorTable& anchors, std::uint32_t anchor) noexcept {
  // An anchor index past the table, or one with no name, is treated as declared once, so the
  // dynamic reference passes.
  if (anchor >= anchors.anchor_name_ids.size()) return false;
  const std::uint32_t name = anchors.anchor_name_ids[anchor];
  if (name == kNoDynamicAnchorName) return false;
  const auto run = dynamic_anchor_run(anchors.entries, name);
  // Several entries of one resource count as one declaration. Example: resources {3, 3} give
  // false, while {3, 5} give true.
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (run[i].resource != run[0].resource) return true;
  }
  return false;
}

// The plan a component member decides, or nothing when it passes; sets the flags of allOf and
// anyOf members.
std::optional<EngineError> classify_member(const NodePlan& plan, const DynamicAnchorTable& anchors,
                                           bool& any, bool& all) {
  // Object, not, unevaluated and oneOf members reject the cycle outright. allOf and anyOf members
  // pass and set the flags that choose the solving strategy. Plain references always pass, and
  // dynamic references pass unless their anchor can be rebound. Any other kind is an IR
  // inconsistency.
  switch (plan.kind()) {
    case NodePlanKind::Object:
      return non_monotone("dependentSchemas recursion");
    case NodePlanKind::Negation:
      return non_monotone("not recursion");
    case NodePlanKind::Unevaluated:
      return non_monotone("unevaluated recursion");
    case NodePlanKind::Combinator:
      switch (plan.as<NodePlan::Combinator>()->mode) {
        case CombinatorMode::ExactlyOne:
          return non_monotone("oneOf recursion");
        case CombinatorMode::All:
          all = true;
          return std::nullopt;
        case CombinatorMode::Any:
          any = true;
          return std::nullopt;
      }
      // Reached only for a mode value outside the three the inner switch names.
      return malformed_structured_ir("zero-consumption SCC contains a consuming node");
    case NodePlanKind::Reference:
      return std::nullopt;
    case NodePlanKind::DynamicReference:
      if (anchor_declared_twice(anchors, plan.as<NodePlan::DynamicReference>()->anchor)) {
        return unsupported_structured("dynamic reference recursion");
      }
      return std::nullopt;
    default:
      return malformed_structured_ir("zero-consumption SCC contains a consuming node");
  }
}

// member_index holds a 1-based position in the current component and 0 for non-members. Ids past
// its end are non-members.
bool is_member(std::span<const std::uint32_t> member_index, NodeId id) noexcept {
  return id < member_index.size() && member_index[id] != 0;
}

// Appends a combinator over `branches` (copied), charging 4 bytes per branch and the slot.
Result<NodeId> append_combinator(std::vector<NodePlan>& table, CombinatorMode mode,
                                 std::span<const NodeId> branches, std::uint64_t& charged,
                                 std::uint64_t limit) {
  // The branch bytes are charged first and the slot is charged by append_plan_node. Example: 3
  // branches add 12 bytes, then kPlanTableSlotBytes.
  const auto bytes = checked_mul<std::uint64_t>(kBytesPerBranch, branches.size());
  if (!bytes) return fail(plan_allocation_error());
  if (auto r = add_charged_plan_bytes(charged, *bytes, limit); !r) return fail(std::move(r.error()));
  CombinatorPlan plan;
  plan.mode = mode;
  // The reservation runs first so that a refused allocation surfaces as the allocation error
  // rather than an exception from assign.
  if (!try_reserve(plan.branches, branches.size())) return fail(plan_allocation_error());
  plan.branches.assign(branches.begin(), branches.end());
  return append_plan_node(table, NodePlan(std::move(plan)), charged, limit);
}

// Solves a component of references, allOf and anyOf as equations, `members` rounds from the
// never-matching value; `targets` receives each member's value after the last round.
Result<void> solve_component(std::vector<NodePlan>& table, std::span<const NodeId> members,
                             std::span<const std::uint32_t> member_index, RecursionCheck& check,
                             std::vector<NodeId>& targets) {
  // Every member starts at the never-matching node. Each round rebuilds every member from its
  // operands, with member operands replaced by the previous round's targets. It runs as many
  // rounds as there are members.
  auto never = never_matching_node(table, check.charged, check.limit, check.never_node);
  if (!never) return fail(std::move(never.error()));
  std::vector<NodeId> next;
  std::vector<NodeId> operands;
  // targets starts filled with the never node, so the first round reads every member as admitting
  // nothing.
  if (!try_resize(targets, members.size(), *never) || !try_reserve(next, members.size())) {
    return fail(plan_allocation_error());
  }
  next.resize(members.size());
  // Within a round every member reads only `targets` and writes only `next`, so the order of the
  // members does not change the result.
  for (std::size_t round = 0; round < members.size(); ++round) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Read the operands before anything is appended: appending may move the table.
      const NodePlan& plan = table[members[i]];
      bool reference = false;
      CombinatorMode mode = CombinatorMode::All;
      std::span<const NodeId> raw;
      NodeId single = 0;
      if (const auto* r = plan.as<NodePlan::Reference>()) {
        reference = true;
        single = r->target;
        raw = {&single, 1};
      } else if (const auto* d = plan.as<NodePlan::DynamicReference>()) {
        reference = true;
        single = d->initial_target;
        raw = {&single, 1};
      } else if (const auto* c = plan.as<NodePlan::Combinator>();
                 c != nullptr && c->mode != CombinatorMode::ExactlyOne) {
        mode = c->mode;
        raw = c->branches;
      } else {
        return fail(malformed_structured_ir("positive SCC contains a non-positive node"));
      }
      // Each member costs its operand count plus one per round, summed over every component. The
      // limit is tested by subtraction so the sum cannot overflow. Example: with work_limit 100
      // and work 95, five operands need 6 > 5 and fail.
      const auto work = checked_add<std::uint64_t>(raw.size(), 1);
      if (!work || check.work > check.work_limit || *work > check.work_limit - check.work) {
        return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3,
                                      kRecursionWorkMessage));
      }
      check.work += *work;
      operands.clear();
      if (!try_reserve(operands, raw.size())) return fail(plan_allocation_error());
      // Operands outside the component stay as they are. A member operand is replaced by that
      // member's target from the previous round.
      for (const NodeId op : raw) {
        if (!is_member(member_index, op)) {
          operands.push_back(op);
          continue;
        }
        const std::uint32_t index = member_index[op] - 1;
        // A member position past targets means member_index does not describe this component.
        if (index >= targets.size()) {
          return fail(malformed_structured_ir("positive SCC member is missing"));
        }
        operands.push_back(targets[index]);
      }
      // A single operand needs no new node, so the member reads straight through to it. Example: a
      // reference to a member whose target is the never node yields the never node.
      if (operands.size() == 1) {
        next[i] = operands.front();
        continue;
      }
      if (reference) return fail(malformed_structured_ir("reference has multiple targets"));
      // Otherwise a fresh combinator is appended for this member and round. Nodes appended in
      // earlier rounds stay in the table and stay charged.
      auto id = append_combinator(table, mode, operands, check.charged, check.limit);
      if (!id) return fail(std::move(id.error()));
      next[i] = *id;
    }
    // targets now holds this round's values, and the old ones in next are overwritten next round.
    targets.swap(next);
  }
  return {};
}

}  // namespace

// Changes charged only on success. An overflow reports observed 2^64 - 1, and passing the limit
// reports the tested total. Unlike the context's budget test, it sees only the bare charged
// counter.
Result<void> add_charged_plan_bytes(std::uint64_t& charged, std::uint64_t amount,
                                    std::uint64_t limit) {
  const auto total = checked_add(charged, amount);
  if (!total) return fail(plan_bytes_error(kNoValue, limit));
  if (*total > limit) return fail(plan_bytes_error(*total, limit));
  charged = *total;
  return {};
}

// Scans children from cursor.next up to cursor.end and advances the cursor past each child it
// reads. It returns true at the first child equal to id, leaving the cursor just after it. An
// empty range or an id past the table gives false.
bool same_instance_self_edge(std::span<const NodePlan> table, NodeId id,
                             ChildCursor& cursor) noexcept {
  if (cursor.next >= cursor.end || id >= table.size()) return false;
  const NodePlan& plan = table[id];
  while (cursor.next < cursor.end) {
    const SameInstanceChild child = same_instance_child(plan, cursor.next++);
    if (child.edge != SameInstanceEdge::End && child.node == id) return true;
  }
  return false;
}

Result<NodeId> append_plan_node(std::vector<NodePlan>& table, NodePlan plan,
                                std::uint64_t& charged, std::uint64_t limit) {
  // A table already at 2^32 - 1 entries cannot name the next id.
  if (table.size() > kMaxNodeId) return fail(plan_allocation_error());
  // The slot is tested first, but charged changes only after the push succeeds, so a failed append
  // leaves the charge as it was.
  const auto total = checked_add(charged, kPlanTableSlotBytes);
  if (!total) return fail(plan_bytes_error(kNoValue, limit));
  if (*total > limit) return fail(plan_bytes_error(*total, limit));
  if (table.size() == table.capacity()) {
    // Charged one slot at a time, grown geometrically: one slot per append would move the whole
    // table every time. The spare room never exceeds what the budget could still pay for.
    const std::uint64_t affordable = (limit - charged) / kPlanTableSlotBytes;
    const std::uint64_t size = table.size();
    const std::uint64_t want = std::max<std::uint64_t>(size + 1, std::min(2 * size, size + affordable));
    if (!try_reserve(table, want)) return fail(plan_allocation_error());
  }
  // The new entry's id is the table's previous size.
  const auto id = static_cast<NodeId>(table.size());
  table.push_back(std::move(plan));
  charged = *total;
  return id;
}

// The first call compiles the never pattern, charges its heap bytes and appends a Regular plan. It
// records the id in never_node, so later calls return the same node without charging again.
Result<NodeId> never_matching_node(std::vector<NodePlan>& table, std::uint64_t& charged,
                                   std::uint64_t limit, std::optional<NodeId>& never_node) {
  if (never_node) return *never_node;
  auto dfa = from_regex(kNeverPattern);
  if (!dfa) return fail(std::move(dfa.error()));
  if (auto r = add_charged_plan_bytes(charged, dfa_heap_bytes(*dfa), limit); !r) {
    return fail(std::move(r.error()));
  }
  auto id = append_plan_node(table, NodePlan(NodePlan::Regular{std::move(*dfa)}), charged, limit);
  if (!id) return fail(std::move(id.error()));
  never_node = *id;
  return *id;
}

// Every member is classified before anything changes, so a rejected cycle leaves the table
// untouched.
Result<void> check_plan_recursion(std::vector<NodePlan>& table, std::span<const NodeId> members,
                                  std::span<const std::uint32_t> member_index,
                                  RecursionCheck& check) {
  bool any = false;
  bool all = false;
  for (const NodeId m : members) {
    if (m >= table.size()) return fail(malformed_structured_ir("same-instance node is invalid"));
    if (auto decided = classify_member(table[m], check.anchors, any, all)) {
      return fail(std::move(*decided));
    }
  }

  std::vector<NodeId> targets;
  if (!any) {
    // References and allOf only: the least fixed point admits nothing.
    auto never = never_matching_node(table, check.charged, check.limit, check.never_node);
    if (!never) return fail(std::move(never.error()));
    if (!try_resize(targets, members.size(), *never)) return fail(plan_allocation_error());
  } else if (!all) {
    // References and anyOf: every member admits what some exit of the component admits.
    std::vector<NodeId> exits;
    // Exits are the children of members that lie outside the component, collected with geometric
    // growth starting from 8.
    for (const NodeId m : members) {
      const NodePlan& plan = table[m];
      const std::uint64_t count = same_instance_child_count(plan);
      for (std::uint64_t k = 0; k < count; ++k) {
        const SameInstanceChild child = same_instance_child(plan, k);
        if (child.edge == SameInstanceEdge::End || is_member(member_index, child.node)) continue;
        if (exits.size() == exits.capacity() &&
            !try_reserve(exits, std::max<std::size_t>(8, 2 * exits.size()))) {
          return fail(plan_allocation_error());
        }
        exits.push_back(child.node);
      }
    }
    // Sorting and deduplication stop an exit shared by several members from being counted twice.
    // One exit becomes the target directly, none gives the never node, and several give one
    // appended anyOf that all members share. Example: {7, 4, 7} becomes anyOf[4, 7].
    std::sort(exits.begin(), exits.end());
    exits.erase(std::unique(exits.begin(), exits.end()), exits.end());
    Result<NodeId> target = exits.size() == 1 ? Result<NodeId>(exits.front())
                            : exits.empty()
                                ? never_matching_node(table, check.charged, check.limit,
                                                      check.never_node)
                                : append_combinator(table, CombinatorMode::Any, exits,
                                                    check.charged, check.limit);
    if (!target) return fail(std::move(target.error()));
    if (!try_resize(targets, members.size(), *target)) return fail(plan_allocation_error());
  } else if (auto solved = solve_component(table, members, member_index, check, targets);
             !solved) {
    return solved;
  }

  // Each member becomes a reference to its target. A combinator member's branch charge is refunded
  // (saturating, so it never drops below zero), while its slot stays charged because the slot
  // remains.
  for (std::size_t i = 0; i < members.size(); ++i) {
    NodePlan& plan = table[members[i]];
    if (const auto* c = plan.as<NodePlan::Combinator>()) {
      check.charged = saturating_sub(check.charged, kBytesPerBranch * c->branches.size());
    }
    plan = NodePlan(NodePlan::Reference{targets[i]});
  }
  return {};
}

// Finds every strongly connected component of the edges between planned nodes and rewrites each
// cycle through check_plan_recursion. Nodes that this rewriting appends lie at or past n and are
// never visited.
Result<void> build_same_instance_graph(std::vector<NodePlan>& table,
                                       std::span<const std::uint8_t> planned,
                                       std::uint64_t node_count, std::uint64_t& charged,
                                       std::uint64_t limit, const DynamicAnchorTable& anchors,
                                       std::uint64_t work_limit) {
  // Nodes past the planned table count as unplanned.
  const std::uint64_t n = std::min<std::uint64_t>(node_count, planned.size());
  if (n > kMaxNodeId) return fail(plan_allocation_error());
  const auto is_planned = [&](NodeId id) { return id < n && planned[id] != 0; };

  // 1. Every edge between planned nodes.
  std::uint64_t edge_count = 0;
  // Every child of a planned node must be a real edge to a planned node below n. Steps 3 to 5
  // index by child ids without further checks.
  for (NodeId v = 0; v < n; ++v) {
    if (planned[v] == 0) continue;
    if (v >= table.size()) return fail(malformed_structured_ir("same-instance node is invalid"));
    const std::uint64_t count = same_instance_child_count(table[v]);
    for (std::uint64_t k = 0; k < count; ++k) {
      const SameInstanceChild child = same_instance_child(table[v], k);
      if (child.edge == SameInstanceEdge::End) {
        return fail(malformed_structured_ir("same-instance edge is invalid"));
      }
      if (!is_planned(child.node)) {
        return fail(malformed_structured_ir("reachable same-instance child is not compiled"));
      }
      ++edge_count;
    }
  }

  // 2. The working tables, checked before they exist and never charged.
  const auto node_bytes = checked_mul(kGraphBytesPerNode, n);
  const auto edge_bytes = checked_mul(kGraphBytesPerEdge, edge_count);
  // The same test as the context's budget test, but against charged alone. Overflow of any product
  // or sum is the allocation error.
  auto sum = node_bytes && edge_bytes ? checked_add(charged, *node_bytes) : std::nullopt;
  if (sum) sum = checked_add(*sum, kGraphBytesFixed);
  if (sum) sum = checked_add(*sum, *edge_bytes);
  if (!sum) return fail(plan_allocation_error());
  if (*sum > limit) return fail(plan_bytes_error(*sum, limit));

  // 3. Reverse adjacency: each node's parents, ascending.
  std::vector<std::uint32_t> parent_offsets;
  std::vector<NodeId> parents;
  std::vector<std::uint32_t> fill;
  if (!try_resize(parent_offsets, n + 1, 0u) || !try_resize(parents, edge_count, NodeId{0}) ||
      !try_resize(fill, n, 0u)) {
    return fail(plan_allocation_error());
  }
  for (NodeId v = 0; v < n; ++v) {
    if (planned[v] == 0) continue;
    const std::uint64_t count = same_instance_child_count(table[v]);
    for (std::uint64_t k = 0; k < count; ++k) ++parent_offsets[same_instance_child(table[v], k).node + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) parent_offsets[v + 1] += parent_offsets[v];
  for (NodeId v = 0; v < n; ++v) {
    if (planned[v] == 0) continue;
    const std::uint64_t count = same_instance_child_count(table[v]);
    for (std::uint64_t k = 0; k < count; ++k) {
      const NodeId child = same_instance_child(table[v], k).node;
      parents[parent_offsets[child] + fill[child]++] = v;
    }
  }
  // Releases the fill counts before the next tables are allocated.
  fill = {};

  // 4. Finish order of a depth-first search over the children.
  struct Frame {
    NodeId node = 0;
    std::uint64_t next = 0;
  };
  std::vector<std::uint8_t> state;  // 0 unseen, 1 seen, 2 assigned to a component
  std::vector<NodeId> finish;
  std::vector<Frame> stack;
  if (!try_resize(state, n, std::uint8_t{0}) || !try_reserve(finish, n) ||
      !try_reserve(stack, n)) {
    return fail(plan_allocation_error());
  }
  // An iterative depth-first search: each frame walks its children through next, and a node is
  // finished once every child has been tried. The stack was reserved for n entries, and each node
  // is pushed at most once, so push_back never reallocates.
  for (NodeId root = 0; root < n; ++root) {
    if (planned[root] == 0 || state[root] != 0) continue;
    state[root] = 1;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < same_instance_child_count(table[top.node])) {
        const NodeId child = same_instance_child(table[top.node], top.next++).node;
        if (state[child] == 0) {
          state[child] = 1;
          stack.push_back({child, 0});
        }
        continue;
      }
      finish.push_back(top.node);
      stack.pop_back();
    }
  }
  stack = {};

  // 5. Components over the parents, sources of the component graph first.
  std::vector<std::uint32_t> member_index;
  std::vector<NodeId> component;
  if (!try_resize(member_index, n, 0u) || !try_reserve(component, n)) {
    return fail(plan_allocation_error());
  }
  std::optional<NodeId> never_node;
  // One RecursionCheck serves every component, so its work count and its never-matching node carry
  // over from one component to the next.
  RecursionCheck rc{charged, limit, never_node, anchors, 0, work_limit};
  for (std::size_t f = finish.size(); f-- > 0;) {
    const NodeId start = finish[f];
    if (state[start] == 2) continue;
    component.clear();
    component.push_back(start);
    state[start] = 2;
    for (std::size_t i = 0; i < component.size(); ++i) {
      const NodeId u = component[i];
      for (std::uint32_t p = parent_offsets[u]; p < parent_offsets[u + 1]; ++p) {
        if (state[parents[p]] == 2) continue;
        state[parents[p]] = 2;
        component.push_back(parents[p]);
      }
    }
    // A lone node is a cycle only through a self edge. Without one it is skipped.
    if (component.size() == 1) {
      ChildCursor cursor{0, same_instance_child_count(table[start])};
      if (!same_instance_self_edge(table, start, cursor)) continue;
    }
    for (std::size_t i = 0; i < component.size(); ++i) {
      member_index[component[i]] = static_cast<std::uint32_t>(i + 1);
    }
    auto checked = check_plan_recursion(table, component, member_index, rc);
    if (!checked) return checked;
    // member_index is cleared so the next component starts with no members.
    for (const NodeId m : component) member_index[m] = 0;
  }
  return {};
}

// Counts the Object plans on every path from root through same-instance children. A subgraph
// reached along several edges is counted once per edge, through its memoised sum. Example: two
// branches that both reach one object count 2.
Result<std::uint64_t> count_key_cursors(std::span<const NodePlan> table, NodeId root,
                                        std::uint64_t limit) {
  if (root >= table.size()) return fail(malformed_structured_ir("key-cursor node is invalid"));
  struct Frame {
    NodeId node = 0;
    std::uint64_t next = 0;
    std::uint64_t sum = 0;
  };
  std::vector<std::uint64_t> memo;
  std::vector<std::uint8_t> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<Frame> stack;
  if (!try_resize(memo, table.size(), std::uint64_t{0}) ||
      !try_resize(state, table.size(), std::uint8_t{0}) || !try_reserve(stack, 64)) {
    return fail(plan_allocation_error());
  }
  // An overflow is the allocation error. Passing the limit is the ActiveValidators limit error
  // with the tested total as observed.
  const auto add = [limit](std::uint64_t& sum, std::uint64_t amount) -> Result<void> {
    const auto total = checked_add(sum, amount);
    if (!total) return fail(plan_allocation_error());
    if (*total > limit) {
      return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kPlanBytesMessage)
                      .with_limit(LimitKind::ActiveValidators, *total, limit));
    }
    sum = *total;
    return {};
  };
  const auto enter = [&](NodeId id) -> Result<void> {
    Frame frame{id, 0, 0};
    state[id] = 1;
    if (table[id].is<NodePlan::Object>()) {
      if (auto r = add(frame.sum, 1); !r) return r;
    }
    // The stack doubles from 64 through a fallible reserve. The caller's `top` is not used after
    // enter, which may move the stack.
    if (stack.size() == stack.capacity() && !try_reserve(stack, 2 * stack.size())) {
      return fail(plan_allocation_error());
    }
    stack.push_back(frame);
    return {};
  };
  if (auto r = enter(root); !r) return fail(std::move(r.error()));
  std::uint64_t result = 0;
  // A child's count is added to its parent when the child is finished (or found memoised).
  while (!stack.empty()) {
    Frame& top = stack.back();
    const NodePlan& plan = table[top.node];
    if (top.next < same_instance_child_count(plan)) {
      const NodeId child = same_instance_child(plan, top.next++).node;
      if (child >= table.size()) {
        return fail(malformed_structured_ir("key-cursor node is invalid"));
      }
      if (state[child] == 2) {
        if (auto r = add(top.sum, memo[child]); !r) return fail(std::move(r.error()));
      } else if (state[child] == 1) {
        // A child still on the path means a cycle that the graph rewrite should already have
        // removed.
        return fail(malformed_structured_ir("same-instance cycle was not resolved"));
      } else if (auto r = enter(child); !r) {
        return fail(std::move(r.error()));
      }
      continue;
    }
    // The frame is copied before pop_back invalidates the reference to it.
    const Frame done = top;
    stack.pop_back();
    state[done.node] = 2;
    memo[done.node] = done.sum;
    // The root finishing last makes its sum the result, and every other frame adds its sum to its
    // parent's.
    if (stack.empty()) {
      result = done.sum;
    } else if (auto r = add(stack.back().sum, done.sum); !r) {
      return fail(std::move(r.error()));
    }
  }
  return result;
}

}  // namespace velquarix
