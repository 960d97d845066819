/*
 * Builds SchemaIR values for the routing tests by appending records straight to their arenas. Each
 * helper pushes what it describes and returns what it made: the new node's id, a Run (start,
 * count) into an arena, a slot index or a StrRef. Ids therefore count up from 0 in call order, and
 * a node can only name children made earlier unless an id is written by hand. Text goes through
 * one interning map into the strings blob. The two PrintTo overloads let gtest print routing
 * values in failed comparisons.
 */
#pragma once
// Hand-built IRs for the routing tests: the arenas are filled directly, without the builder or the
// validator, so a test can also describe an IR that no builder would produce (ids outside the
// arena, ranges past an arena's end, forward child edges).

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/json_string_patterns.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/routing/route_cost.hpp"

namespace velquarix {

// Readable failure messages for the routing records.
inline void PrintTo(const RouteRecord& r, std::ostream* os) {
  *os << "{too_large " << r.too_large << ", estimate " << r.estimate << ", needs_structured "
      << int{r.needs_structured} << ", class " << int{r.route_class} << "}";
}
// gtest finds PrintTo by argument-dependent lookup, which is why these overloads sit in namespace
// velquarix next to the types.
inline void PrintTo(const RouteCost& c, std::ostream* os) {
  *os << "{too_large " << c.too_large << ", estimate " << c.estimate << "}";
}

}  // namespace velquarix

namespace velquarix::testing_ir {

class IrFixture {
 public:
  // Resource 0 exists before any node, since add() assigns every node to it.
  IrFixture() { ir.resources.push_back(IrResource{}); }

  SchemaIR ir;

  StrRef text(std::string_view s) {
    // A repeat of the same text returns the first StrRef, so equal names share one copy in the
    // blob.
    if (auto it = interned_.find(s); it != interned_.end()) return it->second;
    // The offset is the blob's size before the append: with 3 bytes already stored, s = "ab" gives
    // {3, 2}.
    const StrRef ref{static_cast<std::uint32_t>(ir.strings.size()),
                     static_cast<std::uint32_t>(s.size())};
    ir.strings.append(s);
    interned_.emplace(std::string(s), ref);
    return ref;
  }

  NodeId add(Node node) {
    ir.nodes.push_back(std::move(node));
    // node_resources gets one entry per node, so it stays as long as nodes.
    ir.node_resources.push_back(0);
    return static_cast<NodeId>(ir.nodes.size() - 1);
  }

  // An empty list gives a Run of count 0 starting at node_refs' current end.
  Run refs(const std::vector<NodeId>& ids) {
    const Run run{static_cast<std::uint32_t>(ir.node_refs.size()),
                  static_cast<std::uint32_t>(ids.size())};
    ir.node_refs.insert(ir.node_refs.end(), ids.begin(), ids.end());
    return run;
  }

  Run props(std::initializer_list<std::pair<std::string_view, NodeId>> entries) {
    const Run run{static_cast<std::uint32_t>(ir.props.size()),
                  static_cast<std::uint32_t>(entries.size())};
    for (const auto& [name, value] : entries) ir.props.push_back(PropRecord{text(name), value});
    return run;
  }

  // `count` fields named f0, f1, ... all with the same value.
  Run uniform_props(std::uint32_t count, NodeId value) {
    // The Run is fixed before the loop. text() only touches the strings blob, so the props
    // appended below are exactly the count records this Run covers.
    const Run run{static_cast<std::uint32_t>(ir.props.size()), count};
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, 1, 'f');
      ir.props.push_back(PropRecord{text(name), value});
    }
    return run;
  }

  Run literals(std::vector<ScalarLit> lits) {
    const Run run{static_cast<std::uint32_t>(ir.literals.size()),
                  static_cast<std::uint32_t>(lits.size())};
    for (auto& l : lits) ir.literals.push_back(std::move(l));
    return run;
  }

  // Slots number from 0 in call order, separately from node ids; node::Ref stores this index, not
  // the target's id.
  std::uint32_t slot(NodeId target) {
    ir.def_targets.push_back(target);
    return static_cast<std::uint32_t>(ir.def_targets.size() - 1);
  }

  // --- common nodes ---
  NodeId null() { return add(node::Null{}); }
  NodeId boolean() { return add(node::Boolean{}); }
  // {"type": "string"}: the canonical body pattern.
  NodeId plain_string() {
    return add(node::String{text(JSON_STRING_BODY_PATTERN), {}, {}, Charset::Body});
  }
  NodeId string(std::string_view pattern, Charset charset,
                std::optional<std::uint32_t> min_length = {},
                std::optional<std::uint32_t> max_length = {}) {
    return add(node::String{text(pattern), min_length, max_length, charset});
  }
  // A length-bounded string of canonical JSON characters.
  NodeId char_string(std::optional<std::uint32_t> min_length,
                     std::optional<std::uint32_t> max_length) {
    return string(JSON_STRING_CHAR_PATTERN, Charset::PerChar, min_length, max_length);
  }
  NodeId array(std::optional<NodeId> items, std::optional<std::uint32_t> max_items,
               std::uint32_t min_items = 0) {
    // Without an item schema, items keeps its default and items_keyword is false; the routing
    // tests expect a different record for that than for an array with items.
    node::Array a;
    if (items) a.items = ItemsSpec{ItemsPolicy::Schema, *items};
    a.max_items = max_items;
    a.min_items = min_items;
    a.items_keyword = items.has_value();
    return add(a);
  }
  NodeId object(Run fields) {
    node::Object o;
    o.fields = fields;
    return add(o);
  }
  NodeId union_of(const std::vector<NodeId>& branches) { return add(node::Union{refs(branches)}); }
  NodeId intersection_of(const std::vector<NodeId>& branches) {
    return add(node::Intersection{refs(branches)});
  }
  NodeId exactly_one_of(const std::vector<NodeId>& branches) {
    return add(node::ExactlyOne{refs(branches)});
  }
  // The target must already exist, and the Ref is added after it, so the Ref's id is higher than
  // the target's.
  NodeId ref_to(NodeId target) { return add(node::Ref{slot(target)}); }

 private:
  // std::less<> lets find() take the string_view without building a std::string; the key is copied
  // only on the first insert.
  std::map<std::string, StrRef, std::less<>> interned_;
};

}  // namespace velquarix::testing_ir
