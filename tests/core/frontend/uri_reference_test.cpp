// URI references of schema documents: resolution with and without a base, fragment references,
// fragment decoding, schema identifiers, retrieval URIs and identity keywords, each refusal with
// its exact error.

#include "core/frontend/uri_reference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/primitives/uri_normalize.hpp"

namespace velquarix {
namespace {

// Passing this as the base leaves only absolute references resolvable. Anything relative fails
// with `ReferenceResolution`.
constexpr std::optional<std::string_view> kNoBase = std::nullopt;

// An expected error: code, message, observed (none when absent), keyword (none when absent).
struct Want {
  ErrorCode code;
  std::string_view message;
  std::optional<std::string_view> observed;
  std::optional<std::string_view> keyword = std::nullopt;
};

// Absent expectations must match absent fields: an expected `nullopt` fails if the error carries
// observed text or a keyword.
void expect_error(const EngineError& e, const Want& w) {
  EXPECT_EQ(e.code, w.code);
  EXPECT_EQ(e.stage, Stage::L1);
  EXPECT_EQ(e.message, w.message);
  EXPECT_EQ(e.observed, w.observed ? std::optional<std::string>(*w.observed) : std::nullopt);
  EXPECT_EQ(e.keyword, w.keyword ? std::optional<std::string>(*w.keyword) : std::nullopt);
  EXPECT_FALSE(e.pointer.has_value());
  EXPECT_FALSE(e.limit.has_value());
}

// `fragment` distinguishes a reference with no `#` (`nullopt`) from a bare `#` (`""`). `uri` and
// `fragment` are ignored when `error` is set.
struct ResolveCase {
  std::optional<std::string_view> base;
  std::string_view reference;
  std::string_view uri;                      // when it resolves
  std::optional<std::string_view> fragment;  // when it resolves
  std::optional<Want> error = std::nullopt;
};

// The rows trace normalisation of the resolved URI: ports 80 and 443 dropped and 8080 kept, host
// and scheme lowercased, dot segments removed. Fragments are percent-decoded, so `%20` becomes a
// space. A URN base resolves only fragments and absolute references, while `"other"` against it is
// refused. `%zz` and a space are invalid syntax, while a decoded byte sequence that is not UTF-8
// gets its own message.
const ResolveCase kResolveCases[] = {
    {"file:/root/a.json", "b.json#/x", "file:/root/b.json", "/x"},
    {"file:/root/a.json", "#", "file:/root/a.json", ""},
    {"file:/root/a.json", "", "file:/root/a.json", std::nullopt},
    {"http://example.com:80/s", "t", "http://example.com/t", std::nullopt},
    {"http://example.com:8080/s", "t", "http://example.com:8080/t", std::nullopt},
    {"https://EXAMPLE.com:443/a/b/../c", "", "https://example.com/a/c", std::nullopt},
    {"urn:example:root", "#foo", "urn:example:root", "foo"},
    {"urn:example:root", "", "urn:example:root", std::nullopt},
    {"urn:example:root", "http://x.org/y#z", "http://x.org/y", "z"},
    {"file:/s", "#/definitions/a%20b", "file:/s", "/definitions/a b"},
    {"file:/s", "#%E2%82%AC", "file:/s", "\xE2\x82\xAC"},
    {"file:/s", "#%zz", "", std::nullopt,
     Want{ErrorCode::InvalidUri, "invalid URI reference", "#%zz"}},
    {"file:/s", "//other/x#/y", "file://other/x", "/y"},
    {kNoBase, "HTTP://Example.com/a#/b", "http://example.com/a", "/b"},
    {kNoBase, "urn:x", "urn:x", std::nullopt},
    {"urn:example:root", "other", "", std::nullopt,
     Want{ErrorCode::InvalidUri, "URI reference cannot be resolved against its base", "other"}},
    {"relative/base", "x", "", std::nullopt,
     Want{ErrorCode::InvalidUri, "invalid base URI", "relative/base"}},
    {"file:/s", "a b", "", std::nullopt,
     Want{ErrorCode::InvalidUri, "invalid URI reference", "a b"}},
    {kNoBase, "http://[::1", "", std::nullopt,
     Want{ErrorCode::InvalidUri, "invalid URI reference", "http://[::1"}},
    {kNoBase, "#/definitions/a%20b", "", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base",
          "#/definitions/a%20b"}},
    {kNoBase, "other.json", "", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base",
          "other.json"}},
    {"file:/s", "#%C3", "", std::nullopt,
     Want{ErrorCode::InvalidUri, "URI fragment is not valid UTF-8 after percent decoding", "#%C3"}},
    {"file:/s", "x#%ff", "", std::nullopt,
     Want{ErrorCode::InvalidUri, "URI fragment is not valid UTF-8 after percent decoding",
          "x#%ff"}},
    // ---- former faults ----
    // A relative reference without a base was reported as an invalid URI rather than as a
    // reference that cannot be resolved; a reference with an authority counted as same-document.
    {kNoBase, "//example.com", "", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base",
          "//example.com"}},
    {kNoBase, "//example.com#/x", "", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base",
          "//example.com#/x"}},
};

TEST(ResolveUriReference, Table) {
  for (const auto& c : kResolveCases) {
    SCOPED_TRACE(testing::Message() << (c.base ? *c.base : "<none>") << " + " << c.reference);
    const auto got = resolve_uri_reference(c.base, c.reference);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), *c.error);
      continue;
    }
    // Streaming the error into the failure message requires `EngineError` to support `operator<<`.
    ASSERT_TRUE(got.has_value()) << got.error();
    // `uri` is checked before the dereference below.
    ASSERT_TRUE(got->uri);
    EXPECT_EQ(*got->uri, c.uri);
    EXPECT_EQ(got->fragment, c.fragment ? std::optional<std::string>(*c.fragment) : std::nullopt);
    // Every successful resolution must already be canonical, absolute and free of any fragment.
    EXPECT_TRUE(is_canonical_absolute_uri_without_fragment(*got->uri));
  }
}

struct FragmentCase {
  std::string_view reference;
  std::optional<std::string_view> fragment;
  std::optional<Want> error = std::nullopt;
};

// Without a base, anything that names another document is refused: a path, a query (`"?q#x"`), a
// scheme (`"urn:x#y"`), or an authority even with an empty path (`"//#/x"`). Only percent escapes
// are decoded; `~1` is left as it stands.
const FragmentCase kFragmentCases[] = {
    {"", std::nullopt},
    {"#", ""},
    {"#/definitions/a%20b", "/definitions/a b"},
    {"#foo", "foo"},
    {"#/a~1b", "/a~1b"},
    {"other.json", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base",
          "other.json"}},
    {"?q#x", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base", "?q#x"}},
    {"urn:x#y", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base", "urn:x#y"}},
    {"# x", std::nullopt, Want{ErrorCode::InvalidUri, "invalid URI reference", "# x"}},
    {"#%C3", std::nullopt,
     Want{ErrorCode::InvalidUri, "URI fragment is not valid UTF-8 after percent decoding", "#%C3"}},
    // ---- former faults: an empty path under an authority still names another document ----
    {"//example.com", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base",
          "//example.com"}},
    {"//example.com#/x", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base",
          "//example.com#/x"}},
    {"//#/x", std::nullopt,
     Want{ErrorCode::ReferenceResolution, "relative URI reference has no usable base", "//#/x"}},
};

TEST(ResolveFragmentReference, Table) {
  for (const auto& c : kFragmentCases) {
    SCOPED_TRACE(c.reference);
    const auto got = resolve_fragment_reference(c.reference);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // An empty reference yields no fragment, while `"#"` yields an empty one.
    EXPECT_EQ(*got, c.fragment ? std::optional<std::string>(*c.fragment) : std::nullopt);
  }
}

// Lowercase hex is accepted (`%7e`), and `%00` yields a real NUL byte, kept in a 1-byte result.
// Incomplete escapes stay literal. In `"%%41"`, the first `%` is kept and `%41` becomes `A`,
// giving `"%A"`.
TEST(DecodeUriFragment, PercentEscapesAndUtf8) {
  EXPECT_EQ(decode_uri_fragment("a%2Fb%7e%41", "r").value(), "a/b~A");
  EXPECT_EQ(decode_uri_fragment("%00", "r").value(), std::string_view("\0", 1));
  EXPECT_EQ(decode_uri_fragment("%", "r").value(), "%");
  EXPECT_EQ(decode_uri_fragment("%4", "r").value(), "%4");
  EXPECT_EQ(decode_uri_fragment("%%41", "r").value(), "%A");
  EXPECT_EQ(decode_uri_fragment("\xC3\xA9", "r").value(), "\xC3\xA9");
  // Escaped and raw bytes alike are checked as UTF-8 after decoding, with one message for every
  // failure.
  for (const std::string_view bad : {"%C3", "%C3%28", "%ED%A0%80", "%F8%88%80%80%80", "\xFF"}) {
    SCOPED_TRACE(bad);
    // The second argument, not the fragment, is what the error reports as observed text.
    const auto got = decode_uri_fragment(bad, "whole#ref");
    ASSERT_FALSE(got.has_value());
    expect_error(got.error(),
                 {ErrorCode::InvalidUri, "URI fragment is not valid UTF-8 after percent decoding",
                  "whole#ref"});
  }
}

TEST(ResolveSchemaIdentifier, EmptyFragmentDroppedNonEmptyRefused) {
  EXPECT_EQ(resolve_schema_identifier(kNoBase, "file:/s#").value(), "file:/s");
  EXPECT_EQ(resolve_schema_identifier(kNoBase, "file:/s").value(), "file:/s");
  // The base's last segment is replaced (`y` → `z.json`) and the empty fragment is dropped.
  EXPECT_EQ(resolve_schema_identifier("http://a.org/x/y", "z.json#").value(),
            "http://a.org/x/z.json");
  const auto bad = resolve_schema_identifier(kNoBase, "file:/s#x");
  ASSERT_FALSE(bad.has_value());
  // Only this error carries a keyword, `"$id"`.
  expect_error(bad.error(), {ErrorCode::InvalidUri, "$id must not contain a non-empty fragment",
                             "file:/s#x", "$id"});
  // An encoded fragment is judged after decoding; errors of the resolution pass unchanged.
  ASSERT_FALSE(resolve_schema_identifier("file:/s", "#%41").has_value());
  // Without a base, a relative identifier fails in resolution, before the fragment check.
  const auto relative = resolve_schema_identifier(kNoBase, "s.json");
  ASSERT_FALSE(relative.has_value());
  expect_error(relative.error(), {ErrorCode::ReferenceResolution,
                                  "relative URI reference has no usable base", "s.json"});
}

// The message `"retrieval URI"` covers every non-absolute input, including the empty string and a
// bare fragment. Only a non-empty fragment has its own message.
TEST(ParseRetrievalUri, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
    std::string_view message = "";
  };
  const Case cases[] = {
      {"HTTP://Example.COM:80/a/./b", "http://example.com/a/b"},
      {"file:/s#", "file:/s"},
      {"urn:example:x", "urn:example:x"},
      {"https://h:443", "https://h"},
      {"relative/path", std::nullopt, "retrieval URI"},
      {"", std::nullopt, "retrieval URI"},
      {"#x", std::nullopt, "retrieval URI"},
      {"file:/s#x", std::nullopt, "retrieval URI must not contain a non-empty fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_retrieval_uri(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), {ErrorCode::InvalidUri, c.message, c.text});
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *c.want);
  }
}

// Parses with unlimited AST budgets and moves the schema tree out of the parsed document.
SchemaAst parse(std::string_view text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  EXPECT_TRUE(doc.has_value()) << text;
  return std::move(doc->root);
}

// Only an object root can hold the keyword, and the match is case-sensitive. Other roots, and
// `"$ID"`, give no value and no error, while an empty string is a present identifier. Among
// repeated keys, the first offending member decides the message: a non-string first value is a
// type error, but a valid first value followed by any second one is a duplicate.
TEST(FindIdentityKeyword, Table) {
  struct Case {
    std::string_view document;
    std::optional<std::string_view> want;
    std::string_view message = "";
  };
  const Case cases[] = {
      {R"({"$id":"a"})", "a"},
      {R"({"x":1,"$id":""})", ""},
      {R"({"$ID":"a"})", std::nullopt},
      {R"(["$id"])", std::nullopt},
      {R"("$id")", std::nullopt},
      {R"({"$id":"a","$id":"a"})", std::nullopt, "duplicate schema keyword"},
      {R"({"$id":1,"$id":"a"})", std::nullopt,
       "schema identifier, anchor, or reference must be a string"},
      {R"({"$id":"a","$id":1})", std::nullopt, "duplicate schema keyword"},
      {R"({"$id":null})", std::nullopt, "schema identifier, anchor, or reference must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const SchemaAst doc = parse(c.document);
    const auto got = find_identity_keyword(doc.root(), "$id");
    // An empty `message` means success is expected, and a `want` of `nullopt` then means the
    // keyword is absent.
    if (!c.message.empty()) {
      ASSERT_FALSE(got.has_value());
      // Every failure is `Malformed`, carries `"$id"` as its keyword, and has no observed text.
      expect_error(got.error(), {ErrorCode::Malformed, c.message, std::nullopt, "$id"});
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace velquarix
