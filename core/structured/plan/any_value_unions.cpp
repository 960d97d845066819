// Marking the unions that take every JSON value and constrain none of them (see
// any_value_unions.hpp).

#include "core/structured/plan/any_value_unions.hpp"

#include <string_view>

#include "core/ir/json_string_patterns.hpp"
#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/plan_reading.hpp"

namespace velquarix {
namespace {

// The six readings' kinds, one bit each, in the order of `reading_bit`.
constexpr std::uint8_t kAllReadings = 0x3F;

bool is_empty(Run run) noexcept {
  return run.count == 0;
}

// The bit of the unconstrained reading `node` is in the IR, or 0 for any other node.
std::uint8_t reading_bit(const SchemaIR& ir, const Node& node) noexcept {
  if (node.is<node::Null>()) return 1;
  if (node.is<node::Boolean>()) return 2;
  if (const auto* s = node.as<node::String>()) {
    // The IR's string of any body: the body pattern of every JSON string, no length bound.
    const bool any_body = s->pattern.len == JSON_STRING_BODY_PATTERN.size() &&
                          std::uint64_t{s->pattern.offset} + s->pattern.len <= ir.strings.size() &&
                          std::string_view(ir.strings).substr(s->pattern.offset, s->pattern.len) ==
                              JSON_STRING_BODY_PATTERN;
    const bool plain = any_body && !s->min_length && !s->max_length && s->charset == Charset::Body;
    return plain ? 4 : 0;
  }
  if (const auto* n = node.as<node::Number>()) {
    const bool plain = !n->integer_only && !n->minimum && !n->maximum && !n->multiple_of;
    return plain ? 8 : 0;
  }
  if (const auto* a = node.as<node::Array>()) {
    const bool plain = a->items.policy == ItemsPolicy::None && a->min_items == 0 && !a->max_items &&
                       !a->unique_items && !a->contains && !a->items_keyword;
    return plain ? 16 : 0;
  }
  if (const auto* o = node.as<node::OpenObject>()) {
    const bool plain = is_empty(o->properties) && o->required.bit_count == 0 &&
                       is_empty(o->pattern_properties) &&
                       o->additional.policy == AdditionalPolicy::Absent && !o->property_names &&
                       !o->min_properties && !o->max_properties && is_empty(o->dependent_schemas) &&
                       is_empty(o->dependent_required);
    return plain ? 32 : 0;
  }
  return 0;
}

// Whether `entry` reads the reading of bit `bit` as its unconstrained plan: an automaton (which
// the build makes of the node's own language), or a string, number, array or object plan with
// no constraint left in it.
bool plain_reading_plan(const NodePlan& entry, std::uint8_t bit) noexcept {
  if (entry.is<NodePlan::Regular>()) return bit <= 8;
  if (const auto* s = entry.as<NodePlan::String>()) {
    return bit == 4 && !s->pattern && !s->max_length && s->min_length == 0;
  }
  if (const auto* n = entry.as<NodePlan::Number>()) {
    return bit == 8 && !n->minimum && !n->maximum && !n->multiple_of && !n->integer_only;
  }
  if (entry.is<NodePlan::Array>()) return bit == 16 && reading_evaluates_nothing(entry);
  if (entry.is<NodePlan::Object>()) return bit == 32 && reading_evaluates_nothing(entry);
  return false;
}

bool any_value_union(const SchemaIR& ir, const std::vector<NodePlan>& table,
                     std::span<const std::uint64_t> annotation_nodes, NodeId id) noexcept {
  if (id >= ir.nodes.size() || annotation_node_marked(annotation_nodes, id)) return false;
  const auto* u = ir.nodes[id].as<node::Union>();
  const auto* plan = table[id].as<NodePlan::Combinator>();
  if (u == nullptr || plan == nullptr || plan->mode != CombinatorMode::Any ||
      !plan->literal_offsets.empty() || !plan->literal_bytes.empty() ||
      plan->branches.size() != 6 || u->branches.count != 6 ||
      std::uint64_t{u->branches.start} + 6 > ir.node_refs.size()) {
    return false;
  }
  std::uint8_t seen = 0;
  for (std::uint32_t i = 0; i < 6; ++i) {
    const NodeId branch = plan->branches[i];
    // The plan reads the IR's own branches, unrewritten.
    if (branch != ir.node_refs[u->branches.start + i]) return false;
    if (branch == id || branch >= ir.nodes.size() || branch >= table.size()) return false;
    const std::uint8_t bit = reading_bit(ir, ir.nodes[branch]);
    if (bit == 0 || (seen & bit) != 0 || !plain_reading_plan(table[branch], bit)) return false;
    seen |= bit;
  }
  return seen == kAllReadings;
}

}  // namespace

std::uint64_t mark_any_value_unions(const SchemaIR& ir, std::vector<NodePlan>& table,
                                    std::span<const std::uint64_t> annotation_nodes) noexcept {
  std::uint64_t marked = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].is<NodePlan::Combinator>()) continue;
    const bool any = any_value_union(ir, table, annotation_nodes, static_cast<NodeId>(i));
    table[i].as<NodePlan::Combinator>()->any_value = any;
    if (any) ++marked;
  }
  return marked;
}

}  // namespace velquarix
