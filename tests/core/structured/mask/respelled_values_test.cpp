// One value, every spelling: a check that can flip a refusal into an acceptance (under "not", in a
// "oneOf" branch, in the "if" of if/then/else, in a counted "contains") must judge the value, not
// how the document spells it. Escapes in strings and keys, "1.0" or "1e2" for an integer and
// members in another order are the same value; a document is judged the same whichever spelling
// it uses, and whatever token cuts it arrives in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix {
namespace {

using mask_test::plan_of;

constexpr std::string_view kDraft = R"("$schema":"https://json-schema.org/draft/2020-12/schema",)";

std::string with_dialect(std::string_view schema) {
  std::string out(schema);
  if (out.size() > 1 && out[0] == '{' && out.find("\"$schema\"") == std::string::npos) {
    out.insert(1, kDraft);
  }
  return out;
}

struct Case {
  std::string_view schema;
  std::string_view document;
  bool valid;  // what Python's jsonschema says, Draft 2020-12
};

// The instance of "multiple dynamic paths to the $dynamicRef keyword" of the test suite.
constexpr std::string_view kDynamicPaths =
    R"({"$id":"https://test.json-schema.org/dynamic-ref-with-multiple-paths/main",)"
    R"("if":{"properties":{"kindOfList":{"const":"numbers"}},"required":["kindOfList"]},)"
    R"("then":{"$ref":"numberList"},"else":{"$ref":"stringList"},"$defs":{"genericList":{)"
    R"("$id":"genericList","properties":{"list":{"items":{"$dynamicRef":"#itemType"}}},)"
    R"("$defs":{"defaultItemType":{"$dynamicAnchor":"itemType"}}},"numberList":{)"
    R"("$id":"numberList","$defs":{"itemType":{"$dynamicAnchor":"itemType","type":"number"}},)"
    R"("$ref":"genericList"},"stringList":{"$id":"stringList","$defs":{"itemType":{)"
    R"("$dynamicAnchor":"itemType","type":"string"}},"$ref":"genericList"}}})";

// Two branches that reach one array node whose items are a dynamic reference, each binding the
// reference to another type.
constexpr std::string_view kDynamicBranches =
    R"({"$id":"https://example.com/root","oneOf":[{"$ref":"r1"},{"$ref":"r2"}],"$defs":{)"
    R"("list":{"$id":"list","type":"array","items":{"$dynamicRef":"#t"},)"
    R"("$defs":{"d":{"$dynamicAnchor":"t"}}},)"
    R"("r1":{"$id":"r1","$ref":"list","$defs":{"t":{"$dynamicAnchor":"t","type":"integer"}}},)"
    R"("r2":{"$id":"r2","$ref":"list","$defs":{"t":{"$dynamicAnchor":"t","type":"string"}}}}})";

const Case kCases[] = {
    // Invalid documents in a spelling that a canonical-text check does not see.
    {R"({"not":{"const":"a"}})", R"("\u0061")", false},
    {R"({"not":{"const":"a"}})", R"("\u0062")", true},
    {R"({"propertyNames":{"not":{"const":"c"}}})", R"({"\u0063":1})", false},
    {R"({"propertyNames":{"not":{"const":"c"}}})", R"({"\u0064":1})", true},
    {R"({"not":{"const":{"a":1,"b":2}}})", R"({"b":2,"a":1})", false},
    {R"({"not":{"const":{"a":1,"b":2}}})", R"({"b":2,"a":1.5})", true},
    {R"({"not":{"const":[1,2]}})", R"([1.0,2])", false},
    {R"({"not":{"const":[1,2]}})", R"([1.0,2e0,3])", true},
    {R"({"contains":{"const":"c"},"maxContains":1})", R"(["c","\u0063"])", false},
    {R"({"contains":{"const":"c"},"maxContains":1})", R"(["c","\u0064"])", true},
    {R"({"not":{"type":"integer"}})", "1.0", false},
    {R"({"not":{"type":"integer"}})", "1e2", false},
    {R"({"not":{"type":"integer"}})", "1.5", true},
    {R"({"not":{"type":"integer"}})", "15e-1", true},
    {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "3.0", false},
    {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "11e6", false},
    {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1.0", true},
    {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "2.5", true},
    {R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "1.0", false},
    {R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "1.5", true},
    {R"({"oneOf":[{"const":"a"},{"type":"string"}]})", R"("\u0061")", false},
    // One value written twice in literals: an array or object literal keeps its text.
    {R"({"oneOf":[{"enum":[{"a":1}]},{"enum":[{"a":1.0}]}]})", R"({"a":1})", false},
    {R"({"oneOf":[{"enum":[[1]]},{"enum":[[1.0]]}]})", "[1.0]", false},
    {R"({"oneOf":[{"enum":[[1]]},{"enum":[[2.0]]}]})", "[2]", true},
    {R"({"oneOf":[{"const":"a"},{"type":"string"}]})", R"("\u0062")", true},
    {R"({"not":{"enum":[1,"a",null,[1,{"b":"c"}],{"x":[]}]}})", R"([1e0,{"\u0062":"c"}])", false},
    {R"({"not":{"enum":[1,"a",null,[1,{"b":"c"}],{"x":[]}]}})", R"({ "x" : [ ] })", false},
    {R"({"not":{"enum":[1,"a",null,[1,{"b":"c"}],{"x":[]}]}})", R"([1,{"b":"c","d":1}])", true},
    {R"({"not":{"enum":[1,"a",null,[1,{"b":"c"}],{"x":[]}]}})", "10E-1", false},
    {R"({"not":{"items":{"const":"a"}}})", R"(["\u0061"])", false},
    {R"({"not":{"properties":{"a":{"type":"string"}},"required":["a"]}})", R"({"\u0061":"x"})",
     false},
    {R"({"if":{"const":"\ud83d\ude00"},"then":false})", R"("\ud83d\ude00")", false},
    {R"({"if":{"const":"\ud83d\ude00"},"then":false})", "\"\xF0\x9F\x98\x80\"", false},
    {R"({"not":{"uniqueItems":true}})", "[1,1.0]", true},
    {R"({"not":{"uniqueItems":true}})", "[1,2]", false},
    {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
    {R"({"not":{"dependentSchemas":{"a":{"required":["b"]}}}})", R"({"\u0061":1,"b":2})", false},
    {R"({"not":{"dependentSchemas":{"a":{"required":["b"]}}}})", R"({"\u0061":1})", true},
    {R"({"not":{"dependentSchemas":{"a":{"properties":{"b":{"const":"x"}}}}}})",
     R"({"\u0061":1,"b":"\u0078"})", false},
    // Draft 4 keeps its own rule: an integer is written without fraction or exponent.
    {R"({"$schema":"http://json-schema.org/draft-04/schema#",)"
     R"("oneOf":[{"type":"integer"},{"type":"string"}]})",
     "1.0", false},
    {R"({"$schema":"http://json-schema.org/draft-04/schema#","not":{"type":"integer"}})", "1.0",
     true},
    {R"({"$schema":"http://json-schema.org/draft-04/schema#","not":{"type":"integer"}})", "1",
     false},
    {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer","maximum":1e30})",
     "2.0", false},
    {kDynamicPaths, R"({"kindOfList":"n\u0075mbers","list":["foo"]})", false},
    {kDynamicPaths, R"({"kindOfList":"n\u0075mbers","list":[1.1]})", true},
    // Valid documents that a rule of the backend refused.
    {R"({"patternProperties":{"^a":{},"^b":{}},"unevaluatedProperties":false})",
     R"({"a1":1,"a2":2})", true},
    {R"({"patternProperties":{"^a":{},"^b":{}},"unevaluatedProperties":false})",
     R"({"a1":1,"b":2,"a2":3,"c":4})", false},
    {R"({"allOf":[{"patternProperties":{"^a":{}}},{"patternProperties":{"^b":{}}}],)"
     R"("unevaluatedProperties":false})",
     R"({"a1":1,"a2":2,"b":3})", true},
    {R"({"anyOf":[{"patternProperties":{"^a":{}}},{"patternProperties":{"^b":{}}}],)"
     R"("unevaluatedProperties":false})",
     R"({"a1":1,"a2":2,"b":3})", true},
    {R"({"oneOf":[{"patternProperties":{"^a":{}}},)"
     R"({"patternProperties":{"^b":{}},"required":["zz"]}],"unevaluatedProperties":false})",
     R"({"a1":1,"a2":2})", true},
    {kDynamicBranches, "[5]", true},
    {kDynamicBranches, R"(["x"])", true},
    {kDynamicBranches, "[]", false},
    {kDynamicBranches, "[true]", false},
};

TEST(RespelledValues, JudgedByValueWhateverTheCuts) {
  for (const Case& c : kCases) {
    const std::string schema = with_dialect(c.schema);
    SCOPED_TRACE(schema + " on " + std::string(c.document));
    const auto plan = plan_of(schema);
    ASSERT_NE(plan, nullptr);
    for (const std::size_t step : {0u, 1u, 2u, 3u}) {
      EXPECT_EQ(test_support::session_accepts(plan, c.document, step), c.valid) << "step " << step;
    }
  }
}

// Masks of plans that judge values (literal parts planned beside the IR's nodes, constants in
// oneOf branches): at every position a token is in the mask exactly when committing it succeeds.
TEST(RespelledValues, MasksOfValuePlansAreWhatTheSessionTakes) {
  const std::vector<std::string> tokens = {
      "[",  "]",  "{",   "}",   ",",    ":",    "\"",      "\\",     "u",     "00",     "6",
      "1",  "2",  "e0",  ".0",  "1.",   "E-1",  "0",       "b",      "c",     "x",      "\"b",
      " ",  "62", "63",  "78",  "null", "true", "\"c\"",   "\\u00",  "[1",    "\"x\":",  "\":\"",
      "\"\\u",
  };
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  struct Walk {
    std::string_view schema;
    std::string_view document;
  };
  const Walk kWalks[] = {
      {R"({"not":{"enum":[[1,{"b":"c"}],{"x":[]},null]}})", R"([1.0,{"\u0062":"c","x":2}])"},
      {R"({"not":{"enum":[[1,{"b":"c"}],{"x":[]},null]}})", R"({"x":[1]})"},
      {R"({"oneOf":[{"const":"bc"},{"type":"string","maxLength":1}]})", R"("\u0062")"},
      {R"({"contains":{"const":"c"},"maxContains":1})", R"(["b","\u0063"])"},
  };
  for (const Walk& w : kWalks) {
    const std::string schema = with_dialect(w.schema);
    SCOPED_TRACE(schema);
    const auto plan = plan_of(schema);
    ASSERT_NE(plan, nullptr);
    for (std::size_t at = 0; at <= w.document.size(); ++at) {
      const std::string_view prefix = w.document.substr(0, at);
      SCOPED_TRACE(prefix);
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(prefix.empty() || mask_test::commit_text(session, prefix));
      const auto mask = mask_test::mask_of(session, *v);
      for (std::size_t id = 0; id < tokens.size(); ++id) {
        auto probe = mask_test::session_of(plan);
        ASSERT_TRUE(prefix.empty() || mask_test::commit_text(probe, prefix));
        const auto taken = commit_token_bytes(
            probe, {reinterpret_cast<const std::uint8_t*>(tokens[id].data()), tokens[id].size()});
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(mask_test::has_bit(mask, id), *taken) << "token " << tokens[id];
      }
    }
  }
}

// After a member of an unconstrained object, a token that closes the next key and begins its
// value is allowed whichever key it closes: the object refuses a repeated key at its colon, so a
// byte refused after one key's quote says nothing of another key.
TEST(RespelledValues, ClosingWalkKeepsTokensOfEveryKey) {
  const std::vector<std::string> tokens = {"[", "{", "\"", "b", "b\":1", "x\":5", "\":", "0", ","};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = plan_of(with_dialect(R"({"type":"array"})"));
  ASSERT_NE(plan, nullptr);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, R"([{"b":0,")"));
  const auto allowed = mask_test::allowed(mask_test::mask_of(session, *v), tokens);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "x\":5"), allowed.end());
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "b"), allowed.end());
  EXPECT_TRUE(mask_test::commit_text(session, R"(x":5}])"));
  EXPECT_TRUE(session.root->accepting != 0);
}

TEST(RespelledValues, ClosingWalkKeepsTokensOfEveryKeyOnO200k) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto fixture = test_support::read_fixture_tokens("o200k_base");
  ASSERT_TRUE(fixture.has_value());
  std::optional<std::uint64_t> id;
  const std::string_view wanted = "(\":";
  for (std::size_t i = 0; i + 1 < fixture->byte_offsets.size(); ++i) {
    const std::uint32_t from = fixture->byte_offsets[i];
    const std::uint32_t to = fixture->byte_offsets[i + 1];
    if (to - from == wanted.size() &&
        std::equal(wanted.begin(), wanted.end(), fixture->token_bytes.begin() + from)) {
      id = i;
      break;
    }
  }
  ASSERT_TRUE(id.has_value()) << "o200k has no token (\":";
  const auto plan = plan_of(with_dialect(R"({"type":"array"})"));
  ASSERT_NE(plan, nullptr);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, R"([{"":1,")"));
  EXPECT_TRUE(mask_test::has_bit(mask_test::mask_of(session, *v), *id));
  EXPECT_TRUE(mask_test::commit_text(session, R"((":2}])"));
}

}  // namespace
}  // namespace velquarix
