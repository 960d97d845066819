/*
 * Table-driven tests of the dialect checks that run before lowering: which `$schema` texts count
 * as known dialects, how a text maps to legacy draft flags, which root member supplies the schema
 * URI, and where the preflight walk reports its first unsupported `$schema`. Each table row runs
 * under its own trace, so a failure names the input that caused it.
 */
#include "core/frontend/json_schema/preflight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velquarix {
namespace {

// Written without the trailing "#", which the known-dialect check ignores in any number.
constexpr std::string_view kDraft04 = "http://json-schema.org/draft-04/schema";
constexpr std::string_view kDraft06 = "http://json-schema.org/draft-06/schema";
constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema";
constexpr std::string_view k201909 = "https://json-schema.org/draft/2019-09/schema";
constexpr std::string_view k202012 = "https://json-schema.org/draft/2020-12/schema";

// The rows show the rules of a known dialect: an exact match after trailing "#" characters are
// dropped, with the scheme fixed per draft and case-sensitive. Draft-07 over https, a trailing
// "/", "#/" or a missing scheme all fail, and so do "" and "#", which are left empty once the "#"
// is dropped.
TEST(IsKnownDialectUri, Table) {
  struct Case {
    std::string_view text;
    bool known;
  };
  constexpr Case kCases[] = {
      {kDraft04, true},
      {kDraft06, true},
      {kDraft07, true},
      {k201909, true},
      {k202012, true},
      {"http://json-schema.org/draft-07/schema#", true},
      {"http://json-schema.org/draft-07/schema###", true},
      {"https://json-schema.org/draft/2020-12/schema#", true},
      {"https://json-schema.org/draft-07/schema", false},
      {"https://json-schema.org/draft-04/schema#", false},
      {"http://json-schema.org/draft/2020-12/schema", false},
      {"http://json-schema.org/draft/2019-09/schema", false},
      {"http://json-schema.org/draft-03/schema", false},
      {"http://json-schema.org/draft-07/schema/", false},
      {"HTTP://json-schema.org/draft-07/schema", false},
      {"http://json-schema.org/draft-07/schema#/", false},
      {"json-schema.org/draft-07/schema", false},
      {"", false},
      {"#", false},
      {"###", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_known_dialect_uri(c.text), c.known);
  }
}

// The classifier is looser than the known-dialect check: http, https or no scheme and any run of
// trailing "#" still name a draft. Anything else, such as ftp, "//", a trailing "/" or draft-05,
// gets the modern flags, all false.
TEST(ClassifyLegacyDraft, Table) {
  struct Case {
    std::string_view text;
    DraftFlags want;
  };
  // Drafts 03 and 04 also take an integer by its spelling.
  constexpr DraftFlags kSpelledIntegers{true, true, true};
  constexpr DraftFlags kLegacy{true, true, false};
  constexpr DraftFlags kSeven{true, false, false};
  constexpr DraftFlags kModern{false, false, false};
  constexpr Case kCases[] = {
      {"http://json-schema.org/draft-03/schema#", kSpelledIntegers},
      {kDraft04, kSpelledIntegers},
      {kDraft06, kLegacy},
      {"https://json-schema.org/draft-06/schema", kLegacy},
      {"json-schema.org/draft-04/schema", kSpelledIntegers},  // scheme-less
      {"json-schema.org/draft-04/schema##", kSpelledIntegers},
      {kDraft07, kSeven},
      {"http://json-schema.org/draft-07/schema#", kSeven},
      {"https://json-schema.org/draft-07/schema", kSeven},  // not a known dialect, still draft-07
      {"json-schema.org/draft-07/schema", kSeven},
      {k201909, kModern},
      {k202012, kModern},
      {"ftp://json-schema.org/draft-07/schema", kModern},
      {"//json-schema.org/draft-07/schema", kModern},
      {"http://json-schema.org/draft-07/schema/", kModern},
      {"http://json-schema.org/draft-05/schema", kModern},
      {"", kModern},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_legacy_draft(c.text), c.want);
  }
  // This is the same text that the classifier puts in draft-07 above, so the two checks disagree
  // on it.
  EXPECT_FALSE(is_known_dialect_uri("https://json-schema.org/draft-07/schema"));
}

// Parses with no budget limits; a parse failure is reported against the test's text.
SchemaAst read(std::string_view text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  EXPECT_TRUE(doc.has_value()) << text;
  return std::move(doc->root);
}

// Only the root object's first "$schema" member counts. A later string is ignored even when the
// first is not a string, and the rows with `7` then `"y"` and with two strings show this. Arrays,
// scalars and nested objects give none; an empty string is returned as it is.
TEST(FindSchemaUri, FirstMemberOnly) {
  struct Case {
    std::string_view doc;
    std::optional<std::string_view> want;
  };
  const Case kCases[] = {
      {R"({"$schema":"x"})", "x"},
      {R"({"a":1,"$schema":"x","$schema":"y"})", "x"},
      {R"({"$schema":7,"$schema":"y"})", std::nullopt},
      {R"({"$schema":""})", ""},
      {R"({})", std::nullopt},
      {R"(["$schema"])", std::nullopt},
      {R"("$schema")", std::nullopt},
      {R"({"a":{"$schema":"x"}})", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    const SchemaAst ast = read(c.doc);
    EXPECT_EQ(find_schema_uri(ast.root()), c.want);
  }
}

// The walk goes into every value, const and enum data included, and reports at most one finding.
TEST(SchemaPreflight, Table) {
  struct Case {
    std::string_view doc;
    std::optional<std::string_view> pointer;  // of the finding; none when nothing is reported
  };
  const Case kCases[] = {
      {R"({"$schema":"http://json-schema.org/draft-07/schema#"})", std::nullopt},
      {R"({"$schema":"http://json-schema.org/draft-07/schema##"})", std::nullopt},
      {R"({"$schema":"https://json-schema.org/draft-07/schema"})", "/$schema"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "properties":{"a":{"$schema":"http://json-schema.org/draft-03/schema#"}}})",
       "/properties/a/$schema"},
      {R"({"const":{"$schema":"urn:data"}})", "/const/$schema"},
      {R"({"enum":[1,{"x":{"$schema":"urn:data"}}]})", "/enum/1/x/$schema"},
      {R"({"$schema":7,"items":{"$schema":"urn:x"}})", "/items/$schema"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema","$schema":"urn:x"})", std::nullopt},
      {R"({"$schema":""})", "/$schema"},
      {R"({"$schema":"#"})", "/$schema"},
      {R"({"$schema":"##"})", "/$schema"},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", std::nullopt},
      {R"(true)", std::nullopt},
      {R"([{"$schema":"u"}])", "/0/$schema"},
      // Keys are escaped in the pointer.
      {R"({"a/b":{"c~d":{"$schema":"u"}}})", "/a~1b/c~0d/$schema"},
      // The first in document pre-order wins: a parent before its children, earlier members first.
      {R"({"a":{"$schema":"first","b":{"$schema":"inner"}},"c":{"$schema":"later"}})",
       "/a/$schema"},
      {R"({"a":[[],[{"b":{"$schema":"u1"}}]],"$schema":"u2"})", "/$schema"},
      {R"({"a":[[],[{"b":{"$schema":"u1"}}]],"c":{"$schema":"u2"}})", "/a/1/0/b/$schema"},
      // Duplicate keys: each member is walked.
      {R"({"p":{},"p":{"$schema":"u"}})", "/p/$schema"},
      {R"({"":{"$schema":"u"}})", "//$schema"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    const SchemaAst ast = read(c.doc);
    auto got = schema_preflight(ast.root());
    // The outer result must succeed for every row; its inner optional holds the finding, if there
    // is one.
    ASSERT_TRUE(got.has_value());
    // A root holding a known dialect gives no finding, even when a later duplicate `$schema` holds
    // something unknown. A root `$schema` that is not a string is not reported, but a nested one
    // below it is, as the `7` row shows.
    if (!c.pointer) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    // Each finding, wherever it is found, names the "$schema" keyword with the UnsupportedKeyword
    // reason. Its pointer escapes "/" as "~1" and "~" as "~0", and an empty key adds an empty
    // segment ("//$schema").
    EXPECT_EQ((*got)->pointer, *c.pointer);
    EXPECT_EQ((*got)->keyword, "$schema");
    EXPECT_EQ((*got)->reason, UnsupportedReason::UnsupportedKeyword);
  }
}

}  // namespace
}  // namespace velquarix
