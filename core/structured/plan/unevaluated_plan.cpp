// Unevaluated plans and the finite-key scope: the pre-scan, the walk over the nodes applying to
// one object, the pattern automata, the name trie with its candidate rows, and the final charge.

#include "core/structured/plan/unevaluated_plan.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/frontend/pattern/ecma_pattern_dfa.hpp"
#include "core/ir/run_range.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/detail/plan_ir_views.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
// Per node of the IR: its visited byte and one stack slot.
constexpr std::uint64_t kWalkBytesPerNode = 5;
// Per property or pattern record of the IR: one collected reference.
constexpr std::uint64_t kWalkBytesPerRecord = 8;
// The worst-case build of the trie: per trie node (at most T + 1) its working record and row.
constexpr std::uint64_t kTrieBuildBytesPerNode = 44;
constexpr std::uint64_t kTrieBuildBytesPerEdge = 16;
// What a finished scope keeps, per item.
constexpr std::uint64_t kTrieNodeBytes = 12;
constexpr std::uint64_t kTrieEdgeBytes = 8;
constexpr std::uint64_t kNameOffsetBytes = 4;
constexpr std::uint64_t kCandidateWordBytes = 8;

// Whether `amount` more reserved bytes fit the budget: the allocation error when the sum
// overflows, false when it passes the limit.
Result<bool> fits(const PlanBuildContext& context, std::uint64_t amount) {
  auto sum = checked_add(context.charged, context.held);
  if (sum) sum = checked_add(*sum, context.reserved);
  if (sum) sum = checked_add(*sum, amount);
  if (!sum) return fail(plan_allocation_error());
  return *sum <= context.limits.plan_bytes;
}

// Reserves `amount` when it fits (see `fits`); true when reserved.
Result<bool> reserve_if_fits(PlanBuildContext& context, std::uint64_t amount) {
  auto ok = fits(context, amount);
  if (!ok || !*ok) return ok;
  if (auto r = reserve_plan_bytes(context, amount); !r) return fail(std::move(r.error()));
  return true;
}

// Appends with a fallible doubling growth: false when the allocation is refused.
template <class T>
bool push(std::vector<T>& v, T value) {
  if (v.size() == v.capacity() && !try_reserve(v, std::max<std::size_t>(16, 2 * v.size()))) {
    return false;
  }
  v.push_back(value);
  return true;
}

// Puts the context's reservation back at its value on entry whenever the planner returns.
class ReservationRestore {
 public:
  explicit ReservationRestore(PlanBuildContext& context) noexcept
      : context_(context), entry_(context.reserved) {}
  ~ReservationRestore() { context_.reserved = entry_; }
  ReservationRestore(const ReservationRestore&) = delete;
  ReservationRestore& operator=(const ReservationRestore&) = delete;
  void restore() noexcept { context_.reserved = entry_; }

 private:
  PlanBuildContext& context_;
  std::uint64_t entry_;
};

// What the walk found: the names and patterns of every captured node, in collection order.
struct Collected {
  std::vector<StrRef> names;
  std::vector<StrRef> patterns;
};

// Step 1: every object run within the property records; P + Q, the records the walk may collect.
Result<std::uint64_t> prescan_records(const SchemaIR& ir) {
  std::uint64_t records = 0;
  const auto add = [&](Run run) {
    const auto sum = checked_add<std::uint64_t>(records, run.count);
    if (sum) records = *sum;
    return sum.has_value();
  };
  for (const Node& node : ir.nodes) {
    if (const auto* o = node.as<node::Object>()) {
      if (!run_in_range(o->fields, ir.props.size())) {
        return fail(malformed_structured_ir("finite-key object property slice"));
      }
      if (!add(o->fields)) return fail(plan_allocation_error());
    } else if (const auto* o = node.as<node::OpenObject>()) {
      if (!run_in_range(o->properties, ir.props.size())) {
        return fail(malformed_structured_ir("finite-key open-object property slice"));
      }
      if (!run_in_range(o->pattern_properties, ir.props.size())) {
        return fail(malformed_structured_ir("finite-key pattern property slice"));
      }
      if (!add(o->properties) || !add(o->pattern_properties)) return fail(plan_allocation_error());
    }
  }
  return records;
}

// The walk of step 3 on an explicit stack: true when every node it meets is captured.
class ScopeWalk {
 public:
  explicit ScopeWalk(const SchemaIR& ir) : ir_(ir) {}

  Result<bool> run(NodeId applicator, Collected& out) {
    if (!try_resize(visited_, ir_.nodes.size(), std::uint8_t{0})) {
      return fail(plan_allocation_error());
    }
    if (!push_node(applicator)) return fail(plan_allocation_error());
    while (!stack_.empty()) {
      const NodeId id = stack_.back();
      stack_.pop_back();
      if (id >= ir_.nodes.size()) return fail(malformed_structured_ir("finite-key scope node"));
      auto captured = visit(ir_.nodes[id], out);
      if (!captured || !*captured) return captured;
    }
    return true;
  }

 private:
  // Pushes a node not yet visited; an id out of range is pushed and refused when popped.
  bool push_node(NodeId id) {
    if (id < visited_.size()) {
      if (visited_[id] != 0) return true;
      visited_[id] = 1;
    }
    return push(stack_, id);
  }

  Result<void> push_dependents(Run run) {
    if (!run_in_range(run, ir_.props.size())) {
      return fail(malformed_structured_ir("finite-key dependent schema slice"));
    }
    for (const PropRecord& r : detail::prop_run(ir_, run)) {
      if (!push_node(r.value)) return fail(plan_allocation_error());
    }
    return {};
  }

  // The names of properties whose value can be satisfied.
  Result<void> collect_names(Run run, std::string_view slice_detail, Collected& out) {
    if (!run_in_range(run, ir_.props.size())) return fail(malformed_structured_ir(slice_detail));
    for (const PropRecord& r : detail::prop_run(ir_, run)) {
      if (r.value >= ir_.nodes.size()) {
        return fail(malformed_structured_ir("finite-key property value node"));
      }
      if (detail::is_never(ir_, r.value)) continue;
      if (!push(out.names, r.name)) return fail(plan_allocation_error());
    }
    return {};
  }

  Result<bool> visit(const Node& node, Collected& out) {
    switch (node.kind()) {
      case NodeKind::Object: {
        const auto& o = *node.as<node::Object>();
        if (auto r = collect_names(o.fields, "finite-key object property slice", out); !r) {
          return fail(std::move(r.error()));
        }
        if (auto r = push_dependents(o.dependent_schemas); !r) return fail(std::move(r.error()));
        return true;
      }
      case NodeKind::OpenObject: {
        const auto& o = *node.as<node::OpenObject>();
        if (!run_in_range(o.pattern_properties, ir_.props.size())) {
          return fail(malformed_structured_ir("finite-key pattern property slice"));
        }
        const auto patterns = detail::prop_run(ir_, o.pattern_properties);
        // A key matching an unsatisfiable pattern is refused, not left unevaluated: the scope
        // would have to subtract it.
        for (const PropRecord& r : patterns) {
          if (detail::is_never(ir_, r.value)) return false;
        }
        for (const PropRecord& r : patterns) {
          if (!push(out.patterns, r.name)) return fail(plan_allocation_error());
        }
        // additionalProperties true or a subschema evaluates every other key.
        if (o.additional.policy == AdditionalPolicy::True ||
            o.additional.policy == AdditionalPolicy::Schema) {
          return false;
        }
        if (auto r = collect_names(o.properties, "finite-key known property slice", out); !r) {
          return fail(std::move(r.error()));
        }
        if (auto r = push_dependents(o.dependent_schemas); !r) return fail(std::move(r.error()));
        return true;
      }
      case NodeKind::Union:
      case NodeKind::Intersection:
      case NodeKind::ExactlyOne: {
        const Run run = node.is<node::Union>()          ? node.as<node::Union>()->branches
                        : node.is<node::Intersection>() ? node.as<node::Intersection>()->branches
                                                        : node.as<node::ExactlyOne>()->branches;
        if (!run_in_range(run, ir_.node_refs.size())) {
          return fail(malformed_structured_ir("finite-key combinator branch slice"));
        }
        for (std::uint64_t i = run.start; i < std::uint64_t{run.start} + run.count; ++i) {
          if (!push_node(ir_.node_refs[i])) return fail(plan_allocation_error());
        }
        return true;
      }
      case NodeKind::Ref: {
        // A plain reference has one fixed target, which evaluates what it evaluates anywhere.
        const std::uint32_t slot = node.as<node::Ref>()->slot;
        if (slot >= ir_.def_targets.size()) {
          return fail(malformed_structured_ir("finite-key reference slot"));
        }
        if (!push_node(ir_.def_targets[slot])) return fail(plan_allocation_error());
        return true;
      }
      case NodeKind::DynamicRef:
      case NodeKind::Unsupported:
        // What a dynamic reference evaluates is known only at run time.
        return false;
      case NodeKind::Unevaluated: {
        const auto& u = *node.as<node::Unevaluated>();
        // A nested unevaluatedProperties other than false evaluates keys of its own.
        if (u.kind == UnevaluatedKind::Properties && !detail::is_never(ir_, u.schema)) return false;
        if (!push_node(u.inner)) return fail(plan_allocation_error());
        return true;
      }
      default:
        // Scalars, arrays and tuples evaluate no key; a Not's evaluations are dropped.
        return true;
    }
  }

  const SchemaIR& ir_;
  std::vector<std::uint8_t> visited_;
  std::vector<NodeId> stack_;
};

// Step 4: one automaton per pattern; nothing when a reservation does not fit.
Result<bool> compile_patterns(const SchemaIR& ir, std::span<const StrRef> patterns,
                              PlanBuildContext& context, FiniteKeyScope& scope) {
  if (!try_reserve(scope.pattern_automata, patterns.size())) return fail(plan_allocation_error());
  for (const StrRef ref : patterns) {
    const auto text = ir.str_at(ref);
    if (!text) return fail(malformed_structured_ir("finite-key pattern regex"));
    const auto estimate = pattern_automaton_reserve(text->size());
    if (!estimate) return fail(std::move(estimate.error()));
    auto reserved = reserve_if_fits(context, *estimate);
    if (!reserved || !*reserved) return reserved;
    auto dfa = compile_ecma_pattern_dfa(*text);
    if (!dfa) return fail(std::move(dfa.error()));
    if (auto r = release_plan_bytes(context, *estimate); !r) return fail(std::move(r.error()));
    auto kept = reserve_if_fits(context, dfa_retained_bytes(*dfa));
    if (!kept || !*kept) return kept;
    scope.pattern_automata.push_back(std::move(*dfa));
  }
  return true;
}

// Node ids of the trie under construction: each node's out-edges as a singly linked list in
// creation order, laid out sorted afterwards.
struct TrieBuild {
  std::vector<std::uint32_t> first_edge;  // per node; kNone when it has none
  std::vector<std::uint8_t> terminal;     // per node
  std::vector<FiniteKeyTrieEdge> edges;   // creation order
  std::vector<std::uint32_t> next_edge;   // per edge: the next out-edge of the same node
  std::vector<std::uint32_t> edge_source;  // per edge
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
};

// Steps 6 and 7: the trie of the names in collection order, then the name blob and offsets.
Result<void> build_trie(const SchemaIR& ir, std::span<const StrRef> names, std::uint64_t total,
                        FiniteKeyScope& scope) {
  TrieBuild t;
  // At most one node per name byte plus the root, and one edge per node but the root.
  if (!try_reserve(t.first_edge, total + 1) || !try_reserve(t.terminal, total + 1) ||
      !try_reserve(t.edges, total) || !try_reserve(t.next_edge, total) ||
      !try_reserve(t.edge_source, total) || !try_reserve(scope.name_bytes, total) ||
      !try_reserve(scope.name_offsets, names.size() + 1)) {
    return fail(plan_allocation_error());
  }
  t.first_edge.push_back(TrieBuild::kNone);
  t.terminal.push_back(0);
  scope.name_offsets.push_back(0);
  for (const StrRef ref : names) {
    const auto text = ir.str_at(ref);
    if (!text) return fail(malformed_structured_ir("finite-key property name"));
    std::uint32_t at = 0;
    for (const char c : *text) {
      const auto byte = static_cast<std::uint8_t>(c);
      std::uint32_t e = t.first_edge[at];
      while (e != TrieBuild::kNone && t.edges[e].byte != byte) e = t.next_edge[e];
      if (e == TrieBuild::kNone) {
        if (t.first_edge.size() >= kU32Limit) return fail(plan_allocation_error());
        const auto child = static_cast<std::uint32_t>(t.first_edge.size());
        e = static_cast<std::uint32_t>(t.edges.size());
        t.edges.push_back(FiniteKeyTrieEdge{byte, child});
        t.edge_source.push_back(at);
        // New edges go to the front; the layout sorts them.
        t.next_edge.push_back(t.first_edge[at]);
        t.first_edge[at] = e;
        t.first_edge.push_back(TrieBuild::kNone);
        t.terminal.push_back(0);
      }
      at = t.edges[e].target;
    }
    t.terminal[at] = 1;
    scope.name_bytes.insert(scope.name_bytes.end(), text->begin(), text->end());
    if (scope.name_bytes.size() >= kU32Limit) return fail(plan_allocation_error());
    scope.name_offsets.push_back(static_cast<std::uint32_t>(scope.name_bytes.size()));
  }

  // Lay the edges out node by node, each node's ascending by byte.
  const std::size_t node_count = t.first_edge.size();
  if (!try_resize(scope.trie_nodes, node_count) ||
      !try_resize(scope.trie_edges, t.edges.size())) {
    return fail(plan_allocation_error());
  }
  for (const std::uint32_t source : t.edge_source) ++scope.trie_nodes[source].edge_count;
  std::uint64_t start = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    FiniteKeyTrieNode& node = scope.trie_nodes[n];
    if (start >= kU32Limit) return fail(plan_allocation_error());
    node.edge_start = static_cast<std::uint32_t>(start);
    node.terminal = t.terminal[n] != 0;
    std::uint32_t placed = 0;
    for (std::uint32_t e = t.first_edge[n]; e != TrieBuild::kNone; e = t.next_edge[e]) {
      scope.trie_edges[start + placed++] = t.edges[e];
    }
    const auto first = scope.trie_edges.begin() + static_cast<std::ptrdiff_t>(start);
    std::sort(first, first + placed, [](const FiniteKeyTrieEdge& a, const FiniteKeyTrieEdge& b) {
      return a.byte < b.byte;
    });
    start += placed;
  }
  return {};
}

// Step 8: row 0 holds every name; each node on a name's path holds that name's bit.
Result<void> fill_candidates(FiniteKeyScope& scope) {
  const std::uint64_t names = scope.name_offsets.size() - 1;
  const std::uint64_t w = detail::bit_words(names);
  scope.words_per_row = static_cast<std::uint32_t>(w);
  const auto words = checked_mul<std::uint64_t>(scope.trie_nodes.size(), w);
  if (!words || !try_resize(scope.candidates, *words, std::uint64_t{0})) {
    return fail(plan_allocation_error());
  }
  for (std::uint64_t j = 0; j < names; ++j) {
    const std::uint64_t word = j / 64;
    const std::uint64_t bit = std::uint64_t{1} << (j % 64);
    scope.candidates[word] |= bit;
    std::uint32_t at = 0;
    for (std::uint32_t p = scope.name_offsets[j]; p < scope.name_offsets[j + 1]; ++p) {
      // Every name's path exists: the trie was built from these bytes.
      at = *finite_key_trie_step(scope, at, scope.name_bytes[p]);
      scope.candidates[std::uint64_t{at} * w + word] |= bit;
    }
  }
  return {};
}

}  // namespace

Result<UnevaluatedPlan> plan_unevaluated(const SchemaIR& ir, const node::Unevaluated& node,
                                         PlanBuildContext& context) {
  const std::uint64_t n = ir.nodes.size();
  if (node.inner >= n || node.schema >= n) {
    return fail(malformed_structured_ir("unevaluated child node"));
  }
  schedule_node(context, node.inner);
  schedule_node(context, node.schema);
  UnevaluatedPlan plan;
  plan.applicator = node.inner;
  plan.schema = node.schema;
  plan.kind = node.kind;
  plan.schema_is_never = detail::is_never(ir, node.schema);
  plan.schema_takes_every_value = covered_value_classes(ir, node.schema) == kAllValueClasses;
  if (plan.schema_is_never && node.kind == UnevaluatedKind::Properties) {
    auto scope = plan_finite_key_scope(ir, node.inner, context);
    if (!scope) return fail(std::move(scope.error()));
    plan.finite_key_scope = std::move(*scope);
  }
  return plan;
}

Result<std::uint64_t> sum_name_bytes(const SchemaIR& ir, std::span<const StrRef> names) {
  std::uint64_t total = 0;
  for (const StrRef ref : names) {
    const auto text = ir.str_at(ref);
    if (!text) return fail(malformed_structured_ir("finite-key property name"));
    const auto sum = checked_add<std::uint64_t>(total, text->size());
    if (!sum) return fail(plan_allocation_error());
    total = *sum;
  }
  return total;
}

std::optional<std::uint32_t> finite_key_trie_step(const FiniteKeyScope& scope, std::uint32_t node,
                                                  std::uint8_t byte) noexcept {
  if (node >= scope.trie_nodes.size()) return std::nullopt;
  const FiniteKeyTrieNode& n = scope.trie_nodes[node];
  if (std::uint64_t{n.edge_start} + n.edge_count > scope.trie_edges.size()) return std::nullopt;
  const auto first = scope.trie_edges.begin() + n.edge_start;
  const auto last = first + n.edge_count;
  const auto it = std::lower_bound(
      first, last, byte, [](const FiniteKeyTrieEdge& e, std::uint8_t b) { return e.byte < b; });
  if (it == last || it->byte != byte) return std::nullopt;
  return it->target;
}

std::uint64_t finite_key_scope_bytes(const FiniteKeyScope& scope) noexcept {
  std::uint64_t total = 0;
  for (const ByteDfa& dfa : scope.pattern_automata) {
    total = saturating_add(total, dfa_retained_bytes(dfa));
  }
  total = saturating_add(total, saturating_mul<std::uint64_t>(kTrieNodeBytes,
                                                             scope.trie_nodes.size()));
  total = saturating_add(total, saturating_mul<std::uint64_t>(kTrieEdgeBytes,
                                                             scope.trie_edges.size()));
  total = saturating_add<std::uint64_t>(total, scope.name_bytes.size());
  total = saturating_add(total, saturating_mul<std::uint64_t>(kNameOffsetBytes,
                                                             scope.name_offsets.size()));
  total = saturating_add(total, saturating_mul<std::uint64_t>(kCandidateWordBytes,
                                                             scope.candidates.size()));
  return total;
}

Result<std::optional<FiniteKeyScope>> plan_finite_key_scope(const SchemaIR& ir,
                                                            NodeId applicator,
                                                            PlanBuildContext& context) {
  using Out = std::optional<FiniteKeyScope>;
  ReservationRestore restore(context);

  // 1-2. The walk's tables, estimated from the IR's object records.
  if (!context.finite_key_records) {
    auto counted = prescan_records(ir);
    if (!counted) return fail(std::move(counted.error()));
    context.finite_key_records = *counted;
  }
  const std::optional<std::uint64_t>& records = context.finite_key_records;
  const auto node_part = checked_mul<std::uint64_t>(kWalkBytesPerNode, ir.nodes.size());
  const auto record_part = checked_mul<std::uint64_t>(kWalkBytesPerRecord, *records);
  const auto walk_bytes =
      node_part && record_part ? checked_add(*node_part, *record_part) : std::nullopt;
  if (!walk_bytes) return fail(plan_allocation_error());
  auto reserved = reserve_if_fits(context, *walk_bytes);
  if (!reserved) return fail(std::move(reserved.error()));
  if (!*reserved) return Out();

  // 3. The nodes applying to the same object.
  Collected collected;
  {
    ScopeWalk walk(ir);
    auto captured = walk.run(applicator, collected);
    if (!captured) return fail(std::move(captured.error()));
    if (!*captured) return Out();
  }

  // 4. The patterns.
  FiniteKeyScope scope;
  auto compiled = compile_patterns(ir, collected.patterns, context, scope);
  if (!compiled) return fail(std::move(compiled.error()));
  if (!*compiled) return Out();

  // 5. The trie at its worst case: one node per name byte.
  auto total = sum_name_bytes(ir, collected.names);
  if (!total) return fail(std::move(total.error()));
  const std::uint64_t t = *total;
  if (t == std::numeric_limits<std::uint64_t>::max()) return fail(plan_allocation_error());
  const std::uint64_t name_count = collected.names.size();
  const std::uint64_t w = detail::bit_words(name_count);
  std::optional<std::uint64_t> trie_bytes = checked_mul(kTrieBuildBytesPerNode, t + 1);
  const auto add = [&](std::optional<std::uint64_t> part) {
    trie_bytes = trie_bytes && part ? checked_add(*trie_bytes, *part) : std::nullopt;
  };
  add(checked_mul(kTrieBuildBytesPerEdge, t));
  add(t);
  add(name_count + 1 > name_count ? checked_mul(kNameOffsetBytes, name_count + 1) : std::nullopt);
  const auto rows = checked_mul(kCandidateWordBytes, t + 1);
  add(rows ? checked_mul(*rows, w) : std::nullopt);
  if (!trie_bytes) return fail(plan_allocation_error());
  reserved = reserve_if_fits(context, *trie_bytes);
  if (!reserved) return fail(std::move(reserved.error()));
  if (!*reserved) return Out();

  // 6-8.
  if (auto r = build_trie(ir, collected.names, t, scope); !r) return fail(std::move(r.error()));
  if (auto r = fill_candidates(scope); !r) return fail(std::move(r.error()));

  // 9-10. Every reservation ends; what the scope keeps is charged, or the build fails.
  restore.restore();
  if (auto r = charge_plan_bytes(context, finite_key_scope_bytes(scope)); !r) {
    return fail(std::move(r.error()));
  }
  return Out(std::move(scope));
}

}  // namespace velquarix
