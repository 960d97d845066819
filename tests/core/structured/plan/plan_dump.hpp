/*
 * Renders a StructuredPlan as deterministic text for golden comparison. dump_plan walks the table
 * in id order, skips Unplanned entries and dispatches each entry by variant to a formatter; the
 * object and array formatters and the small helpers live in dump_detail. Automata are shown only
 * by state count, so a golden line changes when an automaton's size changes but not when only its
 * transitions do. The closing line gives retained bytes and validator demand, so any change in
 * byte accounting shows in every golden.
 */
#pragma once
// A plan as text for golden tests: one line per planned entry (id, variant, payload), then the
// retained bytes and the validator demand. Automata are summarised by their state count.

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/structured/plan/structured_plan.hpp"

namespace velquarix::testing {

namespace dump_detail {

// Absent bounds print as a dash, so a minimum of 3 with no maximum reads 3..-.
inline std::string opt(const std::optional<std::uint32_t>& v) {
  return v ? std::to_string(*v) : "-";
}

inline std::string ids(const std::vector<NodeId>& v) {
  std::string out = "[";
  // Ids are joined by commas without spaces: {2,5} gives [2,5] and an empty vector gives [].
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

inline std::string dfa(const ByteDfa& d) {
  return "dfa(" + std::to_string(d.state_count()) + ")";
}

inline const char* additional(AdditionalMode m) {
  switch (m) {
    case AdditionalMode::Closed:
      return "closed";
    case AdditionalMode::Absent:
      return "absent";
    case AdditionalMode::Any:
      return "any";
    case AdditionalMode::Schema:
      return "schema";
  }
  // This covers values outside the four named enumerators, which the switch without a default lets
  // fall through.
  return "?";
}

inline std::string object(const ObjectPlan& o) {
  std::ostringstream out;
  out << "Object props{";
  // Properties are listed in the order of the names map; names.value(i) is an index into
  // properties, so the output follows names, not properties. A trailing ! marks a property whose
  // value is not satisfiable.
  for (std::size_t i = 0; i < o.names.size(); ++i) {
    const std::uint32_t index = o.names.value(i);
    out << (i ? " " : "") << o.names.key(i) << ":" << o.properties[index].value
        << (o.properties[index].satisfiable ? "" : "!");
  }
  out << "} required[";
  for (std::size_t i = 0; i < o.required.size(); ++i) {
    // Required entries print in hex, and std::dec is restored after each one so that later numbers
    // in the same stream print in decimal.
    out << (i ? "," : "") << std::hex << o.required[i] << std::dec;
  }
  out << "] additional=" << additional(o.additional.mode);
  if (o.additional.mode == AdditionalMode::Schema) out << ":" << o.additional.node;
  if (!o.pattern_properties.empty()) {
    out << " patterns[";
    for (std::size_t i = 0; i < o.pattern_properties.size(); ++i) {
      const PatternEntry& p = o.pattern_properties[i];
      out << (i ? " " : "") << dfa(p.key_automaton) << ":" << p.value << (p.satisfiable ? "" : "!");
    }
    out << "]";
  }
  if (o.closed_key_automaton) out << " closed_keys=" << dfa(*o.closed_key_automaton);
  if (o.property_names) out << " property_names=" << *o.property_names;
  // The bounds are printed only when either one is set; a minimum of 1 with no maximum gives
  // properties=1..-.
  if (o.min_properties || o.max_properties) {
    out << " properties=" << opt(o.min_properties) << ".." << opt(o.max_properties);
  }
  // The guard tests dependent_schemas, not the trigger map, and each trigger prints the
  // dependent_schemas entry at the index the map stores for it.
  if (!o.dependent_schemas.empty()) {
    out << " dependent_schemas{";
    for (std::size_t i = 0; i < o.dependent_triggers.size(); ++i) {
      out << (i ? " " : "") << o.dependent_triggers.key(i) << ":"
          << o.dependent_schemas[o.dependent_triggers.value(i)];
    }
    out << "}";
  }
  // Only the number of dependentRequired groups is printed, not their contents.
  if (o.dependent_required) out << " dependent_required=" << o.dependent_required->groups.size();
  return out.str();
}

inline std::string array(const ArrayPlan& a) {
  std::ostringstream out;
  out << "Array";
  if (!a.prefix.empty()) out << " prefix=" << ids(a.prefix);
  // There is no default, so an items mode outside these three adds nothing to the line.
  switch (a.items.mode) {
    case ItemsMode::Closed:
      out << " items=closed";
      break;
    case ItemsMode::Schema:
      out << " items=" << a.items.node;
      break;
    case ItemsMode::Any:
      out << " items=any";
      break;
  }
  out << " count=" << a.min_items << ".." << opt(a.max_items);
  if (a.unique_items) out << " unique";
  if (a.unique_bound) out << " unique_bound=" << *a.unique_bound;
  if (a.items_keyword) out << " items_keyword";
  if (a.contains) {
    // The contains policy prints as its underlying integer, followed by the node and the min..max
    // count.
    out << " contains=" << static_cast<int>(a.contains->policy) << ":" << a.contains->node << ":"
        << a.contains->min_contains << ".." << opt(a.contains->max_contains);
  }
  return out.str();
}

}  // namespace dump_detail

inline std::string dump_plan(const StructuredPlan& plan) {
  using namespace dump_detail;
  std::ostringstream out;
  for (std::size_t id = 0; id < plan.nodes.size(); ++id) {
    const NodePlan& n = plan.nodes[id];
    // Unplanned entries produce no line, so ids in the dump can skip numbers.
    if (n.is<NodePlan::Unplanned>()) continue;
    out << id << " ";
    if (const auto* r = n.as<NodePlan::Regular>()) {
      out << "Regular " << dfa(r->automaton);
    } else if (const auto* o = n.as<NodePlan::Object>()) {
      out << object(*o);
    } else if (const auto* a = n.as<NodePlan::Array>()) {
      out << array(*a);
    } else if (const auto* s = n.as<NodePlan::String>()) {
      out << "String length=" << s->min_length << ".." << opt(s->max_length);
      if (s->pattern) out << " pattern=" << dfa(*s->pattern);
    } else if (const auto* e = n.as<NodePlan::StringEnum>()) {
      out << "StringEnum";
      // literal_offsets holds one more offset than there are literals, and literal i spans
      // offsets[i] to offsets[i+1]. Offsets {0,3,5} over "abcde" print abc and de. The i + 1 form
      // also avoids underflow when the offsets are empty.
      for (std::size_t i = 0; i + 1 < e->literal_offsets.size(); ++i) {
        out << " "
            << std::string(e->literal_bytes.begin() + e->literal_offsets[i],
                           e->literal_bytes.begin() + e->literal_offsets[i + 1]);
      }
    } else if (const auto* num = n.as<NodePlan::Number>()) {
      // Only which numeric constraints are present is printed, not their values.
      out << "Number" << (num->integer_only ? " integer" : "") << (num->minimum ? " min" : "")
          << (num->maximum ? " max" : "") << (num->multiple_of ? " multiple" : "");
    } else if (const auto* ref = n.as<NodePlan::Reference>()) {
      out << "Reference " << ref->target;
    } else if (const auto* d = n.as<NodePlan::DynamicReference>()) {
      out << "DynamicReference " << d->initial_target << " anchor " << d->anchor;
    } else if (const auto* c = n.as<NodePlan::Combinator>()) {
      // The combinator mode prints as its underlying integer.
      out << "Combinator " << static_cast<int>(c->mode) << " " << ids(c->branches);
    } else if (const auto* neg = n.as<NodePlan::Negation>()) {
      out << "Negation " << neg->child;
    } else if (n.is<NodePlan::Unevaluated>()) {
      out << "Unevaluated";
    }
    out << "\n";
  }
  // This closing line appears even when every entry is Unplanned.
  out << "retained " << plan.retained_bytes << " demand " << plan.validator_demand << "\n";
  return out.str();
}

}  // namespace velquarix::testing
