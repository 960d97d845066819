/*
 * Tests of the node compiler's entries (compile_node, compile_node_direct, compile_regular_ir) and
 * its helpers. They cover which refusal wins, the L2 errors for references past the arenas, the
 * JSON language of each node kind, the sharing of repeated children, and the depth, allocation and
 * stack bounds. For arrays and objects they also check equality, state for state, with automata
 * built step by step from the public combinators. Most tests build an IR with IrMaker and check
 * accepted and rejected texts through expect_language; a few fill a SchemaIR by hand without
 * calling finish.
 */
#include "core/compile/compile_node.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/shuffle.hpp"
#include "core/compile/detail/node_compiler.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "core/compile/object_compiler.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"
#include "tests/core/compile/compile_test_support.hpp"

namespace velquarix {
namespace {

using compile_test::IrMaker;

// The refusal text a structured root must carry, computed once from its reason.
const std::string kStructuredText(
    unsupported_reason_text(UnsupportedReason::StructuredBackendRequired));

struct Texts {
  std::vector<std::string> accept;
  std::vector<std::string> reject;
};

// An ASSERT failure on the build leaves only this helper, and the caller goes on to its next
// check. Each text is named in its own failure message.
void expect_language(const Result<ByteDfa>& dfa, const Texts& texts) {
  ASSERT_TRUE(dfa.has_value()) << fmt_engine_error(dfa.error());
  for (const std::string& t : texts.accept) EXPECT_TRUE(dfa->matches(t)) << "should accept " << t;
  for (const std::string& t : texts.reject) EXPECT_FALSE(dfa->matches(t)) << "should reject " << t;
}

// ---- precedence of the refusals ---------------------------------------------------------------

TEST(CompileRegularIr, DiagnosticComesFirstEvenWhenTheRootCompiles) {
  IrMaker m;
  const NodeId root = m.boolean();
  ASSERT_TRUE(m.b.push_unsupported("not", UnsupportedReason::Complement, "/not"));
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  // compile_node builds the root fine, yet compile_regular_ir must still refuse, at L2 and with
  // the recorded pointer, because the IR carries a diagnostic.
  ASSERT_TRUE(compile_node(*ir, root));
  const auto got = compile_regular_ir(*ir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::Unsupported);
  EXPECT_EQ(got.error().stage, Stage::L2);
  EXPECT_EQ(got.error().message, unsupported_reason_text(UnsupportedReason::Complement));
  EXPECT_EQ(got.error().pointer, "/not");
}

TEST(CompileRegularIr, StructuredRootIsRefusedWithTheFixedText) {
  IrMaker m;
  const NodeId child = m.boolean();
  // A Not node needs the structured backend, so compile_regular_ir refuses the whole IR at L3.
  const NodeId root = *m.b.push_node(node::Not{child});
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  const auto got = compile_regular_ir(*ir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::Unsupported);
  EXPECT_EQ(got.error().stage, Stage::L3);
  EXPECT_EQ(got.error().message, kStructuredText);
  // This pins the text's length, so any edit to the text fails here. The refusal carries no
  // observed value, pointer or keyword.
  EXPECT_EQ(got.error().message.size(), 249u);
  EXPECT_FALSE(got.error().observed || got.error().pointer || got.error().keyword);
}

TEST(CompileNode, NodeIdEqualToTheCountIsOutOfRangeOnBothEntries) {
  IrMaker m;
  const auto ir = std::move(m).finish(m.null());
  ASSERT_TRUE(ir);
  // The first id past the arena; both compile_node and compile_node_direct must refuse it at L2.
  const auto id = static_cast<NodeId>(ir->node_count());
  for (const auto& got : {compile_node(*ir, id), compile_node_direct(*ir, id)}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2,
                                             "node id out of range"));
  }
}

TEST(CompileItemSequence, PastAClosedPrefixIsMalformed) {
  auto item = from_regex("a");
  ASSERT_TRUE(item);
  const ByteDfa* const prefix[] = {&*item, &*item};
  const auto two = compile_item_sequence(prefix, nullptr, 2);
  ASSERT_TRUE(two);
  // The separator takes whitespace on either side of the comma.
  EXPECT_TRUE(two->matches("a , a"));
  EXPECT_FALSE(two->matches("a"));
  const auto none = compile_item_sequence(prefix, nullptr, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches(""));
  // A count of 3 against two prefix items and no tail is refused as Malformed at L3, not clipped.
  const auto three = compile_item_sequence(prefix, nullptr, 3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(),
            EngineError::make(ErrorCode::Malformed, Stage::L3, "tuple count exceeds closed tail"));
}

// Inconsistent references only a hand-made IR can hold: each is an L2 error naming the reference.
TEST(CompileNode, ReferencesOutsideTheArenasAreL2Errors) {
  const auto expect_l2 = [](const Result<ByteDfa>& got, std::string_view message) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, message));
  };
  SchemaIR ir;
  ir.nodes.push_back(node::Null{});
  // A union over refs 0..2, while node_refs has only one entry.
  ir.nodes.push_back(node::Union{velquarix::Run{0, 3}});
  // A run of length 0 is refused too, because its start of 2 already lies past node_refs.
  ir.nodes.push_back(node::Intersection{velquarix::Run{2, 0}});
  node::Tuple t;
  // The prefix starts at ref 5 of one.
  t.prefix = velquarix::Run{5, 1};
  ir.nodes.push_back(t);
  node::Object o;
  // Two fields, while props is empty.
  o.fields = velquarix::Run{0, 2};
  ir.nodes.push_back(o);
  ir.node_refs = {0};
  expect_l2(compile_node(ir, 1), "branch ref");
  expect_l2(compile_node(ir, 2), "branch ref");
  expect_l2(compile_node(ir, 3), "tuple ref");
  expect_l2(compile_node(ir, 4), "object ref");
  // The helpers called directly check the same runs.
  expect_l2(compile_product_branches(ir, 1, 1, ProductMode::All), "branch ref");
  expect_l2(compile_tuple(ir, 0, 2, std::nullopt, 0, std::nullopt), "tuple ref");
  expect_l2(shuffle_automaton(ir, 0, 1, 0, 0), "object ref");

  // A field name that is not UTF-8, and a branch naming a node beyond the arena.
  ir.strings = "\xff";
  // One field whose name is the single byte 0xff, which never occurs in UTF-8.
  ir.props = {PropRecord{StrRef{0, 1}, 0}};
  expect_l2(shuffle_automaton(ir, 0, 1, 0, 0), "field name");
  // Ref 9 points past the five nodes, so the union's second branch is out of range.
  ir.node_refs = {0, 9};
  ir.nodes[1] = node::Union{velquarix::Run{0, 2}};
  expect_l2(compile_node(ir, 1), "node id out of range");
}

// ---- languages --------------------------------------------------------------------------------

TEST(CompileNode, BooleanRootGoesThroughTheTextRoad) {
  IrMaker m;
  const auto ir = std::move(m).finish(m.boolean());
  ASSERT_TRUE(ir);
  // Whitespace may surround the value, but a form feed is not JSON whitespace, and the empty text
  // is refused.
  expect_language(compile_regular_ir(*ir), {{"true", " true\n", "\tfalse", "\r\n false \t"},
                                            {"\x0Ctrue", "tr ue", "true\x0C", "null", ""}});
}

TEST(CompileNode, Arrays) {
  IrMaker m;
  const NodeId n = m.null();
  const NodeId i = m.integer();
  // A max of 0 leaves only the empty array, so [null] is refused.
  const NodeId empty = m.array(n, 0, 0);
  const NodeId two_three = m.array(i, 2, 3);
  const NodeId any = m.array(i, 0, std::nullopt);
  const auto ir = std::move(m).finish(any);
  ASSERT_TRUE(ir);
  expect_language(compile_node(*ir, empty), {{"[]", "[ \n ]", " [\t] "}, {"[null]", "[ null ]"}});
  // Whitespace may sit on either side of each comma; a leading or trailing comma is refused.
  expect_language(compile_node(*ir, two_three), {{"[1,2]", "[1 , 2 ,3]", "[ -4,\n0 ]"},
                                                 {"[1]", "[1,2,3,4]", "[1,2,]", "[,1,2]"}});
  // With no maximum, any count from 0 is accepted, but a leading zero, a missing comma or a
  // trailing comma is refused.
  expect_language(compile_node(*ir, any),
                  {{"[]", "[ ]", "[7]", "[1,2,3,4,5,6,7,8,9,10]"}, {"[01]", "[1 2]", "[1,]"}});
  // compile_array takes the item node and the bounds directly; here it allows one or two items.
  expect_language(compile_array(*ir, i, 1, 2), {{"[3]", "[3,4]"}, {"[]", "[1,2,3]"}});
  // The direct form carries no whitespace outside the brackets.
  expect_language(compile_node_direct(*ir, two_three), {{"[1,2]"}, {" [1,2]", "[1,2] "}});
}

TEST(CompileNode, Tuples) {
  IrMaker m;
  const NodeId s = m.any_string();
  const NodeId i = m.integer();
  // A closed tuple of a string then an integer, with min 1 and no maximum: one or two items, the
  // first a string.
  const NodeId closed = m.tuple({s, i}, std::nullopt, 1, std::nullopt);
  // An open tuple: one string, then integers from the tail, with at least three items in all.
  const NodeId open = m.tuple({s}, i, 3, std::nullopt);
  // A bounded tuple: two to four items.
  const NodeId bounded = m.tuple({s}, i, 2, 4);
  const auto ir = std::move(m).finish(bounded);
  ASSERT_TRUE(ir);
  expect_language(compile_node(*ir, closed),
                  {{R"(["a"])", R"([ "a" , 1 ])"}, {"[]", R"(["a",1,2])", "[1]"}});
  expect_language(compile_node(*ir, open),
                  {{R"(["a",1,2])", R"(["a",1,2,3,4,5])"}, {R"(["a",1])", R"(["a","b",1])", "[]"}});
  expect_language(compile_node(*ir, bounded), {{R"(["a",1])", R"(["a",1,2])", R"(["a",1,2,3])"},
                                               {R"(["a"])", R"(["a",1,2,3,4])"}});
}

TEST(CompileNode, ObjectMembersInAnyOrderEachOnceRequiredPresent) {
  IrMaker m;
  const NodeId i = m.integer();
  const NodeId root = m.object({{"a", i}, {"b", i}}, {true, false});
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  // Member order is free and "a" is required. Duplicates and unknown names are refused, and so is
  // a key that spells a plain character with an escape.
  expect_language(
      compile_regular_ir(*ir),
      {{R"({"a":1})", R"({"a":1,"b":2})", R"({"b":2,"a":1})", " { \"b\" : 2 ,\n\"a\"\t:\r1 } "},
       {"{}", R"({"b":2})", R"({"a":1,"a":1})", R"({"a":1,"c":3})", R"({,"a":1})", R"({"a":1,})",
        R"({"a":1,,"b":2})", R"({"\u0061":1})"}});
}

TEST(CompileNode, KeysOnlyInCanonicalForm) {
  IrMaker m;
  const NodeId n = m.null();
  const NodeId root = m.object({{"x\x01", n}, {"q\"", n}, {"s/", n}}, {true, false, false});
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  expect_language(compile_node(*ir, root),
                  {{R"({"x\u0001":null})", R"({"x\u0001":null,"q\"":null,"s/":null})"},
                   {"{\"x\x01\":null}", R"({"x\u0001":null,"s\/":null})", R"({"x\U0001":null})",
                    R"({"\u0078\u0001":null})"}});
}

TEST(CompileNode, EmptyObjectAndNestedObjects) {
  IrMaker m;
  const NodeId empty = m.object({}, {});
  const NodeId b = m.boolean();
  const NodeId inner = m.object({{"k", b}}, {true});
  const NodeId root = m.object({{"o", inner}, {"e", empty}}, {false, false});
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  expect_language(compile_node(*ir, empty), {{"{}", "{ \n}"}, {"{,}", R"({"a":1})"}});
  // "o" is optional, but its object requires "k", so {"o":{}} is refused; "e" takes only the empty
  // object.
  expect_language(compile_node(*ir, root),
                  {{"{}", R"({"e":{},"o":{"k":true}})"}, {R"({"o":{}})", R"({"e":{"k":true}})"}});
}

TEST(CompileNode, ProductsDecideOverlaps) {
  IrMaker m;
  const NodeId small = m.integer(0, 10);
  const NodeId large = m.integer(5, 20);
  const NodeId one = m.one_of({small, large});
  const NodeId all = m.all_of({small, large});
  const NodeId any = m.any_of({small, large});
  const auto ir = std::move(m).finish(any);
  ASSERT_TRUE(ir);
  // one_of accepts a value only when exactly one branch does, so the overlap 5..10 is refused.
  expect_language(compile_node(*ir, one), {{"0", "4", "11", " 20 "}, {"5", "7", "10", "21"}});
  // all_of keeps only the overlap.
  expect_language(compile_node(*ir, all), {{"5", "10"}, {"4", "11"}});
  expect_language(compile_node(*ir, any), {{"0", "20", "7"}, {"21", "-1"}});
  // Single mode over the run of two refs from ref 0 accepts 4 and refuses 7, as one_of does.
  expect_language(compile_product_branches(*ir, 0, 2, ProductMode::Single), {{"4"}, {"7"}});
}

TEST(CompileNode, StringEnumsAcceptEveryEscapeMixedEnumsOnlyCanonical) {
  IrMaker m;
  const NodeId strings = m.enumeration({ScalarLit::str("\xc3\xa9")});
  const NodeId mixed = m.enumeration({ScalarLit::str("\xc3\xa9"), ScalarLit::integer(1)});
  const auto ir = std::move(m).finish(mixed);
  ASSERT_TRUE(ir);
  expect_language(compile_node(*ir, strings),
                  {{"\"\xc3\xa9\"", R"("\u00e9")", R"( "\u00E9" )"}, {R"("e")", "1"}});
  expect_language(compile_node(*ir, mixed), {{"\"\xc3\xa9\"", "1", " 1 "}, {R"("\u00e9")"}});
}

TEST(CompileNode, IntegerWithMultipleOfIsComposed) {
  IrMaker m;
  const NodeId root = m.integer(-10, 10, 3);
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  // The range is -10..10 with a multiple of 3; -0 and 09 are refused.
  expect_language(compile_regular_ir(*ir), {{"0", "-9", " 9 ", "6"}, {"1", "12", "-0", "09"}});
}

// ---- sharing and depth ------------------------------------------------------------------------

// Every level uses the level below twice, so a compiler without a memo would compile the bottom
// nodes 2^40 times.
TEST(CompileNode, SharedChildrenAreCompiledOnce) {
  IrMaker m;
  const NodeId b = m.boolean();
  NodeId level = m.array(b, 0, 2);
  for (int k = 0; k < 40; ++k) {
    level = k % 2 == 0 ? m.any_of({level, level}) : m.all_of({level, level});
  }
  const NodeId root = m.tuple({level, level}, std::nullopt, 1, 2);
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  // Whatever the unions and intersections above, the items stay zero to two booleans, and the
  // tuple holds one or two such arrays.
  expect_language(compile_node(*ir, root),
                  {{"[[true]]", "[[],[false,true]]"}, {"[[null]]", "[[true,true,true]]"}});
}

TEST(CompileNode, NestingDepthIsCappedBeforeAnythingIsBuilt) {
  SchemaIR ir;  // hand-made: nothing is built, so nothing needs validation
  ir.nodes.push_back(node::Null{});
  for (std::uint32_t k = 0; k < kMaxCompositionDepth; ++k) {
    node::Array a;
    // Node k + 1 is an array of node k, so node k sits k levels deep.
    a.items = {ItemsPolicy::Schema, k};
    a.max_items = 1;
    ir.nodes.push_back(a);
  }
  // The deepest array is at the cap; one level more fails, and so does a union over both.
  node::Array over;
  over.items = {ItemsPolicy::Schema, kMaxCompositionDepth};
  ir.nodes.push_back(over);
  // The union's branches are the array one level below the cap and the over-deep array.
  ir.node_refs = {kMaxCompositionDepth - 1, kMaxCompositionDepth + 1};
  ir.nodes.push_back(node::Union{velquarix::Run{0, 2}});
  const auto expected =
      EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, "compiler allocation limit")
          .with_observed("composition depth");
  // The union fails with the same error even though one of its branches alone is within the cap.
  for (const NodeId id : {kMaxCompositionDepth + 1, kMaxCompositionDepth + 2}) {
    const auto got = compile_node(ir, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected);
  }
}

TEST(CompileNode, ModeratelyNestedArraysCompile) {
  IrMaker m;
  NodeId level = m.null();
  constexpr int kDepth = 64;
  for (int k = 0; k < kDepth; ++k) level = m.array(level, 0, 1);
  const auto ir = std::move(m).finish(level);
  ASSERT_TRUE(ir);
  const std::string text = std::string(kDepth, '[') + "null" + std::string(kDepth, ']');
  // Each level holds zero or one item of the level below, so [] and [[ ]] are accepted as well as
  // the full nesting.
  expect_language(compile_regular_ir(*ir), {{text, "[]", "[[ ]]"}, {text + "]", "[null]"}});
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Counts no combinator could take are refused as the lists they would need, not reserved.
TEST(CompileNode, HugeTupleCountsAreRefusedBeforeReserving) {
  SchemaIR ir;
  ir.nodes.push_back(node::Null{});
  ir.node_refs = {0};
  node::Tuple t;
  t.prefix = velquarix::Run{0, 1};
  t.tail = 0;
  t.max_items = 100'000;
  ir.nodes.push_back(t);
  const auto tuple = compile_node(ir, 1);
  ASSERT_FALSE(tuple);
  EXPECT_EQ(tuple.error(), compiler_allocation_error("tuple alternative allocation"));

  auto item = from_regex("a");
  ASSERT_TRUE(item);
  const ByteDfa* const prefix[] = {&*item};
  // A count of four billion for one item sequence is refused with its own observed text.
  const auto sequence = compile_item_sequence(prefix, &*item, 4'000'000'000u);
  ASSERT_FALSE(sequence);
  EXPECT_EQ(sequence.error(), compiler_allocation_error("tuple sequence allocation"));
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Runs `f` on a thread with a 512 KiB stack, as a host thread might have.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A capture-free lambda converts to the plain function pointer that pthread_create needs. f is
  // reached through a pointer into this frame, which stays alive because the join below waits for
  // the thread.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<F*>(arg))();
                  return nullptr;
                },
                &f),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Nesting as deep as the node cap allows costs no call stack: the plan refuses it with the
// depth error, and a chain of one-branch unions at the cap compiles, on a 512 KiB stack.
TEST(CompileNode, DeepNestingNeedsNoCallStack) {
  SchemaIR deep;
  deep.nodes.push_back(node::Null{});
  // Each array wraps the node before it, so node 262,143 nests that many arrays deep.
  for (std::uint32_t k = 0; k < 262'143; ++k) {
    node::Array a;
    a.items = {ItemsPolicy::Schema, k};
    deep.nodes.push_back(a);
  }
  SchemaIR unions;
  unions.nodes.push_back(node::Boolean{});
  // Node k + 1 is a one-branch union over node k, with a boolean at the bottom.
  for (std::uint32_t k = 0; k + 1 < kMaxCompositionDepth; ++k) {
    unions.node_refs.push_back(k);
    unions.nodes.push_back(node::Union{velquarix::Run{k, 1}});
  }
  bool deep_refused = false;
  bool unions_ok = false;
  on_small_stack([&] {
    const auto got = compile_node(deep, 262'143);
    // Only the depth refusal counts; any other error leaves deep_refused false.
    deep_refused = !got && got.error().observed == "composition depth";
    const auto chain = compile_node(unions, kMaxCompositionDepth - 1);
    // chain is tested on the worker thread, where it lives.
    unions_ok = chain && chain->matches(" true ") && !chain->matches("null");
  });
  EXPECT_TRUE(deep_refused);
  EXPECT_TRUE(unions_ok);
}

// ---- arrays that may be empty ------------------------------------------------------------------

// The array automaton the long way round, step by step through the public combinators: the item,
// then (separator item) repeated, the union with the empty string when there is no minimum, then
// the brackets around the whole.
ByteDfa array_step_by_step(const ByteDfa& item, std::uint32_t min,
                           std::optional<std::uint32_t> max) {
  const auto must = [](Result<ByteDfa> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_engine_error(r.error()));
    return std::move(*r);
  };
  // The raw combinators return graphs, which from_graph determinises.
  const auto graph = [&](Result<AutomatonGraph> g) {
    EXPECT_TRUE(g.has_value()) << (g ? "" : fmt_engine_error(g.error()));
    return must(from_graph(*g));
  };
  const ByteDfa separator = must(from_regex(kJsonSeparatorPattern));
  const ByteDfa empty = must(from_regex(""));
  // No whitespace is placed outside the brackets, matching the direct form.
  const ByteDfa open = must(from_regex("\\[" + std::string(kJsonWhitespacePattern)));
  const ByteDfa close = must(from_regex(std::string(kJsonWhitespacePattern) + "\\]"));
  const ByteDfa* const next_parts[] = {&separator, &item};
  const ByteDfa next = must(concat_dfas(next_parts));
  std::optional<std::uint32_t> more_max;
  if (max) more_max = *max - 1;
  // The rest repeats (separator item) from min - 1 to max - 1 times, so min 2 and max 3 give 1..2
  // repeats and 2..3 items. A min of 0 is built like a min of 1, and the union below adds the
  // empty array.
  const ByteDfa rest = graph(repeat_automaton(next, min == 0 ? 0 : min - 1, more_max));
  const ByteDfa* const parts[] = {&item, &rest};
  ByteDfa body = must(concat_dfas(parts));
  if (min == 0) {
    const ByteDfa* const either[] = {&body, &empty};
    body = graph(union_automata(either));
  }
  const ByteDfa* const wrapped[] = {&open, &body, &close};
  return must(concat_dfas(wrapped));
}

// Arrays take short cuts past steps of the long way (the union with the empty string, the
// second determinisation of the items); the automaton must be the long way's own, state for
// state.
TEST(CompileArray, EqualsTheStepByStepRoad) {
  IrMaker m;
  const std::vector<NodeId> items = {
      m.boolean(),
      m.integer(-5, 300),
      m.any_string(),
      m.enumeration({ScalarLit::str("ab"), ScalarLit::str("b")}),
      m.array(m.integer(0, 9), 0, 2),
      m.array(m.null(), 1, 1),
      m.tuple({m.null()}, m.boolean(), 1, 3),
  };
  const auto ir = std::move(m).finish(items.back());
  ASSERT_TRUE(ir);
  for (const NodeId item : items) {
    const auto item_dfa = compile_node_direct(*ir, item);
    ASSERT_TRUE(item_dfa.has_value()) << fmt_engine_error(item_dfa.error());
    for (const std::uint32_t min : {0u, 1u, 2u}) {
      for (const std::optional<std::uint32_t> max :
           {std::optional<std::uint32_t>(2), std::optional<std::uint32_t>(3),
            std::optional<std::uint32_t>()}) {
        SCOPED_TRACE(::testing::Message()
                     << "item " << item << " min " << min << " max " << max.value_or(0));
        const auto got = compile_array(*ir, item, min, max);
        ASSERT_TRUE(got.has_value()) << fmt_engine_error(got.error());
        testing_support::expect_identical_dfa(*got, array_step_by_step(*item_dfa, min, max),
                                              "array");
      }
    }
  }
}

// The object the long way: each member its head and value concatenated, the shuffle automaton,
// then a second determinisation between the braces.
ByteDfa object_step_by_step(const SchemaIR& ir, NodeId object) {
  const auto must = [](Result<ByteDfa> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_engine_error(r.error()));
    return std::move(*r);
  };
  // fields indexes props, and required bits are read per field index through is_required_field.
  const Run fields = ir.nodes[object].as<node::Object>()->fields;
  const RequiredBits bits = ir.nodes[object].as<node::Object>()->required;
  std::vector<ByteDfa> members;
  std::vector<std::uint8_t> required;
  for (std::uint32_t i = 0; i < fields.count; ++i) {
    const PropRecord& field = ir.props[fields.start + i];
    const ByteDfa head = must(detail::object_member_head(ir, field));
    const ByteDfa value = must(compile_node_direct(ir, field.value));
    const ByteDfa* const parts[] = {&head, &value};
    // Each member is its head followed by its value, compiled without outer whitespace.
    members.push_back(must(concat_dfas(parts)));
    required.push_back(is_required_field(ir, bits, i) ? 1 : 0);
  }
  std::vector<const ByteDfa*> refs;
  for (const ByteDfa& member : members) refs.push_back(&member);
  // The shuffle lets the members appear in any order, with the JSON separator between them, and
  // uses the required flags.
  const ByteDfa body = must(shuffle_dfa(refs, required, must(from_regex(kJsonSeparatorPattern))));
  // The braces take inner whitespace only, like the arrays above.
  const ByteDfa open = must(from_regex("\\{" + std::string(kJsonWhitespacePattern)));
  const ByteDfa close = must(from_regex(std::string(kJsonWhitespacePattern) + "\\}"));
  const ByteDfa* const wrapped[] = {&open, &body, &close};
  return must(concat_dfas(wrapped));
}

// An object past the shuffle's size estimate is left to the long way, which refuses it with the
// estimate's error, as before there was a one-pass road.
TEST(CompileObject, PastTheShuffleEstimateTheLongWayRefuses) {
  IrMaker m;
  const NodeId flag = m.boolean();
  std::vector<NamedNode> fields;
  // Ten optional boolean fields are enough to pass the shuffle's estimate.
  for (int i = 0; i < 10; ++i) fields.emplace_back("field" + std::to_string(i), flag);
  const NodeId root = m.object(fields, std::vector<bool>(10, false));
  const auto ir = std::move(m).finish(root);
  ASSERT_TRUE(ir);
  const auto got = compile_node_direct(*ir, root);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(got.error().stage, Stage::L3);
  EXPECT_EQ(got.error().message, "shuffle cap");
}

// Objects are built in one pass from each member's head and value; the automaton must be the
// long way's own, state for state.
TEST(CompileObject, EqualsTheStepByStepRoad) {
  IrMaker m;
  const std::vector<NodeId> values = {
      m.boolean(),
      m.null(),
      m.integer(-5, 300),
      m.integer(1, 2'147'483'647),
      m.any_string(),
      m.enumeration({ScalarLit::str("ab"), ScalarLit::str("b")}),
      m.array(m.integer(0, 9), 0, 2),
      m.object({{"k", m.boolean()}}, {true}),
  };
  const std::vector<std::string> names = {"a", "b", "ab", "id", "kind", "x\x01", "q\""};
  std::mt19937 rng(16);
  // The empty object is compared first, then 24 random ones.
  std::vector<NodeId> objects = {m.object({}, {})};
  for (int round = 0; round < 24; ++round) {
    std::vector<NamedNode> fields;
    std::vector<bool> required;
    // Each object gets one to three fields with distinct names, taken from the front of a shuffled
    // copy of names.
    const std::size_t n = 1 + rng() % 3;
    std::vector<std::string> pool = names;
    std::shuffle(pool.begin(), pool.end(), rng);
    for (std::size_t i = 0; i < n; ++i) {
      fields.emplace_back(pool[i], values[rng() % values.size()]);
      // Each field is required with odds 1 in 2.
      required.push_back(rng() % 2 == 0);
    }
    objects.push_back(m.object(fields, required));
  }
  const auto ir = std::move(m).finish(objects.back());
  ASSERT_TRUE(ir);
  for (const NodeId object : objects) {
    SCOPED_TRACE(::testing::Message() << "object " << object);
    const auto got = compile_node_direct(*ir, object);
    ASSERT_TRUE(got.has_value()) << fmt_engine_error(got.error());
    testing_support::expect_identical_dfa(*got, object_step_by_step(*ir, object), "object");
  }
}

}  // namespace
}  // namespace velquarix
