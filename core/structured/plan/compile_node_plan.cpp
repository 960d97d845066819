// Node plans: the automaton attempt, the scalar plans (String, Number, tracked constants and
// enums) and the structural plans of objects, arrays, combinators, negations and references.

#include "core/structured/plan/compile_node_plan.hpp"

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/compile/compile_node.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/ir/run_range.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/routing/routing.hpp"
#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/combinator_plan.hpp"
#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "core/structured/plan/string_plan.hpp"
#include "core/structured/plan/unevaluated_plan.hpp"
#include "core/structured/plan/value_exact.hpp"
#include "core/structured/plan/value_cover.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kMaxLiteralLength = std::uint64_t{1} << 32;
// A single-literal enumeration costs its bytes plus its two offsets.
constexpr std::uint64_t kSingleLiteralOverhead = 8;
constexpr std::string_view kProductCapMessage = "product cap";
constexpr std::string_view kThisNodeShape = "this node shape";

// One JSON number, optional JSON whitespace around it.
constexpr std::string_view kNumberLexemePattern =
    R"RE([\x20\x09\x0A\x0D]*-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?[\x20\x09\x0A\x0D]*)RE";

std::optional<std::span<const NodeId>> node_ref_run(const SchemaIR& ir, Run run) noexcept {
  if (!run_in_range(run, ir.node_refs.size())) return std::nullopt;
  return std::span<const NodeId>(ir.node_refs).subspan(run.start, run.count);
}

bool string_literals_only(const SchemaIR& ir, Run run) noexcept {
  if (run.count == 0 || !run_in_range(run, ir.literals.size())) return false;
  for (std::uint64_t i = run.start; i < std::uint64_t{run.start} + run.count; ++i) {
    if (ir.literals[i].kind != ScalarLitKind::Str) return false;
  }
  return true;
}

// Kinds that keep the try-automaton flag when an unevaluated keyword observes them.
bool scalar_kind(NodeKind kind) noexcept {
  return kind <= NodeKind::Enum || kind == NodeKind::Not || kind == NodeKind::Unsupported;
}

// Every automaton charged here lives inside its plan-table slot, which pays for its record.
Result<void> charge_automaton(PlanBuildContext& context, const ByteDfa& dfa) {
  return charge_plan_bytes(context, dfa_heap_bytes(dfa));
}

// A string plan's pattern spread into its dense table when it is small enough, charged at four
// bytes a cell.
Result<void> attach_pattern_table(NodePlan::String& plan, PlanBuildContext& context) {
  if (!plan.pattern) return {};
  const ByteDfa& dfa = *plan.pattern;
  const std::uint64_t classes = dfa.class_count();
  const auto cells = checked_mul<std::uint64_t>(dfa.state_count(), classes);
  if (!cells || *cells > kDensePatternCells) return {};
  if (auto r = charge_plan_bytes(context, 4 * *cells); !r) return r;
  if (!try_reserve(plan.pattern_table, *cells)) return fail(plan_allocation_error());
  plan.pattern_table.assign(*cells, ByteDfa::kDead);
  const std::uint64_t states = dfa.state_count();
  for (std::uint64_t s = 0; s < states; ++s) {
    for (const ByteDfaEdge& e : dfa.row(static_cast<std::uint32_t>(s))) {
      plan.pattern_table[s * classes + e.class_id] = e.target;
    }
  }
  // Per state, how many continuation bytes (0x80 to 0xBF) in a row, up to 3, surely keep it
  // alive whichever they are: k when every such byte leads to a state sure of k - 1. The classes
  // those bytes fall in are the columns to look at.
  std::array<bool, 256> continuation_class{};
  for (std::uint32_t b = 0x80; b <= 0xBF; ++b) continuation_class[dfa.class_map()[b]] = true;
  std::vector<std::uint8_t> sure;
  if (!try_reserve(sure, states)) return fail(plan_allocation_error());
  sure.assign(states, 0);
  for (std::uint8_t k = 1; k <= kPatternSureBytesMax; ++k) {
    for (std::uint64_t s = 1; s < states; ++s) {
      bool all = sure[s] == k - 1;
      for (std::uint64_t c = 0; all && c < classes; ++c) {
        if (!continuation_class[c]) continue;
        const std::uint32_t t = plan.pattern_table[s * classes + c];
        all = t != ByteDfa::kDead && sure[t] >= k - 1;
      }
      if (all) sure[s] = k;
    }
  }
  for (std::uint32_t& cell : plan.pattern_table) {
    cell |= std::uint32_t{sure[cell]} << kPatternSureShift;
  }
  return {};
}

// A string plan's pattern and length bounds judged apart can take a prefix that no completion
// satisfies both (a pattern that still needs two letters, a maximum one character away). So the
// pattern becomes its product with the automaton of the allowed lengths, whose states all lie on
// a path to acceptance: every state the pattern reaches then has a completion of an allowed
// length, on every road that reads the pattern. Only within these bounds, and only where the
// product fits its caps and the plan's budget; otherwise the two stay apart as before (the
// README lists that case). The product's reservations are the caller's to release.
constexpr std::uint32_t kJoinedLengthMax = 256;
constexpr std::uint64_t kJoinedStatesMax = 65'536;

void join_length_into_pattern(NodePlan::String& plan, PlanBuildContext& context) {
  if (!plan.pattern || (!plan.max_length && plan.min_length == 0)) return;
  const std::uint32_t top = plan.max_length.value_or(plan.min_length);
  if (top > kJoinedLengthMax || plan.min_length > top ||
      plan.pattern->state_count() * (std::uint64_t{top} + 1) > kJoinedStatesMax) {
    return;
  }
  const std::string text = "(?s:.){" + std::to_string(plan.min_length) + "," +
                           (plan.max_length ? std::to_string(*plan.max_length) : "") + "}";
  auto lengths = compile_pattern_automaton(text, context);
  if (!lengths) return;
  std::vector<ByteDfa> operands;
  try {
    operands.reserve(2);
    operands.push_back(*plan.pattern);
    operands.push_back(std::move(*lengths));
  } catch (const std::bad_alloc&) {
    return;
  }
  auto joined = combine_pattern_automata(std::move(operands), ProductMode::All, context);
  if (!joined || !joined->has_value()) return;
  plan.pattern = std::move(**joined);
}

// Step 5: one automaton for the whole node. Nothing when a container's automaton passes a cap
// and the node falls back to a structural plan.
Result<std::optional<NodePlan>> automaton_attempt(const SchemaIR& ir, NodeId id, NodeKind kind,
                                                  PlanBuildContext& context) {
  if (auto r = reserve_plan_bytes(context, kNodeAutomatonReserve); !r) return fail(r.error());
  auto dfa = compile_node(ir, id);
  if (auto r = release_plan_bytes(context, kNodeAutomatonReserve); !r) return fail(r.error());
  if (!dfa) {
    const EngineError& e = dfa.error();
    if (e.code == ErrorCode::InternalLimitExceeded && e.stage == Stage::L3 &&
        detail::structural_fallback(kind)) {
      return std::optional<NodePlan>();
    }
    return fail(std::move(dfa.error()));
  }
  if (auto r = charge_automaton(context, *dfa); !r) return fail(r.error());
  return std::optional<NodePlan>(NodePlan(NodePlan::Regular{std::move(*dfa)}));
}

// Step 7: length bounds, and a pattern automaton for a whole-body pattern other than the
// canonical any-string body.
Result<NodePlan> string_plan(const SchemaIR& ir, const node::String& s, PlanBuildContext& context) {
  NodePlan::String plan;
  plan.max_length = s.max_length;
  plan.min_length = s.min_length.value_or(0);
  if (s.charset != Charset::Body) return NodePlan(std::move(plan));
  const auto text = ir.str_at(s.pattern);
  if (!text) return fail(malformed_structured_ir("string pattern string reference"));
  if (*text == JSON_STRING_BODY_PATTERN) return NodePlan(std::move(plan));
  const std::uint64_t reserved = context.reserved;
  auto dfa = compile_pattern_automaton(*text, context);
  if (!dfa) return fail(std::move(dfa.error()));
  plan.pattern.emplace(std::move(*dfa));
  join_length_into_pattern(plan, context);
  context.reserved = reserved;  // the estimates are released
  if (auto r = charge_automaton(context, *plan.pattern); !r) return fail(r.error());
  if (auto r = attach_pattern_table(plan, context); !r) return fail(r.error());
  return NodePlan(std::move(plan));
}

// Step 8: the node's constraints and the shared number lexeme, copied into the plan.
Result<NodePlan> number_plan(const node::Number& n, PlanBuildContext& context) {
  if (auto r = reserve_plan_bytes(context, kNodeAutomatonReserve); !r) return fail(r.error());
  auto shared = number_lexeme_automaton();
  if (!shared) return fail(std::move(shared.error()));
  std::optional<ByteDfa> lexeme;
  try {
    lexeme.emplace(**shared);
  } catch (const std::bad_alloc&) {
    return fail(plan_allocation_error());
  }
  if (auto r = release_plan_bytes(context, kNodeAutomatonReserve); !r) return fail(r.error());
  if (auto r = charge_automaton(context, *lexeme); !r) return fail(r.error());
  NodePlan::Number plan{n.minimum, n.maximum, n.multiple_of, n.integer_only, std::move(*lexeme)};
  plan.lexeme_table = number_lexeme_table();
  plan.bounds =
      summarize_number_bounds(plan.minimum, plan.maximum, plan.multiple_of, plan.integer_only);
  return NodePlan(std::move(plan));
}

// A tracked string constant: an enumeration of its one literal.
Result<NodePlan> single_literal_plan(const SchemaIR& ir, const node::StringConst& c,
                                     PlanBuildContext& context) {
  const auto text = ir.str_at(c.value);
  if (!text) return fail(malformed_structured_ir("string const literal"));
  if (text->size() >= kMaxLiteralLength) return fail(plan_allocation_error());
  const std::uint64_t bytes = text->size() + kSingleLiteralOverhead;
  if (auto r = test_plan_bytes(context, bytes); !r) return fail(r.error());
  NodePlan::StringEnum plan;
  if (!try_reserve(plan.literal_bytes, text->size()) || !try_reserve(plan.literal_offsets, 2)) {
    return fail(plan_allocation_error());
  }
  plan.literal_bytes.assign(text->begin(), text->end());
  plan.literal_offsets = {0, static_cast<std::uint32_t>(text->size())};
  if (auto r = charge_plan_bytes(context, bytes); !r) return fail(r.error());
  return NodePlan(std::move(plan));
}

Result<NodePlan> combinator(const SchemaIR& ir, CombinatorMode mode, Run branches,
                            PlanBuildContext& context) {
  auto plan = plan_combinator(ir, mode, node_ref_run(ir, branches), context);
  if (!plan) return fail(std::move(plan.error()));
  return NodePlan(std::move(*plan));
}

// An Intersection: one string plan when its branches allow, else an allOf combinator.
Result<NodePlan> intersection_plan(const SchemaIR& ir, const node::Intersection& n,
                                   PlanBuildContext& context) {
  const auto branches = node_ref_run(ir, n.branches);
  if (branches && string_intersection_applies(ir, *branches)) {
    const std::uint64_t reserved = context.reserved;
    auto plan = plan_string_intersection(ir, *branches, context);
    if (plan) join_length_into_pattern(*plan, context);
    context.reserved = reserved;
    if (plan) {
      if (plan->pattern) {
        if (auto r = charge_automaton(context, *plan->pattern); !r) return fail(r.error());
        if (auto r = attach_pattern_table(*plan, context); !r) return fail(r.error());
      }
      return NodePlan(std::move(*plan));
    }
    if (plan.error().code != ErrorCode::InternalLimitExceeded ||
        plan.error().message != kProductCapMessage) {
      return fail(std::move(plan.error()));
    }
  }
  return combinator(ir, CombinatorMode::All, n.branches, context);
}

Result<NodePlan> object_node_plan(const SchemaIR& ir, const ObjectPlanInput& input,
                                  PlanBuildContext& context) {
  auto plan = plan_object(ir, context, input);
  if (!plan) return fail(std::move(plan.error()));
  return NodePlan(std::move(*plan));
}

// Step 6: the structural plan of a node that is not one automaton.
Result<NodePlan> structural_plan(const SchemaIR& ir, const Node& node, PlanBuildContext& context) {
  const std::uint64_t n = ir.nodes.size();
  switch (node.kind()) {
    case NodeKind::String:
      return string_plan(ir, *node.as<node::String>(), context);
    case NodeKind::Enum: {
      if (!is_large_string_enum(ir, node)) return fail(unsupported_structured(kThisNodeShape));
      const Run run = node.as<node::Enum>()->literals;
      auto plan = plan_string_enum(ir, run.start, run.count, context);
      if (!plan) return fail(std::move(plan.error()));
      return NodePlan(std::move(*plan));
    }
    case NodeKind::Object: {
      const auto& object = *node.as<node::Object>();
      if (object.closure == ObjectClosure::Diagnostic) {
        return fail(unsupported_structured("open object"));
      }
      return object_node_plan(ir, object_plan_input(object), context);
    }
    case NodeKind::OpenObject:
      return object_node_plan(ir, object_plan_input(*node.as<node::OpenObject>()), context);
    case NodeKind::Array: {
      auto plan = plan_array(*node.as<node::Array>(), context.string_set_sizes, context);
      if (!plan) return fail(std::move(plan.error()));
      bound_array_by_values(ir, *plan);
      return NodePlan(std::move(*plan));
    }
    case NodeKind::Tuple: {
      auto plan = plan_tuple(ir, *node.as<node::Tuple>(), context);
      if (!plan) return fail(std::move(plan.error()));
      bound_array_by_values(ir, *plan);
      return NodePlan(std::move(*plan));
    }
    case NodeKind::Unevaluated: {
      auto plan = plan_unevaluated(ir, *node.as<node::Unevaluated>(), context);
      if (!plan) return fail(std::move(plan.error()));
      return NodePlan(std::move(*plan));
    }
    case NodeKind::Union:
      return combinator(ir, CombinatorMode::Any, node.as<node::Union>()->branches, context);
    case NodeKind::ExactlyOne:
      return combinator(ir, CombinatorMode::ExactlyOne, node.as<node::ExactlyOne>()->branches,
                        context);
    case NodeKind::Intersection:
      return intersection_plan(ir, *node.as<node::Intersection>(), context);
    case NodeKind::Not: {
      const NodeId child = node.as<node::Not>()->child;
      if (child >= n) return fail(malformed_structured_ir("not target node"));
      schedule_node(context, child);
      return NodePlan(NodePlan::Negation{child, covered_value_classes(ir, child)});
    }
    case NodeKind::Ref: {
      const std::uint32_t slot = node.as<node::Ref>()->slot;
      if (slot >= ir.def_targets.size()) {
        return fail(malformed_structured_ir("reference definition slot is invalid"));
      }
      const NodeId target = ir.def_targets[slot];
      schedule_node(context, target);
      return NodePlan(NodePlan::Reference{target});
    }
    case NodeKind::DynamicRef: {
      const auto& d = *node.as<node::DynamicRef>();
      if (d.target >= n) {
        return fail(malformed_structured_ir("dynamic reference initial target is invalid"));
      }
      schedule_node(context, d.target);
      return NodePlan(NodePlan::DynamicReference{d.target, d.anchor});
    }
    default:
      return fail(unsupported_structured(kThisNodeShape));
  }
}

// The node that a chain of references from `id` ends in; nothing when a slot or id is invalid or
// the chain is longer than the node count.
std::optional<NodeId> resolve_references(const SchemaIR& ir, NodeId id) noexcept {
  const std::uint64_t n = ir.nodes.size();
  for (std::uint64_t moves = 0;; ++moves) {
    if (id >= n) return std::nullopt;
    const auto* ref = ir.nodes[id].as<node::Ref>();
    if (ref == nullptr) return id;
    if (moves == n || ref->slot >= ir.def_targets.size()) return std::nullopt;
    id = ir.def_targets[ref->slot];
  }
}

void mark(std::vector<std::uint8_t>& tracked, NodeId id) noexcept {
  if (id < tracked.size()) tracked[id] |= detail::kTrackedValue;
}

// At a uniqueItems position `x`: an enumeration with array or object literals there, or among
// the branches of a union there (the form an enumeration with numbers takes), is read one branch
// per literal, so that a branch whose value the array holds already can be told apart.
void mark_unique_literals(const SchemaIR& ir, std::vector<std::uint8_t>& tracked,
                          NodeId x) noexcept {
  const auto end = resolve_references(ir, x);
  if (!end) return;
  const auto mark_enum = [&](NodeId id) {
    if (id >= ir.nodes.size() || id >= tracked.size()) return;
    const auto* e = ir.nodes[id].as<node::Enum>();
    if (e != nullptr && holds_container_literals(ir, *e)) tracked[id] |= detail::kUniqueLiterals;
  };
  mark_enum(*end);
  if (const auto* u = ir.nodes[*end].as<node::Union>()) {
    if (const auto branches = node_ref_run(ir, u->branches)) {
      for (const NodeId b : *branches) mark_enum(b);
    }
  }
}

// The marks of one array position `x` of an array with this uniqueness and contains constraint.
void mark_position(const SchemaIR& ir, std::span<const std::optional<std::uint32_t>> set_sizes,
                   std::vector<std::uint8_t>& tracked, NodeId x, bool unique,
                   const std::optional<ContainsConstraint>& contains) noexcept {
  const bool string_set = x < set_sizes.size() && set_sizes[x].has_value();
  if (unique || (contains && contains->max_contains && string_set)) mark(tracked, x);
  if (unique) mark_unique_literals(ir, tracked, x);
}

// An enumeration read one branch per literal (`exact_enum_plan`), or nothing when the branches
// cannot be built (a number beyond the decimal range, a literal nested too deep, the budget): the
// enumeration is then planned as any other node, and nothing of the attempt stays charged or
// appended.
std::optional<NodePlan> literal_branches_plan(const SchemaIR& ir, const node::Enum& e,
                                              PlanBuildContext& context) {
  const std::uint64_t charged = context.charged;
  const std::uint64_t reserved = context.reserved;
  const std::size_t appended = context.appended.size();
  auto plan = exact_enum_plan(ir, e, context, true);
  if (plan) return std::move(*plan);
  context.appended.erase(context.appended.begin() + static_cast<std::ptrdiff_t>(appended),
                         context.appended.end());
  context.charged = charged;
  context.reserved = reserved;
  return std::nullopt;
}

}  // namespace

namespace {

// The shared number lexeme and its table: built once per process, never destroyed; a failed
// build (a refused permit) is not remembered, so the next call tries again.
struct SharedNumberLexeme {
  std::mutex lock;
  std::unique_ptr<const ByteDfa> dfa;
  std::unique_ptr<const NumberLexemeTable> table;
};

SharedNumberLexeme& shared_number_lexeme() {
  static SharedNumberLexeme* const shared = new SharedNumberLexeme();
  return *shared;
}

}  // namespace

Result<const ByteDfa*> number_lexeme_automaton() {
  // The table is built with it and published with it, or not at all (then plans step the
  // automaton); a plan only asks for it after the automaton exists.
  SharedNumberLexeme& shared = shared_number_lexeme();
  {
    const std::lock_guard guard(shared.lock);
    if (shared.dfa) return shared.dfa.get();
  }
  auto dfa = from_regex(kNumberLexemePattern);
  if (!dfa) return fail(std::move(dfa.error()));
  std::unique_ptr<const ByteDfa> made(new (std::nothrow) ByteDfa(std::move(*dfa)));
  if (!made) return fail(plan_allocation_error());
  std::unique_ptr<const NumberLexemeTable> table;
  if (auto built = build_number_lexeme_table(*made)) {
    table.reset(new (std::nothrow) NumberLexemeTable(std::move(*built)));
  }
  const std::lock_guard guard(shared.lock);
  if (!shared.dfa) {  // else another thread was first
    shared.dfa = std::move(made);
    shared.table = std::move(table);
  }
  return shared.dfa.get();
}

const NumberLexemeTable* number_lexeme_table() noexcept {
  SharedNumberLexeme& shared = shared_number_lexeme();
  const std::lock_guard guard(shared.lock);
  return shared.table.get();
}

Result<std::vector<std::uint8_t>> compute_try_dfa_flags(
    const SchemaIR& ir, std::uint64_t node_count, std::span<const std::uint64_t> annotation_nodes) {
  std::vector<std::uint8_t> flags;
  if (!try_resize(flags, node_count, std::uint8_t{0})) return fail(plan_allocation_error());
  const std::vector<RouteRecord>& routes = compute_routes(ir);
  for (std::uint64_t i = 0; i < node_count; ++i) {
    // A node without a route record is never tried.
    if (i >= routes.size() || i >= ir.nodes.size() || routes[i].needs_structured != 0) continue;
    const bool observed = annotation_node_marked(annotation_nodes, static_cast<NodeId>(i));
    flags[i] = !observed || scalar_kind(ir.nodes[i].kind()) ? 1 : 0;
  }
  return flags;
}

std::optional<std::uint32_t> string_set_size(const SchemaIR& ir, NodeId id) noexcept {
  const auto end = resolve_references(ir, id);
  if (!end) return std::nullopt;
  return terminal_string_set_size(ir, ir.nodes[*end]);
}

namespace detail {

// Containers and combinators fall back to a structural plan when their automaton passes a cap.
bool structural_fallback(NodeKind kind) noexcept {
  switch (kind) {
    case NodeKind::Array:
    case NodeKind::Tuple:
    case NodeKind::Object:
    case NodeKind::Union:
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne:
      return true;
    default:
      return false;
  }
}


Result<std::vector<std::uint8_t>> compute_value_tracked(
    const SchemaIR& ir, std::span<const std::optional<std::uint32_t>> set_sizes) {
  std::vector<std::uint8_t> tracked;
  if (!try_resize(tracked, ir.nodes.size(), std::uint8_t{0})) return fail(plan_allocation_error());
  for (const Node& node : ir.nodes) {
    if (const auto* a = node.as<node::Array>()) {
      // Without an items schema an array tracks nothing, not even its contains subschema.
      if (a->items.policy != ItemsPolicy::Schema) continue;
      mark_position(ir, set_sizes, tracked, a->items.schema, a->unique_items, a->contains);
      if (a->contains && a->contains->policy == ContainsPolicy::Schema) {
        mark(tracked, a->contains->schema);
      }
    } else if (const auto* t = node.as<node::Tuple>()) {
      if (const auto prefix = node_ref_run(ir, t->prefix)) {
        for (const NodeId x : *prefix) {
          mark_position(ir, set_sizes, tracked, x, t->unique_items, t->contains);
        }
      }
      if (t->tail) mark_position(ir, set_sizes, tracked, *t->tail, t->unique_items, t->contains);
      if (t->contains && t->contains->policy == ContainsPolicy::Schema) {
        mark(tracked, t->contains->schema);
      }
    }
  }
  return tracked;
}

}  // namespace detail

Result<NodePlan> plan_number_node(const node::Number& number, PlanBuildContext& context) {
  return number_plan(number, context);
}

Result<NodePlan> compile_node_plan(const SchemaIR& ir, NodeId id, PlanBuildContext& context) {
  if (id >= ir.nodes.size()) return fail(malformed_structured_ir("node id out of range"));
  if (context.value_tracked.size() != ir.nodes.size()) {
    // The tables depend on the IR only: made once per build, in linear time.
    auto sizes = resolve_string_set_sizes(ir);
    if (!sizes) return fail(std::move(sizes.error()));
    context.string_set_sizes = std::move(*sizes);
    auto tracked = detail::compute_value_tracked(ir, context.string_set_sizes);
    if (!tracked) return fail(std::move(tracked.error()));
    auto exact = compute_value_exact(ir);
    if (!exact) return fail(std::move(exact.error()));
    context.value_tracked = std::move(*tracked);
    context.value_exact = std::move(*exact);

  }
  const Node& node = ir.nodes[id];
  const NodeKind kind = node.kind();

  // A value-exact node judges values, never spellings: only automata that read no spelling stay.
  if (context.value_exact[id] != 0 && !automaton_reads_value(ir, node)) {
    if (const auto* c = node.as<node::StringConst>()) {
      const auto text = ir.str_at(c->value);
      if (!text) return fail(malformed_structured_ir("string const literal"));
      return exact_string_plan(*text, context);
    }
    if (const auto* e = node.as<node::Enum>()) {
      return exact_enum_plan(ir, *e, context,
                             (context.value_tracked[id] & detail::kUniqueLiterals) != 0);
    }
    if (const auto* i = node.as<node::Integer>()) return exact_integer_plan(*i, context);
    if (const auto* s = node.as<node::String>()) {
      // A per-character pattern other than the canonical one lives only in the node's own
      // automaton, which reads the string's text: it cannot be judged by value here.
      if (s->charset != Charset::Body) {
        const auto text = ir.str_at(s->pattern);
        if (!text) return fail(malformed_structured_ir("string pattern string reference"));
        if (*text != JSON_STRING_CHAR_PATTERN) return fail(unsupported_structured(kThisNodeShape));
      }
      return string_plan(ir, *s, context);
    }
    if (const auto* number = node.as<node::Number>()) return number_plan(*number, context);
    return structural_plan(ir, node, context);
  }

  // 2. A tracked constant or enumeration of strings is followed literal by literal; an
  // enumeration with array or object literals whose values a uniqueItems array holds is read one
  // branch per literal, each judging its literal by value.
  if ((context.value_tracked[id] & detail::kUniqueLiterals) != 0) {
    if (const auto* e = node.as<node::Enum>()) {
      if (auto plan = literal_branches_plan(ir, *e, context)) return std::move(*plan);
    }
  }
  if ((context.value_tracked[id] & detail::kTrackedValue) != 0) {
    if (const auto* c = node.as<node::StringConst>()) return single_literal_plan(ir, *c, context);
    if (const auto* e = node.as<node::Enum>(); e != nullptr && string_literals_only(ir, e->literals)) {
      auto plan = plan_string_enum(ir, e->literals.start, e->literals.count, context);
      if (!plan) return fail(std::move(plan.error()));
      return NodePlan(std::move(*plan));
    }
  }

  const bool try_dfa = id < context.try_dfa.size() && context.try_dfa[id] != 0;
  bool attempt = try_dfa;
  if (const auto* s = node.as<node::String>()) {
    // A per-character pattern other than the canonical one has no place in a String plan: only
    // the node's own automaton can honour it.
    if (s->charset != Charset::Body) {
      const auto text = ir.str_at(s->pattern);
      if (!text) return fail(malformed_structured_ir("string pattern string reference"));
      if (*text != JSON_STRING_CHAR_PATTERN) {
        if (!try_dfa) return fail(unsupported_structured(kThisNodeShape));
        attempt = true;
      } else {
        attempt = try_dfa && !s->max_length;
      }
    } else {
      attempt = try_dfa && !s->max_length;
    }
    if (!attempt) return string_plan(ir, *s, context);
  }
  if (const auto* number = node.as<node::Number>()) return number_plan(*number, context);

  if (attempt) {
    auto regular = automaton_attempt(ir, id, kind, context);
    if (!regular) return fail(std::move(regular.error()));
    if (*regular) return std::move(**regular);
  }
  return structural_plan(ir, node, context);
}

}  // namespace velquarix
