/*
 * Checks the URI code in four ways: fixed tables of inputs and expected outputs for
 * `normalize_uri`, the IP-literal grammar, component parsing, canonical classification and
 * `resolve_uri`; a 100,000-string random test of properties that tie normalization and
 * classification together; and a comparison with uriparser on random ASCII text. The tables hold
 * exact strings, and `std::nullopt` stands for a refusal. The random tests use fixed seeds, so
 * every run sees the same strings. `random_text` and `kPieces` supply the input for both random
 * tests.
 */
#include "core/primitives/uri_normalize.hpp"

#include <gtest/gtest.h>
#include <uriparser/Uri.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velquarix {
namespace {

struct NormalizeCase {
  std::string_view in;
  std::optional<std::string_view> want;  // nothing: not an absolute IRI
};

// `%2F` stays encoded because it is a reserved character. `%2E%2E` still counts as a dot segment
// because decoding comes before dot removal.
const NormalizeCase kNormalizeCases[] = {
    // Case: scheme and host lower case, other components kept.
    {"HTTP://Ex.COM/A/b", "http://ex.com/A/b"},
    {"HTTP://USER@EX.COM/", "http://USER@ex.com/"},
    {"mailto:A@B.COM", "mailto:A@B.COM"},        // no authority, so no host to lower
    {"http://[FE80::A]/", "http://[fe80::a]/"},  // lower case only, never expanded
    {"http://[V1.AB:C]/", "http://[v1.ab:c]/"},
    // Percent-encodings: upper-case digits, unreserved ASCII decoded (in hosts also lowered).
    {"http://ex.com/%7e%41%2f%2F", "http://ex.com/~A%2F%2F"},
    {"http://EX%41.com/", "http://exa.com/"},
    {"http://u%3a%41@ex.com/", "http://u%3AA@ex.com/"},
    {"http://ex.com/?q=%5f%3d", "http://ex.com/?q=_%3D"},
    {"http://ex.com/a#F%6fo%2a", "http://ex.com/a#Foo%2A"},
    {"http://ex.com/%c3%a9", "http://ex.com/%C3%A9"},  // non-ASCII octets stay encoded
    {"http://ex.com/\xc3\xa9?\xee\x80\x80", "http://ex.com/\xc3\xa9?\xee\x80\x80"},
    // Dot segments, removed after decoding so the form is idempotent.
    {"HTTP://Ex.COM/a/./b/../c", "http://ex.com/a/c"},
    {"http://ex.com/a/..", "http://ex.com/"},
    {"http://ex.com/%2E%2E/a/%2e/b", "http://ex.com/a/b"},
    {"http://ex.com/../../g", "http://ex.com/g"},
    {"a:b/../../c", "a:/c"},       // RFC 3986 5.2.4 on a rootless path
    {"urn:x:../a", "urn:x:../a"},  // "x:.." is no dot segment
    // A path without authority never comes out starting with "//".
    {"a:/.//b", "a:/.//b"},
    {"a:/x/..//b", "a:/.//b"},
    // Default ports dropped by value; other and empty ports kept.
    {"http://ex.com:80/", "http://ex.com/"},
    {"HTTP://ex.com:0080/", "http://ex.com/"},
    {"https://ex.com:443/x", "https://ex.com/x"},
    {"wss://ex.com:443", "wss://ex.com"},
    {"ftp://ex.com:21/", "ftp://ex.com/"},
    {"http://ex.com:8080/", "http://ex.com:8080/"},
    {"https://ex.com:80/", "https://ex.com:80/"},
    {"foo://ex.com:80/", "foo://ex.com:80/"},
    {"http://ex.com:/x", "http://ex.com:/x"},
    {"http://ex.com", "http://ex.com"},
    {"urn:example:Root", "urn:example:Root"},
    {"a:", "a:"},
    // Not absolute IRIs.
    {"rel/path", std::nullopt},
    {"//ex.com/a", std::nullopt},
    {"#frag", std::nullopt},
    {"", std::nullopt},
    {":a", std::nullopt},
    {"1a:b", std::nullopt},
    {"http://ex.com/%zz", std::nullopt},
    {"http://ex.com/%4", std::nullopt},
    {"http://ex com/", std::nullopt},
    {"http://ex.com/a b", std::nullopt},
    {"http://ex.com/<a>", std::nullopt},
    {"http://ex.com/a#b#c", std::nullopt},
    {"http://a@b@c/", std::nullopt},
    {"http://ex.com:8a/", std::nullopt},
    {"http://[::1/", std::nullopt},
    {"http://[::1]x/", std::nullopt},
    {"http://ex.com/[a]", std::nullopt},
    {"http://ex.com/\xff", std::nullopt},          // not UTF-8
    {"http://ex.com/\xef\xbf\xbf", std::nullopt},  // U+FFFF is no ucschar
    {"http://ex.com/\xee\x80\x80", std::nullopt},  // private use only in queries
    {"ht\xc3\xa9tp://ex.com/", std::nullopt},      // non-ASCII scheme
};

TEST(UriNormalize, Table) {
  for (const auto& c : kNormalizeCases) {
    SCOPED_TRACE(c.in);
    const auto got = normalize_uri(c.in);
    // The presence of a result is compared first, so a `nullopt` expectation is never
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(UriNormalize, Ipv6AndIpFutureGrammar) {
  const std::string_view good[] = {
      "::",
      "::1",
      "1::",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "::ffff:1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "fe80::a:0:b",
      "v1.x",
      "vAf.a:b~!",
  };
  const std::string_view bad[] = {
      "",
      ":",
      ":::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1::2::3",
      "12345::",
      "1:",
      ":1",
      "::1.2.3.256",
      "::01.2.3.4",
      "1.2.3.4",
      "::1.2.3",
      "::1.2.3.4:5",
      "g::",
      "v.x",
      "v1.",
      "v1x",
      "fe80::1%25eth0",
      "1:2:3:4:5:6:7:1.2.3.4",
  };
  for (const auto literal : good) {
    SCOPED_TRACE(literal);
    EXPECT_TRUE(parse_absolute_uri("x://[" + std::string(literal) + "]/").has_value());
  }
  for (const auto literal : bad) {
    SCOPED_TRACE(literal);
    EXPECT_FALSE(parse_absolute_uri("x://[" + std::string(literal) + "]/").has_value());
  }
}

TEST(UriNormalize, ComponentsOfAParse) {
  // Each component holds its text without its delimiter. The query runs from the first `?` to the
  // `#`, so a later `?` belongs to it. The fragment takes everything after the first `#`.
  const auto u = parse_uri_reference("s://us:er@[::1]:81/p/q?a?b#f/?");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "s");
  EXPECT_EQ(u->authority, "us:er@[::1]:81");
  EXPECT_EQ(u->userinfo, "us:er");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, "81");
  EXPECT_EQ(u->path, "/p/q");
  EXPECT_EQ(u->query, "a?b");
  EXPECT_EQ(u->fragment, "f/?");

  const auto rel = parse_uri_reference("a/b:c?#");
  ASSERT_TRUE(rel);
  EXPECT_FALSE(rel->scheme);
  EXPECT_FALSE(rel->authority);
  // A colon that comes after a slash is not a scheme delimiter. The trailing `?#` produces a query
  // and a fragment that are present but empty, which differs from absent.
  EXPECT_EQ(rel->path, "a/b:c");
  EXPECT_EQ(rel->query, "");
  EXPECT_EQ(rel->fragment, "");
  // A scheme with no `//` after it has no authority.
  EXPECT_FALSE(parse_uri_reference("a:b").value().authority);
  EXPECT_FALSE(parse_uri_reference("b:c/d").value().path.empty());
  // A leading `./` keeps the colon in `b:c` from being read as a scheme.
  EXPECT_FALSE(parse_uri_reference("./b:c").value().scheme);
}

struct ClassifyCase {
  std::string_view in;
  UriCanonicalForm want;
};

// `Canonical` means the input is absolute, has no fragment and already equals its normal form.
// Upper-case `%C3` passes because non-ASCII octets stay encoded. Lower-case `%c3`, a decodable
// `%7E` or `%41`, and a default port all fail.
TEST(UriNormalize, ClassifyCanonical) {
  using enum UriCanonicalForm;
  const ClassifyCase cases[] = {
      {"http://ex.com/a", Canonical},
      {"urn:example:root", Canonical},
      {"a:/.//b", Canonical},
      {"http://ex.com/%C3", Canonical},
      {"http://ex.com:8080", Canonical},
      {"http://ex.com/a#", NotCanonical},  // an empty fragment is still a fragment
      {"http://ex.com/a#x", NotCanonical},
      {"HTTP://ex.com/", NotCanonical},
      {"http://Ex.com/", NotCanonical},
      {"http://ex.com:80/", NotCanonical},
      {"http://ex.com/./a", NotCanonical},
      {"http://ex.com/a/..", NotCanonical},
      {"http://ex.com/%7E", NotCanonical},
      {"http://ex.com/%c3", NotCanonical},
      {"http://ex.com/?%41", NotCanonical},
      {"a://x/.//b", NotCanonical},  // with an authority the "/." is a dot segment
      {"a:/././/b", NotCanonical},
      {"rel", NotAbsolute},
      {"//ex.com/", NotAbsolute},
      {"http://ex.com/ a", NotAbsolute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(classify_canonical_uri(c.in), c.want);
    // The boolean check must agree with the `Canonical` outcome in every row.
    EXPECT_EQ(is_canonical_absolute_uri_without_fragment(c.in), c.want == Canonical);
  }
}

// RFC 3986 5.4 (base "http://a/b/c/d;p?q") plus the cases the front end relies on.
struct ResolveCase {
  std::string_view base;
  std::string_view reference;
  // Absent means `resolve_uri` refuses the pair.
  std::optional<std::string_view> want;
};

// Against the rootless base `urn:example:root`, only a fragment-only reference, an empty reference
// or a reference with its own scheme resolves. Relative paths and queries are refused there.
const ResolveCase kResolveCases[] = {
    {"http://a/b/c/d;p?q", "g:h", "g:h"},
    {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "//g", "http://g"},
    {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
    {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
    {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
    {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
    {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
    {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "..", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "../..", "http://a/"},
    {"http://a/b/c/d;p?q", "../../", "http://a/"},
    {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
    {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
    {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
    {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
    {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
    {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
    {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
    {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
    {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
    {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
    {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
    {"http://a/b/c/d;p?q", "http:g", "http:g"},  // strict: a scheme makes it absolute
    {"file:/root/a.json", "b.json#/x", "file:/root/b.json#/x"},
    {"file:/root/a.json", "#", "file:/root/a.json#"},
    {"file:/root/a.json", "", "file:/root/a.json"},
    {"urn:example:root", "#foo", "urn:example:root#foo"},
    {"urn:example:root", "", "urn:example:root"},
    {"urn:example:root", "other", std::nullopt},
    {"urn:example:root", "?q", std::nullopt},
    {"urn:example:root", "/abs", std::nullopt},
    {"urn:example:root", "x:y", "x:y"},
    {"HTTP://H:80/a/b", "c", "http://h/a/c"},
    {"http://h", "c", "http://h/c"},  // empty base path with an authority merges under "/"
    {"http://h/a/", "%2e%2E/%7Ex", "http://h/~x"},
    {"a:/b", "..//c", "a:/.//c"},  // must not turn "c" into an authority
};

TEST(UriResolve, Rfc3986ExamplesAndRefusals) {
  for (const auto& c : kResolveCases) {
    SCOPED_TRACE(testing::Message() << c.base << " + " << c.reference);
    const auto base = parse_absolute_uri(c.base);
    const auto ref = parse_uri_reference(c.reference);
    // Both sides must parse first, so any mismatch below comes from `resolve_uri` alone.
    ASSERT_TRUE(base && ref);
    const auto got = resolve_uri(*base, *ref);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      // The result is its own normal form.
      EXPECT_EQ(normalize_uri(*got), *got);
    }
  }
}

// ---- properties and uriparser as a second implementation ---------------------------------------

std::string random_text(std::mt19937_64& rng, std::string_view alphabet,
                        const std::vector<std::string_view>& pieces, std::size_t max_parts) {
  std::string s;
  // The part count runs from 0 to `max_parts`, so an empty string is possible. Each part is a
  // whole piece with chance 1 in 3 and otherwise one character from the alphabet.
  const std::size_t parts = rng() % (max_parts + 1);
  for (std::size_t i = 0; i < parts; ++i) {
    if (rng() % 3 == 0) {
      s += pieces[rng() % pieces.size()];
    } else {
      s += alphabet[rng() % alphabet.size()];
    }
  }
  return s;
}

// The pieces cover scheme starts, dot segments, percent-encodings, both forms of é, IP literals,
// ports, delimiters, and a lone `[` for broken literals.
const std::vector<std::string_view> kPieces = {
    "http:",  "HTTP://",  "a:",    "x://",      "//",     "/./", "/../", "./",
    "../",    ".",        "..",    "%2e",       "%2E",    "%41", "%7e",  "%3a",
    "%c3%a9", "\xc3\xa9", "[::1]", "[FE80::A]", "[v1.x]", ":80", ":443", "https://",
    "@",      "#",        "?",     "/.//",      "Ex.COM", "[",
};

// Four properties are checked. Normalization succeeds exactly when classification is not
// `NotAbsolute`. `Canonical` holds exactly when there is no fragment and the input equals its
// normal form. A normal form normalizes to itself. Without a fragment, a normal form classifies as
// `Canonical`.
TEST(UriNormalize, NormalFormIsIdempotentAndMatchesClassification) {
  std::mt19937_64 rng(20240607);
  int absolute = 0;
  for (int i = 0; i < 100'000; ++i) {
    const std::string s =
        (rng() % 2 ? "x:" : "") + random_text(rng, "aZ09:/?#@%.-_~!$+=[]", kPieces, 8);
    const auto norm = normalize_uri(s);
    const UriCanonicalForm form = classify_canonical_uri(s);
    SCOPED_TRACE(s);
    ASSERT_EQ(norm.has_value(), form != UriCanonicalForm::NotAbsolute);
    if (!norm) continue;
    ++absolute;
    // `norm` has a value here, and the first property ties that to `s` being absolute, so this
    // parse is expected to succeed.
    const bool has_fragment = parse_absolute_uri(s)->fragment.has_value();
    ASSERT_EQ(form == UriCanonicalForm::Canonical, !has_fragment && *norm == s);
    const auto again = normalize_uri(*norm);
    ASSERT_TRUE(again);
    ASSERT_EQ(*again, *norm);
    if (!has_fragment) {
      ASSERT_EQ(classify_canonical_uri(*norm), UriCanonicalForm::Canonical);
    }
  }
  // The lower bound guards against a generator whose strings are almost all refused.
  EXPECT_GT(absolute, 20'000);  // the generator reaches the interesting half
}

// `parsed` records whether uriparser accepted the text. `normalized` stays empty if normalizing or
// serializing fails afterwards.
struct UriparserResult {
  bool parsed = false;
  std::string normalized;
};

// The steps are: parse, normalize in place, ask for the character count, write into a buffer one
// larger for the terminating NUL, then trim that NUL.
UriparserResult uriparser_normalize(const std::string& s) {
  UriparserResult out;
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, s.c_str(), &error) != URI_SUCCESS) return out;
  out.parsed = true;
  if (uriNormalizeSyntaxA(&uri) == URI_SUCCESS) {
    int len = 0;
    if (uriToStringCharsRequiredA(&uri, &len) == URI_SUCCESS) {
      std::string text(static_cast<std::size_t>(len) + 1, '\0');
      if (uriToStringA(text.data(), &uri, len + 1, nullptr) == URI_SUCCESS) {
        text.resize(static_cast<std::size_t>(len));
        out.normalized = std::move(text);
      }
    }
  }
  uriFreeUriMembersA(&uri);
  return out;
}

// On ASCII text our grammar is RFC 3986's, so uriparser must agree on what parses; where its
// normaliser does what ours does (no IP literal, no port, a hierarchical path that keeps its
// shape), the normal forms agree too.
TEST(UriNormalize, AgreesWithUriparserOnAscii) {
  std::mt19937_64 rng(7);
  // Pieces containing the byte 0xC3 (both forms of é) are dropped, so all text stays ASCII.
  std::vector<std::string_view> ascii_pieces;
  for (const auto p : kPieces) {
    if (p.find('\xc3') == std::string_view::npos) ascii_pieces.push_back(p);
  }
  // The added pieces are an unclosed bracket, full IPv6 and IPv4-suffix literals, a stray `]:`, a
  // bad percent-encoding and characters outside the grammar. Both parsers are expected to refuse
  // these.
  ascii_pieces.insert(ascii_pieces.end(), {"[::", "[1:2:3:4:5:6:7:8]", "[::1.2.3.4]", "]:", "%zz",
                                           " ", "\"", "{", "\\"});
  int compared = 0;
  for (int i = 0; i < 200'000; ++i) {
    // The four starts give a relative reference, a bare scheme, a scheme with an authority and a
    // scheme with a rooted path.
    static constexpr std::string_view kStarts[] = {"", "x:", "x://h", "x:/"};
    const std::string s = std::string(kStarts[rng() % 4]) +
                          random_text(rng, "aZ09:/?#@%.-_~!$+=[]f", ascii_pieces, 8);
    SCOPED_TRACE(s);
    const auto ours = parse_uri_reference(s);
    const UriparserResult theirs = uriparser_normalize(s);
    // Whether a string parses is compared for every string, relative ones included. Normal forms
    // are compared only for absolute ones.
    ASSERT_EQ(ours.has_value(), theirs.parsed);
    if (!ours || !ours->scheme) continue;
    // uriparser lowers a host's percent-encodings too, and expands IPv6 literals.
    if (ours->port || ours->host.starts_with('[') || ours->host.find('%') != std::string::npos) {
      continue;
    }
    // Rootless paths are skipped. The table shows `a:b/../../c` becoming `a:/c`, a change of
    // shape.
    if (!ours->path.empty() && !ours->path.starts_with('/')) continue;  // rootless: see table
    const std::string norm = normalize_parsed_uri(*ours);
    // Without an authority, a result containing `:/.//` keeps the `/.` prefix so that its path
    // does not start with `//` (compare `a:/x/..//b` in the table). Such results are left out of
    // the comparison.
    if (!ours->authority && norm.find(":/.//") != std::string::npos) continue;
    ASSERT_EQ(norm, theirs.normalized);
    ++compared;
  }
  // The bound ensures that enough strings survive the skips for the comparison to mean something.
  EXPECT_GT(compared, 20'000);
}

}  // namespace
}  // namespace velquarix
