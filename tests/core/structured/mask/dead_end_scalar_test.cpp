// Scalar and string values that can no longer end valid: the byte that leads to such a position
// is refused, on the byte step and in the mask, so a model that takes only allowed tokens can
// always finish a valid document. Each case gives a schema, a prefix whose byte at `refused` the
// session must refuse (taken one byte a token, so no token cut hides it), and documents of the
// same schema that stay valid.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/number_lexer.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/undo_log.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::allowed;
using mask_test::commit_text;
using mask_test::mask_of;
using mask_test::plan_of;
using mask_test::session_of;
using test_support::small_vocabulary;

// The index of the first byte of `text` the session refuses, each byte its own token; -1 when
// every byte is taken.
int first_refused(StructuredSession& session, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!commit_text(session, text.substr(i, 1))) return static_cast<int>(i);
  }
  return -1;
}

struct DeadEndCase {
  std::string_view schema;
  std::string_view prefix;
  int refused;  // index into `prefix` of the byte the session refuses
  std::vector<std::string_view> valid;
};

void check_cases(const std::vector<DeadEndCase>& cases) {
  for (const DeadEndCase& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " after " + std::string(c.prefix));
    const auto plan = plan_of(c.schema);
    ASSERT_NE(plan, nullptr);
    StructuredSession session = session_of(plan);
    EXPECT_EQ(first_refused(session, c.prefix), c.refused);
    EXPECT_FALSE(session.root->dead);
    for (const std::string_view doc : c.valid) {
      SCOPED_TRACE(std::string("valid ") + std::string(doc));
      StructuredSession fresh = session_of(plan);
      EXPECT_EQ(first_refused(fresh, doc), -1);
      EXPECT_TRUE(fresh.root->accepting);
      // The same document in one token.
      StructuredSession whole = session_of(plan);
      EXPECT_TRUE(commit_text(whole, doc));
      EXPECT_TRUE(whole.root->accepting);
    }
  }
}

TEST(DeadEnds, NumberBoundsDecidedPerByte) {
  check_cases({
      // "-" stays open ("-0", "-0.0" and "-0e5" are valid); no digit but 0 follows it.
      {R"({"type":"number","minimum":0})", "-5", 1, {"-0", "-0.0", "-0e5", "-0.000", "5", "0"}},
      {R"({"type":"number","minimum":0})", "-0.5", 3, {"-0.0e-7"}},
      {R"({"type":"number","minimum":0})", "-0e", -1, {"-0e5", "-0e-0"}},
      // The member's value, not only a root number; whitespace after it was offered forever.
      {R"({"properties":{"price":{"type":"number","minimum":0}}})",
       "{\"price\":-5",
       10,
       {R"({"price":-0})", R"({"price":12.5})", R"({"price":0, "x":1})"}},
      {R"({"properties":{"price":{"type":"number","maximum":3}}})",
       "{\"price\":5 ",
       10,
       {R"({"price":5e-1 })", R"({"price":3})", R"({"price":-7 })"}},
      // Not a single digit starts a value below zero; the minus does.
      {R"({"exclusiveMaximum":0})", "1", 0, {"-1", "-0.5", "-1e-9", R"("x")", "true", "{}"}},
      {R"({"exclusiveMaximum":0})", "0", 0, {"-1"}},
      {R"({"exclusiveMaximum":0})", "-0.0 ", 4, {"-0.01"}},
      // Zero with an exponent stays zero.
      {R"({"exclusiveMaximum":0})", "-0e7", 2, {"-0.5e7"}},
      // 5e5 is above 100 and its exponent only grows; 5e-5 and 5e1 are fine.
      {R"({"maximum":100})", "5e5", 2, {"5e1", "5e-5", "5e+1", "5e0", "50", "100", "-5e9"}},
      {R"({"maximum":100})", "5e+5", 3, {"5e+0"}},
      {R"({"maximum":100})", "1e2", -1, {"1e2", "1e02"}},
      {R"({"maximum":100})", "1.5e2", 4, {"1.5e1"}},
      // Both bounds: 2.0001 is above, 0.20001 below, at every position.
      {R"({"type":"number","minimum":1.5,"maximum":2})", "2.0001", 5, {"2.0000", "1.5", "1.99"}},
      {R"({"type":"number","minimum":1.5,"maximum":2})", "3", 0, {"1.7"}},
      {R"({"type":"number","minimum":1.5,"maximum":2})", "1.4", 2, {"1.5"}},
      {R"({"type":"number","exclusiveMinimum":1.5,"maximum":2})", "1.5 ", 3, {"1.50001"}},
      // A range narrower than one digit's step.
      {R"({"type":"number","minimum":0.25,"maximum":0.26})",
       "0.27",
       3,
       {"0.25", "2.55e-1", "0.2600"}},
      {R"({"type":"number","minimum":0.25,"maximum":0.26})", "2.7", 2, {"26e-2"}},
      // A negative range, by magnitude.
      {R"({"type":"number","minimum":-20,"maximum":-10})", "-5", 1, {"-15", "-1.5e1", "-20"}},
      {R"({"type":"number","minimum":-20,"maximum":-10})", "-25", 2, {"-10"}},
      {R"({"type":"number","minimum":-20,"maximum":-10})", "1", 0, {"-10.0"}},
      // An integer at most 10: 1.5 moved to an integer is 15 or more; 1.0 with an exponent too.
      {R"({"type":"number","multipleOf":1,"maximum":10})", "1.5e0", 2, {"1", "10", "1e1", "1.0e1"}},
      {R"({"type":"number","multipleOf":1,"maximum":10})", "1.0e2", 4, {"1.0e1", "1.00"}},
      // A multiple of 3: 1e followed by any exponent is a power of ten, never a multiple.
      {R"({"type":"number","multipleOf":3})", "1e", 1, {"3e5", "1.5e1", "-6"}},
      {R"({"type":"number","multipleOf":0.01,"minimum":0,"maximum":100})",
       "1.2345e",
       5,
       {"1.23e1", "12.34", "1.234e1"}},
      // A lattice under a bound, before any exponent: 12.345 is no multiple of 0.01, and moved
      // to where it would be one (1234.5, 12345) it is above 100.
      {R"({"type":"number","multipleOf":0.01,"minimum":0,"maximum":100})",
       "12.345",
       5,
       {"12.34", "99.99", "100", "0.01", "1e2", "0"}},
      {R"({"type":"number","multipleOf":1,"maximum":100})", "12.5", 3, {"12", "12.0", "1.2e1"}},
      {R"({"type":"number","multipleOf":7,"maximum":100})", "15", 1, {"14", "98", "7e1", "-14"}},
      {R"({"type":"number","multipleOf":3,"minimum":10,"maximum":12})", "1", -1, {"12", "1.2e1"}},
      // A grid too fine for its wide bound to be snapped (39 digits in thousandths): still, no
      // value on it within the bound has more than 39 significant digits, so the 40th is refused.
      {R"({"type":"number","multipleOf":0.001,"minimum":-969541644400621686894042069013089574,)"
       R"("maximum":969541644400621686894042069013089574})",
       "1234567890123456789012345678901234567891",
       39,
       {"123456789012345678901234567890123456.789", "1.5", "-2.125", "12345678901234567890e-3"}},
  });
}

// A number under `not` of a number plan: the byte after which every completion matches the
// negated plan is refused, in both plan modes. Zero with an exponent stays zero, an integer
// with a positive exponent stays an integer, and an exponent's digits only move it further.
TEST(DeadEnds, NegatedNumberPlansDecidedPerByte) {
  const std::vector<DeadEndCase> cases = {
      {R"({"not":{"type":"integer"}})", "0e1", 1, {"0.5", "0.5e0", "-1.5", "7e-1", "1.25e1"}},
      {R"({"not":{"type":"integer"}})", "-0E+", 2, {"-0.1E+0"}},
      {R"({"not":{"type":"integer"}})", "7164e82", 5, {"7164e-82", "7164.5"}},
      {R"({"not":{"type":"integer"}})", "25e-1", -1, {"25e-1", "25e-10"}},
      {R"({"not":{"type":"integer"}})", "25e-0 ", 5, {"25e-01"}},
      {R"({"not":{"type":"integer"}})", "25e+0", 3, {"25e-03", "null", "\"a\""}},
      // Under minimum 5 (which also takes every non-number): 78e6 is at least 5 however the
      // exponent goes on; a negative exponent can still bring 78 below 5.
      {R"({"not":{"minimum":5}})", "78e6", 3, {"78e-6", "4.9", "-78e6"}},
      // Every negative number is at most 2: the minus is refused.
      {R"({"not":{"type":"number","maximum":2}})", "-3e", 0, {"3e0", "2.5", "\"x\""}},
      {R"({"not":{"multipleOf":2}})", "46e7", 3, {"46e-7", "45", "4.6e0"}},
      {R"({"not":{"multipleOf":2}})", "16.3e1", -1, {"16.3e1", "16.3"}},
      {R"({"not":{"multipleOf":2}})", "0.428e+3", 7, {"0.428e+2"}},
      {R"({"not":{"type":"integer","minimum":0}})", "12e", -1, {"12e-1", "-12", "12.5"}},
      // Constants and enums: decided as the number ends, its whitespace included.
      {R"({"not":{"const":1}})", "10e-1 ", 5, {"10e-2", "2", "1.5"}},
      {R"({"not":{"enum":[1,2.5,null]}})", "25e-1 ", 5, {"25e-2", "0.5", "true"}},
  };
  check_cases(cases);
  for (const DeadEndCase& c : cases) {
    SCOPED_TRACE(std::string("structural ") + std::string(c.schema) + " after " +
                 std::string(c.prefix));
    StructuredSession session = session_of(mask_test::structural(c.schema));
    EXPECT_EQ(first_refused(session, c.prefix), c.refused);
  }
}

// Under uniqueItems, a number item equal to an earlier one, however spelled, is refused at the
// byte after which it can only end as that value: where the item schema admits only constants,
// at the byte that leaves nothing but held ones (0.1 can only become 1 among 1, 2 and 3);
// otherwise at the whitespace that ends it, since the frame that reads a number stays open
// through whitespace and only more whitespace would be offered after it.
TEST(DeadEnds, RespelledDuplicateNumbersRefused) {
  check_cases({
      {R"({"type":"array","items":{"enum":[1,2,3]},"uniqueItems":true})",
       "[1,0.1E1 ",
       5,
       {"[1, 2 ,3 ]", "[0.1E1 ,2]", "[1,20e-1 ]", "[1,0.2E1]", "[1,0.3e+1 ]"}},
      {R"({"type":"array","items":{"enum":[1,2,3]},"uniqueItems":true})", "[2,20.0000e-001\t", 3,
       {"[2,30.0000e-001]", "[2,10e-1]"}},
      {R"({"type":"array","items":{"enum":[1,"a",null]},"uniqueItems":true})", "[1,null,10E-0001\n",
       8, {"[1,null,\"a\"]"}},
      {R"({"type":"array","items":{"anyOf":[{"const":7},{"type":"string"}]},"uniqueItems":true})",
       "[7,70",
       3,
       {"[7]", "[70e-1 ]", "[7,\"7\"]"}},
      {R"({"type":"array","items":{"type":"number","minimum":0},"uniqueItems":true})",
       "[1,1.0 ",
       6,
       {"[1,1.01 ]", "[1, 10e-2 ]", "[1 ,2 ]"}},
      {R"({"type":"array","items":{"type":"number"},"uniqueItems":true})", "[1.0, 1 ", 7,
       {"[1.0, 1.5 ]", "[1, 10 ]"}},
      {R"({"type":"array","uniqueItems":true})", "[[1],1,1.00 ", 11, {"[[1],1,1.01 ]"}},
  });
}

// An integer item that must be the contained number: its automaton takes no fraction and no
// exponent, so 50 can no longer become 5 (only 50e-1 would be, which the item refuses), and the
// digit that leaves no integer completion in the contains plan's range and lattice is refused.
TEST(DeadEnds, IntegerItemsThatCanNoLongerBeTheContainedNumber) {
  check_cases({
      {R"({"type":"array","contains":{"const":5},"maxItems":1,"items":{"type":"integer"}})",
       "[50",
       2,
       {"[5]", "[ 5 ]"}},
      {R"({"type":"array","contains":{"const":5},"maxContains":1,"maxItems":3,)"
       R"("items":{"type":"integer"}})",
       "[19560,6,50",
       10,
       {"[19560,6,5]", "[5,6,7]", "[1,5]"}},
      {R"({"type":"array","contains":{"const":-5},"maxItems":1,"items":{"type":"integer"}})",
       "[-50",
       3,
       {"[-5]"}},
      {R"({"type":"array","contains":{"type":"number","minimum":10,"maximum":20},"maxItems":1,)"
       R"("items":{"type":"integer"}})",
       "[3",
       1,
       {"[20]", "[15]", "[10]"}},
      {R"({"type":"array","contains":{"type":"number","minimum":10,"maximum":20},"maxItems":1,)"
       R"("items":{"type":"integer"}})",
       "[21",
       2,
       {"[19]"}},
      {R"({"type":"array","contains":{"multipleOf":7,"minimum":70,"maximum":75},"maxItems":1,)"
       R"("items":{"type":"integer"}})",
       "[71",
       2,
       {"[70]"}},
      // Where the item may take an exponent, 50 stays open: 50e-1 is 5.
      {R"({"type":"array","contains":{"const":5},"maxItems":1})", "[50e-1", -1, {"[50e-1]"}},
  });
}

TEST(DeadEnds, StringsAndEscapes) {
  check_cases({
      // Length and pattern together: "ccc" leaves one character for both an a and a b.
      {R"({"allOf":[{"type":"string","pattern":"^[a-z]+$"},{"pattern":"a"},{"pattern":"b"},)"
       R"({"maxLength":4}]})",
       "\"ccc",
       3,
       {"\"ab\"", "\"cabc\"", "\"ba\""}},
      {R"({"type":"string","pattern":"^a+b$","maxLength":3})", "\"aaa", 3, {"\"ab\"", "\"aab\""}},
      {R"({"type":"string","pattern":"^a+b$","maxLength":3})", "\"\\u0061\\u0061\\u0061", 18,
       {"\"\\u0061b\""}},
      // A string plan with an empty language is not entered: the quote is refused.
      {R"({"anyOf":[{"type":"integer"},{"allOf":[{"type":"string","pattern":"^a$"},)"
       R"({"not":{"const":"a"}}]}]})",
       "\"",
       0,
       {"5", "0", "-12"}},
      // Surrogate escapes: after a high half only a low half's digits; no lone low half.
      {R"({"type":"object"})",
       "{\"a\":\"\\ud83d\\u00c",
       14,
       {R"({"a":"\ud83d\ude00"})", R"({"a":"\u00e9"})", R"({"a":"\ud83d\udfff"})"}},
      {R"({"type":"object"})",
       "{\"a\":\"\\ude0",
       9,
       {R"({"a":"\ud800\udc00"})", R"({"a":"\udbff\udfff"})", R"({"a":"\ue000\ud7ff"})"}},
      {R"({"type":"array"})", "[\"\\udc", 5, {R"(["\ud83d\ude00"])"}},
      {R"({"type":"string","maxLength":2})", "\"\\ud83d\\ud8", 10, {R"("\ud83d\udc00")"}},
      // A key that must be "a" takes no 4-byte lead byte.
      {R"({"properties":{"a":true},"unevaluatedProperties":false})",
       "{\"\xF0",
       2,
       {R"({"a":1})", "{}"}},
      {R"({"properties":{"a":true},"patternProperties":{"^b":true},"additionalProperties":false})",
       "{\"\xF0",
       2,
       {R"({"a":1,"bx":2})", "{\"b\xC3\xA9\":1}"}},
      {R"({"properties":{"a":true},"patternProperties":{"^\\u00e9":true},)"
       R"("additionalProperties":false})",
       "{\"\xF0",
       2,
       {"{\"\xC3\xA9\xF0\x9F\x98\x80\":1}"}},
      // Where a pattern begins with a 4-byte character, its lead byte stays open.
      {R"({"patternProperties":{"^\\ud83d\\ude00":true},"additionalProperties":false})",
       "{\"\xF0\x9F\x98\x80",
       -1,
       {"{\"\xF0\x9F\x98\x80\":1}", R"({"\ud83d\ude00x":1})"}},
      {R"({"patternProperties":{"^\\ud83d\\ude00":true},"additionalProperties":false})",
       "{\"\xF0\x9F\x98\x81",
       5,
       {}},
  });
}

// A root value nothing satisfies (no lattice value in range, a pattern minus its one string, a
// pattern longer than the maximum) is a dead end from the start: no byte, not even whitespace,
// and no end of document.
TEST(DeadEnds, EmptyScalarRootsAreDeadFromTheStart) {
  for (const char* schema : {
           R"({"type":"number","multipleOf":3,"minimum":10,"maximum":11})",
           R"({"type":"number","multipleOf":0.5,"minimum":0.2,"maximum":0.4})",
           R"({"allOf":[{"type":"string","pattern":"^a$"},{"not":{"const":"a"}}]})",
           R"({"type":"string","pattern":"^a+$","maxLength":0})",
       }) {
    SCOPED_TRACE(schema);
    const auto plan = mask_test::structural(schema);
    ASSERT_NE(plan, nullptr);
    StructuredSession session = session_of(plan);
    EXPECT_TRUE(session.root->dead);
    EXPECT_FALSE(session.root->accepting);
    EXPECT_EQ(first_refused(session, " "), 0);
  }
  // Their inhabited neighbours are not.
  for (const char* schema : {
           R"({"type":"number","multipleOf":3,"minimum":10,"maximum":12})",
           R"({"allOf":[{"type":"string","pattern":"^a+$"},{"not":{"const":"a"}}]})",
           R"({"type":"string","pattern":"^a*$","maxLength":0})",
       }) {
    SCOPED_TRACE(schema);
    StructuredSession session = session_of(mask_test::structural(schema));
    EXPECT_FALSE(session.root->dead);
    EXPECT_EQ(first_refused(session, " "), -1);
  }
}

// The short road of a string byte applies the contains bounds the general road applies: the
// answer depends neither on how the text is cut into tokens nor on a mask computed before.
TEST(DeadEnds, ShortRoadsApplyTheContainsBounds) {
  const std::string_view schema =
      R"({"type":"array","items":{"type":"string","maxLength":3},"contains":{"const":"ab"},)"
      R"("maxItems":2})";
  check_cases({
      {schema, "[\"x\",\"q", 6, {R"(["x","ab"])", R"(["ab","q"])", R"(["ab"])"}},
      {schema, "[\"x\",\"\xE4", 6, {}},
  });
  const std::vector<std::string> tokens = {"q", "a", "ab", "b", "\"", "\xE4\xB8\xAD\xE5\xBD\xA9",
                                           "\xE4\xB8\xAD\xE5\xBD\xA9\xE7\xA5\xA8", "]", ","};
  auto vocab = small_vocabulary(tokens);
  ASSERT_TRUE(vocab.has_value());
  const auto plan = plan_of(schema);
  ASSERT_NE(plan, nullptr);
  for (const bool masked_first : {false, true}) {
    SCOPED_TRACE(masked_first ? "after a mask" : "without a mask");
    StructuredSession session = session_of(plan);
    ASSERT_TRUE(commit_text(session, "[\"x\",\""));
    if (masked_first) {
      EXPECT_EQ(allowed(mask_of(session, *vocab), tokens),
                (std::vector<std::string>{"a", "ab"}));
    }
    EXPECT_FALSE(commit_text(session, "\xE4\xB8\xAD\xE5\xBD\xA9\xE7\xA5\xA8"));
    EXPECT_FALSE(commit_text(session, "q"));
    EXPECT_TRUE(commit_text(session, "ab"));
    EXPECT_EQ(allowed(mask_of(session, *vocab), tokens), (std::vector<std::string>{"\""}));
  }
}

// The mask offers exactly what the session takes: no digit after the minus below a minimum of
// zero, and never only whitespace.
TEST(DeadEnds, NumberMasksAgreeWithTheByteStep) {
  const std::vector<std::string> tokens = {"-", "0", "1", "5", "9", ".", "e", "E", "+", " ",
                                           "}", ",", "-5", "05", "5e5", "e5", "0.", "\n", "12"};
  auto vocab = small_vocabulary(tokens);
  ASSERT_TRUE(vocab.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({"properties":{"price":{"type":"number","minimum":0}}})", "{\"price\":-"},
      {R"({"properties":{"price":{"type":"number","minimum":0}}})", "{\"price\":-0"},
      {R"({"properties":{"price":{"type":"number","maximum":3}}})", "{\"price\":5"},
      {R"({"exclusiveMaximum":0})", ""},
      {R"({"maximum":100})", "5e"},
      {R"({"type":"number","minimum":1.5,"maximum":2})", "1."},
      {R"({"type":"number","minimum":-20,"maximum":-10})", "-"},
      {R"({"not":{"type":"integer"}})", "0"},
      {R"({"not":{"type":"integer"}})", "5e"},
      {R"({"not":{"minimum":5}})", "5"},
      {R"({"type":"array","items":{"enum":[1,2,3]},"uniqueItems":true})", "[1,0."},
      {R"({"type":"array","items":{"type":"number","minimum":0},"uniqueItems":true})", "[1,1.0"},
      {R"({"type":"array","contains":{"const":5},"maxItems":1,"items":{"type":"integer"}})", "["},
      {R"({"type":"array","items":{"enum":[1,2,3]},"uniqueItems":true})", "[1,2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " after " + std::string(c.prefix));
    const auto plan = plan_of(c.schema);
    ASSERT_NE(plan, nullptr);
    StructuredSession session = session_of(plan);
    ASSERT_EQ(first_refused(session, c.prefix), -1);
    const auto got = allowed(mask_of(session, *vocab), tokens);
    std::vector<std::string> want;
    bool beyond_whitespace = session.root->accepting != 0;
    for (const std::string& token : tokens) {
      StructuredSession probe = session_of(plan);
      ASSERT_EQ(first_refused(probe, c.prefix), -1);
      if (commit_text(probe, token)) {
        want.push_back(token);
        if (token != " " && token != "\n") beyond_whitespace = true;
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(beyond_whitespace);
  }
}

// `number_prefix_viable` against a search of every completion of up to five bytes over a small
// alphabet, on random bounds with few digits (whose witnesses, when any exist, are that short):
// a prefix some completion makes valid is never refused, and one taken has such a completion.
TEST(DeadEnds, NumberPrefixesAgreeWithASearchOfCompletions) {
  auto lexeme = number_lexeme_automaton();
  ASSERT_TRUE(lexeme.has_value());
  const ByteDfa& dfa = **lexeme;
  const std::string_view alphabet = "0123459.e-";
  const i128 mantissas[] = {0, 1, 5, 15, 50, -1, -5, -15, -50};
  std::mt19937 rng(73);
  const auto pick_bound = [&](bool present) -> std::optional<NumberBound> {
    if (!present) return std::nullopt;
    return NumberBound{mantissas[rng() % std::size(mantissas)],
                       static_cast<std::uint32_t>(rng() % 3), rng() % 3 == 0};
  };
  struct Walked {
    std::uint32_t state;
    NumberLexer lexer;
  };
  const auto feed = [&](Walked w, char c, std::uint64_t divisor) -> std::optional<Walked> {
    const auto to = dfa.step(w.state, static_cast<std::uint8_t>(c));
    if (!to) return std::nullopt;
    w.state = *to;
    number_lexer_feed(w.lexer, static_cast<std::uint8_t>(c), divisor);
    return w;
  };
  std::uint64_t checked = 0;
  std::uint64_t refused = 0;
  for (int round = 0; round < 500; ++round) {
    NodePlan::Number plan{pick_bound(rng() % 3 != 0), pick_bound(rng() % 3 != 0), std::nullopt,
                          rng() % 5 == 0, ByteDfa(dfa)};
    if (rng() % 5 == 0) {
      plan.multiple_of = DecimalMultiple{1 + rng() % 6, static_cast<std::uint32_t>(rng() % 2)};
    }
    const std::uint64_t divisor = plan.multiple_of ? plan.multiple_of->mantissa : 1;
    // A random valid prefix of up to four bytes.
    Walked w{dfa.start(), NumberLexer{}};
    std::string prefix;
    for (int i = 0; i < 4; ++i) {
      const char c = alphabet[rng() % alphabet.size()];
      if (auto next = feed(w, c, divisor)) {
        w = *next;
        prefix += c;
      }
    }
    // Every completion of up to five bytes, then the number's end.
    bool witness = false;
    std::vector<Walked> level{w};
    for (int depth = 0; depth <= 5 && !witness; ++depth) {
      std::vector<Walked> next_level;
      for (const Walked& x : level) {
        if (dfa.is_accepting(x.state) && number_satisfies_plan(x.lexer, plan)) {
          witness = true;
          break;
        }
        if (depth == 5) continue;
        for (const char c : alphabet) {
          if (auto next = feed(x, c, divisor)) next_level.push_back(*next);
        }
      }
      level = std::move(next_level);
    }
    const auto bound_text = [](const std::optional<NumberBound>& b) {
      if (!b) return std::string("none");
      return std::to_string(static_cast<long long>(b->mantissa)) + "e-" + std::to_string(b->scale) +
             (b->exclusive ? " exclusive" : "");
    };
    SCOPED_TRACE("prefix " + prefix + ", minimum " + bound_text(plan.minimum) + ", maximum " +
                 bound_text(plan.maximum) + ", round " + std::to_string(round));
    const bool viable = number_prefix_viable(w.lexer, plan);
    ++checked;
    if (!viable) ++refused;
    if (witness) {
      EXPECT_TRUE(viable);
    }
    if (viable) {
      EXPECT_TRUE(witness);
    }
  }
  EXPECT_GT(refused, 20u);
  std::printf("number prefixes: %llu checked, %llu refused\n",
              static_cast<unsigned long long>(checked), static_cast<unsigned long long>(refused));
}

// At the positions of the cases above, over o200k: the mask (whichever road computes it) sets
// exactly the tokens the session takes when each is stepped alone.
TEST(DeadEnds, O200kMasksAgreeWithEachTokenStepped) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({"properties":{"price":{"type":"number","minimum":0}}})", "{\"price\":-"},
      {R"({"type":"number","multipleOf":0.01,"minimum":0,"maximum":100})", "12.3"},
      {R"({"maximum":100})", "5e"},
      {R"({"not":{"type":"integer"}})", "12e"},
      {R"({"not":{"multipleOf":2}})", "4"},
      {R"({"type":"array","items":{"enum":[1,2,3]},"uniqueItems":true})", "[2,0."},
      {R"({"type":"array","items":{"type":"number","minimum":0},"uniqueItems":true})", "[2,20e-1"},
      // Array and object literals held already, refused where every live branch is held.
      {R"({"type":"array","items":{"enum":[[1,5],[1,0],{"a":1}]},"uniqueItems":true})",
       "[[1,5],[1,"},
      {R"({"type":"array","items":{"enum":[[1,5],{"a":1}]},"uniqueItems":true})", "[[1.0,5],"},
      {R"({"type":"array","items":{"enum":[{"a":1,"b":[true]},{"a":1,"b":[false]}]},)"
       R"("uniqueItems":true})",
       "[{\"b\":[true],\"a\":1},{\"a\":1,\"b\":["},
      {R"({"type":"array","contains":{"const":5},"maxContains":1,"maxItems":3,)"
       R"("items":{"type":"integer"}})",
       "[19560,6,"},
      {R"({"type":"array","contains":{"type":"number","minimum":10,"maximum":20},"maxItems":1,)"
       R"("items":{"type":"integer"}})",
       "[1"},
      {R"({"allOf":[{"type":"string","pattern":"^[a-z]+$"},{"pattern":"a"},{"pattern":"b"},)"
       R"({"maxLength":4}]})",
       "\"cc"},
      {R"({"type":"string","pattern":"^a+b$","maxLength":3})", "\"a"},
      {R"({"anyOf":[{"type":"integer"},{"allOf":[{"type":"string","pattern":"^a$"},)"
       R"({"not":{"const":"a"}}]}]})",
       ""},
      {R"({"type":"object"})", "{\"a\":\"\\ud83d"},
      {R"({"type":"object"})", "{\"a\":\"\\ud"},
      {R"({"properties":{"a":true},"unevaluatedProperties":false})", "{\""},
      {R"({"properties":{"a":true},"patternProperties":{"^b":true},"additionalProperties":false})",
       "{\""},
      {R"({"type":"array","items":{"type":"string","maxLength":3},"contains":{"const":"ab"},)"
       R"("maxItems":2})",
       "[\"x\",\""},
      {R"({"type":"array","items":{"type":"string","maxLength":3},"contains":{"const":"ab"},)"
       R"("maxItems":2})",
       "[\"ab\",\"{"},
      {R"({"type":"array","items":{"type":"string","maxLength":3},"contains":{"const":"ab"},)"
       R"("maxItems":3})",
       "[\"x\",\"{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " after " + std::string(c.prefix));
    const auto plan = plan_of(c.schema);
    ASSERT_NE(plan, nullptr);
    StructuredSession session = session_of(plan);
    ASSERT_EQ(first_refused(session, c.prefix), -1);
    const auto mask = mask_of(session, *v);
    SessionState& state = *session.root;
    std::uint64_t differ = 0;
    std::uint64_t set = 0;
    for (std::size_t id = 0; id < texts.size(); ++id) {
      if (texts[id].empty()) continue;
      const Checkpoint before = take_checkpoint(state);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(texts[id].data()),
                                   texts[id].size());
      const auto taken = step_bytes(state, bytes, true);
      rollback_to_checkpoint(state, before);
      const bool want = taken && *taken == bytes.size();
      set += want ? 1 : 0;
      if (want != mask_test::has_bit(mask, id) && ++differ <= 5) {
        ADD_FAILURE() << "token " << id << " [" << texts[id] << "]: stepped " << want;
      }
    }
    EXPECT_EQ(differ, 0u);
    std::printf("%llu tokens set\n", static_cast<unsigned long long>(set));
  }
}

}  // namespace
}  // namespace velquarix
