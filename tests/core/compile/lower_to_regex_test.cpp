/*
 * Checks lower_to_regex, which turns one IR node into regex text. It covers exact texts for
 * scalars, strings, enums, arrays and tuples, and behavioural checks that compile texts with
 * from_regex and match sample JSON. It also covers refusals for unsupported kinds and malformed
 * references, and the byte cap on regex bodies. IRs are built by hand with the Ir helper, so runs
 * and references that no validated IR holds can be fed in. Expected texts are assembled from the
 * exported whitespace and separator patterns, so they follow those constants rather than fixed
 * strings.
 */
#include "core/compile/lower_to_regex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/integer_range_regex.hpp"
#include "core/automaton/regex_road.hpp"

namespace velquarix {
namespace {

// Copies of the exported whitespace and separator patterns used to assemble expected texts; W sits
// around brackets and tokens, S between items.
const std::string W(kJsonWhitespacePattern);
const std::string S(kJsonSeparatorPattern);
// The fixed message of every StructuredBackendRequired refusal; the Refusals test pins its length
// at 249 bytes.
const std::string kStructuredText(
    unsupported_reason_text(UnsupportedReason::StructuredBackendRequired));

// A hand-built IR: nodes pushed in order, texts and runs appended without interning. Nothing is
// validated, so tests can also build what a validated IR never holds.
struct Ir {
  SchemaIR ir;
  // Ids follow push order, so a child pushed first has a smaller id than the node that refers to
  // it.
  NodeId add(Node node) {
    ir.nodes.push_back(std::move(node));
    return static_cast<NodeId>(ir.nodes.size() - 1);
  }
  // A StrRef is an offset and a length into the shared strings buffer; nothing is interned, so the
  // same text added twice gets two refs.
  StrRef text(std::string_view s) {
    const StrRef ref{static_cast<std::uint32_t>(ir.strings.size()),
                     static_cast<std::uint32_t>(s.size())};
    ir.strings.append(s);
    return ref;
  }
  // A Run is an offset and a count into node_refs; the ids are stored in the given order,
  // duplicates included.
  Run refs(const std::vector<NodeId>& ids) {
    const Run run{static_cast<std::uint32_t>(ir.node_refs.size()),
                  static_cast<std::uint32_t>(ids.size())};
    ir.node_refs.insert(ir.node_refs.end(), ids.begin(), ids.end());
    return run;
  }
  // Same offset-and-count scheme as refs, over the literal table.
  Run lits(std::initializer_list<ScalarLit> l) {
    const Run run{static_cast<std::uint32_t>(ir.literals.size()),
                  static_cast<std::uint32_t>(l.size())};
    ir.literals.insert(ir.literals.end(), l);
    return run;
  }
  NodeId array(NodeId item, std::uint32_t min, std::optional<std::uint32_t> max) {
    node::Array a;
    a.items = {ItemsPolicy::Schema, item};
    a.min_items = min;
    a.max_items = max;
    return add(a);
  }
  NodeId tuple(const std::vector<NodeId>& prefix, std::optional<NodeId> tail, std::uint32_t min,
               std::optional<std::uint32_t> max) {
    node::Tuple t;
    t.prefix = refs(prefix);
    t.tail = tail;
    t.min_items = min;
    t.max_items = max;
    return add(t);
  }
  // The text of the last node added.
  Result<std::string> lower() const {
    return lower_to_regex(ir, static_cast<NodeId>(ir.nodes.size() - 1));
  }
};

// On failure this records a non-fatal failure and returns an empty string, so the following
// comparison also fails but the loop goes on to the next case.
std::string lowered(const Ir& b) {
  auto text = b.lower();
  EXPECT_TRUE(text.has_value()) << (text ? "" : fmt_engine_error(text.error()));
  return text.value_or("");
}

// Brackets are escaped for the regex and each has the whitespace pattern inside it, so an empty
// body still matches "[ ]".
std::string bracketed(const std::string& body) {
  return "\\[" + W + body + W + "\\]";
}

TEST(LowerToRegex, ScalarTexts) {
  struct Case {
    Node node;
    std::string want;
  };
  // Integer 5..123 is split by digit count, longest first: 100-123, then 10-99, then 5-9. The
  // unbounded integer is compared with integer_range_regex itself rather than a fixed text. Never
  // lowers to a class that excludes every byte, so it matches nothing.
  const std::vector<Case> cases = {
      {node::Null{}, "null"},
      {node::Boolean{}, "(?:true|false)"},
      {node::Never{}, R"([^\x00-\xff])"},
      {node::Number{}, R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)"},
      {node::Integer{5, 123, std::nullopt},
       "(?:(?:1(?:0[0-9]|1[0-9]|2[0-3])|[1-9][0-9]{1}|[5-9]))"},
      {node::Integer{std::nullopt, std::nullopt, std::nullopt}, integer_range_regex({}, {})},
  };
  for (const Case& c : cases) {
    Ir b;
    b.add(c.node);
    SCOPED_TRACE(c.want);
    EXPECT_EQ(lowered(b), c.want);
  }
}

TEST(LowerToRegex, StringTexts) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  const Case consts[] = {
      // JSON escaping doubles the backslash and escapes the quote; regex escaping then doubles
      // every backslash.
      {"a\"b\\", R"("a\\"b\\\\")"},
      {"a.b", R"("a\.b")"},
      {"a-b/c", R"("a-b/c")"},
      {std::string_view("\x01\n", 2), R"("\\u0001\\n")"},
  };
  for (const Case& c : consts) {
    Ir b;
    b.add(node::StringConst{b.text(c.value)});
    EXPECT_EQ(lowered(b), c.want);
  }
  struct Patterned {
    Charset charset;
    std::optional<std::uint32_t> min;
    std::optional<std::uint32_t> max;
    std::string_view want;
  };
  // Body uses the pattern once as the whole body and ignores min and max. PerChar repeats the
  // pattern with a bound, writing a missing min as 0 and both missing as *. Repeated with 0..0
  // still writes {0,0}.
  const Patterned patterned[] = {
      {Charset::Body, 1, 3, R"re("(?:P)")re"},
      {Charset::PerChar, 1, 3, R"re("(?:P){1,3}")re"},
      {Charset::PerChar, 2, std::nullopt, R"re("(?:P){2,}")re"},
      {Charset::PerChar, std::nullopt, 4, R"re("(?:P){0,4}")re"},
      {Charset::PerChar, std::nullopt, std::nullopt, R"re("(?:P)*")re"},
      {Charset::Repeated, 0, 0, R"re("(?:P){0,0}")re"},
  };
  for (const Patterned& p : patterned) {
    Ir b;
    b.add(node::String{b.text("P"), p.min, p.max, p.charset});
    EXPECT_EQ(lowered(b), p.want);
  }
  Ir lexeme;
  // A number lexeme's pattern is copied as it stands, without quotes or a group.
  lexeme.add(node::NumberLexeme{lexeme.text("-?[0-9]+")});
  EXPECT_EQ(lowered(lexeme), "-?[0-9]+");
}

TEST(LowerToRegex, EnumTexts) {
  {
    // Literal order 5, 10, "a": longest first, equal lengths in literal order.
    Ir b;
    b.add(node::Enum{b.lits({ScalarLit::integer(5), ScalarLit::integer(10), ScalarLit::str("a")})});
    EXPECT_EQ(lowered(b), R"re((?:"a"|10|5))re");
  }
  {
    Ir b;
    // The JSON literal gets the whitespace pattern around every token, so it is the longest and
    // comes first; null and true are both four bytes and keep literal order.
    b.add(node::Enum{
        b.lits({ScalarLit::null(), ScalarLit::boolean(true), ScalarLit::json("[1,2]")})});
    EXPECT_EQ(lowered(b),
              "(?:" + W + "\\[" + W + "1" + W + "," + W + "2" + W + "\\]" + W + "|null|true)");
  }
  {
    Ir b;
    // INT64_MIN is written out in full decimal, 20 bytes, so it sorts before false.
    b.add(node::Enum{b.lits({ScalarLit::integer(INT64_MIN), ScalarLit::boolean(false)})});
    EXPECT_EQ(lowered(b), "(?:-9223372036854775808|false)");
  }
}

// Whitespace is allowed between tokens but not inside a string (the key and the escaped quote) or
// inside a number; 105 is a different value.
TEST(LowerToRegex, JsonTextLiteralAcceptsWhitespaceOnlyOutsideStrings) {
  Ir b;
  b.add(node::Enum{b.lits({ScalarLit::json(R"({"a:b":["x\"]",1.5]})")})});
  auto dfa = from_regex(lowered(b));
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa->matches(R"({"a:b":["x\"]",1.5]})"));
  EXPECT_TRUE(dfa->matches(" {\t\"a:b\" : [ \"x\\\"]\" ,1.5 ] }\n"));
  EXPECT_FALSE(dfa->matches(R"({"a: b":["x\"]",1.5]})"));
  EXPECT_FALSE(dfa->matches(R"({"a:b":["x\" ]",1.5]})"));
  EXPECT_FALSE(dfa->matches(R"({"a:b":["x\"]",1 .5]})"));
  EXPECT_FALSE(dfa->matches(R"({"a:b":["x\"]",105]})"));
}

TEST(LowerToRegex, ArrayTexts) {
  struct Case {
    std::uint32_t min;
    std::optional<std::uint32_t> max;
    std::string body;
  };
  const std::string I = "(?:null)";
  // The item is written once, then separator-and-item repeated min-1 to max-1 times; for min 1 max
  // 3 that gives {0,2}. With min 0 the whole body is optional, and 0..0 gives an empty body.
  const std::vector<Case> cases = {
      {2, 2, I + "(?:" + S + I + "){1,1}"},
      {0, 0, ""},
      {1, 3, I + "(?:" + S + I + "){0,2}"},
      {0, 3, "(?:" + I + "(?:" + S + I + "){0,2})?"},
      {3, std::nullopt, I + "(?:" + S + I + "){2,}"},
      {0, std::nullopt, "(?:" + I + "(?:" + S + I + ")*)?"},
  };
  for (const Case& c : cases) {
    Ir b;
    const NodeId item = b.add(node::Null{});
    b.array(item, c.min, c.max);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(lowered(b), bracketed(c.body));
  }
}

TEST(LowerToRegex, TupleTexts) {
  const std::string N = "(?:null)";
  const std::string B = "(?:(?:true|false))";
  const std::string T = "(?:\"t\")";
  {
    // A closed tuple of two with min 1: seq(2), then seq(1).
    Ir b;
    b.tuple({b.add(node::Null{}), b.add(node::Boolean{})}, std::nullopt, 1, std::nullopt);
    // Without a tail there is one alternative per allowed length, longest first; min 1 leaves the
    // two-item and one-item sequences.
    EXPECT_EQ(lowered(b), bracketed("(?:" + N + S + B + "|" + N + ")"));
  }
  struct Case {
    std::uint32_t min;
    std::optional<std::uint32_t> max;
    std::string body;
  };
  // With a tail, items past the prefix repeat the tail's text. For min 2 max 4 the two prefix
  // items are followed by 0 to 2 tails. Lengths shorter than the prefix get their own
  // alternatives, and the empty alternative appears when min is 0.
  const std::vector<Case> with_tail = {
      {0, 1, "(?:" + N + "|)"},
      {1, 2, "(?:" + N + S + B + "|" + N + ")"},
      {2, 4, "(?:" + N + S + B + "(?:" + S + T + "){0,2})"},
      {4, 6, "(?:" + N + S + B + "(?:" + S + T + "){2,4})"},
      {0, std::nullopt, "(?:" + N + S + B + "(?:" + S + T + ")*|" + N + "|)"},
      {3, std::nullopt, "(?:" + N + S + B + "(?:" + S + T + "){1,})"},
  };
  for (const Case& c : with_tail) {
    Ir b;
    const NodeId n = b.add(node::Null{});
    const NodeId t = b.add(node::Boolean{});
    const NodeId tail = b.add(node::StringConst{b.text("t")});
    b.tuple({n, t}, tail, c.min, c.max);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(lowered(b), bracketed(c.body));
  }
  std::vector<std::string_view> items = {"A", "B"};
  // tuple_prefix_sequence joins the first n positions, taking the tail for positions past the
  // prefix; with no tail, a third position yields the two items and a trailing separator, and n 0
  // yields nothing.
  EXPECT_EQ(tuple_prefix_sequence(items, "T", ",", 4), "A,B,T,T");
  EXPECT_EQ(tuple_prefix_sequence(items, std::nullopt, ",", 3), "A,B,");
  EXPECT_EQ(tuple_prefix_sequence(items, "T", ",", 0), "");
}

// Every array text compiled by the regex road accepts exactly the item counts its bounds allow,
// with whitespace around brackets and commas and no trailing comma.
TEST(LowerToRegex, ArraysAgreeWithTheirBounds) {
  const std::optional<std::uint32_t> maxes[] = {std::nullopt, 0, 1, 2, 3, 5};
  for (std::uint32_t min = 0; min <= 3; ++min) {
    for (const auto max : maxes) {
      // Bounds with max below min are skipped.
      if (max && *max < min) continue;
      Ir b;
      b.array(b.add(node::Integer{0, 9, std::nullopt}), min, max);
      auto dfa = from_regex(lowered(b));
      ASSERT_TRUE(dfa.has_value());
      for (std::uint32_t k = 0; k <= 7; ++k) {
        // Each count is tried twice: once with no whitespace, once with spaces, newlines and tabs
        // around commas and brackets.
        std::string tight = "[";
        std::string loose = "[ ";
        for (std::uint32_t i = 0; i < k; ++i) {
          if (i > 0) {
            tight += ",";
            loose += " ,\n";
          }
          tight += std::to_string(i);
          loose += std::to_string(i);
        }
        const bool want = k >= min && (!max || k <= *max);
        SCOPED_TRACE(tight);
        EXPECT_EQ(dfa->matches(tight + "]"), want);
        EXPECT_EQ(dfa->matches(loose + "\t]"), want);
        if (k > 0) {
          EXPECT_FALSE(dfa->matches(tight + ",]"));
        }
        // Appending 10 gives either an item above 9 ("[10]", "[0,110]") or a number with a leading
        // zero ("[010]"), so no count may match.
        EXPECT_FALSE(dfa->matches(tight + "10]"));
      }
    }
  }
}

// Tuple texts against a direct reading of the tuple's meaning, prefix items of distinct kinds so
// a misplaced item is caught; the tail and a prefix item share one node to exercise shared texts.
TEST(LowerToRegex, TuplesAgreeWithTheirBounds) {
  const std::optional<std::uint32_t> maxes[] = {std::nullopt, 0, 1, 2, 3, 4, 6};
  const char* const values[] = {"null", "true", "7", "\"s\""};
  for (const bool has_tail : {false, true}) {
    for (std::uint32_t min = 0; min <= 5; ++min) {
      // A closed tuple of three prefix items can never hold more than three, so larger minimums
      // are not tried.
      if (!has_tail && min > 3) continue;
      for (const auto max : maxes) {
        if (max && *max < min) continue;
        Ir b;
        const NodeId n = b.add(node::Null{});
        const NodeId t = b.add(node::Boolean{});
        const NodeId i = b.add(node::Integer{7, 7, std::nullopt});
        const NodeId s = b.add(node::StringConst{b.text("s")});
        b.tuple({n, t, i}, has_tail ? std::optional<NodeId>(s) : std::nullopt, min, max);
        auto dfa = from_regex(lowered(b));
        ASSERT_TRUE(dfa.has_value());
        for (std::uint32_t k = 0; k <= 7; ++k) {
          std::string text = "[";
          for (std::uint32_t j = 0; j < k; ++j) {
            if (j > 0) text += " , ";
            // Positions from the fourth on reuse the string value, which is the tail's text.
            text += values[std::min(j, 3u)];
          }
          text += "]";
          // Without a tail at most three items are accepted, whatever max says.
          const bool want = k >= min && (!max || k <= *max) && (has_tail || k <= 3);
          SCOPED_TRACE(text + (has_tail ? " tail" : " closed") + " min " + std::to_string(min) +
                       " max " + (max ? std::to_string(*max) : "none"));
          EXPECT_EQ(dfa->matches(text), want);
        }
        // Swapping the first two prefix items must fail whenever a two-item array is allowed,
        // catching items placed in the wrong slot.
        if (min <= 2 && (!max || *max >= 2)) {
          EXPECT_FALSE(dfa->matches("[true,null]"));
        }
      }
    }
  }
}

TEST(LowerToRegex, SharedAndUnusedChildren) {
  // One Null under every position of a tuple, an array over it, and an array of at most 0 items
  // over a node that no text contains.
  Ir b;
  const NodeId null = b.add(node::Null{});
  const NodeId unused = b.add(node::StringConst{b.text("never written")});
  const NodeId empty = b.array(unused, 0, 0);
  const NodeId pair = b.array(null, 2, 2);
  // Four prefix items plus a Null tail, 4 to 5 items in all; the Null node appears at four places
  // in this one text.
  b.tuple({null, pair, empty, null}, null, 4, 5);
  auto dfa = from_regex(lowered(b));
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa->matches("[null,[null,null],[],null]"));
  EXPECT_TRUE(dfa->matches("[null,[null,null],[ ],null,null]"));
  EXPECT_FALSE(dfa->matches("[null,[null,null],[],null,null,null]"));
  EXPECT_FALSE(dfa->matches("[null,[null],[],null]"));
}

// The expected kind, stage and exact message of one refusal.
struct Refusal {
  std::string_view name;
  ErrorCode code;
  Stage stage;
  std::string message;
};

void expect_refusal(const Result<std::string>& got, const Refusal& want) {
  SCOPED_TRACE(want.name);
  ASSERT_FALSE(got.has_value()) << *got;
  const EngineError& e = got.error();
  EXPECT_EQ(e.code, want.code);
  EXPECT_EQ(e.stage, want.stage);
  EXPECT_EQ(e.message, want.message);
  // A refusal from lowering carries no pointer, keyword, observed value or limit.
  EXPECT_FALSE(e.pointer || e.keyword || e.observed || e.limit);
}

// Refusals needing the structured backend are Unsupported at stage L3, all with the same text.
Refusal structured(std::string_view name) {
  return {name, ErrorCode::Unsupported, Stage::L3, kStructuredText};
}
// Internal refusals are InternalLimitExceeded at stage L2, each with its own message.
Refusal internal(std::string_view name, std::string message) {
  return {name, ErrorCode::InternalLimitExceeded, Stage::L2, std::move(message)};
}

TEST(LowerToRegex, Refusals) {
  EXPECT_EQ(kStructuredText.size(), 249u);
  struct Case {
    Refusal want;
    void (*build)(Ir&);
  };
  const std::vector<Case> cases = {
      {structured("number minimum"),
       [](Ir& b) {
         b.add(node::Number{false, NumberBound{1, 0, false}, {}, {}});
       }},
      {structured("number maximum"),
       [](Ir& b) {
         b.add(node::Number{false, {}, NumberBound{1, 0, true}, {}});
       }},
      {structured("number integer only"),
       [](Ir& b) {
         b.add(node::Number{true, {}, {}, {}});
       }},
      {structured("number multipleOf"),
       [](Ir& b) {
         b.add(node::Number{false, {}, {}, DecimalMultiple{5, 1}});
       }},
      {internal("integer multipleOf", "multipleOf must use direct graph compilation"),
       [](Ir& b) {
         b.add(node::Integer{0, 10, 3});
       }},
      {internal("array of union", "union must use direct graph compilation"),
       [](Ir& b) {
         const NodeId u = b.add(node::Union{b.refs({})});
         node::Array a;
         a.items = {ItemsPolicy::Schema, u};
         a.unique_items = true;  // refused too, but the child comes first
         b.add(a);
       }},
      {internal("smallest id decides", "object must use direct graph compilation"),
       [](Ir& b) {
         // The object at id 0 is reported, not the union at id 1 that holds it.
         const NodeId o = b.add(node::Object{});
         const NodeId u = b.add(node::Union{b.refs({o})});
         b.tuple({u, o}, std::nullopt, 2, 2);
       }},
      {internal("unsupported", "unsupported node reached the compiler"),
       [](Ir& b) { b.add(node::Unsupported{}); }},
      {internal("intersection", "intersection must use direct graph compilation"),
       [](Ir& b) { b.add(node::Intersection{}); }},
      {internal("oneOf", "oneOf must use direct graph compilation"),
       [](Ir& b) { b.add(node::ExactlyOne{}); }},
      {structured("object with dependentRequired"),
       [](Ir& b) {
         node::Object o;
         o.dependent_required = {0, 1};
         b.add(o);
       }},
      {structured("open object"), [](Ir& b) { b.add(node::OpenObject{}); }},
      {structured("not"),
       [](Ir& b) {
         b.add(node::Null{});
         b.add(node::Not{0});
       }},
      {structured("ref"), [](Ir& b) { b.add(node::Ref{0}); }},
      {structured("dynamic ref"),
       [](Ir& b) {
         b.add(node::Null{});
         b.add(node::DynamicRef{0, 0});
       }},
      {structured("unevaluated"),
       [](Ir& b) {
         b.add(node::Null{});
         b.add(node::Unevaluated{UnevaluatedKind::Items, 0, 0});
       }},
      {structured("array unique"),
       [](Ir& b) {
         node::Array a;
         a.items = {ItemsPolicy::Schema, b.add(node::Null{})};
         a.unique_items = true;
         b.add(a);
       }},
      {structured("array without items"), [](Ir& b) { b.add(node::Array{}); }},
      {structured("array contains"),
       [](Ir& b) {
         node::Array a;
         a.items = {ItemsPolicy::Schema, b.add(node::Null{})};
         a.contains = ContainsConstraint{};
         b.add(a);
       }},
      {structured("tuple unique"),
       [](Ir& b) {
         node::Tuple t;
         t.prefix = b.refs({b.add(node::Null{})});
         t.unique_items = true;
         b.add(t);
       }},
      {structured("tuple contains"),
       [](Ir& b) {
         node::Tuple t;
         t.prefix = b.refs({b.add(node::Null{})});
         t.contains = ContainsConstraint{};
         b.add(t);
       }},
      {internal("tuple run", "tuple ref"),
       [](Ir& b) {
         node::Tuple t;
         // The run points into an empty node_refs table, so the tuple's prefix cannot be read.
         t.prefix = {0, 1};
         b.add(t);
       }},
      {internal("branch run", "branch ref"),
       [](Ir& b) {
         // The branch run starts past the end of node_refs.
         b.add(node::Union{velquarix::Run{3, 1}});
       }},
      {internal("object run", "object ref"),
       [](Ir& b) {
         node::Object o;
         o.fields = {0, 2};
         b.add(o);
       }},
      {internal("open object run", "open object known ref"),
       [](Ir& b) {
         node::OpenObject o;
         o.properties = {0, 1};
         b.add(o);
       }},
      {internal("string ref", "string ref"),
       [](Ir& b) {
         // The ref points into an empty strings buffer.
         b.add(node::StringConst{StrRef{0, 1}});
       }},
      {internal("string not UTF-8", "string ref"),
       [](Ir& b) { b.add(node::StringConst{b.text("\xff")}); }},
      {internal("pattern ref", "pattern ref"),
       [](Ir& b) {
         b.add(node::String{StrRef{5, 1}, {}, {}, Charset::Body});
       }},
      {internal("lexeme ref", "lexical number pattern"),
       [](Ir& b) {
         b.add(node::NumberLexeme{StrRef{0, 9}});
       }},
      {internal("enum ref", "enum ref"),
       [](Ir& b) {
         b.add(node::Enum{velquarix::Run{0, 1}});
       }},
      {internal("item out of range", "child fragment missing"), [](Ir& b) { b.array(7, 0, 1); }},
      {internal("item after its array", "child fragment missing"),
       [](Ir& b) {
         // The array at id 0 refers to the Null at id 1, which is pushed after it, so its child's
         // fragment is missing when the array is lowered.
         b.array(1, 0, 1);
         b.add(node::Null{});
         b.tuple({0}, std::nullopt, 1, 1);
       }},
  };
  for (const Case& c : cases) {
    Ir b;
    c.build(b);
    expect_refusal(b.lower(), c.want);
  }
  Ir b;
  b.add(node::Null{});
  // Root id 1 is one past the only node; an empty IR has no root at all.
  expect_refusal(lower_to_regex(b.ir, 1), internal("root out of range", "root fragment missing"));
  expect_refusal(lower_to_regex(SchemaIR{}, 0), internal("empty IR", "root fragment missing"));
}

// Nested arrays double their text per level; the first level whose body would pass 65,536 bytes
// is refused, and the level below it, just under the cap, is written at its measured length.
TEST(LowerToRegex, NestedArraysStopAtTheBodyCap) {
  Ir b;
  NodeId item = b.add(node::Null{});
  // Four bytes: the text of Null.
  std::uint64_t length = 4;
  for (int level = 0;; ++level) {
    ASSERT_LT(level, 20);
    item = b.array(item, 1, std::nullopt);
    // I (?: S I ){0,} with I = (?:item)
    const std::uint64_t body = 2 * (length + 4) + 3 + S.size() + 5;
    auto text = b.lower();
    if (body > kMaxRegexBodyBytes) {
      expect_refusal(text, structured("nested arrays"));
      // The last accepted level was already more than a quarter of the cap, so doubling it passes
      // the cap.
      EXPECT_GT(length, kMaxRegexBodyBytes / 4);
      break;
    }
    ASSERT_TRUE(text.has_value());
    // The 42 bytes over the body are the escaped brackets and the two whitespace patterns inside
    // them.
    EXPECT_EQ(text->size(), body + 42);
    length = text->size();
  }
}

// A tuple with many prefix items would have alternatives of quadratic total size; the body is
// measured first and refused without being written.
TEST(LowerToRegex, LongTuplesAreMeasuredBeforeWriting) {
  // The body is refused both when all lengths from 0 are alternatives and when only the last few
  // are.
  for (const std::uint32_t min : {0u, 199'990u}) {
    Ir b;
    const NodeId null = b.add(node::Null{});
    b.tuple(std::vector<NodeId>(200'000, null), null, min, std::nullopt);
    expect_refusal(b.lower(), structured("long tuple"));
  }
  // Just under the cap: one alternative of 1,395 items of 8 bytes with separators between them,
  // in its group of 4 bytes; one more item would pass the cap.
  Ir b;
  const NodeId null = b.add(node::Null{});
  const std::uint32_t n = 1'395;
  b.tuple(std::vector<NodeId>(n, null), std::nullopt, n, n);
  // Each item is the 8-byte "(?:null)", with a separator between items and the 4 bytes of the
  // enclosing group.
  const std::uint64_t body = n * 8ull + (n - 1) * S.size() + 4;
  ASSERT_LE(body, kMaxRegexBodyBytes);
  // The body is within 47 bytes of the cap, so one more item with its separator would pass it.
  ASSERT_GT(body + 47, kMaxRegexBodyBytes);
  auto text = b.lower();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), body + 42);
}

}  // namespace
}  // namespace velquarix
