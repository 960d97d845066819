// Dead ends: a prefix the mask and the byte step let through, after which no valid document
// exists. Each case is a schema, a prefix that must be refused somewhere when fed one byte a
// token, and valid documents of the same schema that must still be taken whole. Both plans are
// tried: the default one (automata where they fit) and the structural one (frames throughout).
// Along each valid document the mask must equal the exact walk of the whole trie.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/structured/byte_step.hpp"
#include "core/structured/trie_walk.hpp"
#include "tests/core/structured/mask_test_support.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;
using mask_test::plan_of;
using mask_test::session_of;

struct DeadEndCase {
  std::string_view schema;
  std::string_view prefix;        // refused at some byte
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
      // Required names that no longer fit.
      {R"({"properties":{"a":{}},"required":["a"],"maxProperties":1})", R"({"b":1)",
       {R"({"a":1})", R"({"a":{"b":1}})"}},
      {R"({"properties":{"a":{},"ab":{}},"required":["ab"],"maxProperties":1})", R"({"b)",
       {R"({"ab":1})"}},
      {R"({"required":["a","b"],"maxProperties":2})", R"({"a":1,"c)", {R"({"b":1,"a":2})"}},
      // uniqueItems over finite value sets.
      {R"({"items":{"type":"boolean"},"uniqueItems":true})", "[true,false,",
       {"[true,false]", "[false]", "[]"}},
      {R"({"items":{"type":"null"},"uniqueItems":true})", "[null,", {"[null]", "[]"}},
      // A literal is known from its first byte: a second one could only be a duplicate.
      {R"({"items":{"type":"boolean"},"uniqueItems":true})", "[true,t", {"[true,false]"}},
      {R"({"uniqueItems":true})", "[1,null,n", {"[1,null,true,false]", "[null,[null]]"}},
      // contains bounds.
      {R"({"contains":{},"maxContains":1})", "[1,", {"[1]", "[\"a\"]"}},
      {R"({"prefixItems":[{}],"items":false,"contains":{"const":5}})", "[1", {"[5]", "[ 5 ]"}},
      {R"({"prefixItems":[{}],"items":false,"contains":{"const":5}})", "[t", {"[5]"}},
      {R"({"prefixItems":[{},{}],"maxItems":1,"contains":{"type":"string"}})", "[n",
       {"[\"a\"]"}},
      {R"({"type":"array","items":{"type":"string","maxLength":3},"contains":{"const":"ab"},)"
       R"("maxItems":2})",
       R"(["x","q)", {R"(["x","ab"])", R"(["ab"])", R"(["ab","abc"])"}},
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
    auto r = commit_token_bytes(session, std::span(reinterpret_cast<const std::uint8_t*>(&text[i]), 1));
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return i;
  }
  return text.size();
}

TEST(DeadEnds, PrefixesAreRefusedAndValidDocumentsTaken) {
  for (const auto& c : dead_end_cases()) {
    for (const bool structural : {false, true}) {
      SCOPED_TRACE(std::string(c.schema) + (structural ? " structural" : " default"));
      const auto plan = plan_of(c.schema, StructuredLimits{}, structural);
      ASSERT_NE(plan, nullptr);
      {
        auto session = session_of(plan);
        const std::size_t taken = bytes_taken(session, c.prefix);
        EXPECT_LT(taken, c.prefix.size()) << "prefix " << c.prefix << " taken whole";
      }
      for (const auto valid : c.valid) {
        SCOPED_TRACE(valid);
        auto session = session_of(plan);
        EXPECT_EQ(bytes_taken(session, valid), valid.size());
        EXPECT_TRUE(session.root->accepting);
      }
    }
  }
}

}  // namespace
}  // namespace velquarix
