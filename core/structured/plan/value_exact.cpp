/*
 * Builds plans that accept exactly the JSON values of a schema's literals, and marks which IR
 * nodes need such value-exact plans. compute_value_exact seeds a depth-first walk at the children
 * of not, the branches of oneOf and the contains schemas that carry a maxContains, then marks
 * everything reachable from them through child edges (and every anchor target once a dynamic
 * reference is met). exact_enum_plan turns an enum into one StringEnum for its strings plus one
 * plan per other literal, joined by an Any combinator unless a single plan suffices; array and
 * object literals are planned recursively by literal_plan. Every plan built for a part of a value
 * is appended to context.appended, with ids that continue after the IR's nodes, and each
 * allocation is charged to the context's plan budget before or as it is made.
 */
#include "core/structured/plan/value_exact.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/run_range.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/routing/child_ids.hpp"
#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "core/structured/plan/same_instance_graph.hpp"

namespace velquarix {
namespace {

// The shape named in the unsupported_structured error whenever a literal cannot be planned or
// parsed.
constexpr std::string_view kLiteralShape = "a literal judged by value";
// Nesting of array and object literals a value-exact plan follows; deeper literals are refused.
constexpr std::uint32_t kMaxLiteralDepth = 64;
// The literals of one enumeration are read with these budgets; a schema's literal is far smaller.
constexpr std::uint64_t kLiteralNodeBudget = std::uint64_t{1} << 20;
// Passed to parse_document as its node and byte limits when a Json literal is read.
constexpr std::uint64_t kLiteralByteBudget = std::uint64_t{1} << 26;

// The positions where a refusal turns into an acceptance: their nodes seed the analysis.
template <class F>
void for_each_seed(const SchemaIR& ir, const Node& node, F&& f) {
  // Only a contains schema bounded by maxContains seeds: there an item the schema refuses is what
  // can keep the array within its bound.
  const auto contains_seed = [&](const std::optional<ContainsConstraint>& c) {
    if (c && c->policy == ContainsPolicy::Schema && c->max_contains) f(c->schema);
  };
  // A refused child makes not accept, and a refused branch can make oneOf accept, so these
  // children are judged by value.
  if (const auto* n = node.as<node::Not>()) {
    f(n->child);
  } else if (const auto* x = node.as<node::ExactlyOne>()) {
    // An out-of-range branch run yields no seeds rather than reading past node_refs.
    if (run_in_range(x->branches, ir.node_refs.size())) {
      for (std::uint32_t k = 0; k < x->branches.count; ++k) f(ir.node_refs[x->branches.start + k]);
    }
  } else if (const auto* a = node.as<node::Array>()) {
    contains_seed(a->contains);
  } else if (const auto* t = node.as<node::Tuple>()) {
    contains_seed(t->contains);
  }
}

// Room for `extra` more entries, growing the capacity at least twofold so that a run of small
// reservations stays linear.
template <class T>
bool reserve_more(std::vector<T>& v, std::size_t extra) noexcept {
  // Example: size 10, capacity 10, extra 1 reserves max(11, 20) = 20, so ten more single pushes
  // need no new allocation.
  const std::size_t needed = v.size() + extra;
  if (needed <= v.capacity()) return true;
  return try_reserve(v, std::max(needed, 2 * v.capacity()));
}

// Scale 0 and not exclusive: an inclusive bound equal to the integer itself.
NumberBound exact_bound(std::int64_t v) noexcept { return NumberBound{i128{v}, 0, false}; }

// The plan appended after the IR's nodes and the ones appended before it; its id.
Result<NodeId> append(const SchemaIR& ir, PlanBuildContext& context, NodePlan plan) {
  // The slot is charged first; the id continues after the IR's nodes, e.g. 100 nodes and 3
  // appended plans give id 103. Reserving before push_back keeps the push from throwing.
  if (auto r = charge_plan_bytes(context, kPlanTableSlotBytes); !r) return fail(r.error());
  const std::uint64_t id = ir.nodes.size() + context.appended.size();
  if (id >= UINT32_MAX) return fail(plan_allocation_error());
  if (!reserve_more(context.appended, 1)) return fail(plan_allocation_error());
  context.appended.push_back(std::move(plan));
  return static_cast<NodeId>(id);
}

// A StringEnum of `texts` (sorted and made unique here), charged as the planner charges one.
Result<NodePlan> string_set_plan(std::vector<std::string_view> texts, PlanBuildContext& context) {
  // Duplicates are dropped before sizing, so each distinct text is stored and charged once.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::uint64_t total = 0;
  for (const std::string_view t : texts) total += t.size();
  if (total > UINT32_MAX) return fail(plan_allocation_error());
  // Bytes plus 4 per offset, with one extra offset for the leading 0; for "a" and "bc": 3 + 8 + 4
  // = 15. The total is tested before allocating and charged only once the plan is built.
  const std::uint64_t bytes = total + 4 * texts.size() + 4;
  if (auto r = test_plan_bytes(context, bytes); !r) return fail(r.error());
  NodePlan::StringEnum plan;
  if (!try_reserve(plan.literal_bytes, total) ||
      !try_reserve(plan.literal_offsets, texts.size() + 1)) {
    return fail(plan_allocation_error());
  }
  plan.literal_offsets.push_back(0);
  for (const std::string_view t : texts) {
    plan.literal_bytes.insert(plan.literal_bytes.end(), t.begin(), t.end());
    plan.literal_offsets.push_back(static_cast<std::uint32_t>(plan.literal_bytes.size()));
  }
  if (auto r = charge_plan_bytes(context, bytes); !r) return fail(r.error());
  return NodePlan(std::move(plan));
}

// One JSON literal, optional JSON whitespace around it, as an automaton.
Result<NodePlan> keyword_plan(std::string_view word, PlanBuildContext& context) {
  // Optional space, tab, LF or CR on both sides; the compile is bracketed by a reserve and
  // release, and only the automaton's retained bytes are charged afterwards.
  std::string pattern = "[\\x20\\x09\\x0A\\x0D]*";
  pattern += word;
  pattern += "[\\x20\\x09\\x0A\\x0D]*";
  if (auto r = reserve_plan_bytes(context, kNodeAutomatonReserve); !r) return fail(r.error());
  auto dfa = from_regex(pattern);
  if (auto r = release_plan_bytes(context, kNodeAutomatonReserve); !r) return fail(r.error());
  if (!dfa) return fail(std::move(dfa.error()));
  if (auto r = charge_plan_bytes(context, dfa_retained_bytes(*dfa)); !r) return fail(r.error());
  return NodePlan(NodePlan::Regular{std::move(*dfa)});
}

// The JSON text of the string `text` (its bytes as they are, quotes, backslashes and control
// characters escaped).
std::string json_string_text(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Keeps the literal texts of the branches in `plan`, charged at their bytes and 4 per offset.
Result<void> keep_literal_texts(const std::vector<std::string>& texts, CombinatorPlan& plan,
                                PlanBuildContext& context) {
  // Charged at the text bytes plus 4 per offset; texts "null" and "" give offsets [0, 4, 4] and a
  // charge of 4 + 12 = 16.
  std::uint64_t total = 0;
  for (const std::string& t : texts) total += t.size();
  if (total > UINT32_MAX) return fail(plan_allocation_error());
  if (auto r = charge_plan_bytes(context, total + 4 * (texts.size() + 1)); !r) {
    return fail(r.error());
  }
  if (!try_reserve(plan.literal_bytes, total) ||
      !try_reserve(plan.literal_offsets, texts.size() + 1)) {
    return fail(plan_allocation_error());
  }
  plan.literal_offsets.push_back(0);
  for (const std::string& t : texts) {
    plan.literal_bytes.insert(plan.literal_bytes.end(), t.begin(), t.end());
    plan.literal_offsets.push_back(static_cast<std::uint32_t>(plan.literal_bytes.size()));
  }
  return {};
}

Result<NodePlan> literal_plan(const SchemaIR& ir, AstNode value, PlanBuildContext& context,
                              std::uint32_t depth);

// The plan of `value` appended after the IR's nodes; its id.
Result<NodeId> appended_literal(const SchemaIR& ir, AstNode value, PlanBuildContext& context,
                                std::uint32_t depth) {
  // The child's own parts are appended while it is planned, so their ids come before the child's
  // id.
  auto plan = literal_plan(ir, value, context, depth);
  if (!plan) return fail(std::move(plan.error()));
  return append(ir, context, std::move(*plan));
}

Result<NodePlan> literal_plan(const SchemaIR& ir, AstNode value, PlanBuildContext& context,
                              std::uint32_t depth) {
  // Deeper literals fail rather than recursing further.
  if (depth > kMaxLiteralDepth) return fail(unsupported_structured(kLiteralShape));
  switch (value.tag()) {
    case AstTag::Null:
      return keyword_plan("null", context);
    case AstTag::Bool:
      return keyword_plan(value.bool_value() ? "true" : "false", context);
    case AstTag::Number: {
      // A number becomes a Number plan whose inclusive minimum and maximum are both its exact
      // decimal; a text with no exact decimal is refused.
      const auto decimal = parse_decimal_number(value.text());
      if (!decimal) return fail(unsupported_structured(kLiteralShape));
      const NumberBound bound{decimal->mantissa, decimal->scale, false};
      return plan_number_node(node::Number{false, bound, bound, std::nullopt}, context);
    }
    case AstTag::String:
      return string_set_plan({value.text()}, context);
    case AstTag::Array: {
      NodePlan::Array plan;
      // One prefix slot per element, closed after them, with min and max items equal to the
      // length, so only arrays of exactly these values in this order match.
      if (value.size() > UINT32_MAX) return fail(unsupported_structured(kLiteralShape));
      if (!try_reserve(plan.prefix, value.size())) return fail(plan_allocation_error());
      if (auto r = charge_plan_bytes(context, kNodeIdBytes * value.size()); !r) {
        return fail(r.error());
      }
      for (const AstNode element : value.elements()) {
        auto id = appended_literal(ir, element, context, depth + 1);
        if (!id) return fail(std::move(id.error()));
        plan.prefix.push_back(*id);
      }
      plan.items = ArrayItems{ItemsMode::Closed, 0};
      plan.min_items = static_cast<std::uint32_t>(value.size());
      plan.max_items = plan.min_items;
      return NodePlan(std::move(plan));
    }
    case AstTag::Object: {
      // A literal object has no repeated key (the schema reader refuses them), so its members
      // are a set: each one required, nothing else allowed.
      NodePlan::Object plan;
      const std::size_t count = value.size();
      if (count > UINT32_MAX) return fail(unsupported_structured(kLiteralShape));
      std::vector<PlanNameTable::Input> names;
      // One required word per 64 members, e.g. 70 members need 2 words.
      if (!try_reserve(plan.properties, count) || !try_reserve(names, count) ||
          !try_resize(plan.required, (count + 63) / 64, std::uint64_t{0})) {
        return fail(plan_allocation_error());
      }
      // As the object planner charges: a property entry, a name slot and a required word each.
      if (auto r = charge_plan_bytes(
              context, (8 + kNameSlotBytes) * count + 8 * plan.required.size());
          !r) {
        return fail(r.error());
      }
      for (std::size_t i = 0; i < count; ++i) {
        const AstMember m = value.member(i);
        auto id = appended_literal(ir, m.value, context, depth + 1);
        if (!id) return fail(std::move(id.error()));
        plan.properties.push_back(PropertyEntry{*id, true});
        names.push_back({m.key, static_cast<std::uint32_t>(i)});
        // Member i is required through bit i % 64 of word i / 64.
        plan.required[i / 64] |= std::uint64_t{1} << (i % 64);
      }
      // Keys map to their member index; the table's key bytes are charged once it is built.
      auto table = PlanNameTable::build(names, count);
      if (!table) return fail(std::move(table.error()));
      if (auto r = charge_plan_bytes(context, table->key_bytes()); !r) return fail(r.error());
      plan.names = std::move(*table);
      plan.additional = ObjectAdditional{AdditionalMode::Closed, 0};
      return NodePlan(std::move(plan));
    }
  }
  // Reached only for a tag the switch does not handle.
  return fail(unsupported_structured(kLiteralShape));
}

}  // namespace

// One byte per IR node, 1 when the node is reachable from a seed. A node is marked as it is pushed
// and never pushed again, so the walk stays linear in the nodes and edges over all seeds.
Result<std::vector<std::uint8_t>> compute_value_exact(const SchemaIR& ir) {
  const std::uint64_t n = ir.nodes.size();
  std::vector<std::uint8_t> exact;
  std::vector<NodeId> stack;
  if (!try_resize(exact, n, std::uint8_t{0})) return fail(plan_allocation_error());
  bool anchors_marked = false;
  const auto visit = [&](NodeId id) {
    // Ids out of range or already marked are ignored.
    if (id < n && exact[id] == 0) {
      exact[id] = 1;
      stack.push_back(id);
    }
  };
  for (const Node& node : ir.nodes) {
    bool refused = false;
    for_each_seed(ir, node, [&](NodeId id) {
      if (refused || id >= n || exact[id] != 0) return;
      // visit pushes without reserving, so room is made here first; a failed reservation stops the
      // seeding and reports an allocation error.
      if (!reserve_more(stack, 1)) {
        refused = true;
        return;
      }
      visit(id);
    });
    if (refused) return fail(plan_allocation_error());
    while (!stack.empty()) {
      const NodeId id = stack.back();
      stack.pop_back();
      const Node& at = ir.nodes[id];
      const detail::ChildIds kids = detail::node_children(ir, at);
      // Room for every child and every anchor target, so none of the pushes in visit can allocate.
      if (!reserve_more(stack, kids.size() + ir.anchors.size())) {
        return fail(plan_allocation_error());
      }
      kids.for_each(visit);
      // A dynamic reference may resolve to any anchor's target at run time.
      if (at.is<node::DynamicRef>() && !anchors_marked) {
        anchors_marked = true;
        for (const IrAnchor& anchor : ir.anchors) visit(anchor.target);
      }
    }
  }
  return exact;
}

// True when some literal is an array or object text; an empty or out-of-range run gives false.
bool holds_container_literals(const SchemaIR& ir, const node::Enum& node) noexcept {
  const Run run = node.literals;
  if (run.count == 0 || !run_in_range(run, ir.literals.size())) return false;
  for (std::uint64_t i = run.start; i < std::uint64_t{run.start} + run.count; ++i) {
    if (ir.literals[i].kind == ScalarLitKind::Json) return true;
  }
  return false;
}

// The integer's bounds and multiple are carried over with scale 0, so the Number plan reads the
// same set of values.
Result<NodePlan> exact_integer_plan(const node::Integer& integer, PlanBuildContext& context) {
  node::Number number;
  number.integer_only = true;
  if (integer.minimum) number.minimum = exact_bound(*integer.minimum);
  if (integer.maximum) number.maximum = exact_bound(*integer.maximum);
  if (integer.multiple_of) number.multiple_of = DecimalMultiple{*integer.multiple_of, 0};
  return plan_number_node(number, context);
}

Result<NodePlan> exact_string_plan(std::string_view text, PlanBuildContext& context) {
  return string_set_plan({text}, context);
}

// Example: enum ["a","b",1] gives a Number branch with text "1", then a StringEnum of a and b with
// text "", joined by an Any combinator. A single non-string literal, or strings alone, with
// keep_texts false returns its plan directly.
Result<NodePlan> exact_enum_plan(const SchemaIR& ir, const node::Enum& node,
                                 PlanBuildContext& context, bool keep_texts) {
  const Run run = node.literals;
  if (run.count == 0 || !run_in_range(run, ir.literals.size())) {
    return fail(malformed_structured_ir("string enum literal run"));
  }
  // The strings make one StringEnum; every other literal a plan of its own. Each branch keeps
  // the JSON text of its one value ("" for a StringEnum of several strings).
  std::vector<std::string_view> strings;
  std::vector<NodeId> branches;
  std::vector<std::string> texts;
  std::optional<NodePlan> only;
  const auto add_branch = [&](NodePlan plan, std::string text) -> Result<void> {
    if (!reserve_more(texts, 1)) return fail(plan_allocation_error());
    texts.push_back(std::move(text));
    // The first branch is held back unappended; a second branch appends it before itself, so a
    // lone plan is never appended needlessly.
    if (!only && branches.empty() && !keep_texts) {
      only.emplace(std::move(plan));
      return {};
    }
    if (only) {
      auto first = append(ir, context, std::move(*only));
      if (!first) return fail(std::move(first.error()));
      only.reset();
      branches.push_back(*first);
    }
    auto id = append(ir, context, std::move(plan));
    if (!id) return fail(std::move(id.error()));
    branches.push_back(*id);
    return {};
  };
  for (std::uint64_t i = run.start; i < std::uint64_t{run.start} + run.count; ++i) {
    const ScalarLit& literal = ir.literals[i];
    // Starts as a failure so that a kind the switch leaves unhandled is refused.
    Result<NodePlan> plan = fail(unsupported_structured(kLiteralShape));
    std::string text;
    switch (literal.kind) {
      case ScalarLitKind::Str:
        strings.push_back(literal.text);
        continue;
      case ScalarLitKind::Null:
        text = "null";
        plan = keyword_plan(text, context);
        break;
      case ScalarLitKind::Bool:
        text = literal.bool_value ? "true" : "false";
        plan = keyword_plan(text, context);
        break;
      case ScalarLitKind::Int: {
        text = std::to_string(literal.int_value);
        const NumberBound bound = exact_bound(literal.int_value);
        plan = plan_number_node(node::Number{false, bound, bound, std::nullopt}, context);
        break;
      }
      case ScalarLitKind::Json: {
        // A literal that fails to parse within the budgets is refused as unsupported.
        auto doc = parse_document(literal.text, kLiteralNodeBudget, kLiteralByteBudget);
        if (!doc) return fail(unsupported_structured(kLiteralShape));
        text = literal.text;
        plan = literal_plan(ir, doc->root.root(), context, 0);
        break;
      }
    }
    if (!plan) return fail(std::move(plan.error()));
    if (auto r = add_branch(std::move(*plan), std::move(text)); !r) {
      return fail(std::move(r.error()));
    }
  }
  if (!strings.empty()) {
    // The text is taken before the strings are moved into the plan.
    const std::string text = strings.size() == 1 ? json_string_text(strings.front()) : "";
    auto plan = string_set_plan(std::move(strings), context);
    if (!plan) return fail(std::move(plan.error()));
    if (auto r = add_branch(std::move(*plan), text); !r) return fail(std::move(r.error()));
  }
  if (only) return std::move(*only);
  // Each branch id is charged before the combinator takes the ids.
  if (auto r = charge_plan_bytes(context, kNodeIdBytes * branches.size()); !r) {
    return fail(r.error());
  }
  CombinatorPlan plan{std::move(branches), CombinatorMode::Any, {}, {}};
  if (auto r = keep_literal_texts(texts, plan, context); !r) return fail(std::move(r.error()));
  return NodePlan(std::move(plan));
}

}  // namespace velquarix
