// Array and any-value frames: the edge cases byte by byte and in whole tokens, the limits at
// their boundary and one past, and the former faults at the comma.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/array_frame.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A plan whose node 0 is the root.
std::shared_ptr<StructuredPlan> plan_of(std::vector<NodePlan> nodes,
                                        const StructuredLimits& limits = {}) {
  auto plan = std::make_shared<StructuredPlan>();
  plan->nodes = std::move(nodes);
  plan->node_resources.assign(plan->nodes.size(), 0);
  plan->limits = limits;
  return plan;
}

NodePlan array_node(ArrayPlan array) { return NodePlan(std::move(array)); }
NodePlan digits() { return NodePlan(NodePlan::Regular{test::dfa("[0-9]+")}); }

ArrayPlan items_of(ItemsMode mode, NodeId node = 1) {
  ArrayPlan a;
  a.items = ArrayItems{mode, node};
  return a;
}

// A state whose only frame is an any-value frame (the root value is unconstrained).
SessionState any_root(const test::Tree& tree) {
  auto state = tree.state(0);
  EXPECT_TRUE(state.has_value());
  state->frames.front() = Frame{Frame::AnyJson{}};
  return std::move(*state);
}

// Commits `text` in tokens of `step` bytes (0: one token): the index of the first byte of the
// first refused token (-1 when all are taken), whether the document may end there, and the
// first limit error.
struct TextRun {
  int refused_at = -1;
  bool accepting = false;
  std::optional<StructuredRuntimeError> error;
};

TextRun run(SessionState& state, std::string_view text, std::size_t step = 1) {
  TextRun out;
  if (step == 0) step = text.size();
  for (std::size_t at = 0; at < text.size(); at += step) {
    const auto r = commit_token_bytes(state, bytes_of(text.substr(at, step)));
    if (!r) {
      out.error = r.error();
      out.refused_at = static_cast<int>(at);
      return out;
    }
    if (!*r) {
      out.refused_at = static_cast<int>(at);
      return out;
    }
  }
  out.accepting = state.accepting != 0;
  return out;
}

struct Case {
  const char* text;
  int refused_at;  // byte by byte
  bool accepting;
};

TEST(AnyValueFrame, SyntaxByteByByteAndInOneToken) {
  const Case cases[] = {
      {"true", -1, true},
      {"truex", 4, false},  // the literal completes; x goes to the parent, which refuses it
      {"tru", -1, false},
      {"true ", -1, true},  // completes at the space
      {"- ", 1, false},
      {"-", -1, false},
      {"01", 1, false},  // 0 ends before the 1
      {"0e5", -1, true},
      {"0.5", -1, true},
      {"0.", -1, false},
      {"1e+", -1, false},
      {"1E-7 ", -1, true},
      {"null", -1, true},
      {"nul1", 3, false},
      {"\"a\\u00e9\\n\"", -1, true},
      {"\"\\x\"", 2, false},
      {"\"a\x01\"", 2, false},
      {"[]", -1, true},
      {"[ ]", -1, true},
      {"[1,]", 3, false},
      {"[1 2]", 3, false},
      {"[,1]", 1, false},
      {"[[],[[1]],{}]", -1, true},
      {"{}", -1, true},
      {R"({"a":1,"a":2})", 9, false},                // refused at the second key's closing quote
      {R"({"":1,"":2})", 7, false},                  // the empty key is a key
      {R"({"a":{"a":1},"b":[{"a":2}]})", -1, true},  // the same key in other objects
      {R"({"a" 1})", 5, false},
      {R"({"a":})", 5, false},
      {R"({,})", 1, false},
      {R"({"a":1,})", 7, false},
      {R"({"\u0061":1,"a":2})", 14, false},  // keys compare decoded
      {"  7  ", -1, true},
  };
  test::Tree tree(plan_of({digits()}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SessionState bytewise = any_root(tree);
    const TextRun r = run(bytewise, c.text);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.refused_at, c.refused_at);
    EXPECT_EQ(r.accepting, c.accepting);
    SessionState whole = any_root(tree);
    const TextRun w = run(whole, c.text, 0);
    EXPECT_EQ(w.refused_at, c.refused_at < 0 ? -1 : 0);
    EXPECT_EQ(w.accepting, c.accepting);
  }
}

TEST(AnyValueFrame, AValueEndsAtTheByteItsParentTakes) {
  test::Tree tree(plan_of({array_node(items_of(ItemsMode::Any))}));
  const Case cases[] = {
      {"[true]", -1, true},  {"[true x", 6, false}, {"[0,1]", -1, true},
      {"[01]", 2, false},    {"[-]", 2, false},     {"[\"a\",{\"b\":[null]}]", -1, true},
      {"[1,]", 3, false},    {"[tru e]", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = tree.state(0);
    ASSERT_TRUE(state.has_value());
    const TextRun r = run(*state, c.text);
    EXPECT_EQ(r.refused_at, c.refused_at);
    EXPECT_EQ(r.accepting, c.accepting);
  }
}

TEST(AnyValueFrame, ScalarLexerTable) {
  struct Step {
    std::uint8_t kind, position;
    char byte;
    ScalarLex want;
  };
  const Step steps[] = {
      {0, 0, '"', {6, 0}}, {0, 0, '[', {7, 0}}, {0, 0, '{', {8, 0}}, {0, 0, 'x', {10, 0}},
      {0, 0, '-', {4, 2}}, {0, 0, '0', {4, 1}}, {0, 0, '7', {4, 0}}, {1, 3, 'e', {5, 0}},
      {2, 4, 'e', {5, 0}}, {3, 1, 'u', {3, 2}}, {3, 1, 'x', {10, 0}}, {4, 1, '1', {9, 0}},
      {4, 1, '.', {4, 4}}, {4, 1, 'E', {4, 6}}, {4, 2, ' ', {10, 0}}, {4, 4, 'e', {10, 0}},
      {4, 6, '+', {4, 7}}, {4, 7, '+', {10, 0}}, {4, 8, ',', {9, 0}}, {5, 0, ' ', {9, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(1, s.byte) + " from " + std::to_string(s.kind) + "/" +
                 std::to_string(s.position));
    EXPECT_EQ(scalar_lexer_step(s.kind, s.position, static_cast<std::uint8_t>(s.byte)), s.want);
  }
}

// The bytes a literal or number goes on with, as the mask walk's filter reads them: for every
// pair the lexer can stand at (and pairs past the table), exactly the bytes of all 256 that the
// lexer takes without ending or refusing the scalar; the results (kinds 5 and up) go on with none.
// A literal stands past its first letter, which the value's start took.
TEST(AnyValueFrame, ScalarGoesOnWithExactlyTheBytesTheLexerContinues) {
  for (const std::uint8_t kind : {1, 2, 3, 4, 5, 9, 10, 16, 200}) {
    for (const std::uint8_t position : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 255}) {
      if (kind <= 3 && position == 0) continue;
      SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(position));
      const ByteSet goes_on = scalar_lexer_goes_on(kind, position);
      for (std::uint32_t b = 0; b < 256; ++b) {
        const ScalarLex next = scalar_lexer_step(kind, position, static_cast<std::uint8_t>(b));
        EXPECT_EQ(goes_on.contains(b), next.kind != 9 && next.kind != 10) << "byte " << b;
      }
    }
  }
}

// Each limit at its boundary is taken; one past fails with the kind and observed value.
TEST(AnyValueFrame, LimitsAtTheBoundaryAndOnePast) {
  struct LimitCase {
    const char* name;
    StructuredLimits limits;
    std::string ok;
    std::string over;
    LimitKind kind;
    std::uint64_t observed;
  };
  StructuredLimits numbers;
  numbers.number_bytes = 4;
  StructuredLimits strings;
  strings.string_bytes = 3;
  StructuredLimits items;
  items.array_length = 3;
  StructuredLimits depth;
  depth.recursion_depth = 4;
  const LimitCase cases[] = {
      {"NumberBytes", numbers, "[-123]", "[-1234", LimitKind::NumberBytes, 5},
      {"StringBytes counts bytes", strings, "[\"a\xC3\xA9\"]", "[\"abcd", LimitKind::StringBytes,
       4},
      {"ArrayLength of an any array", items, "[[1,2,3]]", "[[1,2,3,4", LimitKind::ArrayLength,
       3},
      {"ArrayLength of an array frame", items, "[1,2,3]", "[1,2,3,4", LimitKind::ArrayLength, 3},
      {"RecursionDepth", depth, "[[[[]]]]", "[[[[[", LimitKind::RecursionDepth, 5},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::Tree tree(plan_of({array_node(items_of(ItemsMode::Any))}, c.limits));
    auto ok = tree.state(0);
    ASSERT_TRUE(ok.has_value());
    const TextRun r = run(*ok, c.ok);
    EXPECT_EQ(r.refused_at, -1);
    EXPECT_FALSE(r.error.has_value());
    auto over = tree.state(0);
    ASSERT_TRUE(over.has_value());
    const TextRun o = run(*over, c.over);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(o.error->kind, c.kind);
    EXPECT_EQ(o.error->observed, c.observed);
  }
}

// A key of exactly key_bytes (1 MiB) is taken; one more byte fails with KeyBytes.
TEST(AnyValueFrame, KeyBytesAtOneMebibyte) {
  test::Tree tree(plan_of({digits()}));
  const std::uint64_t limit = StructuredLimits{}.key_bytes;
  const std::string key(limit, 'k');
  for (const bool over : {false, true}) {
    SessionState state = any_root(tree);
    const std::string text = "{\"" + key + (over ? "k" : "") + "\":1}";
    const TextRun r = run(state, text, 4096);
    if (!over) {
      EXPECT_EQ(r.refused_at, -1);
      EXPECT_TRUE(r.accepting);
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->kind, LimitKind::KeyBytes);
      EXPECT_EQ(r.error->observed, limit + 1);
    }
  }
}

// property_count members are taken; the next fails with PropertyCount, observed count + 1.
TEST(AnyValueFrame, PropertyCountAtItsLimit) {
  StructuredLimits limits;
  limits.session_bytes = 64 << 20;
  test::Tree tree(plan_of({digits()}, limits));
  const std::uint32_t n = limits.property_count;
  std::string text = "{";
  for (std::uint32_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  SessionState state = any_root(tree);
  TextRun r = run(state, text + "\"last\"", 4096);
  ASSERT_FALSE(r.error.has_value());
  ASSERT_EQ(r.refused_at, -1);
  r = run(state, ":");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind, LimitKind::PropertyCount);
  EXPECT_EQ(r.error->observed, std::uint64_t{n} + 1);
  // One fewer member: the object closes.
  text.back() = '}';
  SessionState fits = any_root(tree);
  EXPECT_TRUE(run(fits, text, 4096).accepting);
}

TEST(ArrayFrame, EdgeCases) {
  struct ArrayCase {
    const char* name;
    ArrayPlan plan;
    const char* text;
    int refused_at;
    bool accepting;
  };
  ArrayPlan min1 = items_of(ItemsMode::Schema);
  min1.min_items = 1;
  ArrayPlan max2 = items_of(ItemsMode::Schema);
  max2.max_items = 2;
  ArrayPlan tuple2;
  tuple2.prefix = {1, 1};
  tuple2.items = ArrayItems{ItemsMode::Closed, 0};
  ArrayPlan tuple_then_any;
  tuple_then_any.prefix = {1};
  tuple_then_any.items = ArrayItems{ItemsMode::Any, 0};
  ArrayPlan bound_below_min = items_of(ItemsMode::Schema);
  bound_below_min.unique_items = true;
  bound_below_min.unique_bound = 3;
  bound_below_min.min_items = 4;
  ArrayPlan bound_at_min = bound_below_min;
  bound_at_min.min_items = 3;
  ArrayPlan unique = items_of(ItemsMode::Schema);
  unique.unique_items = true;
  ArrayPlan contains2 = items_of(ItemsMode::Schema);
  contains2.contains = ContainsPlan{ContainsPolicy::True, 0, 2, std::nullopt};
  ArrayPlan contains_max1 = items_of(ItemsMode::Schema);
  contains_max1.contains = ContainsPlan{ContainsPolicy::True, 0, 1, 1};
  ArrayPlan contains_validator = items_of(ItemsMode::Schema);
  contains_validator.contains = ContainsPlan{ContainsPolicy::Schema, 1, 1, std::nullopt};
  ArrayPlan contains_nested = items_of(ItemsMode::Schema);
  contains_nested.contains = ContainsPlan{ContainsPolicy::Schema, 0, 1, std::nullopt};
  const ArrayCase cases[] = {
      {"minItems 1: [] refused at the bracket", min1, "[]", 1, false},
      {"minItems 1: [ alone is taken", min1, "[", -1, false},
      {"minItems 1: one item", min1, "[7]", -1, true},
      {"[1,] refused at the bracket", min1, "[1,]", 3, false},
      {"whitespace everywhere", min1, " [ 1 , 22 ] ", -1, true},
      {"a byte before the bracket", min1, "1", 0, false},
      {"maxItems 2: the comma after two items", max2, "[1,2,", 4, false},
      {"maxItems 2: two items close", max2, "[1,2]", -1, true},
      {"closed two-item tuple: the comma after two", tuple2, "[1,2,", 4, false},
      {"closed tuple: one item short is fine", tuple2, "[1]", -1, true},
      {"tuple then any values", tuple_then_any, "[1,{\"a\":[true]},\"x\"]", -1, true},
      {"tuple's prefix keeps its schema", tuple_then_any, "[x", 1, false},
      {"unique bound below minItems: whitespace", bound_below_min, " ", 0, false},
      {"unique bound below minItems: the bracket", bound_below_min, "[", 0, false},
      {"unique bound at minItems passes phase 0", bound_at_min, "[", -1, false},
      {"uniqueItems: one item is always unique", unique, "[1]", -1, true},
      {"uniqueItems: distinct items", unique, "[1,2,10]", -1, true},
      {"uniqueItems: a duplicate refused where it completes", unique, "[1,2,1]", 6, false},
      {"minContains 2 with one matching item", contains2, "[1]", 2, false},
      {"minContains 2 with two", contains2, "[1,2]", -1, true},
      {"maxContains 1: no comma after a matching item", contains_max1, "[1,2]", 2, false},
      {"contains followed by a cursor", contains_validator, "[1]", -1, true},
      {"contains followed by a nested state: no digit is an array", contains_nested, "[7]", 2,
       false},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::Tree tree(plan_of({array_node(c.plan), digits()}));
    for (const std::size_t step : {std::size_t{1}, std::size_t{0}}) {
      auto state = tree.state(0);
      ASSERT_TRUE(state.has_value());
      const TextRun r = run(*state, c.text, step);
      EXPECT_FALSE(r.error.has_value());
      EXPECT_EQ(r.refused_at, step == 1 ? c.refused_at : (c.refused_at < 0 ? -1 : 0));
      EXPECT_EQ(r.accepting, c.accepting);
    }
  }
}

TEST(ArrayFrame, ArrayLengthWhenTheLimitIsReached) {
  StructuredLimits limits;
  limits.array_length = 2;
  test::Tree tree(plan_of({array_node(items_of(ItemsMode::Schema)), digits()}, limits));
  auto state = tree.state(0);
  ASSERT_TRUE(state.has_value());
  // The comma is taken (the next item is not refused by the schema); its first byte hits the
  // limit, observed the item count.
  const TextRun r = run(*state, "[1,2,3");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind, LimitKind::ArrayLength);
  EXPECT_EQ(r.error->observed, 2u);
  EXPECT_EQ(r.refused_at, 5);
}

// A refused or failing token leaves an array and its items as they were.
TEST(ArrayFrame, RollbackRestoresTheFrames) {
  test::Tree tree(plan_of({array_node(items_of(ItemsMode::Any))}));
  auto state = tree.state(0);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(run(*state, "[{\"a\":[1,", 0).refused_at, -1);
  const std::string before = test::state_digest(*state);
  const std::uint64_t meter = state->meter.current;
  for (const char* token : {"2]},{\"a\":1,\"a\":", "{\"b\":[[[\"x\"]]]}]}x", "2,\"y\"]}]  ]"}) {
    SCOPED_TRACE(token);
    const auto r = commit_token_bytes(*state, bytes_of(token));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(test::state_digest(*state), before);
  }
  EXPECT_GE(state->meter.current, meter);
  EXPECT_EQ(run(*state, "2]}]").accepting, true);
}

// The digest of the session-state tests, with the any-value frames and the records they read.
std::string any_digest(const SessionState& s) {
  std::string out = test::state_digest(s);
  const auto put = [&out](std::uint64_t v) { out += std::to_string(v) + ' '; };
  for (const Frame& frame : s.frames) {
    const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
    if (any == nullptr) continue;
    for (const std::uint64_t v :
         {std::uint64_t{any->sub_kind}, std::uint64_t{any->phase}, std::uint64_t{any->lexer_kind},
          std::uint64_t{any->lexer_position}, std::uint64_t{any->byte_count},
          std::uint64_t{any->item_index}, any->decoder.char_count,
          std::uint64_t{any->decoder.utf8_phase}, std::uint64_t{any->decoder.escape_phase}}) {
      put(v);
    }
    if (any->sub_kind != 5) continue;
    const AnyObjectRecord& r = s.any_objects[any->record];
    out += "record " + std::string(r.key.begin(), r.key.end()) + ' ';
    for (const std::uint64_t v : {std::uint64_t{r.phase}, std::uint64_t{r.key_length},
                                  std::uint64_t{r.property_count}, r.keys.used, r.key_version,
                                  r.key_decoder.char_count}) {
      put(v);
    }
  }
  out += "arena " + std::string(s.key_arena.text.begin(), s.key_arena.text.end()) + ' ';
  put(s.key_arena.spans.size());
  return out;
}

// A random JSON value with distinct keys in every object.
void random_value(std::mt19937_64& rng, int depth, std::string& out) {
  const int kind = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  static const char* kScalars[] = {"true", "false", "null", "0", "-12.5e+3", "\"a\\u00e9\\n\"",
                                   "\"\"", "7", "\"\xC3\xA9x\""};
  switch (kind) {
    case 5: {
      out += '[';
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        if (i != 0) out += rng() % 2 ? "," : " , ";
        random_value(rng, depth + 1, out);
      }
      out += ']';
      return;
    }
    case 6: {
      out += '{';
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        if (i != 0) out += ',';
        out += "\"k" + std::to_string(i) + (rng() % 2 ? "\\u0041" : "") + "\":";
        random_value(rng, depth + 1, out);
      }
      out += '}';
      return;
    }
    default:
      out += kScalars[rng() % std::size(kScalars)];
  }
}

// Random documents in random tokens; before every token, probes of random bytes (taken until one
// is refused) are rolled back, and must leave the state exactly as it was; the document then
// completes as a twin that saw no probe does.
TEST(AnyValueFrame, ProbesRollBackToTheState) {
  test::Tree tree(plan_of({array_node(items_of(ItemsMode::Any))}));
  std::mt19937_64 rng(48);
  constexpr std::string_view kProbeBytes = "[]{},:\"\\ a0-e.tfnu";
  for (int round = 0; round < 200; ++round) {
    std::string doc = "[";
    random_value(rng, 0, doc);
    doc += ",";
    random_value(rng, 0, doc);
    doc += "]";
    SCOPED_TRACE(doc);
    auto probed = tree.state(0);
    auto twin = tree.state(0);
    ASSERT_TRUE(probed.has_value() && twin.has_value());
    for (std::size_t at = 0; at < doc.size();) {
      const std::string before = any_digest(*probed);
      const Checkpoint cp = take_checkpoint(*probed);
      for (int i = 0; i < 6; ++i) {
        const auto byte = static_cast<std::uint8_t>(kProbeBytes[rng() % kProbeBytes.size()]);
        auto r = step_byte(*probed, byte, false);
        ASSERT_TRUE(r.has_value());
        if (!*r) break;
      }
      rollback_to_checkpoint(*probed, cp);
      ASSERT_EQ(any_digest(*probed), before);
      const std::size_t n = 1 + rng() % 5;
      const std::string_view token = std::string_view(doc).substr(at, n);
      ASSERT_TRUE(*commit_token_bytes(*probed, bytes_of(token)));
      ASSERT_TRUE(*commit_token_bytes(*twin, bytes_of(token)));
      ASSERT_EQ(any_digest(*probed), any_digest(*twin));
      at += n;
    }
    EXPECT_TRUE(probed->value_complete && probed->accepting);
  }
}

}  // namespace
}  // namespace velquarix
