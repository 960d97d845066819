// Random schemas of booleans, combinators, conditionals, unevaluated wrappers, "type", "const" and
// "enum", written with their members in random order, lowered by the local driver and by a slow
// reference that builds the expected nodes straight from the generator's own record of each
// schema (never from the text). Both IRs must have the same wire bytes: node order, hash-consing
// and the diagnostics all agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::dump_ir;
using lowering_test::finish_local;
using lowering_test::lower_text;
using lowering_test::must;

#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer the test runs fewer rounds. The coverage thresholds at the end are
// fractions of kRounds, so they shrink with it.
constexpr int kRounds = 300;
#else
constexpr int kRounds = 2000;
#endif

// A JSON value of "const" and "enum" with what the lowering must make of it.
struct PoolValue {
  // The exact JSON spelling written into the schema text. It views string literals in value_pool,
  // so it never dangles.
  std::string_view text;
  bool number = false;
  bool integral = false;         // numbers: the value is an integer
  // The value is mantissa × 10^-scale in lowest terms: "2.50" is (25, 1), and "1.0" and "10e-1"
  // are both (1, 0).
  std::optional<i128> mantissa;  // numbers: none when no 128-bit decimal holds it
  std::uint32_t scale = 0;
  // Compared with == when enum_node drops duplicate literals, and passed as-is to push_enum_node.
  ScalarLit literal;           // non-numbers
  std::string_view type_name;  // non-numbers
};

// Gen stores indices into this vector, so the order of its entries is part of each generated
// schema.
std::vector<PoolValue> value_pool() {
  const auto num = [](std::string_view t, bool integral, std::optional<i128> m, std::uint32_t s) {
    PoolValue v;
    v.text = t;
    v.number = true;
    v.integral = integral;
    v.mantissa = m;
    v.scale = s;
    return v;
  };
  const auto lit = [](std::string_view t, ScalarLit l, std::string_view type) {
    PoolValue v;
    v.text = t;
    v.literal = std::move(l);
    v.type_name = type;
    return v;
  };
  // "1", "1.0" and "10e-1" share (1, 0), so an enum holding them collapses to one number node.
  // "2.50" is not integral, so an "integer"-only type filters it out. "1e400" has no mantissa and
  // produces the NumericRangeUnsupported diagnostics.
  return {
      num("0", true, 0, 0),
      num("1", true, 1, 0),
      num("1.0", true, 1, 0),
      num("10e-1", true, 1, 0),
      num("2.50", false, 25, 1),
      num("-3", true, -3, 0),
      num("1e400", true, std::nullopt, 0),
      lit("null", ScalarLit::null(), "null"),
      lit("true", ScalarLit::boolean(true), "boolean"),
      lit("false", ScalarLit::boolean(false), "boolean"),
      lit(R"("a")", ScalarLit::str("a"), "string"),
      lit(R"("b")", ScalarLit::str("b"), "string"),
      lit(R"([1, 2])", ScalarLit::json("[1,2]"), "array"),
      lit(R"({"k": [null]})", ScalarLit::json(R"({"k":[null]})"), "object"),
  };
}

// The seven known type names, picked with pick(7). Unknown names come only from the "foo" case in
// Generator::schema.
constexpr std::string_view kTypeNames[] = {"null",   "boolean", "integer", "number",
                                           "string", "array",   "object"};

// The generator's record of one schema.
struct Gen {
  // When set, text() writes only true or false and Reference ignores every other field.
  bool is_bool = false;
  bool bool_value = true;
  // Names are drawn with replacement, so duplicates occur. The generator never sets both this and
  // type_name.
  std::optional<std::vector<std::string_view>> type_array;
  std::optional<std::string_view> type_name;  // a string "type" (maybe unknown)
  std::optional<std::size_t> const_value;     // index into the pool
  // It may be empty, because pick(5) can return 0, and it may repeat pool indices.
  std::optional<std::vector<std::size_t>> enum_values;
  // An empty vector means the keyword is absent. When present, it holds one to three subschemas.
  std::vector<std::unique_ptr<Gen>> any_of, all_of, one_of;
  // then_schema and else_schema are only ever set together with if_schema.
  std::unique_ptr<Gen> not_schema, if_schema, then_schema, else_schema;
  std::unique_ptr<Gen> unevaluated_properties, unevaluated_items;
  // Writes "title":"t". Reference builds nothing for it, so the lowering must ignore it.
  bool title = false;
};

// It keeps a reference to the caller's rng, which must outlive it. Tree building and member
// shuffling draw from the same stream, so each round's text depends on the exact order of calls.
class Generator {
 public:
  explicit Generator(std::mt19937_64& rng, std::size_t pool_size)
      : rng_(rng), pool_size_(pool_size) {}

  // At depth 4 or more, half the schemas are booleans and the rest carry only type, const, enum
  // and title. Above that depth the chance of a boolean is 1 in 10. Booleans are false with
  // probability 1/3.
  std::unique_ptr<Gen> schema(int depth) {
    auto g = std::make_unique<Gen>();
    if (depth >= 4 || pick(5) == 0) {
      if (pick(2) == 0) {
        g->is_bool = true;
        g->bool_value = pick(3) != 0;
        return g;
      }
    }
    // When this is false, no applicators or wrappers are added, so recursion stops at depth 4.
    const bool deeper = depth < 4;
    if (pick(3) == 0) {
      if (pick(2) == 0) {
        std::vector<std::string_view> names;
        // The loop makes one to three names, picked with replacement.
        for (int n = 1 + static_cast<int>(pick(3)); n > 0; --n)
          names.push_back(kTypeNames[pick(7)]);
        g->type_array = names;
      } else {
        // About one string "type" in eight is the unknown "foo", which Reference lowers to an
        // unsupported node.
        g->type_name = pick(8) == 0 ? std::string_view("foo") : kTypeNames[pick(7)];
      }
    }
    if (pick(5) == 0) g->const_value = pick(pool_size_);
    if (pick(5) == 0) {
      std::vector<std::size_t> values;
      // The enum gets zero to four values. An empty enum lowers to Never in enum_node.
      for (int n = static_cast<int>(pick(5)); n > 0; --n) values.push_back(pick(pool_size_));
      g->enum_values = values;
    }
    if (deeper) {
      // Each of the three lists is present with probability 1/4.
      const auto branches = [&](std::vector<std::unique_ptr<Gen>>& out) {
        if (pick(4) != 0) return;
        for (int n = 1 + static_cast<int>(pick(3)); n > 0; --n) out.push_back(schema(depth + 1));
      };
      branches(g->any_of);
      branches(g->all_of);
      branches(g->one_of);
      if (pick(5) == 0) g->not_schema = schema(depth + 1);
      if (pick(4) == 0) {
        g->if_schema = schema(depth + 1);
        if (pick(2) == 0) g->then_schema = schema(depth + 1);
        if (pick(2) == 0) g->else_schema = schema(depth + 1);
      }
      if (pick(6) == 0) g->unevaluated_properties = schema(depth + 1);
      if (pick(6) == 0) g->unevaluated_items = schema(depth + 1);
    }
    // The title is drawn last, after all subschemas, so it consumes rng after them.
    g->title = pick(6) == 0;
    return g;
  }

  // The text, members in random order.
  std::string text(const Gen& g, const std::vector<PoolValue>& pool) {
    if (g.is_bool) return g.bool_value ? "true" : "false";
    std::vector<std::string> members;
    const auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
    if (g.type_name) members.push_back(R"("type":)" + quoted(*g.type_name));
    if (g.type_array) {
      std::string t = R"("type":[)";
      for (std::size_t i = 0; i < g.type_array->size(); ++i) {
        t += (i ? "," : "") + quoted((*g.type_array)[i]);
      }
      members.push_back(t + "]");
    }
    if (g.const_value) members.push_back(R"("const":)" + std::string(pool[*g.const_value].text));
    if (g.enum_values) {
      std::string t = R"("enum":[)";
      for (std::size_t i = 0; i < g.enum_values->size(); ++i) {
        t += (i ? "," : "") + std::string(pool[(*g.enum_values)[i]].text);
      }
      members.push_back(t + "]");
    }
    const auto list = [&](std::string_view key, const std::vector<std::unique_ptr<Gen>>& v) {
      if (v.empty()) return;
      std::string t = quoted(key) + ":[";
      for (std::size_t i = 0; i < v.size(); ++i) t += (i ? "," : "") + text(*v[i], pool);
      members.push_back(t + "]");
    };
    list("anyOf", g.any_of);
    list("allOf", g.all_of);
    list("oneOf", g.one_of);
    const auto one = [&](std::string_view key, const std::unique_ptr<Gen>& v) {
      if (v) members.push_back(quoted(key) + ":" + text(*v, pool));
    };
    one("not", g.not_schema);
    one("if", g.if_schema);
    one("then", g.then_schema);
    one("else", g.else_schema);
    one("unevaluatedProperties", g.unevaluated_properties);
    one("unevaluatedItems", g.unevaluated_items);
    if (g.title) members.push_back(R"("title":"t")");
    // Shuffling means the lowering must not depend on member order, while Reference always visits
    // keywords in one fixed order.
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
  }

 private:
  // The result lies in [0, n), and n must be nonzero. Here pool_size_ is 14.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::mt19937_64& rng_;
  std::size_t pool_size_;
};

// The expected nodes, pushed in the order the lowering must create them.
class Reference {
 public:
  // Both references are borrowed. Every node goes into b_ in call order, and that order is what
  // the wire bytes compare.
  Reference(IrBuilder& b, const std::vector<PoolValue>& pool) : b_(b), pool_(pool) {}

  // up and ui say an enclosing unevaluatedProperties or unevaluatedItems covers this subtree. They
  // pass into applicator branches and conditionals but reset to false under "not" and inside the
  // wrappers' own subschemas. The applicators are built first, then the Properties wrapper, then
  // the Items wrapper, so with both present Items wraps Properties.
  NodeId schema(const Gen& g, const std::string& pointer, bool up, bool ui) {
    // true lowers to the full any-value union and false to a Never node.
    if (g.is_bool) return g.bool_value ? any() : must(b_.push_node(node::Never{}));
    const bool has_up = g.unevaluated_properties != nullptr;
    const bool has_ui = g.unevaluated_items != nullptr;
    NodeId inner = applicators(g, pointer, up || has_up, ui || has_ui);
    if (has_up) {
      const NodeId s = schema(*g.unevaluated_properties,
                              json_pointer_child(pointer, "unevaluatedProperties"), false, false);
      inner = must(b_.push_node(node::Unevaluated{UnevaluatedKind::Properties, inner, s}));
    }
    if (has_ui) {
      const NodeId s = schema(*g.unevaluated_items, json_pointer_child(pointer, "unevaluatedItems"),
                              false, false);
      inner = must(b_.push_node(node::Unevaluated{UnevaluatedKind::Items, inner, s}));
    }
    return inner;
  }

 private:
  // The unconstrained string node as the reference builds it, used for the "string" type and
  // inside any().
  NodeId any_string() {
    return must(
        b_.push_string_node(JSON_STRING_BODY_PATTERN, std::nullopt, std::nullopt, Charset::Body));
  }
  NodeId open_object() {
    return must(b_.push_open_object_node({}, {}, {}, AdditionalSpec{}, std::nullopt, std::nullopt,
                                         std::nullopt, {}, {}));
  }
  // Nodes are pushed as object, null, boolean, string, number, array, but the union lists them
  // null, boolean, string, number, array, object. Both orders must match the lowering.
  NodeId any() {
    const NodeId o = open_object();
    const NodeId n = must(b_.push_node(node::Null{}));
    const NodeId bo = must(b_.push_node(node::Boolean{}));
    const NodeId s = any_string();
    const NodeId num = must(b_.push_node(node::Number{}));
    const NodeId a = must(b_.push_node(node::Array{}));
    const NodeId branches[] = {n, bo, s, num, a, o};
    return must(b_.push_union_node(branches));
  }

  // Children are lowered in index order before the combining node is pushed. With pointer "" and
  // key "allOf", the second child's pointer is "/allOf/1".
  NodeId branches(const std::vector<std::unique_ptr<Gen>>& v, std::string_view key,
                  const std::string& pointer, bool up, bool ui, NodeKind kind) {
    std::vector<NodeId> ids;
    const std::string child = json_pointer_child(pointer, key);
    for (std::size_t i = 0; i < v.size(); ++i) {
      ids.push_back(schema(*v[i], json_pointer_child(child, std::to_string(i)), up, ui));
    }
    if (kind == NodeKind::Union) return must(b_.push_union_node(ids));
    if (kind == NodeKind::Intersection) return must(b_.push_intersection_node(ids));
    return must(b_.push_exactly_one_node(ids));
  }

  // A schema with no applicators lowers to its type branch alone. Otherwise the parts are anyOf,
  // allOf, oneOf, not, if, and then the type branch, joined in one intersection even when there is
  // a single part.
  NodeId applicators(const Gen& g, const std::string& pointer, bool up, bool ui) {
    const bool any_applicator =
        !g.any_of.empty() || !g.all_of.empty() || !g.one_of.empty() || g.not_schema || g.if_schema;
    if (!any_applicator) return type_branch(g, pointer);
    std::vector<NodeId> parts;
    if (!g.any_of.empty())
      parts.push_back(branches(g.any_of, "anyOf", pointer, up, ui, NodeKind::Union));
    if (!g.all_of.empty()) {
      parts.push_back(branches(g.all_of, "allOf", pointer, up, ui, NodeKind::Intersection));
    }
    if (!g.one_of.empty()) {
      parts.push_back(branches(g.one_of, "oneOf", pointer, up, ui, NodeKind::ExactlyOne));
    }
    if (g.not_schema) {
      // A negated subschema lowers with both flags cleared, whatever scope it sits in.
      const NodeId inner = schema(*g.not_schema, json_pointer_child(pointer, "not"), false, false);
      parts.push_back(must(b_.push_node(node::Not{inner})));
    }
    if (g.if_schema) parts.push_back(conditional(g, pointer, up, ui));
    // The wrapper keywords count here too, so a schema with an applicator and a wrapper still gets
    // an any() part from type_branch.
    const bool typed = g.type_name || g.type_array || g.const_value || g.enum_values ||
                       g.unevaluated_properties || g.unevaluated_items;
    if (typed) parts.push_back(type_branch(g, pointer));
    return must(b_.push_intersection_node(parts));
  }

  // "if" alone outside any unevaluated scope lowers to any(), and its subschema is never visited,
  // so its diagnostics do not appear. Inside a scope it becomes if ∪ ¬if.
  NodeId conditional(const Gen& g, const std::string& pointer, bool up, bool ui) {
    if (!g.then_schema && !g.else_schema) {
      if (!up && !ui) return any();
      const NodeId i = schema(*g.if_schema, json_pointer_child(pointer, "if"), up, ui);
      const NodeId ni = must(b_.push_node(node::Not{i}));
      const NodeId both[] = {i, ni};
      return must(b_.push_union_node(both));
    }
    // Push order is if, then (or any), else (or any), Not(if), if∧then, ¬if∧else, and the union.
    // With no else, the ¬if branch intersects with any().
    const NodeId i = schema(*g.if_schema, json_pointer_child(pointer, "if"), up, ui);
    const NodeId t =
        g.then_schema ? schema(*g.then_schema, json_pointer_child(pointer, "then"), up, ui) : any();
    const NodeId e =
        g.else_schema ? schema(*g.else_schema, json_pointer_child(pointer, "else"), up, ui) : any();
    const NodeId ni = must(b_.push_node(node::Not{i}));
    const NodeId when_parts[] = {i, t};
    const NodeId when = must(b_.push_intersection_node(when_parts));
    const NodeId otherwise_parts[] = {ni, e};
    const NodeId otherwise = must(b_.push_intersection_node(otherwise_parts));
    const NodeId both[] = {when, otherwise};
    return must(b_.push_union_node(both));
  }

  // An unknown name gives an unsupported diagnostic at the "type" child of pointer, which is
  // "/type" for the root.
  NodeId typed(std::string_view name, const std::string& pointer) {
    if (name == "null") return must(b_.push_node(node::Null{}));
    if (name == "boolean") return must(b_.push_node(node::Boolean{}));
    if (name == "integer")
      return must(b_.push_integer_node(std::nullopt, std::nullopt, std::nullopt));
    if (name == "number") return must(b_.push_node(node::Number{}));
    if (name == "string") return any_string();
    if (name == "array") return must(b_.push_node(node::Array{}));
    if (name == "object") return open_object();
    return must(b_.push_unsupported("type", UnsupportedReason::UnsupportedKeyword,
                                    json_pointer_child(pointer, "type")));
  }

  // Names are kept in first-seen order without repeats, so ["string","null","string"] gives
  // string, null. const wins over enum, and enum is ignored when both appear. Types only filter
  // const and enum values. With no keyword at all the result is any().
  NodeId type_branch(const Gen& g, const std::string& pointer) {
    std::vector<std::string_view> types;
    if (g.type_name) types.push_back(*g.type_name);
    if (g.type_array) {
      for (const auto t : *g.type_array) {
        if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
      }
    }
    if (g.const_value) return const_node(*g.const_value, types, pointer);
    if (g.enum_values) return enum_node(*g.enum_values, types, pointer);
    if (!g.type_name && !g.type_array) return any();
    std::vector<NodeId> ids;
    for (const auto t : types) ids.push_back(typed(t, pointer));
    return must(b_.push_union_node(ids));
  }

  // An empty list means no "type" keyword, which admits every kind.
  static bool admits(const std::vector<std::string_view>& types, std::string_view t) {
    return types.empty() || std::find(types.begin(), types.end(), t) != types.end();
  }
  // An integral number also passes under "integer". "1.0" passes with ["integer"], but "2.50" does
  // not.
  static bool admits_number(const std::vector<std::string_view>& types, const PoolValue& v) {
    return admits(types, "number") || (v.integral && admits(types, "integer"));
  }
  // A single-point range with minimum equal to maximum. integer_only holds only when the types
  // name "integer" without "number": {"integer"} gives true, while {} and {"integer","number"}
  // give false.
  NodeId number_node(i128 m, std::uint32_t s, const std::vector<std::string_view>& types) {
    node::Number n;
    n.integer_only = !types.empty() && admits(types, "integer") && !admits(types, "number");
    n.minimum = NumberBound{m, s, false};
    n.maximum = n.minimum;
    return must(b_.push_node(n));
  }

  NodeId const_node(std::size_t index, const std::vector<std::string_view>& types,
                    const std::string& pointer) {
    const PoolValue& v = pool_[index];
    // The type filter runs before the range check, so "1e400" under type "string" gives Never and
    // no diagnostic.
    if (v.number) {
      if (!admits_number(types, v)) return must(b_.push_node(node::Never{}));
      if (!v.mantissa) {
        return must(b_.push_unsupported("const", UnsupportedReason::NumericRangeUnsupported,
                                        pointer + "/const"));
      }
      return number_node(*v.mantissa, v.scale, types);
    }
    if (!admits(types, v.type_name)) return must(b_.push_node(node::Never{}));
    if (v.literal.kind == ScalarLitKind::Str) {
      auto text = b_.intern_str(v.literal.text);
      return must(b_.push_node(node::StringConst{text ? *text : StrRef{}}));
    }
    // null, booleans, arrays and objects become a one-literal enum node, and strings become
    // StringConst.
    return must(b_.push_enum_node({v.literal}));
  }

  // Values are filtered by type, and the first admitted number without a mantissa replaces the
  // whole enum with one diagnostic pointing at its index, such as "/enum/2". Numbers are
  // deduplicated by (mantissa, scale) and literals by ==. The literal enum node is pushed before
  // the number nodes, and no surviving values gives Never.
  NodeId enum_node(const std::vector<std::size_t>& values,
                   const std::vector<std::string_view>& types, const std::string& pointer) {
    std::vector<ScalarLit> literals;
    std::vector<std::pair<i128, std::uint32_t>> numbers;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const PoolValue& v = pool_[values[i]];
      if (v.number) {
        if (!admits_number(types, v)) continue;
        if (!v.mantissa) {
          return must(b_.push_unsupported("enum", UnsupportedReason::NumericRangeUnsupported,
                                          pointer + "/enum/" + std::to_string(i)));
        }
        if (std::find(numbers.begin(), numbers.end(), std::pair{*v.mantissa, v.scale}) ==
            numbers.end()) {
          numbers.emplace_back(*v.mantissa, v.scale);
        }
      } else if (admits(types, v.type_name) &&
                 std::find(literals.begin(), literals.end(), v.literal) == literals.end()) {
        literals.push_back(v.literal);
      }
    }
    // Pairs sort by mantissa, then scale. (25,1), (-3,0) and (1,0) become (-3,0), (1,0), (25,1).
    std::sort(numbers.begin(), numbers.end());
    std::vector<NodeId> ids;
    if (!literals.empty()) ids.push_back(must(b_.push_enum_node(literals)));
    for (const auto& [m, s] : numbers) ids.push_back(number_node(m, s, types));
    if (ids.empty()) return must(b_.push_node(node::Never{}));
    return must(b_.push_union_node(ids));
  }

  IrBuilder& b_;
  const std::vector<PoolValue>& pool_;
};

// A fixed seed makes every run repeat the same sequence of schemas, and SCOPED_TRACE prints the
// failing text.
TEST(LowerSchemaReference, RandomSchemasMatchTheReferenceByWireBytes) {
  const auto pool = value_pool();
  std::mt19937_64 rng(0x28a5);
  int diagnostics = 0, with_wrappers = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round gets a fresh Generator over the shared rng, so a round's schema depends on every
    // earlier round.
    Generator gen(rng, pool.size());
    const auto g = gen.schema(0);
    const std::string text = gen.text(*g, pool);
    SCOPED_TRACE(text);
    auto lowered = lower_text(text);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message;
    // The reference fills its own builder, and finish_local turns it into an IR rooted at the
    // reference's result.
    IrBuilder b{LoweringOptions{}};
    Reference reference(b, pool);
    const NodeId root = reference.schema(*g, "", false, false);
    const auto expected = finish_local(std::move(b), root);
    ASSERT_NE(expected, nullptr);
    // The readable dumps are compared before the wire bytes, so a mismatch shows as text first.
    ASSERT_EQ(dump_ir(**lowered), dump_ir(*expected));
    ASSERT_EQ(encode_wire(**lowered), encode_wire(*expected));
    // This counts rounds with at least one diagnostic, from "foo" types or numbers no 128-bit
    // decimal holds.
    diagnostics += (*lowered)->diagnostics.empty() ? 0 : 1;
    with_wrappers += text.find("unevaluated") != std::string::npos ? 1 : 0;
  }
  // The generator reaches the cases that matter.
  EXPECT_GT(diagnostics, kRounds / 20);
  // With 2000 rounds the thresholds are more than 100 rounds with diagnostics and more than 200
  // with wrappers.
  EXPECT_GT(with_wrappers, kRounds / 10);
}

}  // namespace
}  // namespace velquarix
