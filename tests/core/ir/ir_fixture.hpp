#pragma once
// Hand-built IRs for the validator and hash tests: one valid IR with a node of every kind, built
// field by field without the builder, and small helpers to append texts and runs.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/ir/json_string_patterns.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix::testing_ir {

// Appends `s` to the blob (no interning: equal texts may get distinct references).
inline StrRef add_text(SchemaIR& ir, std::string_view s) {
  const StrRef ref{static_cast<std::uint32_t>(ir.strings.size()),
                   static_cast<std::uint32_t>(s.size())};
  ir.strings.append(s);
  return ref;
}

inline NodeId add_node(SchemaIR& ir, Node node, std::uint32_t resource = 0) {
  ir.nodes.push_back(std::move(node));
  ir.node_resources.push_back(resource);
  return static_cast<NodeId>(ir.nodes.size() - 1);
}

inline Run add_refs(SchemaIR& ir, std::initializer_list<NodeId> ids) {
  const Run run{static_cast<std::uint32_t>(ir.node_refs.size()),
                static_cast<std::uint32_t>(ids.size())};
  ir.node_refs.insert(ir.node_refs.end(), ids);
  return run;
}

inline Run add_props(SchemaIR& ir,
                     std::initializer_list<std::pair<std::string_view, NodeId>> members) {
  const Run run{static_cast<std::uint32_t>(ir.props.size()),
                static_cast<std::uint32_t>(members.size())};
  for (const auto& [name, value] : members) ir.props.push_back({add_text(ir, name), value});
  return run;
}

inline Run add_pairs(SchemaIR& ir,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  const Run run{static_cast<std::uint32_t>(ir.dependent_required.size()),
                static_cast<std::uint32_t>(pairs.size())};
  for (const auto& [trigger, name] : pairs) {
    ir.dependent_required.push_back({add_text(ir, trigger), add_text(ir, name)});
  }
  return run;
}

inline Run add_literals(SchemaIR& ir, std::initializer_list<ScalarLit> lits) {
  const Run run{static_cast<std::uint32_t>(ir.literals.size()),
                static_cast<std::uint32_t>(lits.size())};
  ir.literals.insert(ir.literals.end(), lits);
  return run;
}

template <class T>
T& payload(SchemaIR& ir, NodeId id) {
  return std::get<T>(ir.nodes[id].payload);
}

// Node ids of rich_ir().
enum RichNode : NodeId {
  kNull,
  kBool,
  kNever,
  kConst,
  kBody,     // String, charset 0, the canonical body pattern
  kPerChar,  // String, charset 2, the canonical character pattern, 1 to 3 characters
  kInt,
  kNum,
  kLexeme,
  kEnum,
  kArray,
  kTuple,
  kObject,
  kOpen,
  kUnion,
  kInter,
  kOne,
  kNot,
  kDynRef,
  kUneval,
  kUnsup,
  kRef,
  kRoot,      // a Union of all the nodes above
  kRes1Root,  // Null, the root of resource 1
};

// A valid IR with a node of every kind, two resources (anonymous first, then
// "http://ex.com/s"), static and dynamic anchors, a definition slot that points forward into the
// other resource, a retrieval URI and one diagnostic.
inline SchemaIR rich_ir() {
  SchemaIR ir;
  add_node(ir, node::Null{});
  add_node(ir, node::Boolean{});
  add_node(ir, node::Never{});
  add_node(ir, node::StringConst{add_text(ir, "abc")});
  add_node(ir, node::String{add_text(ir, JSON_STRING_BODY_PATTERN), {}, {}, Charset::Body});
  add_node(ir, node::String{add_text(ir, JSON_STRING_CHAR_PATTERN), 1, 3, Charset::PerChar});
  add_node(ir, node::Integer{-5, 5, 2});
  add_node(ir, node::Number{false, NumberBound{15, 1, false}, NumberBound{2, 0, false},
                            DecimalMultiple{5, 1}});
  add_node(ir, node::NumberLexeme{add_text(ir, "-?[0-9]+")});
  add_node(ir, node::Enum{add_literals(
                   ir, {ScalarLit::null(), ScalarLit::integer(1), ScalarLit::str("a")})});
  add_node(ir, node::Array{{ItemsPolicy::Schema, kNull},
                           0,
                           3,
                           false,
                           ContainsConstraint{ContainsPolicy::Schema, kBool, 1, std::nullopt},
                           true});
  add_node(ir, node::Tuple{add_refs(ir, {kNull, kBool}), kNever, 1, 4, false, true,
                           ContainsConstraint{ContainsPolicy::True, 0, 1, 2}});
  {
    node::Object o;
    o.fields = add_props(ir, {{"a", kNull}, {"b", kBool}});
    ir.required_words.push_back(0b01);
    o.required = {0, 2};
    o.closure = ObjectClosure::ClosedByKeyword;
    o.dependent_schemas = add_props(ir, {{"a", kConst}});
    o.dependent_required = add_pairs(ir, {{"a", "b"}});
    add_node(ir, o);
  }
  {
    node::OpenObject o;
    o.properties = add_props(ir, {{"c", kBody}});
    ir.required_words.push_back(0b1);
    o.required = {1, 1};
    o.pattern_properties = add_props(ir, {{"^x", kPerChar}});
    o.additional = {AdditionalPolicy::Schema, kInt};
    o.property_names = kBody;
    o.min_properties = 0;
    o.max_properties = 2;
    o.dependent_schemas = add_props(ir, {});
    o.dependent_required = add_pairs(ir, {{"a", "b"}, {"c", "d"}});
    add_node(ir, o);
  }
  add_node(ir, node::Union{add_refs(ir, {kNull, kBool})});
  add_node(ir, node::Intersection{add_refs(ir, {kBody, kPerChar})});
  add_node(ir, node::ExactlyOne{add_refs(ir, {kInt})});
  add_node(ir, node::Not{kConst});
  add_node(ir, node::DynamicRef{kBool, 1});  // anchor 1 is resource 0's dynamic "d" -> kBool
  add_node(ir, node::Unevaluated{UnevaluatedKind::Properties, kObject, kNever});
  const StrRef keyword = add_text(ir, "if");
  add_node(ir, node::Unsupported{keyword, UnsupportedReason::ConditionalApplicator});
  add_node(ir, node::Ref{0});
  add_node(ir, node::Union{add_refs(
                   ir, {kNull,   kBool, kNever,  kConst,  kBody,   kPerChar, kInt,   kNum,
                        kLexeme, kEnum, kArray,  kTuple,  kObject, kOpen,    kUnion, kInter,
                        kOne,    kNot,  kDynRef, kUneval, kUnsup,  kRef})});
  add_node(ir, node::Null{}, 1);
  ir.root = kRoot;
  ir.def_targets = {kRes1Root};
  ir.retrieval_uri = add_text(ir, "http://ex.com/root");
  ir.anchors = {
      {0, add_text(ir, "s"), kNull},
      {0, add_text(ir, "d"), kBool},
      {1, add_text(ir, "a"), kRes1Root},
  };
  ir.resources = {
      {std::nullopt, kRoot, {0, 1}, {1, 1}},
      {add_text(ir, "http://ex.com/s"), kRes1Root, {2, 1}, {3, 0}},
  };
  ir.diagnostics = {
      {kUnsup, keyword, add_text(ir, "/if"), std::nullopt,
       UnsupportedReason::ConditionalApplicator},
  };
  return ir;
}

// The smallest valid IR: one node, one anonymous resource without anchors.
inline SchemaIR single_node_ir(Node node) {
  SchemaIR ir;
  add_node(ir, std::move(node));
  ir.root = 0;
  ir.resources = {{std::nullopt, 0, {0, 0}, {0, 0}}};
  return ir;
}

}  // namespace velquarix::testing_ir
