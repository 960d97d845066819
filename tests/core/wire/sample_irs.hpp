#pragma once
// Hand-built IRs that pass validation, for the wire tests and the fuzz seeds. They are assembled
// field by field (no builder), so every table and record kind can be set directly.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/ir/json_string_patterns.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix::wire_test {

// Appends texts to a string blob and hands out their references.
struct BlobWriter {
  std::string bytes;
  StrRef add(std::string_view text) {
    StrRef r{static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(text.size())};
    bytes.append(text);
    return r;
  }
};

// One resource, one Boolean node, optionally a retrieval URI.
inline SchemaIR minimal_ir(bool with_retrieval_uri = false) {
  SchemaIR ir;
  BlobWriter blob;
  if (with_retrieval_uri) ir.retrieval_uri = blob.add("https://example.com/min.json");
  ir.nodes.push_back(node::Boolean{});
  ir.resources.push_back(IrResource{std::nullopt, 0, Run{0, 0}, Run{0, 0}});
  ir.node_resources = {0};
  ir.strings = std::move(blob.bytes);
  return ir;
}

// A recursive array: node 0 refers through definition slot 0 to its own parent, node 1.
inline SchemaIR recursive_ir() {
  SchemaIR ir;
  ir.nodes.push_back(node::Ref{0});
  node::Array a;
  a.items = ItemsSpec{ItemsPolicy::Schema, 0};
  a.max_items = 3;
  a.items_keyword = true;
  ir.nodes.push_back(a);
  ir.root = 1;
  ir.def_targets = {1};
  ir.resources.push_back(IrResource{std::nullopt, 1, Run{0, 0}, Run{0, 0}});
  ir.node_resources = {0, 0};
  ir.policy.object_closure = ObjectClosure::Closed;
  return ir;
}

// Every node kind, every literal kind, every side table, both resource forms (anonymous and with
// a URI), static and dynamic anchors, diagnostics with and without a span, Array and Tuple nodes
// with and without `contains`, and every optional field both present and absent somewhere.
inline SchemaIR kitchen_sink_ir() {
  SchemaIR ir;
  BlobWriter blob;
  auto& n = ir.nodes;

  n.push_back(node::Null{});                          // 0
  n.push_back(node::Boolean{});                       // 1
  n.push_back(node::Never{});                         // 2
  n.push_back(node::StringConst{blob.add("hello")});  // 3
  {
    node::String s;  // 4: any string
    s.pattern = blob.add(JSON_STRING_BODY_PATTERN);
    s.charset = Charset::Body;
    n.push_back(s);
  }
  {
    node::String s;  // 5: one to three lower-case letters
    s.pattern = blob.add("[a-z]");
    s.min_length = 1;
    s.max_length = 3;
    s.charset = Charset::PerChar;
    n.push_back(s);
  }
  {
    node::String s;  // 6
    s.pattern = blob.add("b");
    s.min_length = 2;
    s.charset = Charset::Repeated;
    n.push_back(s);
  }
  n.push_back(node::Integer{-5, std::numeric_limits<std::int64_t>::max(), 3});  // 7
  n.push_back(node::Integer{});                                                 // 8
  {
    node::Number x;  // 9: 1.5 < x <= 2, multiple of 0.5
    x.minimum = NumberBound{15, 1, true};
    x.maximum = NumberBound{2, 0, false};
    x.multiple_of = DecimalMultiple{5, 1};
    n.push_back(x);
  }
  {
    node::Number x;  // 10: mantissas beyond 64 bits, negative and positive
    x.integer_only = true;
    x.minimum = NumberBound{-(static_cast<i128>(1) << 100), 3, false};
    x.maximum = NumberBound{(static_cast<i128>(1) << 100) + 7, 0, true};
    n.push_back(x);
  }
  n.push_back(node::NumberLexeme{blob.add("-?[0-9]{1,3}")});  // 11
  n.push_back(node::Enum{Run{0, 10}});                        // 12
  {
    node::Array a;  // 13
    a.items = ItemsSpec{ItemsPolicy::Schema, 7};
    a.min_items = 1;
    a.max_items = 5;
    a.unique_items = true;
    a.contains = ContainsConstraint{ContainsPolicy::Schema, 3, 1, 2};
    a.items_keyword = true;
    n.push_back(a);
  }
  n.push_back(node::Array{});  // 14: no item schema, no contains
  {
    node::Array a;  // 15
    a.items = ItemsSpec{ItemsPolicy::Schema, 0};
    a.contains = ContainsConstraint{ContainsPolicy::True, 0, 0, std::nullopt};
    a.items_keyword = true;
    n.push_back(a);
  }
  {
    node::Array a;  // 16
    a.contains = ContainsConstraint{ContainsPolicy::False, 0, 1, 1};
    n.push_back(a);
  }
  {
    node::Tuple t;  // 17
    t.prefix = Run{0, 2};
    t.tail = 1;
    t.min_items = 1;
    t.max_items = 4;
    t.unique_items = true;
    t.items_keyword = true;
    t.contains = ContainsConstraint{ContainsPolicy::Schema, 0, 2, std::nullopt};
    n.push_back(t);
  }
  {
    node::Tuple t;  // 18: closed, no contains
    t.prefix = Run{2, 1};
    t.min_items = 1;
    n.push_back(t);
  }
  {
    node::Object o;  // 19
    o.fields = Run{0, 3};
    o.required = RequiredBits{0, 3};
    o.closure = ObjectClosure::ClosedByKeyword;
    o.dependent_schemas = Run{3, 1};
    o.dependent_required = Run{0, 2};
    n.push_back(o);
  }
  {
    node::OpenObject o;  // 20
    o.properties = Run{4, 2};
    o.required = RequiredBits{1, 2};
    o.pattern_properties = Run{6, 1};
    o.additional = AdditionalSpec{AdditionalPolicy::Schema, 0};
    o.property_names = 4;
    o.min_properties = 1;
    o.max_properties = 10;
    o.dependent_schemas = Run{7, 1};
    o.dependent_required = Run{2, 1};
    n.push_back(o);
  }
  {
    node::OpenObject o;  // 21: nothing but the keyword-absent policy
    o.properties = Run{8, 0};
    o.pattern_properties = Run{8, 0};
    o.dependent_schemas = Run{8, 0};
    o.dependent_required = Run{3, 0};
    n.push_back(o);
  }
  {
    node::Object o;  // 22: the empty closed object
    o.fields = Run{8, 0};
    o.dependent_schemas = Run{8, 0};
    o.dependent_required = Run{3, 0};
    n.push_back(o);
  }
  n.push_back(node::Union{Run{3, 2}});         // 23
  n.push_back(node::Intersection{Run{5, 1}});  // 24
  n.push_back(node::ExactlyOne{Run{6, 2}});    // 25
  n.push_back(node::Not{24});                  // 26
  n.push_back(node::Ref{0});                   // 27
  n.push_back(node::DynamicRef{30, 1});        // 28: a forward target, as dynamic refs may have
  n.push_back(node::Unevaluated{UnevaluatedKind::Items, 17, 0});  // 29
  const StrRef kw_unique = blob.add("uniqueItems");
  const StrRef kw_not = blob.add("not");
  n.push_back(node::Unsupported{kw_unique, UnsupportedReason::SetDistinctness});  // 30
  n.push_back(node::Unsupported{kw_not, UnsupportedReason::Complement});          // 31
  n.push_back(node::Union{Run{8, 17}});                                           // 32: root
  n.push_back(node::StringConst{blob.add("other")});  // 33: root of resource 1
  ir.root = 32;

  // Ascending in the literal order, one of every kind.
  ir.literals = {ScalarLit::null(),           ScalarLit::boolean(false),  ScalarLit::boolean(true),
                 ScalarLit::integer(-2),      ScalarLit::integer(5),      ScalarLit::str(""),
                 ScalarLit::str("a"),         ScalarLit::str("\xc3\xa9"), ScalarLit::json("[1,2]"),
                 ScalarLit::json("{\"a\":1}")};

  const StrRef a = blob.add("a");
  const StrRef b = blob.add("b");
  const StrRef c = blob.add("c");
  const StrRef x = blob.add("x");
  const StrRef y = blob.add("y");
  ir.props = {
      {a, 3},
      {b, 7},
      {c, 13},  // fields of 19
      {a, 5},   // dependentSchemas of 19
      {x, 1},
      {y, 2},                     // properties of 20
      {blob.add("[a-z]+-x"), 8},  // pattern property of 20
      {x, 14},                    // dependentSchemas of 20
  };
  // The pairs of 19 are deliberately unsorted; a decoded IR may hold them in any order.
  ir.dependent_required = {{b, a}, {a, c}, {y, x}};
  ir.required_words = {0b101, 0b10};  // 19 requires a and c; 20 requires y
  ir.node_refs = {4,  7,  9,  19, 20, 13, 17, 18, 23, 25, 26, 27, 28,
                  29, 30, 31, 21, 22, 10, 11, 12, 15, 16, 6,  14};
  ir.def_targets = {19};
  ir.retrieval_uri = blob.add("https://example.com/schemas/root.json");
  ir.resources = {
      IrResource{std::nullopt, 32, Run{0, 1}, Run{1, 1}},
      IrResource{blob.add("https://example.com/schemas/other.json"), 33, Run{2, 1}, Run{3, 0}},
  };
  ir.anchors = {
      IrAnchor{0, blob.add("s0"), 19},
      IrAnchor{0, blob.add("d0"), 30},
      IrAnchor{1, blob.add("t1"), 33},
  };
  ir.node_resources.assign(n.size(), 0);
  ir.node_resources[33] = 1;
  ir.policy = LoweringOptions{ObjectClosure::Closed, true, UnsupportedPolicy::Diagnose, 4};
  ir.diagnostics = {
      Diagnostic{30, kw_unique, blob.add("/items/uniqueItems"), Span{3, 9},
                 UnsupportedReason::SetDistinctness},
      Diagnostic{31, kw_not, blob.add("/not"), std::nullopt, UnsupportedReason::Complement},
  };
  ir.strings = std::move(blob.bytes);
  return ir;
}

// Field-by-field equality of two IRs' stored fields (the derived cells are not compared), naming
// the first field that differs.
inline testing::AssertionResult same_fields(const SchemaIR& a, const SchemaIR& b) {
#define VQ_SAME(field) \
  if (!(a.field == b.field)) return testing::AssertionFailure() << "field " #field " differs"
  VQ_SAME(ir_version);
  VQ_SAME(root);
  VQ_SAME(nodes);
  VQ_SAME(strings);
  VQ_SAME(literals);
  VQ_SAME(props);
  VQ_SAME(dependent_required);
  VQ_SAME(required_words);
  VQ_SAME(node_refs);
  VQ_SAME(def_targets);
  VQ_SAME(retrieval_uri);
  VQ_SAME(resources);
  VQ_SAME(anchors);
  VQ_SAME(node_resources);
  VQ_SAME(policy);
  VQ_SAME(diagnostics);
#undef VQ_SAME
  return testing::AssertionSuccess();
}

struct NamedIr {
  std::string_view name;
  SchemaIR (*make)();
};

inline const NamedIr kSampleIrs[] = {
    {"minimal", [] { return minimal_ir(false); }},
    {"minimal_with_retrieval_uri", [] { return minimal_ir(true); }},
    {"recursive", recursive_ir},
    {"kitchen_sink", kitchen_sink_ir},
};

}  // namespace velquarix::wire_test
