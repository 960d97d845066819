// Dead ends: a prefix the mask and the byte step let through, after which no valid document
// exists. Each case is a schema, a prefix that must be refused somewhere when fed one byte a
// token, and valid documents of the same schema that must still be taken whole. Both plans are
// tried: the default one (automata where they fit) and the structural one (frames throughout).
// Along each valid document the mask must equal the exact walk of the whole trie.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/structured/session/byte_step.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;
using mask_test::plan_of;
using mask_test::session_of;
using test_support::BoundVocabulary;

struct DeadEndCase {
  std::string_view schema;
  std::string_view prefix;              // refused at some byte
  std::vector<std::string_view> valid;  // taken whole, and complete
};

const std::vector<DeadEndCase>& dead_end_cases() {
  static const std::vector<DeadEndCase> cases = {
      // Negations whose value can only end matching the negated schema.
      {R"({"not":{"type":"null"}})", "nul", {"1", "\"null\"", "[null]", "true"}},
      {R"({"not":{"type":"object"}})", R"({"a":1)", {"[1]", "1", "null", "\"{\""}},
      {R"({"not":{"const":true}})", "tru", {"false", "1", "\"true\"", "[true]"}},
      {R"({"not":{"required":["a"]}})", "nul", {R"({"b":1})", "{}"}},
      // Members whose schema is false.
      {R"({"type":"object","properties":{"a":false}})", R"({"a":)", {R"({"b":1})", "{}"}},
      {R"({"patternProperties":{"^x":false}})", R"({"x":)", {R"({"a":1})", R"({"yx":2})", "1"}},
      // Every key that begins with x matches the pattern: its first letter is refused.
      {R"({"patternProperties":{"^x":false}})", R"({"x)", {R"({"y":{"x":1}})"}},
      {R"({"prefixItems":[{},false]})", "[1,", {"[1]", "[]", "{}"}},
      // A key that an object of any value already holds: refused at its closing quote, which
      // only a colon that refuses it could follow.
      {R"({"type":"array"})", R"([{"a":1,"a")", {R"([{"a":1,"ab":2}])", R"([{"a":[1]}])"}},
      {R"({"type":"object"})", R"({"k":{"a":1,"a")", {R"({"k":{"a":1,"b":{"a":2}}})"}},
      // Required names that no longer fit.
      {R"({"properties":{"a":{}},"required":["a"],"maxProperties":1})", R"({"b":1)",
       {R"({"a":1})", R"({"a":{"b":1}})"}},
      {R"({"properties":{"a":{},"ab":{}},"required":["ab"],"maxProperties":1})", R"({"b)",
       {R"({"ab":1})"}},
      {R"({"required":["a","b"],"maxProperties":2})", R"({"a":1,"c)", {R"({"b":1,"a":2})"}},
      {R"({"properties":{"b":{},"c":{}},"required":["b"],"maxProperties":1,)"
       R"("additionalProperties":false})",
       R"({"c)", {R"({"b":1})"}},
      // uniqueItems over finite value sets.
      {R"({"items":{"type":"boolean"},"uniqueItems":true})", "[true,false,",
       {"[true,false]", "[false]", "[]"}},
      {R"({"items":{"type":"null"},"uniqueItems":true})", "[null,", {"[null]", "[]"}},
      // A literal is known from its first byte: a second one could only be a duplicate.
      {R"({"items":{"type":"boolean"},"uniqueItems":true})", "[true,t", {"[true,false]"}},
      {R"({"uniqueItems":true})", "[1,null,n", {"[1,null,true,false]", "[null,[null]]"}},
      // An item with one way left to end, which would end as a duplicate or one match too many.
      {R"({"items":{"enum":[true,null,"x"]},"uniqueItems":true})", R"(["x","x)",
       {R"(["x",true])", R"([null,"x"])"}},
      {R"({"contains":{"const":"ab"},"maxContains":1,"items":{"enum":[null,"ab",true]}})",
       R"(["ab","ab)", {R"(["ab",null])", R"([true,"ab"])"}},
      // contains bounds.
      {R"({"contains":{},"maxContains":1})", "[1,", {"[1]", "[\"a\"]"}},
      // Every string matches: a second string is one contained item too many from its quote.
      {R"({"contains":{"type":"string"},"maxContains":1})", R"(["a",")",
       {R"(["a",1])", R"([1,"a"])"}},
      {R"({"prefixItems":[{}],"items":false,"contains":{"const":5}})", "[1", {"[5]", "[ 5 ]"}},
      {R"({"prefixItems":[{}],"items":false,"contains":{"const":5}})", "[t", {"[5]"}},
      {R"({"prefixItems":[{},{}],"maxItems":1,"contains":{"type":"string"}})", "[n",
       {"[\"a\"]"}},
      {R"({"type":"array","items":{"type":"string","maxLength":3},"contains":{"const":"ab"},)"
       R"("maxItems":2})",
       R"(["x","q)", {R"(["x","ab"])", R"(["ab"])", R"(["ab","abc"])"}},
      // A 4-byte UTF-8 lead byte where only required names may follow: none begins with one.
      {R"({"properties":{"a":true},"required":["a"],"maxProperties":1})", "{\"\xf0",
       {R"({"a":1})", R"({"\u0061":1})"}},
      {R"({"type":"object","properties":{"c":{},"d":true},"required":["c","d"],)"
       R"("maxProperties":3})",
       "{\"y\":null,\"\xf3",
       {R"({"y":null,"c":1,"d":2})", "{\"\xf0\x9f\x98\x80\":1,\"d\":1,\"c\":1}"}},
      // Objects no document can complete: a required name nothing may take, or too many.
      {R"({"properties":{"\u00e9":{}},"required":["\u00e9"],"patternProperties":{"^[^a]":false}})",
       "{", {"1", "[{}]", "\"{\""}},
      {R"({"required":["a","b"],"maxProperties":1})", "{", {"null", "[1]"}},
      // uniqueItems duplicates refused at the byte that completes them, wherever the item's
      // frame closes: strings outside a string enum, arrays, objects, mixed enums.
      {R"({"items":{"type":["string","null"]},"uniqueItems":true})", R"(["a","a")",
       {R"(["a","ab",null])", R"(["a", "b"])"}},
      {R"({"items":{"type":"array"},"uniqueItems":true})", "[[1],[1]",
       {"[[1],[1,1]]", "[[1],[[1]]]"}},
      {R"({"uniqueItems":true})", R"([{"a":1},{"a":1})",
       {R"([{"a":1},{"a":1,"b":1}])", R"([{"a":1},{"a":[1]}])"}},
      {R"({"items":{"anyOf":[{"type":"string"},{"type":"object"}]},"uniqueItems":true})",
       R"(["x","x")", {R"(["x","xa"])", R"(["x",{"x":1}])"}},
      {R"({"items":{"enum":[true,null,"x",[1]]},"uniqueItems":true})", "[[1],[1]",
       {R"([[1],"x"])", "[true,[1]]"}},
      {R"({"items":{"enum":[[1],[true],{"k":null}]},"uniqueItems":true})",
       R"([{"k":null},{"k":null})", {R"([{"k":null},[1]])", R"([[true],{"k":null}])"}},
      // An enum read one branch per literal: a literal held already, refused as it is forced.
      {R"({"items":{"enum":[1,"abc",null]},"uniqueItems":true})", R"(["abc","ab)",
       {R"(["abc",1,null])", R"([null,"abc"])"}},
      // Array and object literals, read one branch per literal and judged by value: once every
      // live branch is a literal held already, the byte that left them is refused, not only the
      // closing bracket or brace (whitespace inside would be offered until then).
      {R"({"items":{"enum":[[1,5],{"a":1},0]},"uniqueItems":true})", "[[1,5],[1,5",
       {R"([[1,5],{"a":1},0])", R"([{"a":1},[1,5]])", "[0, [ 1 , 5 ] ]"}},
      // After "[1, 0" the literal [1,5] is still live: 0.5e1 is 5.
      {R"({"items":{"enum":[[1,5],[1,0],{"a":1}]},"uniqueItems":true})", "[[1,5],[1, 5",
       {"[[1,5],[1, 0]]", "[ [1,0] , [1,0.5e1] ]", R"([{"a":1},[1,5],[1,0]])"}},
      {R"({"items":{"enum":[{"a":1,"b":[true]},{"a":1,"b":[false]},null]},"uniqueItems":true})",
       R"([{"b":[true],"a":1},{"a":1,"b":[t)",
       {R"([{"a":1,"b":[true]},{"b":[false],"a":1}])", R"([null,{"b":[ true ],"a":1}])"}},
      // A held number re-spelled is the same value.
      {R"({"items":{"enum":[[1,5],[1,0]]},"uniqueItems":true})", "[[1.0,5],[1,5",
       {"[[1.0,5],[1e0,0]]", "[[10e-1,0],[1,5]]"}},
      {R"({"items":{"enum":[[1,5],[1,0]]},"uniqueItems":true})", "[[1e0,50e-1],[1,5",
       {"[[1e0,50e-1],[1,0.0]]"}},
      // One value written twice in the enumeration counts once among the items it allows: once
      // it is held, no comma.
      {R"({"items":{"enum":[[1,5],[1.0,5e0]]},"uniqueItems":true})", "[[1,5],",
       {"[[1,5]]", "[[1.0,5]]", "[]"}},
      {R"({"items":{"enum":[{"a":1,"b":[2]},{"b":[2.0],"a":1}]},"uniqueItems":true})",
       R"([{"b":[2],"a":1},)", {R"([{"a":1,"b":[2]}])"}},
      // A lone array literal beside a number: its branch keeps its literal all the same.
      {R"({"items":{"enum":[[[]],5]},"uniqueItems":true})", "[[[]],[",
       {"[[[]],5]", "[5,[ [ ] ]]"}},
      // A literal no plan reads by value (a number past 128-bit decimals): the enumeration keeps
      // its automaton, and a held literal is refused as it closes.
      {R"({"items":{"enum":[[1e400],[1,5]]},"uniqueItems":true})", "[[1,5],[1,5]",
       {"[[1e400],[1,5]]", "[[1,5]]"}},
      // The enumeration behind a reference.
      {R"({"$defs":{"e":{"enum":[[1,5],[1,0],null]}},"items":{"$ref":"#/$defs/e"},)"
       R"("uniqueItems":true})",
       "[[1,5],[1,5", {"[[1,5],[1,0],null]", "[null,[1,0]]"}},
      // Strings beside an array literal: their branch is refused at the quote once all are held.
      {R"({"items":{"enum":[["a"],"x","y"]},"uniqueItems":true})", R"(["x","y",")",
       {R"(["x","y",["a"]])", R"([["a"],"y","x"])"}},
      // Strings, null and a number beside the literal, and the same array under a oneOf branch.
      {R"({"items":{"enum":[["x"],"x",null,5]},"uniqueItems":true})", R"([["x"],[)",
       {R"([["x"],"x",null,5])", R"(["x",["x"]])", R"([5,[ "x" ]])"}},
      {R"({"oneOf":[{"type":"array","items":{"enum":[[1,5],[1,0]]},"uniqueItems":true},)"
       R"({"type":"string"}]})",
       "[[1,5],[1,5", {"[[1,5],[1,0]]", R"("x")"}},
      // A literal item with one way left to end, longer than a short probe.
      {R"({"items":{"enum":[null,"abcdefghijklmnopqrstuvwxyz"]},"uniqueItems":true})",
       R"(["abcdefghijklmnopqrstuvwxyz","a)",
       {R"(["abcdefghijklmnopqrstuvwxyz",null])", R"([null,"abcdefghijklmnopqrstuvwxyz"])"}},
      // A string item whose length bound or pattern leaves one ending: tried as it is forced.
      {R"({"items":{"type":"string","maxLength":2},"contains":{"const":"ab"},"maxContains":1})",
       R"(["ab","ab)", {R"(["ab","ba"])", R"(["a","ab"])"}},
      {R"({"items":{"type":"string","pattern":"^(x|abcdefghijklmnopqrstuvwxyz)$"},)"
       R"("uniqueItems":true})",
       R"(["abcdefghijklmnopqrstuvwxyz","ab)", {R"(["abcdefghijklmnopqrstuvwxyz","x"])"}},
      // A pattern with one string: a second item could only repeat it, so no comma.
      {R"({"items":{"type":"string","pattern":"^abcdefghijklmnopqrstu$"},"uniqueItems":true})",
       R"(["abcdefghijklmnopqrstu",)", {R"(["abcdefghijklmnopqrstu"])", "[]"}},
      // Patterns with a few strings: once each is held, no further item can begin. The count is
      // of values, whatever escapes spell them, and never below the values there are.
      {R"({"items":{"type":"string","pattern":"^(a|b)$"},"uniqueItems":true})", R"(["a","b",)",
       {R"(["a","b"])", R"(["\u0062","a"])", R"(["b"])"}},
      {R"({"items":{"type":"string","pattern":"^[ab]{1,2}$"},"uniqueItems":true})",
       R"(["a","b","aa","ab","ba","bb",)", {R"(["bb","ba","ab","aa","b","a"])"}},
      {R"({"items":{"type":"string","pattern":"^(a|\u00e9|\ud83d\ude00|)$"},"uniqueItems":true})",
       "[\"\\u0061\",\"\xc3\xa9\",\"\xf0\x9f\x98\x80\",\"\",",
       {"[\"\\u00e9\",\"\\ud83d\\ude00\",\"a\",\"\"]", "[\"\xc3\xa9\",\"\"]"}},
      // Strings too long to be tried as endings: only their count closes the array.
      {R"({"items":{"type":"string","pattern":"^(a{65}|b{65})$"},"uniqueItems":true})",
       R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
       R"("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)",
       {R"(["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
         R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])"}},
      // A string item whose pattern leaves a few endings, every one held: refused at the byte
      // that leaves them, whether a literal byte, a multi-byte character or the opening quote.
      {R"({"items":{"type":"string","pattern":"^(ab|ac|d)$"},"uniqueItems":true})",
       R"(["ab","ac","a)", {R"(["ab","ac","d"])", R"(["ac","a\u0062"])"}},
      {R"({"items":{"type":"string","pattern":"^(x|ab|a\u00e9|ac)$"},"uniqueItems":true})",
       "[\"a\\u00e9\",\"ab\",\"ac\",\"a", {"[\"a\xc3\xa9\",\"ab\",\"x\",\"ac\"]"}},
      {R"({"items":{"type":"string","pattern":"^(x+|a|ab)$"},"uniqueItems":true})",
       R"(["ab","a","a)", {R"(["ab","a","xx","x"])", R"(["a","\u0061b"])"}},
      {R"({"items":{"type":"string","pattern":"^(x+|a\u00e9|a\u00f1)$"},"uniqueItems":true})",
       "[\"a\\u00f1\",\"a\xc3\xa9\",\"a", {"[\"a\xc3\xb1\",\"x\",\"a\\u00e9\"]"}},
      // Endings that JSON spells only as escapes are tried in their escaped form.
      {R"({"items":{"type":"string","pattern":"^(x+|ab|a\\\\|a\")$"},"uniqueItems":true})",
       R"(["ab","a\\","a\"","a)", {R"(["ab","a\"","xx","a\u005c"])"}},
      {R"({"items":{"type":"string","pattern":"^(x+|a\\t|a\\n)$"},"uniqueItems":true})",
       R"(["a\t","a\n","a)", {R"(["a\n","x","a\u0009"])"}},
      // A string item every completion of which the contains subschema matches: one contained
      // item too many from the byte that settles it, not only as it ends.
      {R"({"items":{"type":"string"},"contains":{"type":"string","pattern":"^a"},)"
       R"("maxContains":1})",
       R"(["ab","a)", {R"(["ab","ba"])", R"(["b","a"])", R"(["a",""])"}},
      {R"({"contains":{"pattern":"^a"},"minContains":0,"maxContains":0})", R"(["a)",
       {R"(["ba","b"])", "[]", "1"}},
      {R"({"items":{"type":"string"},"contains":{"type":"string","pattern":"^[a-c]"},)"
       R"("maxContains":1})",
       "[\"b\",\"\\u0062", {R"(["b","\u0064"])", R"(["b","db"])"}},
      // Cut inside an escape: at least one character is due, so the item is contained.
      {R"({"items":{"type":"string"},"contains":{"type":"string","minLength":1},)"
       R"("maxContains":1})",
       R"(["b","\)", {R"(["b",""])", R"(["","\u0062"])"}},
      {R"({"items":{"type":"string"},"contains":{"type":"string","pattern":"[\\s\\S]"},)"
       R"("minContains":0,"maxContains":0})",
       R"(["","\u00)", {R"(["",""])", "[]"}},
      // An unanchored pattern: any completion holds an x once one is read, but after a
      // backslash a character leads back to where nothing is matched yet.
      {R"({"items":{"type":"string"},"contains":{"type":"string","pattern":"x"},)"
       R"("minContains":0,"maxContains":0})",
       R"(["ax)", {R"(["\u0079"])", R"(["ab","\u0061"])"}},
      // Cut inside a UTF-8 sequence: whatever character completes it, the item is contained.
      {R"({"items":{"type":"string","maxLength":1},"contains":{"type":"string","maxLength":1},)"
       R"("maxContains":1})",
       "[\"]\",\"\xe1\xb8", {R"(["]"])", R"(["\u0000"])"}},
      {R"({"items":{"type":"string"},"contains":{"type":"string","pattern":"^[\u00c0-\u00ff]"},)"
       R"("maxContains":1})",
       "[\"\xc3\xa9\",\"\xc3", {"[\"\xc3\xa9\",\"e\xc3\xa8\"]", "[\"e\",\"\xc3\xa9x\"]"}},
      // Cut inside an escape or a UTF-8 sequence: every character that completes it forces a
      // held value or one contained item too many.
      {R"({"items":{"type":"string","pattern":"^(x|abcdefghijklmnopqrstuvwxyz)$"},)"
       R"("uniqueItems":true})",
       R"(["abcdefghijklmnopqrstuvwxyz","\u006)",
       {R"(["abcdefghijklmnopqrstuvwxyz","\u0078"])", R"(["x","\u0061bcdefghijklmnopqrstuvwxyz"])"}},
      // After a backslash or "\u" the pattern keeps two characters live, both held already.
      {R"({"items":{"type":"string","pattern":"^[ab]$"},"uniqueItems":true})",
       R"(["a","b","\u)", {R"(["a","\u0062"])", R"(["\u0062","a"])"}},
      {R"({"items":{"type":"string","pattern":"^(x|abc)$"},"uniqueItems":true})",
       R"(["abc","x","\)", {R"(["abc","x"])", R"(["\u0078","\u0061bc"])"}},
      {R"({"items":{"type":"string","pattern":"^(x|\u00e9bc)$"},"uniqueItems":true})",
       "[\"\xc3\xa9" "bc\",\"\xc3", {"[\"\xc3\xa9" "bc\",\"x\"]", "[\"x\",\"\\u00e9bc\"]"}},
      {R"({"items":{"type":"string","pattern":"^(x|\ud83d\ude00)$"},"uniqueItems":true})",
       "[\"\xf0\x9f\x98\x80\",\"\\ud83",
       {"[\"\xf0\x9f\x98\x80\",\"x\"]", "[\"x\",\"\\ud83d\\ude00\"]"}},
      // Key sets of unevaluatedProperties scopes through a reference.
      {R"({"$id":"http://x/r","$ref":"tree","unevaluatedProperties":false,)"
       R"("$defs":{"tree":{"$id":"tree","type":"object","properties":{"data":true}}}})",
       R"({"x":)", {R"({"data":1})", "{}"}},
  };
  return cases;
}

// Feeds `text` one byte a token; the count of bytes taken.
std::size_t bytes_taken(StructuredSession& session, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto* byte = reinterpret_cast<const std::uint8_t*>(&text[i]);
    auto r = commit_token_bytes(session, std::span(byte, 1));
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return i;
  }
  return text.size();
}

// The mask by every road equals the exact walk of the whole trie; returns it.
std::vector<std::uint8_t> checked_mask(StructuredSession& session, const BoundVocabulary& v,
                                       const std::vector<std::string>& texts,
                                       std::string_view where) {
  auto out = mask_buffer(v);
  auto r = compute_structured_mask(session, v.handle, v.trie.get(), out);
  EXPECT_TRUE(r.has_value()) << where;
  auto reference = mask_buffer(v);
  std::uint64_t work = 0;
  auto e =
      exact_trie_walk(session, *v.handle.canonical, *v.trie, reference, 50'000'000, 1 << 20, work);
  EXPECT_TRUE(e.has_value()) << where;
  if (out != reference) {
    int shown = 0;
    for (std::uint32_t id = 0; id < texts.size() && shown < 8; ++id) {
      if (has_bit(out, id) != has_bit(reference, id)) {
        ADD_FAILURE() << where << ": token [" << texts[id] << "] mask " << has_bit(out, id)
                      << " exact " << has_bit(reference, id);
        ++shown;
      }
    }
  }
  return out;
}

// Tokens of every kind a prefix above needs, and some that cut values and strings elsewhere.
const std::vector<std::string>& small_tokens() {
  static const std::vector<std::string> tokens = {
      "{",   "}",    "[",   "]",   ",",    ":",   "\"",     " ",    "n",   "u",     "l",
      "t",   "r",    "e",   "f",   "a",    "s",   "b",      "x",    "y",   "q",     "d",
      "1",   "5",    "0",   "-",   ".",    "null", "true",  "false", "\"a\"", "\"x\":", "ab",
      "\",", "\"]",  "\"}", "{\"", "[\"",  "ab\"", "\u4e2d\u5f69\u7968", "\xc3", "\xa9",
      "\\",  "\\u00", "data", "\"data\":", "[1,", "\xf0\x9f\x98\x80"};
  return tokens;
}

TEST(DeadEnds, PrefixesAreRefusedAndValidDocumentsTaken) {
  const auto v = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(v.has_value());
  const auto& texts = small_tokens();
  for (const auto& c : dead_end_cases()) {
    for (const bool structural : {false, true}) {
      SCOPED_TRACE(std::string(c.schema) + (structural ? " structural" : " default"));
      const auto plan = plan_of(c.schema, StructuredLimits{}, structural);
      ASSERT_NE(plan, nullptr);
      {
        auto session = session_of(plan);
        std::size_t taken = 0;
        while (taken < c.prefix.size()) {
          checked_mask(session, *v, texts, c.prefix.substr(0, taken));
          if (bytes_taken(session, c.prefix.substr(taken, 1)) == 0) break;
          ++taken;
        }
        EXPECT_LT(taken, c.prefix.size()) << "prefix " << c.prefix << " taken whole";
      }
      for (const auto valid : c.valid) {
        SCOPED_TRACE(valid);
        auto session = session_of(plan);
        for (std::size_t i = 0; i < valid.size(); ++i) {
          checked_mask(session, *v, texts, valid.substr(0, i));
          ASSERT_EQ(bytes_taken(session, valid.substr(i, 1)), 1u) << "at " << i;
        }
        EXPECT_TRUE(session.root->accepting);
      }
    }
  }
}

// The contains bound under a string item, over o200k: after `["x","` the second and last item
// must be "ab", so no token that leaves the string unable to become it is allowed, whichever road
// the mask and the byte step take, and whatever was probed before.
TEST(DeadEnds, O200kContainsUnderAStringItemAllowsOnlyCompletableTokens) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  const auto plan = plan_of(
      R"({"type":"array","items":{"type":"string","maxLength":3},"contains":{"const":"ab"},)"
      R"("maxItems":2})",
      StructuredLimits{}, true);
  ASSERT_NE(plan, nullptr);
  for (const std::string_view prefix : {R"(["x",")", R"(["x","a)", R"(["x",)"}) {
    SCOPED_TRACE(prefix);
    auto session = session_of(plan);
    ASSERT_EQ(bytes_taken(session, prefix), prefix.size());
    const auto mask = checked_mask(session, *v, texts, prefix);
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      if (!has_bit(mask, id)) continue;
      // An allowed token keeps "ab" reachable: the text after it still begins `"ab"]`, up to
      // whitespace before the string and escapes inside it, which can spell the same letters.
      std::string_view token = texts[id];
      if (token.find('\\') != std::string_view::npos) continue;
      if (!prefix.ends_with('"') && !prefix.ends_with('a')) {
        token.remove_prefix(std::min(token.find_first_not_of(" \t\n\r"), token.size()));
      }
      const std::string after = std::string(prefix) + std::string(token);
      const std::string whole = R"(["x","ab"])";
      const bool fits = after.size() <= whole.size() ? whole.starts_with(after)
                                                     : after.starts_with(whole);
      EXPECT_TRUE(fits) << "token [" << texts[id] << "]";
    }
    // A refused probe leaves no trace: the same token is refused by a commit after it.
    for (const std::string_view token : {"q", "\u4e2d\u5f69\u7968"}) {
      auto probe = mask_buffer(*v);
      ASSERT_TRUE(compute_structured_mask(session, v->handle, v->trie.get(), probe).has_value());
      EXPECT_FALSE(mask_test::commit_text(session, token)) << token;
    }
  }
}

}  // namespace
}  // namespace velquarix
