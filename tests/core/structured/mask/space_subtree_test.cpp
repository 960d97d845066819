// The subtrees of whitespace alone are settled by their paths before the exact walk: a path
// refused at a byte leaves its subtree out of the walk, and paths that share a refused first byte
// are refused there without stepping it again. Inside a key of a closed object every whitespace
// byte is refused; after `{`, `:` or `,` whitespace is taken and only what follows it decides.
// Every mask here equals the exact walk's, leaves the session as it found it and is the same when
// computed again (the refusals kept by one mask are not a later one's).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::mask_buffer;
using test_support::BoundVocabulary;

// Whitespace runs that share their first bytes (several subtrees under ` `, `\t` and `\n`, whose
// parents also lead elsewhere), keys plain and escaped, and what closes a key and starts a value.
const std::vector<std::string>& space_tokens() {
  static const std::vector<std::string> tokens = {
      " ",    "  ",   "   ",   " \n",    " \t",   "\t",   "\t\t", "\t ",     "\n",
      "\n\n", "\n ",  "\r",    "\r\n",   " x",    "\tx",  "\nx",  " \"",     "\n\"",
      "\"",   "\"id", "\"i",   "\"cu",   "id",    "i",    "d",    "cu",      "stomer",
      "c",    "\\",   "\\u",   "\\u00",  "0063",  "0069", "64",   "\\u0063", "\\u0069",
      "\":",  "\": ", "\":\"", "\": \"", "\":1",  ":",    ": ",   ":\"",     "1",
      "12",   ",",    ", ",    ",\"",    ",\n\"", "{",    "{\"",  "{ ",      "}",
      "\"}",  "a",    "ab",    "x",      "\"x",   "[",    "[\"",  "]",       "true",
  };
  return tokens;
}

constexpr std::string_view kClosed =
    R"({"type":"object","properties":{"id":{"type":"integer","minimum":1,"maximum":99},)"
    R"("customer":{"type":"string","maxLength":4},"tags":{"type":"array","items":)"
    R"({"type":"string","maxLength":2},"maxItems":2}},"required":["id"],)"
    R"("additionalProperties":false})";

struct Row {
  std::string_view schema;
  std::string_view prefix;
  std::uint64_t document_bytes;  // 0: the default
};

constexpr Row kRows[] = {
    // Inside a key of a closed object: every whitespace path refused at its first byte.
    {kClosed, R"({")", 0},
    {kClosed, R"({"i)", 0},
    {kClosed, R"({"cu)", 0},
    {kClosed, R"({"\u0063)", 0},
    {kClosed, R"({"\u00)", 0},
    {kClosed, R"({"\)", 0},
    {kClosed, R"({"id":1,")", 0},
    {kClosed, R"({"id":1,"cu)", 0},
    {kClosed, R"({"id":1,"customer":"ab","\u0074)", 0},
    // Where whitespace is taken and what follows it decides.
    {kClosed, "{", 0},
    {kClosed, R"({"id":)", 0},
    {kClosed, R"({"id":1,)", 0},
    {kClosed, R"({"id":1,"tags":[)", 0},
    {kClosed, R"({"id":1,"tags":["a",)", 0},
    // A document limit the whitespace runs meet on the way.
    {kClosed, R"({"i)", 4},
    {kClosed, "{", 2},
    {kClosed, R"({"id":)", 7},
    // Keys of an open object: whitespace is content there.
    {R"({"type":"object"})", R"({"a)", 0},
    {R"({"propertyNames":{"maxLength":2}})", R"({"ab)", 0},
    // Names that hold whitespace: a space is taken inside a key (after another, or not), any
    // other whitespace byte is refused there raw.
    {R"({"properties":{" \t":true},"additionalProperties":false})", R"({")", 0},
    {R"({"properties":{"\n ":true,"  \t":true},"additionalProperties":false})", R"({")", 0},
};

// The mask at the session's position, against the exact walk of the whole trie; the session as
// it was, and the same mask when computed again.
void check_position(StructuredSession& session, const BoundVocabulary& v,
                    const std::string& where) {
  const Checkpoint before = take_checkpoint(*session.root);
  auto mask = mask_buffer(v);
  MaskTrace trace;
  auto r = detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), mask, &trace);
  ASSERT_TRUE(r.has_value()) << where << ": " << (r ? "" : fmt_structured_error(r.error()));
  EXPECT_EQ(take_checkpoint(*session.root), before) << where;
  auto again = mask_buffer(v);
  ASSERT_TRUE(
      detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), again, nullptr)
          .has_value())
      << where;
  EXPECT_TRUE(again == mask) << where;
  auto reference = mask_buffer(v);
  std::uint64_t work = 0;
  ASSERT_TRUE(exact_trie_walk(session, *v.handle.canonical, *v.trie, reference, 2'000'000'000,
                              1 << 20, work)
                  .has_value())
      << where;
  EXPECT_TRUE(mask == reference) << where << " (road " << static_cast<int>(trace.road) << ")";
  EXPECT_EQ(take_checkpoint(*session.root), before) << where;
}

// The row's position on the vocabulary `v` (named `vocabulary`), checked as above.
void check_row(const Row& row, const BoundVocabulary& v, std::string_view vocabulary) {
  const auto plan = mask_test::default_plan_within(row.schema, row.document_bytes);
  ASSERT_NE(plan, nullptr) << row.schema;
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(row.prefix.empty() || mask_test::commit_text(session, row.prefix))
      << row.schema << " " << row.prefix;
  check_position(session, v,
                 std::string(row.schema) + " after [" + std::string(row.prefix) + "] in " +
                     std::to_string(row.document_bytes) + " bytes (" + std::string(vocabulary) +
                     ")");
}

TEST(SpaceSubtrees, PathsSharingARefusedByteEqualTheExactWalk) {
  auto small = test_support::small_vocabulary(space_tokens());
  ASSERT_TRUE(small.has_value());
  for (const Row& row : kRows) check_row(row, *small, "small");
}

// The same positions on o200k, whose whitespace subtrees are many and share their first bytes.
TEST(SpaceSubtrees, O200kPositionsEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  for (const Row& row : kRows) {
    if (row.document_bytes == 0) check_row(row, *v, "o200k");
  }
}

}  // namespace
}  // namespace velquarix
