/*
 * Checks compute_routes and the helpers built on it, using fixture-built IRs. A table of cases
 * names one subject node and the RouteRecord expected for it (too_large, estimate,
 * needs_structured, class). Each case also checks that requires_structured_backend agrees with
 * that record. Further tests cover recursion through definition slots and how walk order decides
 * which records exist. Others cover roots out of range, and the table being stored once per
 * SchemaIR and shared across threads while a copy gets its own. The last covers
 * any_needs_structured over runs of node_refs.
 */
#include "core/routing/routing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/core/routing/ir_fixture.hpp"

namespace velquarix {
namespace {

using testing_ir::IrFixture;

// RouteRecord keeps the class as its underlying uint8_t, so expectations convert the enum the same
// way.
constexpr std::uint8_t cls(RouteClass c) {
  return std::to_underlying(c);
}

struct Want {
  bool too_large;
  std::uint64_t estimate;  // compared only when !too_large
  std::uint8_t needs_structured;
  RouteClass route_class;
};

// needs_structured and the class are checked in every case; a too-large record may carry any
// estimate.
void expect_record(const RouteRecord& got, const Want& want) {
  EXPECT_EQ(got.too_large, want.too_large);
  if (!want.too_large) {
    EXPECT_EQ(got.estimate, want.estimate);
  }
  EXPECT_EQ(got.needs_structured, want.needs_structured);
  EXPECT_EQ(got.route_class, cls(want.route_class));
}

// Formats s and i in at least three digits: 7 gives s007 and 129 gives s129, so every i below
// 1,000 gives a distinct 4-byte string.
std::string padded(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "s%03d", i);
  return buf;
}

// Each case builds a small IR and names the node whose record is checked. Estimates follow the
// per-kind rules: a plain string 64, a string with max_length m of canonical characters 8m + 16,
// leaf kinds 32, an array with max_items m of items e: m * e + 1, a closed object of k fields
// 2^(k-1) * S + 2^k where S sums the field cost estimates (plain string 512, boolean 1, object
// 2,048), a union 1 + the sum, an intersection the product.
struct Case {
  std::string_view name;
  // A plain function pointer, so each table lambda must capture nothing; it returns the subject
  // node.
  NodeId (*build)(IrFixture&);
  Want want;
};

// Short names for the table; F (Foldable) appears in this table only with needs_structured 0.
constexpr auto F = RouteClass::Foldable;
constexpr auto kRef = RouteClass::Reference;
constexpr auto kDeferred = RouteClass::Deferred;
constexpr auto kOpen = RouteClass::OpenObject;
constexpr auto kPattern = RouteClass::BodyPattern;
constexpr auto kWide = RouteClass::WideObject;
constexpr auto kProduct = RouteClass::Product;
constexpr auto kRepeat = RouteClass::Repetition;
constexpr auto kOversize = RouteClass::Oversize;
constexpr auto kOnly = RouteClass::StructuredOnly;

// String rows: a plain string is 64, and a canonical body with a max length is 32. Canonical
// characters cost 8m + 16 and turn Repetition past m = 256: 8 * 256 + 16 = 2,064 folds, 2,072 does
// not. At m = 8,191 they cost 8 * 8,191 + 16 = 65,544 and are too large. Another character pattern
// folds up to 8 * 8,190 + 16 = 65,536 and becomes Oversize at 8,191.
const Case kCases[] = {
    // --- strings by charset and length ---
    {"plain string", [](IrFixture& x) { return x.plain_string(); }, {false, 64, 0, F}},
    {"body pattern not canonical",
     [](IrFixture& x) { return x.string("[a-z]+", Charset::Body); },
     {false, 64, 1, kPattern}},
    {"body pattern past the blob",
     [](IrFixture& x) {
       // Offset 1,000,000 can't be read from the blob; the record matches that of a readable
       // non-canonical body pattern.
       return x.add(node::String{StrRef{1'000'000, 3}, {}, {}, Charset::Body});
     },
     {false, 64, 1, kPattern}},
    {"canonical body with a max length",
     [](IrFixture& x) { return x.string(JSON_STRING_BODY_PATTERN, Charset::Body, {}, 10); },
     {false, 32, 0, F}},
    {"canonical chars max 256",
     [](IrFixture& x) { return x.char_string({}, 256); },
     {false, 8 * 256 + 16, 0, F}},
    {"canonical chars max 257",
     [](IrFixture& x) { return x.char_string({}, 257); },
     {false, 8 * 257 + 16, 1, kRepeat}},
    {"canonical chars min 257",
     [](IrFixture& x) { return x.char_string(257, {}); },
     {false, 64, 1, kRepeat}},
    {"canonical chars max 8191 is a repetition before it is oversize",
     [](IrFixture& x) { return x.char_string({}, 8'191); },
     {true, 0, 1, kRepeat}},
    {"other char pattern max 8190",
     [](IrFixture& x) { return x.string("[a-z]", Charset::PerChar, {}, 8'190); },
     {false, 65'536, 0, F}},
    {"other char pattern max 8191",
     [](IrFixture& x) { return x.string("[a-z]", Charset::PerChar, {}, 8'191); },
     {true, 0, 1, kOversize}},
    {"repeated charset",
     [](IrFixture& x) { return x.string("[a-z]", Charset::Repeated, {}, 300); },
     {false, 32, 0, F}},

    // --- arrays by item counts and uniqueness (items: a plain string, 64) ---
    {"array max 64",
     [](IrFixture& x) { return x.array(x.plain_string(), 64); },
     {false, 64 * 64 + 1, 0, F}},
    {"array max 65",
     [](IrFixture& x) { return x.array(x.plain_string(), 65); },
     {false, 65 * 64 + 1, 2, kRepeat}},
    {"array min 65",
     [](IrFixture& x) { return x.array(x.plain_string(), {}, 65); },
     {false, 64 + 16, 2, kRepeat}},
    {"array unique",
     [](IrFixture& x) {
       // Three items fit by count, 3 * 64 + 1 = 193, but unique_items makes the array
       // StructuredOnly with needs_structured 2. By count alone, 64 items fold at 64 * 64 + 1 =
       // 4,097, while 65 turn Repetition.
       node::Array a;
       a.items = ItemsSpec{ItemsPolicy::Schema, x.plain_string()};
       a.max_items = 3;
       a.unique_items = true;
       return x.add(a);
     },
     {false, 3 * 64 + 1, 2, kOnly}},
    {"array without item schema",
     [](IrFixture& x) { return x.array({}, {}); },
     {false, 17, 1, kOnly}},
    {"array with contains",
     [](IrFixture& x) {
       // Without max_items the estimate is the item's 64 plus 16, as in the min 65 row. The
       // contains constraint makes the array StructuredOnly.
       node::Array a;
       a.items = ItemsSpec{ItemsPolicy::Schema, x.plain_string()};
       a.contains = ContainsConstraint{ContainsPolicy::True, 0, 1, {}};
       return x.add(a);
     },
     {false, 64 + 16, 2, kOnly}},
    {"array product over the cap",  // 32 * 2,064 = 66,048 > 65,535
     [](IrFixture& x) { return x.array(x.char_string({}, 256), 32); },
     {true, 0, 2, kRepeat}},
    {"unbounded array of a 65,536 item",  // 65,536 > 65,520
     [](IrFixture& x) { return x.array(x.string("[a-z]", Charset::PerChar, {}, 8'190), {}); },
     {true, 0, 2, kRepeat}},
    {"array of a too-large item",
     [](IrFixture& x) { return x.array(x.string("[a-z]", Charset::PerChar, {}, 8'191), 2); },
     {true, 0, 1, kRepeat}},
    {"array item outside the arena",
     [](IrFixture& x) { return x.array(NodeId{999}, {}); },
     {false, 17, 2, kRef}},

    // --- tuples: every prefix entry and each tail copy the counts need enter the estimate ---
    {"tuple max 2",
     [](IrFixture& x) {
       // Both bounds are 2, leaving no tail copies: 2 * 32 for the entries plus 1 = 65.
       node::Tuple t;
       t.prefix = x.refs({x.null(), x.boolean()});
       t.min_items = 2;
       t.max_items = 2;
       return x.add(t);
     },
     {false, 2 * 32 + 1, 0, F}},
    {"tuple with tail, unbounded",
     [](IrFixture& x) {
       // No bounds: 1 + 32 for the Null entry, plus 64 for the one tail item the loop stands for,
       // gives 97.
       node::Tuple t;
       t.prefix = x.refs({x.null()});
       t.tail = x.plain_string();
       return x.add(t);
     },
     {false, 1 + 32 + 64, 0, F}},  // the prefix, the first tail item in the loop
    {"tuple with tail, min 3, unbounded",
     [](IrFixture& x) {
       // min_items 3 with one prefix entry needs two fixed tail copies plus the loop's: 1 + 32 + 3
       // * 64 = 225.
       node::Tuple t;
       t.prefix = x.refs({x.null()});
       t.tail = x.plain_string();
       t.min_items = 3;
       return x.add(t);
     },
     {false, 1 + 32 + 3 * 64, 0, F}},  // two fixed tail items and the loop's
    {"closed tuple of 2,047 entries fits",
     [](IrFixture& x) {
       node::Tuple t;
       // 1 + 2,047 * 32 = 65,505 fits.
       t.prefix = x.refs(std::vector<NodeId>(2'047, x.null()));
       return x.add(t);
     },
     {false, 1 + 2'047 * 32, 0, F}},
    {"closed tuple of 2,048 entries is too large, whatever its counts",
     [](IrFixture& x) {
       node::Tuple t;
       // 1 + 2,048 * 32 = 65,537, one more than the 65,536 that the other-pattern row shows
       // fitting.
       t.prefix = x.refs(std::vector<NodeId>(2'048, x.null()));
       return x.add(t);
     },
     {true, 0, 2, kRepeat}},
    {"tuple unique",
     [](IrFixture& x) {
       node::Tuple t;
       t.prefix = x.refs({x.null(), x.boolean()});
       t.max_items = 2;
       // Same entries and max as the first tuple row, so the estimate is again 65; unique_items
       // alone moves it to StructuredOnly.
       t.unique_items = true;
       return x.add(t);
     },
     {false, 65, 2, kOnly}},

    // --- closed objects by field count and kind ---
    {"object 2 plain strings",
     [](IrFixture& x) { return x.object(x.uniform_props(2, x.plain_string())); },
     {false, 2 * 1'024 + 4, 0, F}},
    {"object 3 plain strings",
     [](IrFixture& x) { return x.object(x.uniform_props(3, x.plain_string())); },
     {false, 4 * 1'536 + 8, 2, kWide}},
    {"object 4 booleans",
     [](IrFixture& x) { return x.object(x.uniform_props(4, x.boolean())); },
     {false, 8 * 4 + 16, 0, F}},
    {"object 5 booleans",
     [](IrFixture& x) { return x.object(x.uniform_props(5, x.boolean())); },
     {false, 16 * 5 + 32, 2, kWide}},
    {"object 17 booleans",
     [](IrFixture& x) { return x.object(x.uniform_props(17, x.boolean())); },
     {true, 0, 2, kWide}},
    {"object of 2 objects",
     [](IrFixture& x) {
       // One inner node serves both fields. Each field's cost estimate is 2,048, so S = 4,096 and
       // 2^1 * 4,096 + 2^2 = 8,196, class Wide. In the rows above, two plain strings give 2 *
       // 1,024 + 4 = 2,052 and fold, while three give 4 * 1,536 + 8 = 6,152 and are Wide.
       // Likewise, four booleans give 48 and fold, while five give 112 and are Wide.
       const NodeId inner = x.object(x.props({{"b", x.boolean()}}));
       return x.object(x.props({{"a", inner}, {"c", inner}}));
     },
     {false, 2 * 4'096 + 4, 2, kWide}},
    {"object of 1 object",
     [](IrFixture& x) {
       // k = 1: 2^0 * 2,048 + 2^1 = 2,050, which folds.
       const NodeId inner = x.object(x.props({{"b", x.boolean()}}));
       return x.object(x.props({{"a", inner}}));
     },
     {false, 2'048 + 2, 0, F}},
    {"object without fields", [](IrFixture& x) { return x.object(Run{}); }, {false, 1, 0, F}},
    {"object fields past the arena",
     [](IrFixture& x) {
       // Run{0, 50} reads past the empty props arena, so the object is priced like the empty one
       // above, 1.
       return x.object(Run{0, 50});
     },
     {false, 1, 0, F}},
    {"object field of a too-large string",  // 96 * 683 + 16 overflows the field estimate
     [](IrFixture& x) {
       // Routed on its own, a canonical body with a max length is 32 (see that row); the object
       // sums the field's cost estimate instead.
       return x.object(
           x.props({{"a", x.string(JSON_STRING_BODY_PATTERN, Charset::Body, {}, 683)}}));
     },
     {true, 0, 2, kWide}},
    {"object with dependentRequired",
     [](IrFixture& x) {
       // The pair is the only dependent_required entry, so Run{0, 1} covers it. One boolean field
       // gives 2^0 * 1 + 2^1 = 3, and the dependency makes the class Deferred.
       node::Object o;
       o.fields = x.props({{"a", x.boolean()}});
       x.ir.dependent_required.push_back({x.text("a"), x.text("b")});
       o.dependent_required = Run{0, 1};
       return x.add(o);
     },
     {false, 3, 2, kDeferred}},
    {"object with dependentSchemas",
     [](IrFixture& x) {
       // No fields, so the estimate is 1 as for an empty object. The dependent schema adds nothing
       // to the estimate, yet makes the class Deferred.
       node::Object o;
       o.dependent_schemas = x.props({{"a", x.boolean()}});
       return x.add(o);
     },
     {false, 1, 2, kDeferred}},
    {"open object", [](IrFixture& x) { return x.add(node::OpenObject{}); }, {false, 32, 1, kOpen}},
    {"open object with a foldable property",
     [](IrFixture& x) {
       // Adding a foldable property keeps the estimate at 32 but moves needs_structured from 1, as
       // for the bare open object, to 2.
       node::OpenObject o;
       o.properties = x.props({{"a", x.plain_string()}});
       return x.add(o);
     },
     {false, 32, 2, kOpen}},

    // --- enums, large and small ---
    {"129 strings",  // a large string enum counts its bytes too: 1 + 129 * 5
     [](IrFixture& x) {
       // Each padded string is 4 bytes and counts 5, so 1 + 129 * 5 = 646; this large string enum
       // still folds.
       std::vector<ScalarLit> lits;
       for (int i = 0; i < 129; ++i) lits.push_back(ScalarLit::str(padded(i)));
       return x.add(node::Enum{x.literals(std::move(lits))});
     },
     {false, 646, 0, F}},
    {"2,450 strings of 26 bytes",  // 1 + 2,450 * 27 = 66,151: no longer 2,451
     [](IrFixture& x) {
       std::vector<ScalarLit> lits;
       for (int i = 0; i < 2'450; ++i) {
         // The 4-byte prefix fixes i % 1000 and the digits of i follow it, so padding with w to 26
         // bytes keeps all 2,450 strings distinct. Each one counts 27.
         std::string text = padded(i % 1000) + std::to_string(i);
         text.resize(26, 'w');
         lits.push_back(ScalarLit::str(std::move(text)));
       }
       return x.add(node::Enum{x.literals(std::move(lits))});
     },
     {true, 0, 1, kOversize}},
    {"128 long strings",  // 1 + 128 * 513 = 65,665 > 65,536
     [](IrFixture& x) {
       std::vector<ScalarLit> lits;
       for (int i = 0; i < 128; ++i) {
         std::string text = padded(i);
         // Each string is 4 + 508 = 512 bytes and counts 513. There are only 128 entries, yet 1 +
         // 128 * 513 passes the cap.
         text.append(508, 'x');
         lits.push_back(ScalarLit::str(std::move(text)));
       }
       return x.add(node::Enum{x.literals(std::move(lits))});
     },
     {true, 0, 1, kOversize}},
    {"129 literals, one an integer",  // 1 + 17 + 128 * 5
     [](IrFixture& x) {
       // The integer counts 17 and each string 5: 1 + 17 + 128 * 5 = 658.
       std::vector<ScalarLit> lits{ScalarLit::integer(7)};
       for (int i = 0; i < 128; ++i) lits.push_back(ScalarLit::str(padded(i)));
       return x.add(node::Enum{x.literals(std::move(lits))});
     },
     {false, 658, 0, F}},
    {"null, 1, ab",
     [](IrFixture& x) {
       // null and 1 count 17 each and "ab" counts 3: 1 + 17 + 17 + 3 = 38.
       return x.add(node::Enum{
           x.literals({ScalarLit::null(), ScalarLit::integer(1), ScalarLit::str("ab")})});
     },
     {false, 1 + 17 + 17 + 3, 0, F}},
    {"enum run past the arena",
     [](IrFixture& x) {
       // Run{0, 3} names three literals in an empty arena, so the enum is Oversize.
       return x.add(node::Enum{Run{0, 3}});
     },
     {true, 0, 1, kOversize}},

    // --- numbers ---
    {"plain number", [](IrFixture& x) { return x.add(node::Number{}); }, {false, 32, 0, F}},
    {"number with a minimum",
     [](IrFixture& x) {
       // A minimum alone makes a number StructuredOnly with needs_structured 1, though its
       // estimate stays 32.
       return x.add(node::Number{false, NumberBound{0, 0, false}, {}, {}});
     },
     {false, 32, 1, kOnly}},
    {"integer-only number",
     [](IrFixture& x) {
       // Restricting a number to integers does the same.
       return x.add(node::Number{true, {}, {}, {}});
     },
     {false, 32, 1, kOnly}},
    {"integer with bounds and multipleOf",
     [](IrFixture& x) {
       // An Integer with bounds and multipleOf 7 still folds here; multipleOf counts in the
       // product rows below. The lexeme row costs its pattern's 12 bytes plus 16 = 28, and a
       // lexeme that isn't valid UTF-8 is Oversize.
       return x.add(node::Integer{0, 100, 7});
     },
     {false, 32, 0, F}},
    {"number lexeme",
     [](IrFixture& x) { return x.add(node::NumberLexeme{x.text("-?[0-9]{1,3}")}); },
     {false, 12 + 16, 0, F}},
    {"number lexeme not UTF-8",
     [](IrFixture& x) { return x.add(node::NumberLexeme{x.text("\xff")}); },
     {true, 0, 1, kOversize}},

    // --- intersections and exactly-one ---
    {"intersection of multipleOf integers",
     [](IrFixture& x) {
       // Both branches carry multipleOf: 32 * 32 = 1,024 with class Product. The plain integers in
       // the next row give the same 1,024 and fold.
       return x.intersection_of({x.add(node::Integer{{}, {}, 3}), x.add(node::Integer{{}, {}, 5})});
     },
     {false, 32 * 32, 2, kProduct}},
    {"intersection of plain integers",
     [](IrFixture& x) {
       return x.intersection_of({x.add(node::Integer{}), x.add(node::Integer{0, {}, {}})});
     },
     {false, 32 * 32, 0, F}},
    {"intersection over the cap",
     [](IrFixture& x) {
       // 2,064^3 is far past the cap: the same node used three times is multiplied in three times.
       const NodeId s = x.char_string({}, 256);
       return x.intersection_of({s, s, s});
     },
     {true, 0, 2, kProduct}},
    {"exactly-one with a short array",
     [](IrFixture& x) {
       // (5 * 32 + 1) * 32 = 161 * 32 = 5,152, which folds. With six items, the next row gives 193
       // * 32 = 6,176 and class Product.
       return x.exactly_one_of({x.array(x.null(), 5), x.null()});
     },
     {false, (5 * 32 + 1) * 32, 0, F}},
    {"exactly-one with a six-item array",
     [](IrFixture& x) {
       return x.exactly_one_of({x.array(x.null(), 6), x.null()});
     },
     {false, (6 * 32 + 1) * 32, 2, kProduct}},
    {"intersection with a two-field object",
     [](IrFixture& x) {
       // The two-boolean object is 2 * 2 + 4 = 8, times the Null's 32 = 256; the two-field object
       // makes the intersection a Product.
       return x.intersection_of({x.object(x.uniform_props(2, x.boolean())), x.null()});
     },
     {false, (2 * 2 + 4) * 32, 2, kProduct}},

    // --- unions with non-foldable branches ---
    {"union of a bounded number and a string",
     [](IrFixture& x) {
       // 1 + 32 + 64 = 97; the bounded number makes the union StructuredOnly with needs_structured
       // 2.
       return x.union_of(
           {x.add(node::Number{false, NumberBound{0, 0, false}, {}, {}}), x.plain_string()});
     },
     {false, 1 + 32 + 64, 2, kOnly}},
    {"union: the first structured branch names the class",
     [](IrFixture& x) {
       // The OpenObject comes before the integer-only Number, so the class is OpenObject, not
       // StructuredOnly; the estimate is 1 + 64 + 32 + 32 = 129.
       return x.union_of(
           {x.plain_string(), x.add(node::OpenObject{}), x.add(node::Number{true, {}, {}, {}})});
     },
     {false, 1 + 64 + 32 + 32, 2, kOpen}},
    {"union branch outside the arena",
     [](IrFixture& x) {
       // Only the Null's 32 is summed, 1 + 32 = 33, and the branch outside the arena makes the
       // class Reference. With 1,023 plain strings the next row gives 1 + 1,023 * 64 = 65,473,
       // which folds.
       return x.union_of({x.null(), NodeId{999}});
     },
     {false, 33, 2, kRef}},
    {"union of 1023 strings",
     [](IrFixture& x) { return x.union_of(std::vector<NodeId>(1'023, x.plain_string())); },
     {false, 1 + 1'023 * 64, 0, F}},
    {"union of 1025 strings",  // 1 + 1,025 * 64 = 65,601 > 65,536
     [](IrFixture& x) { return x.union_of(std::vector<NodeId>(1'025, x.plain_string())); },
     {true, 0, 2, kOversize}},

    // --- the remaining kinds ---
    {"not over a foldable node",
     [](IrFixture& x) { return x.add(node::Not{x.plain_string()}); },
     {false, 32, 2, kOnly}},
    {"not over a structured node",
     [](IrFixture& x) { return x.add(node::Not{x.add(node::OpenObject{})}); },
     {false, 32, 1, kOnly}},
    {"unsupported", [](IrFixture& x) { return x.add(node::Unsupported{}); }, {false, 32, 1, kOnly}},
    {"unevaluated",
     [](IrFixture& x) {
       // An Unevaluated node over an empty object and a Never is 32 and Deferred.
       return x.add(
           node::Unevaluated{UnevaluatedKind::Properties, x.object(Run{}), x.add(node::Never{})});
     },
     {false, 32, 2, kDeferred}},
    {"dynamic ref outside the arena",
     [](IrFixture& x) {
       // Target 999 is outside the arena: 32, class Reference, needs_structured 1. In the rows
       // below, a Ref whose slot is missing gets the same record, and a Ref to a decided foldable
       // node gets needs_structured 2. A string const of 40,000 bytes counts its bytes and quotes,
       // 40,002, while one of 65,535 bytes is Oversize.
       return x.add(node::DynamicRef{999, 0});
     },
     {false, 32, 1, kRef}},
    {"ref slot outside the table",
     [](IrFixture& x) { return x.add(node::Ref{5}); },
     {false, 32, 1, kRef}},
    {"ref to a foldable node",
     [](IrFixture& x) { return x.ref_to(x.null()); },
     {false, 32, 2, kRef}},
    {"string const",
     [](IrFixture& x) { return x.add(node::StringConst{x.text("hi")}); },
     {false, 32, 0, F}},
    {"string const of 40,000 bytes",  // its bytes and quotes
     [](IrFixture& x) { return x.add(node::StringConst{x.text(std::string(40'000, 'c'))}); },
     {false, 40'002, 0, F}},
    {"string const of 65,535 bytes",
     [](IrFixture& x) { return x.add(node::StringConst{x.text(std::string(65'535, 'c'))}); },
     {true, 0, 1, kOversize}},
    {"never", [](IrFixture& x) { return x.add(node::Never{}); }, {false, 32, 0, F}},
};

// Each case routes a fresh IR with its subject as root, so requires_structured_backend answers for
// that subject. It must be true exactly when the record's needs_structured is nonzero.
TEST(Routing, WorkedNumbers) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IrFixture x;
    const NodeId subject = c.build(x);
    x.ir.root = subject;
    // compute_routes returns a reference to the table it stores on the IR, holding one record per
    // node.
    const auto& routes = compute_routes(x.ir);
    ASSERT_EQ(routes.size(), x.ir.nodes.size());
    expect_record(routes[subject], c.want);
    EXPECT_EQ(requires_structured_backend(x.ir), c.want.needs_structured != 0);
  }
}

// A recursion through a definition slot: the Ref is decided without the record of its target,
// which is still being analysed, and everything above the recursion inherits class Reference.
TEST(Routing, RecursionThroughRef) {
  IrFixture x;
  const NodeId ref = x.add(node::Ref{0});    // 0 -> slot 0 -> node 2
  const NodeId leaf = x.null();              // 1
  const NodeId u = x.union_of({leaf, ref});  // 2
  const NodeId root = x.array(u, 4);         // 3
  // Slot 0 is registered after the union exists. The Ref at node 0 reaches node 2 through it, and
  // the union reaches the Ref back: a cycle through a slot.
  x.slot(u);
  x.ir.root = root;
  const auto& routes = compute_routes(x.ir);
  const struct {
    NodeId node;
    Want want;
  } expected[] = {
      // The walk enters the Ref first; its target's record does not exist yet.
      {ref, {false, 32, 1, kRef}},
      {leaf, {false, 32, 0, F}},
      {u, {false, 1 + 32, 2, kRef}},  // the Ref was still in progress: one child gathered of two
      {root, {false, 4 * 33 + 1, 2, kRef}},
  };
  // The root is 4 * 33 + 1 = 133, built from the union's 33, which held only the leaf's 32 plus 1.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.node);
    expect_record(routes[e.node], e.want);
  }
  EXPECT_TRUE(requires_structured_backend(x.ir));

  // A Ref whose target folds and is decided first gets needs_structured 2.
  IrFixture y;
  // The target is node 1. When the walk reaches the Ref its target is not in progress, so the Ref
  // is decided with the target's record.
  const NodeId r = y.add(node::Ref{0});  // 0 -> node 1
  const NodeId target = y.plain_string();
  y.slot(target);
  y.ir.root = y.union_of({r});
  const auto& routes_y = compute_routes(y.ir);
  expect_record(routes_y[r], {false, 32, 2, kRef});
  expect_record(routes_y[target], {false, 64, 0, F});
  // A union of the single Ref: 1 + 32 = 33, inheriting class Reference.
  expect_record(routes_y[y.ir.root], {false, 33, 2, kRef});
}

// Within a recursion, which records exist when a node is decided depends on the walk order: the
// walk starts from node 0 and enters a node's children from the last to the first.
TEST(Routing, WalkOrderInRecursion) {
  IrFixture x;
  x.add(node::Ref{0});                    // 0 -> slot 0 -> node 3
  const NodeId a = x.add(node::Ref{1});   // 1 -> slot 1 -> node 2
  const NodeId b = x.union_of({a});       // 2
  const NodeId top = x.union_of({a, b});  // 3
  // Slot 0 is top and slot 1 is b, so node 0 reaches top and a reaches b.
  x.slot(top);
  x.slot(b);
  x.ir.root = top;
  const auto& routes = compute_routes(x.ir);
  // b is entered before a, so a meets b in progress and b is decided with a's record.
  expect_record(routes[a], {false, 32, 1, kRef});
  // b is 1 + a's 32 = 33 and top is 1 + 32 + 33 = 66; both are Reference.
  expect_record(routes[b], {false, 1 + 32, 2, kRef});
  expect_record(routes[top], {false, 1 + 32 + 33, 2, kRef});
  expect_record(routes[0], {false, 32, 1, kRef});
}

// A root past the only node makes requires_structured_backend true, while compute_routes still
// returns one record per node. An IR with no nodes gives true and an empty table.
TEST(Routing, RootOutOfRange) {
  IrFixture x;
  x.null();
  x.ir.root = 1;
  EXPECT_TRUE(requires_structured_backend(x.ir));
  EXPECT_EQ(compute_routes(x.ir).size(), 1u);

  IrFixture empty;
  EXPECT_TRUE(requires_structured_backend(empty.ir));
  EXPECT_TRUE(compute_routes(empty.ir).empty());
}

TEST(Routing, ComputedOnceAndShared) {
  IrFixture x;
  const NodeId s = x.plain_string();
  x.ir.root = x.object(x.props({{"a", s}, {"b", x.array(s, 8)}}));
  // A freshly computed table to compare the shared one against.
  const std::vector<RouteRecord> fresh = detail::analyse_routes(x.ir);

  constexpr int kThreads = 8;
  std::vector<const std::vector<RouteRecord>*> seen(kThreads);
  // char, not bool: vector<bool> packs elements into shared words, so concurrent writes to
  // different elements would race.
  std::vector<char> answers(kThreads);
  {
    // The jthreads join when this block ends, before seen and answers are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        answers[i] = requires_structured_backend(x.ir);
        seen[i] = &compute_routes(x.ir);
      });
    }
  }
  // Every thread saw the same table address and the same answer, so all callers share one table
  // for this SchemaIR.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(answers[i], answers[0]);
  }
  EXPECT_EQ(*seen[0], fresh);
  // routes_cell holds that shared table.
  EXPECT_EQ(x.ir.routes_cell.get(), seen[0]);

  // A copy starts without a table and computes an identical one of its own.
  const SchemaIR copy(x.ir);
  // The copy's cell starts empty; computing on the copy gives equal records at a different
  // address.
  EXPECT_EQ(copy.routes_cell.get(), nullptr);
  EXPECT_EQ(compute_routes(copy), fresh);
  EXPECT_NE(&compute_routes(copy), seen[0]);
}

// Run lists of the product construction.
TEST(Routing, AnyNeedsStructured) {
  // Ids 0 to 10 are assigned in creation order as marked; each case below appends its run to
  // node_refs.
  IrFixture x;
  const NodeId plain_int = x.add(node::Integer{});                                    // 0
  const NodeId mult_int = x.add(node::Integer{{}, {}, 2});                            // 1
  const NodeId mult_num = x.add(node::Number{false, {}, {}, DecimalMultiple{5, 1}});  // 2
  const NodeId arr5 = x.array(plain_int, 5);                                          // 3
  const NodeId arr6 = x.array(plain_int, 6);                                          // 4
  const NodeId arr_open = x.array(plain_int, {});                                     // 5
  const NodeId obj1 = x.object(x.uniform_props(1, plain_int));                        // 6
  const NodeId obj2 = x.object(x.uniform_props(2, plain_int));                        // 7
  node::OpenObject open2;
  open2.properties = x.uniform_props(2, plain_int);
  const NodeId open_obj2 = x.add(open2);  // 8
  std::vector<ScalarLit> lits;
  for (int i = 0; i < 129; ++i) lits.push_back(ScalarLit::str(padded(i)));
  const NodeId big_enum = x.add(node::Enum{x.literals(std::move(lits))});  // 9
  node::Tuple tup;
  tup.prefix = x.refs({plain_int});
  tup.max_items = 1;
  const NodeId tuple1 = x.add(tup);  // 10

  const struct {
    std::vector<NodeId> run;
    bool want;
  } cases[] = {
      {{plain_int, arr5, obj1, tuple1}, false},
      {{plain_int, mult_int}, true},
      {{mult_num}, true},
      {{arr6}, true},
      {{arr_open}, true},
      {{obj2}, true},
      {{open_obj2}, true},
      {{big_enum}, true},
      {{NodeId{999}, plain_int}, false},  // ids outside the arena are skipped
  };
  // Compare with the routing table: the 129-string enum folds as a route yet counts here. A
  // five-item array and a one-field object don't count, while six items or two fields do.
  for (const auto& c : cases) {
    const velquarix::Run run = x.refs(c.run);
    // The run's start differs per case, so it names the failing case.
    SCOPED_TRACE(run.start);
    EXPECT_EQ(any_needs_structured(x.ir, run.start, run.count), c.want);
  }
  // An empty run needs nothing.
  EXPECT_FALSE(any_needs_structured(x.ir, 0, 0));
  // A run past the arena's end, including one whose end wraps in 32 bits.
  EXPECT_FALSE(
      any_needs_structured(x.ir, 0, static_cast<std::uint32_t>(x.ir.node_refs.size() + 1)));
  // 0xFFFF'FFFF + 2 wraps to 1 in 32 bits, which must not be taken as a run ending inside the
  // arena.
  EXPECT_FALSE(any_needs_structured(x.ir, 0xFFFF'FFFFu, 2));
}

}  // namespace
}  // namespace velquarix
