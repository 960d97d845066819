// After a whole value, where no string or number may begin, the tokens led by whitespace are
// settled from their rests as at a value start (quoted_prefix_road.hpp), and the rest of the trie
// is walked exactly. Every mask here equals the exact walk's; the rows also say where the road
// must serve and where the position must stay with the exact walk (the document's first byte, a
// literal whose end a whitespace byte decides, the inside of a key).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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

using mask_test::has_bit;
using mask_test::mask_buffer;
using test_support::BoundVocabulary;

// Whitespace runs, whitespace before punctuation, values and keys, and the punctuation that
// follows a value, alone and with what comes after it. The road knows a vocabulary's whitespace
// only where some prefix of its own (a quote, a number's first byte) leads enough tokens: the
// string tokens at the end make the quote one.
const std::vector<std::string>& after_value_tokens() {
  static const std::vector<std::string> tokens = {
      " ",      "  ",    "    ", "\n",   "\n  ",  "\t",      "\r\n",   " \n",     ",",   "]",
      "}",      ":",     ", ",   ",\"",  ",\"a",  ",\"a\":", ",1",     ",[",      ",{",  ",t",
      ",true",  "],",    "]]",   "]}",   "},",    "}]",      "}}",     " ,",      " ]",  " }",
      " ,\"",   " ,1",   " ],",  "\n]",  "\n}",   "\n,",     " \"",    " \"a",    " 1",  " true",
      " {",     " [",    " x",   "\"",   "\"a",   "\"a\"",   "\"a\":", "1",       "12",  "-1",
      "true",   "t",     "tr",   "tru",  "false", "null",    "n",      "nu",      "{",   "[",
      "{\"",    "{\"a",  "{}",   "[]",   "x",     "a",       "aa",     "\"b\":",  "[1",  " null",
      "\nnull", "\n\"a", "\"b",  "\"ab", "\"abc", "\"x",     "\"y",    "\"hello", "\"z",
  };
  return tokens;
}

struct Position {
  MaskTrace trace;
  std::vector<std::uint8_t> mask;
};

// The mask at the session's position, checked against the exact walk of the whole trie, with the
// session as it was before.
Position checked_mask(StructuredSession& session, const BoundVocabulary& v,
                      const std::string& where) {
  const Checkpoint before = take_checkpoint(*session.root);
  Position at{MaskTrace{}, mask_buffer(v)};
  auto r =
      detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), at.mask, &at.trace);
  EXPECT_TRUE(r.has_value()) << where << ": " << (r ? "" : fmt_structured_error(r.error()));
  auto reference = mask_buffer(v);
  std::uint64_t work = 0;
  EXPECT_TRUE(exact_trie_walk(session, *v.handle.canonical, *v.trie, reference, 2'000'000'000,
                              1 << 20, work)
                  .has_value())
      << where;
  EXPECT_TRUE(at.mask == reference) << where << " (road " << static_cast<int>(at.trace.road) << ")";
  EXPECT_EQ(take_checkpoint(*session.root), before) << where;
  return at;
}

// Served for its whitespace alone: the quoted-prefix road with no prefix and no number settled,
// and the whitespace-led tokens settled from their rests. Where no such row is served, no prefix
// settles either: the road must not serve at all.
void expect_served(const MaskTrace& trace, bool served, const std::string& where) {
  EXPECT_EQ(trace.road == MaskRoad::QuotedPrefix, served) << where;
  if (trace.road != MaskRoad::QuotedPrefix) return;
  EXPECT_EQ(trace.quoted_prefixes, 0u) << where;
  EXPECT_EQ(trace.number_starts, 0u) << where;
  EXPECT_TRUE(trace.whitespace_leads) << where;
}

struct Row {
  std::string_view schema;
  std::string_view prefix;
  std::uint64_t document_bytes;  // 0: the default
  bool served;                   // on the small vocabulary
};

// Schemas without a type are read under a union of types, a combinator with one live branch:
// each whitespace byte journals that branch's mark.
constexpr Row kRows[] = {
    // After an item or a member value: the container's punctuation or whitespace follows.
    {"true", "[{}", 0, true},
    {"true", "[[]", 0, true},
    {"true", R"(["a")", 0, true},
    {"true", R"({"a":{})", 0, true},
    {"true", R"({"a":"x")", 0, true},
    {R"({"uniqueItems":true})", "[{},[]", 0, true},
    {R"({"uniqueItems":true})", R"([{"a":1},{"a":2})", 0, true},
    {R"({"additionalProperties":{"type":"boolean"}})", R"({"foo":true)", 0, true},
    {R"({"additionalProperties":{"type":"array"}})", R"({"foo":[])", 0, true},
    {R"({"properties":{"a":{"$ref":"#"}},"additionalProperties":false})", R"({"a":{"a":{})", 0,
     true},
    {R"({"propertyNames":{"pattern":"^a+$"}})", R"({"a":{})", 0, true},
    {R"({"type":"array","items":{"type":"string"},"uniqueItems":true})", R"(["a")", 0, true},
    {R"({"anyOf":[{"properties":{"a":{"type":"integer"}}},{"required":["b"]}]})",
     R"({"a":1,"b":{})", 0, true},
    {R"({"properties":{"x":{"$ref":"#"}},"unevaluatedProperties":false})", R"({"x":{})", 0, true},
    {R"({"type":"object","dependentSchemas":{"a":{"required":["b"]}}})", R"({"a":[])", 0, true},
    // The document's limit cuts the runs of whitespace: still settled, within it.
    {"true", "[{}", 6, true},
    {"true", "[{}", 4, true},
    // The document's first position: served there too, its refused prefixes pruning their tokens.
    {R"({"type":"object"})", "", 0, true},
    {R"({"type":"boolean"})", "", 0, true},
    // A literal whose end the next byte decides: whitespace moves the state.
    {R"({"type":"array","items":{"type":"boolean"}})", "[true", 0, false},
    // An array read whole by one automaton, which moves on whitespace too.
    {R"({"type":"array","items":{"type":"string"},"maxItems":2})", R"(["a")", 0, false},
    // Inside a key, whitespace is content.
    {R"({"propertyNames":{"pattern":"^a+$"}})", R"({"a)", 0, false},
    // Value starts where neither a string nor a number may begin are the prefixes' business: a
    // literal or a bracket may come.
    {R"({"type":"array","items":{"type":"boolean"}})", "[", 0, false},
    {R"({"type":"object","properties":{"a":{"type":"null"}}})", R"({"a":)", 0, false},
    {R"({"properties":{"a":{"items":{"type":"boolean"}}}})", R"({"a":[)", 0, false},
    {R"({"items":{"type":"array","items":{"type":"boolean"}}})", "[[true],", 0, false},
};

TEST(AfterValueWhitespace, TokensLedByWhitespaceAfterAWholeValueFollowTheirRests) {
  auto small = test_support::small_vocabulary(after_value_tokens());
  ASSERT_TRUE(small.has_value());
  for (const Row& row : kRows) {
    const auto plan = mask_test::default_plan_within(row.schema, row.document_bytes);
    ASSERT_NE(plan, nullptr) << row.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(row.prefix.empty() || mask_test::commit_text(session, row.prefix))
        << row.schema << " " << row.prefix;
    const std::string where = std::string(row.schema) + " after [" + std::string(row.prefix) +
                              "] in " + std::to_string(row.document_bytes) + " bytes";
    const Position at = checked_mask(session, *small, where);
    expect_served(at.trace, row.served, where);
    if (row.served) {
      // Whitespace alone after a whole value, and a comma or a bracket after it, is taken.
      const auto& tokens = after_value_tokens();
      EXPECT_TRUE(mask_test::takes_text(at.mask, tokens, " ")) << where;
      EXPECT_FALSE(mask_test::takes_text(at.mask, tokens, " x")) << where;
    }
  }
}

// A few of the same positions on o200k, whose whitespace subtrees lead to every kind of rest.
TEST(AfterValueWhitespace, O200kPositionsAfterAWholeValueEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  constexpr Row kO200kRows[] = {
      {R"({"uniqueItems":true})", "[{},[]", 0, true},
      {R"({"additionalProperties":{"type":"boolean"}})", R"({"foo":true)", 0, true},
      {R"({"properties":{"x":{"$ref":"#"}},"unevaluatedProperties":false})", R"({"x":{})", 0, true},
      {R"({"type":"array","items":{"type":"boolean"}})", "[true", 0, false},
  };
  for (const Row& row : kO200kRows) {
    const auto plan = mask_test::default_plan(row.schema);
    ASSERT_NE(plan, nullptr) << row.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, row.prefix)) << row.schema << " " << row.prefix;
    const std::string where =
        std::string(row.schema) + " after [" + std::string(row.prefix) + "] (o200k)";
    expect_served(checked_mask(session, *v, where).trace, row.served, where);
  }
}

// Random walks over the same schemas on the small vocabulary: every mask on the way equals the
// exact walk's, whichever road serves it.
TEST(AfterValueWhitespace, RandomWalksEqualTheExactWalk) {
  auto small = test_support::small_vocabulary(after_value_tokens());
  ASSERT_TRUE(small.has_value());
  const auto& tokens = after_value_tokens();
  std::uint64_t served = 0;
  for (const Row& row : kRows) {
    const auto plan = mask_test::default_plan_within(row.schema, row.document_bytes);
    ASSERT_NE(plan, nullptr) << row.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      std::mt19937 rng(seed);
      auto session = mask_test::session_of(plan);
      std::string document;
      for (int step = 0; step < 14; ++step) {
        const std::string where =
            std::string(row.schema) + " seed " + std::to_string(seed) + " after [" + document + "]";
        const Position at = checked_mask(session, *small, where);
        served += at.trace.road == MaskRoad::QuotedPrefix && at.trace.quoted_prefixes == 0 &&
                          at.trace.number_starts == 0
                      ? 1
                      : 0;
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t id = 0; id < tokens.size(); ++id) {
          if (has_bit(at.mask, id)) allowed.push_back(id);
        }
        if (allowed.empty()) break;
        const std::string& next = tokens[allowed[rng() % allowed.size()]];
        if (!mask_test::commit_text(session, next)) break;
        document += next;
      }
    }
  }
  EXPECT_GT(served, 0u);
}

// At the document's first position under combinators, every live branch takes whitespace at its
// base (one journal entry in the frame's state, a byte counted in each branch): the runs of
// whitespace are judged by the room each branch's document leaves, else stepped. Rows with the
// document's limit inside and outside the longest whitespace lead, combinators at the root and
// under an unevaluated frame.
struct StartRow {
  std::string_view schema;
  std::uint64_t document_bytes;  // 0: the default
};
constexpr StartRow kStartRows[] = {
    {R"({"oneOf":[{"required":["a"]},{"required":["b"]}]})", 0},
    {R"({"oneOf":[{"required":["a"]},{"required":["b"]}]})", 3},
    {R"({"oneOf":[{"required":["a"]},{"required":["b"]}]})", 5},
    {R"({"anyOf":[{"type":"object"},{"type":"array","items":{"type":"integer"}}]})", 0},
    {R"({"anyOf":[{"type":"object"},{"type":"array","items":{"type":"integer"}}]})", 2},
    {R"({"oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],"properties":{"a":true}}],)"
     R"("$defs":{"one":{"oneOf":[{"required":["b"],"properties":{"b":true}},)"
     R"({"required":["all"],"unevaluatedProperties":true}]}},"unevaluatedProperties":false})",
     0},
    {R"({"oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],"properties":{"a":true}}],)"
     R"("$defs":{"one":{"oneOf":[{"required":["b"],"properties":{"b":true}},)"
     R"({"required":["all"],"unevaluatedProperties":true}]}},"unevaluatedProperties":false})",
     4},
    {R"({"prefixItems":[{"const":"foo"}],"if":{"prefixItems":[true,{"const":"bar"}]},)"
     R"("then":{"prefixItems":[true,true,{"const":"then"}]},)"
     R"("else":{"prefixItems":[true,true,true,{"const":"else"}]},"unevaluatedItems":false})",
     0},
};

// Each row's first mask against the exact walk, served by the quoted-prefix road.
void check_document_starts(const BoundVocabulary& v, std::string_view vocabulary) {
  for (const StartRow& row : kStartRows) {
    const auto plan = mask_test::default_plan_within(row.schema, row.document_bytes);
    ASSERT_NE(plan, nullptr) << row.schema;
    auto session = mask_test::session_of(plan);
    const std::string where = std::string(row.schema) + " in " +
                              std::to_string(row.document_bytes) + " bytes (" +
                              std::string(vocabulary) + ")";
    const Position at = checked_mask(session, v, where);
    EXPECT_EQ(at.trace.road, MaskRoad::QuotedPrefix) << where;
  }
}

TEST(AfterValueWhitespace, DocumentStartsUnderBranchesAtTheirBasesEqualTheExactWalk) {
  auto small = test_support::small_vocabulary(after_value_tokens());
  ASSERT_TRUE(small.has_value());
  check_document_starts(*small, "small");
}

// The same on o200k, whose whitespace leads run to 128 bytes.
TEST(AfterValueWhitespace, O200kDocumentStartsUnderBranchesAtTheirBasesEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  check_document_starts(*v, "o200k");
}

}  // namespace
}  // namespace velquarix
