/*
 * Drives the document reader with a table of inputs, each paired with the dump of the tree it
 * should produce or the exact error it should fail with, checking every error's message, stage,
 * code and limit. Budget rows show when the node and byte charges cross a budget: a node is
 * counted before it is read, each element slot costs 32 bytes, each member 56, and each number or
 * decoded string costs its bytes. Further tests pin the exact totals of a read, show that
 * parse_value stops at the end of one value and keeps its counters in the reader state, and check
 * that a byte counter near its highest value reports a size overflow instead of wrapping. A final
 * test keeps node views taken before the tree's owner is moved and reads through them afterwards.
 */
#include "core/frontend/ast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/core/frontend/ast_test_support.hpp"

namespace velquarix {
namespace {

using ast_test::dump;
using namespace std::string_literals;

// The limit a failing row expects, compared field by field so that a mismatch names the field.
struct Limit {
  LimitKind kind;
  std::uint64_t observed;
  std::uint64_t maximum;
};

// One table row: when ok is false, want holds the error message instead of a dump, and both
// budgets stay unlimited unless a row sets them.
struct Case {
  std::string input;
  std::string want;  // the dump of the tree, or the exact error message
  bool ok = true;
  std::uint64_t node_budget = kUnlimitedAstBudget;
  std::uint64_t byte_budget = kUnlimitedAstBudget;
  std::optional<Limit> limit = std::nullopt;
};

Case tree(std::string in, std::string want) {
  return {std::move(in), std::move(want)};
}
Case error(std::string in, std::string message) {
  return {std::move(in), std::move(message), false};
}
// A row that sets budgets but expects an ordinary malformed error, so no limit should be reported.
Case limited_error(std::string in, std::uint64_t nodes, std::uint64_t bytes, std::string message) {
  return {std::move(in), std::move(message), false, nodes, bytes};
}
Case limited(std::string in, std::uint64_t nodes, std::uint64_t bytes, std::string want,
             std::optional<Limit> limit = std::nullopt) {
  // ok is true only when no limit is given, so a row with a Limit expects the limit error as its
  // message.
  return {std::move(in), std::move(want), !limit.has_value(), nodes, bytes, limit};
}

// Worked budget sums: "[1,2]" charges two numbers of one byte and two 32-byte elements, 66 in all,
// so a budget of 64 fails with 66 observed; {"ab":1} charges 2 for the key, 1 for the number and
// 56 for the member, 59 in all, so 59 reads and 58 fails; "[1,2,3]" needs 4 nodes, counting the
// array, so a node budget of 3 fails.
const Case kCases[] = {
    // Scalars and containers.
    tree("null", "null"),
    tree(" \t\r\ntrue \n", "true"),
    tree("false", "false"),
    tree("[]", "[]"),
    tree("{}", "{}"),
    tree("[ 1 , [ ] , { } ]", "[1,[],{}]"),
    tree(R"({"a":1,"a":2})", R"({"a":1,"a":2})"),
    tree(R"({"b":{"c":[null,true]},"a":"x"})", R"({"b":{"c":[null,true]},"a":"x"})"),
    // Numbers keep their source text.
    tree("-0", "-0"),
    tree("1E5", "1E5"),
    tree("2.50e-3", "2.50e-3"),
    tree("-12.0E+07", "-12.0E+07"),
    tree("123456789012345678901234567890", "123456789012345678901234567890"),
    // Strings are decoded.
    tree(R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\x08\x0C\x0A\x0D\x09")"),
    tree(R"("\u0000")", R"("\x00")"),
    tree(R"("\u00e9\u20AC")", R"("\xC3\xA9\xE2\x82\xAC")"),
    tree(R"("\uD83D\uDE00")", R"("\xF0\x9F\x98\x80")"),
    tree("\"\xC3\xA9\xF0\x9F\x98\x80\"", R"("\xC3\xA9\xF0\x9F\x98\x80")"),
    tree(R"({"k\n":1})", R"({"k\x0A":1})"),
    // Errors, in the reader's order of tests.
    error("", "expected a JSON value"),
    error(" \n\t ", "expected a JSON value"),
    error("\xEF\xBB\xBFnull", "expected a JSON value"),
    error("[1,]", "expected a JSON value"),
    error("'a'", "expected a JSON value"),
    error("+1", "expected a JSON value"),
    error(R"({"a":1,})", "expected an object key"),
    error("{1:2}", "expected an object key"),
    error("{", "expected an object key"),
    error(R"({"a" 1})", "expected ':' after an object key"),
    error(R"({"a")", "expected ':' after an object key"),
    error(R"({"a":1 "b":2})", "expected ',' or '}' in an object"),
    error(R"({"a":1)", "expected ',' or '}' in an object"),
    error("[1 2]", "expected ',' or ']' in an array"),
    error("[1", "expected ',' or ']' in an array"),
    error("[", "expected a JSON value"),
    error("nul", "invalid literal"),
    error("True", "expected a JSON value"),
    error("tru", "invalid literal"),
    error("nullx", "trailing bytes after the JSON document"),
    error("null null", "trailing bytes after the JSON document"),
    error("012", "trailing bytes after the JSON document"),
    error("[012]", "expected ',' or ']' in an array"),
    error("-", "expected a digit"),
    error("-a", "expected a digit"),
    error("1.", "expected a digit"),
    error("1.e5", "expected a digit"),
    error("1e", "expected a digit"),
    error("1e+", "expected a digit"),
    error("1E-x", "expected a digit"),
    error("\"abc", "unterminated string"),
    error("\"", "unterminated string"),
    error("\"a\tb\"", "control byte in a string"),
    error("\"\x1F\"", "control byte in a string"),
    error("\"\\", "invalid string escape"),
    error(R"("\x")", "invalid string escape"),
    error(R"("\U0041")", "invalid string escape"),
    error(R"("\u12")", "truncated unicode escape"),
    error(R"("\u004")", "invalid hex digit"),
    error(R"("\u00g0")", "invalid hex digit"),
    error(R"("\uD83Dx")", "unpaired high surrogate"),
    error(R"("\uD83D")", "unpaired high surrogate"),
    error(R"("\uD83D\n")", "unpaired high surrogate"),
    error(R"("\uD83D\u0041")", "invalid low surrogate"),
    error(R"("\uD83D\uD83D")", "invalid low surrogate"),
    error(R"("\uD83D\u00")", "truncated unicode escape"),
    error(R"("\uDE00")", "unexpected low surrogate"),
    error("\"\x80\"", "invalid UTF-8 lead byte"),
    error("\"\xBF\"", "invalid UTF-8 lead byte"),
    error("\"\xF8\x88\x80\x80\x80\"", "invalid UTF-8 lead byte"),
    error("\"\xFF\"", "invalid UTF-8 lead byte"),
    error("\"\xE2\x82", "truncated UTF-8 sequence"),
    error("\"\xF0\x9F\"", "truncated UTF-8 sequence"),
    error("\"\xC0\x80\"", "invalid UTF-8"),          // overlong NUL
    error("\"\xE0\x80\xAF\"", "invalid UTF-8"),      // overlong "/"
    error("\"\xED\xA0\x80\"", "invalid UTF-8"),      // encoded surrogate
    error("\"\xF4\x90\x80\x80\"", "invalid UTF-8"),  // above U+10FFFF
    error("\"\xC3\x28\"", "invalid UTF-8"),          // bad continuation
    error("\"\xE2\x82\"]", "invalid UTF-8"),         // enough bytes remain, but not a sequence
    // Budgets: a node is counted before it is read.
    limited("[1,2]", 3, kUnlimitedAstBudget, "[1,2]"),
    limited("[1,2,3]", 3, kUnlimitedAstBudget, "schema AST resource limit exceeded",
            Limit{LimitKind::AstNodeCount, 4, 3}),
    limited("", 0, kUnlimitedAstBudget, "schema AST resource limit exceeded",
            Limit{LimitKind::AstNodeCount, 1, 0}),
    limited("[1]", 3, 64, "[1]"),
    limited("[1,2]", kUnlimitedAstBudget, 64, "schema AST resource limit exceeded",
            Limit{LimitKind::AstBytes, 66, 64}),
    limited(R"({"ab":1})", kUnlimitedAstBudget, 59, R"({"ab":1})"),
    limited(R"({"ab":1})", kUnlimitedAstBudget, 58, "schema AST resource limit exceeded",
            Limit{LimitKind::AstBytes, 59, 58}),
    // A plain run fails at the first byte past the budget.
    limited(R"("abcdef")", kUnlimitedAstBudget, 3, "schema AST resource limit exceeded",
            Limit{LimitKind::AstBytes, 4, 3}),
    // A number is tested as a whole.
    limited("12345", kUnlimitedAstBudget, 3, "schema AST resource limit exceeded",
            Limit{LimitKind::AstBytes, 5, 3}),
    // A backslash reserves one byte before its escape is looked at.
    limited(R"("ab\q")", kUnlimitedAstBudget, 2, "schema AST resource limit exceeded",
            Limit{LimitKind::AstBytes, 3, 2}),
    limited_error(R"("ab\q")", kUnlimitedAstBudget, 3, "invalid string escape"),
    // A multi-byte escape needs room for all its bytes beyond the reserved one.
    limited(R"("\u20AC")", kUnlimitedAstBudget, 4, R"("\xE2\x82\xAC")"),
    limited(R"("\u20AC")", kUnlimitedAstBudget, 3, "schema AST resource limit exceeded",
            Limit{LimitKind::AstBytes, 4, 3}),
    limited("\"\xE2\x82\xAC\"", kUnlimitedAstBudget, 3, "\"\\xE2\\x82\\xAC\""),
    limited("\"\xE2\x82\xAC\"", kUnlimitedAstBudget, 2, "schema AST resource limit exceeded",
            Limit{LimitKind::AstBytes, 3, 2}),
    // Validity of a character is tested before it is charged.
    limited_error("\"\xC0\x80\"", kUnlimitedAstBudget, 0, "invalid UTF-8"),
};

// Failures are asserted, not expected, so a row that reads when it should fail, or the reverse,
// stops the test before the wrong branch is checked.
TEST(ParseDocument, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto got = parse_document(c.input, c.node_budget, c.byte_budget);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(dump(got->root.root()), c.want);
      continue;
    }
    // Reached only when the row should fail, so if the read succeeded anyway, the message dumps
    // the unexpected tree.
    ASSERT_FALSE(got.has_value()) << dump(got->root.root());
    const EngineError& e = got.error();
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.stage, Stage::L1);
    // Errors from the reader never carry a pointer, keyword or observed value, since the table
    // asserts them absent on every row.
    EXPECT_FALSE(e.pointer.has_value());
    EXPECT_FALSE(e.keyword.has_value());
    EXPECT_FALSE(e.observed.has_value());
    // Only these three messages count as internal limits; every other failure must be reported as
    // malformed input.
    const bool internal = c.want == "JSON nesting is too deep" ||
                          c.want == "schema AST resource limit exceeded" ||
                          c.want == "schema AST size overflow";
    EXPECT_EQ(e.code, internal ? ErrorCode::InternalLimitExceeded : ErrorCode::Malformed);
    // A row without a Limit must report none, so a malformed error never carries a limit.
    if (c.limit) {
      ASSERT_TRUE(e.limit.has_value());
      EXPECT_EQ(e.limit->kind, c.limit->kind);
      EXPECT_EQ(e.limit->observed, c.limit->observed);
      EXPECT_EQ(e.limit->maximum, c.limit->maximum);
    } else {
      EXPECT_FALSE(e.limit.has_value());
    }
  }
}

TEST(ParseDocument, ChargesWhatExactBuffersHold) {
  // 3 nodes; two elements (64), "ab" (2), the member (56), the number (3).
  auto got = parse_document(R"([{"ab":1.5},null])", kUnlimitedAstBudget, kUnlimitedAstBudget);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->nodes_used, 4u);
  // 64 covers the array's two element slots, 2 the key "ab", 56 the one member and 3 the number
  // text "1.5".
  EXPECT_EQ(got->bytes_used, 64u + 2 + 56 + 3);
  // An escape that yields one byte fills the byte reserved at its backslash.
  got = parse_document(R"("a\nb")", kUnlimitedAstBudget, kUnlimitedAstBudget);
  ASSERT_TRUE(got.has_value());
  // The a, the byte reserved at the backslash and filled by the newline, and the b: 3 bytes.
  EXPECT_EQ(got->bytes_used, 3u);
  // The surrogate pair decodes to one four-byte UTF-8 character, and the charge is exactly those 4
  // bytes, no more for the second escape.
  got = parse_document(R"("\uD83D\uDE00")", kUnlimitedAstBudget, kUnlimitedAstBudget);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes_used, 4u);
}

// parse_value reads one value starting at state.position and leaves position, the counters and
// depth in the state for the caller to continue from.
TEST(ParseValue, StopsRightAfterTheValue) {
  JsonReaderState state;
  state.input = "[1, 2] tail";
  auto got = parse_value(state);
  ASSERT_TRUE(got.has_value());
  // Position 6 is just past the closing bracket, before the space and the tail; the 3 nodes are
  // the array and its two numbers.
  EXPECT_EQ(state.position, 6u);
  EXPECT_EQ(state.nodes_used, 3u);
  EXPECT_EQ(state.bytes_used, 64u + 2);
  // Depth returns to 0 once the array closes.
  EXPECT_EQ(state.depth, 0u);
  // No whitespace is skipped before the value.
  state = JsonReaderState{};
  state.input = " 1";
  got = parse_value(state);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "expected a JSON value");
  // A literal leaves a following letter to the caller.
  state = JsonReaderState{};
  state.input = "nullx";
  got = parse_value(state);
  ASSERT_TRUE(got.has_value());
  // Position 4 is just past "null"; the x is left for the caller to reject.
  EXPECT_EQ(state.position, 4u);
}

// Each row starts the counter just below its highest value so that the row's first charge passes
// it; the error then reports kMax as both observed and maximum instead of a wrapped sum.
TEST(ParseValue, ByteCounterOverflowIsASizeOverflow) {
  constexpr std::uint64_t kMax = kUnlimitedAstBudget;
  struct Case {
    std::string_view input;
    std::uint64_t bytes_used;
  };
  // Each charge kind in turn: an element, a member, a number, a plain run, a UTF-8 character, a
  // backslash's reserved byte and the rest of a multi-byte escape.
  constexpr Case kCases[] = {
      {"[null]", kMax - 31},     {R"({"":null})", kMax - 55}, {"12", kMax - 1},
      {R"("ab")", kMax - 1},     {"\"\xC3\xA9\"", kMax - 1},  {R"("\n")", kMax},
      {R"("\u00e9")", kMax - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    JsonReaderState state;
    state.input = c.input;
    state.bytes_used = c.bytes_used;
    auto got = parse_value(state);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1,
                                             "schema AST size overflow")
                               .with_limit(LimitKind::AstBytes, kMax, kMax));
  }
  // One byte short of overflowing is still a read.
  JsonReaderState state;
  state.input = "[null]";
  // kMax - 32 plus the 32-byte element lands exactly on kMax, so reaching the highest value is
  // allowed; only passing it fails.
  state.bytes_used = kMax - 32;
  ASSERT_TRUE(parse_value(state).has_value());
  EXPECT_EQ(state.bytes_used, kMax);
}

// The view root is taken before the SchemaAst is moved out; the test requires that it still reads
// the same keys, elements and texts afterwards and compares equal to the moved tree's root.
TEST(ParseDocument, ViewsSurviveAMove) {
  auto got = parse_document(R"({"a":[1,"x"]})", kUnlimitedAstBudget, kUnlimitedAstBudget);
  ASSERT_TRUE(got.has_value());
  const AstNode root = got->root.root();
  SchemaAst moved = std::move(got->root);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root.member(0).key, "a");
  const AstNode arr = root.member(0).value;
  ASSERT_TRUE(arr.is_array());
  EXPECT_EQ(arr.elements()[1].text(), "x");
  EXPECT_EQ(moved.root(), root);
  std::string keys;
  for (const AstMember m : root.members()) keys += m.key;
  EXPECT_EQ(keys, "a");
  // members() of an array and elements() of an object are empty ranges.
  EXPECT_TRUE(arr.members().empty());
  EXPECT_TRUE(root.elements().empty());
}

}  // namespace
}  // namespace velquarix
