#pragma once
// URI references in IRI form (RFC 3986 syntax, widened by RFC 3987 to non-ASCII characters where
// unreserved characters may stand): parsing into components, the one normal form the engine uses
// for URIs, reference resolution against a base, and an allocation-free test of whether a text
// already is a canonical absolute URI without fragment.
//
// The normal form is RFC 3986 syntax-based normalisation plus one scheme-based rule:
//   - scheme and host in lower case (ASCII letters only; IP literals included);
//   - percent-encodings with upper-case hexadecimal digits, and those of unreserved ASCII
//     characters (ALPHA DIGIT - . _ ~) decoded; non-ASCII characters and percent-encoded non-ASCII
//     octets are kept as written;
//   - dot segments removed from the path (RFC 3986 5.2.4), after the percent decoding, so that the
//     form is idempotent;
//   - a port equal to the registered default port of the scheme (http, ws: 80; https, wss: 443;
//     ftp: 21) dropped; an empty port is kept.
// A path without authority that would begin with "//" after dot removal is written with a leading
// "/." so that the result does not turn its first segment into an authority.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquarix {

// The components of a parsed URI reference, each a view into the parsed text (delimiters
// excluded). `authority` is present when the reference has "//"; `userinfo`, `host` and `port`
// are its parts (`host` keeps the brackets of an IP literal).
struct UriView {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::optional<std::string_view> userinfo;
  std::string_view host;
  std::optional<std::string_view> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;

  [[nodiscard]] bool is_absolute() const noexcept { return scheme.has_value(); }
};

// Parses an IRI reference (absolute or relative); nothing when the text is not one. Never
// allocates.
[[nodiscard]] std::optional<UriView> parse_uri_reference(std::string_view text) noexcept;

// Parses an absolute IRI: a scheme is required, a fragment may follow. Never allocates.
[[nodiscard]] std::optional<UriView> parse_absolute_uri(std::string_view text) noexcept;

// The normal form of a parsed absolute URI, fragment included when present. Relative references
// are recomposed with percent-encoding and case normalisation only (their dot segments are
// resolution's business). May throw std::bad_alloc.
[[nodiscard]] std::string normalize_parsed_uri(const UriView& uri);

// Parses `text` as an absolute IRI and returns its normal form; nothing when it does not parse.
// May throw std::bad_alloc.
[[nodiscard]] std::optional<std::string> normalize_uri(std::string_view text);

// Resolves `reference` against the absolute `base` (RFC 3986 5.2.2, strict) and returns the normal
// form of the result, fragment included. Nothing when the base cannot serve as a base for this
// reference: it has no authority and a path that does not begin with "/" (a URN, for example)
// while the reference has no scheme and is neither empty nor fragment-only. May throw
// std::bad_alloc.
[[nodiscard]] std::optional<std::string> resolve_uri(const UriView& base, const UriView& reference);

enum class UriCanonicalForm : std::uint8_t {
  NotAbsolute,   // not an absolute IRI (unparsable, or no scheme)
  NotCanonical,  // absolute, but with a fragment (even an empty one) or not in normal form
  Canonical,     // absolute, without fragment, and equal to its normal form
};

// Classifies `text` without allocating; Canonical exactly when the text parses as an absolute IRI,
// has no fragment and normalize_uri(text) == text.
[[nodiscard]] UriCanonicalForm classify_canonical_uri(std::string_view text) noexcept;

[[nodiscard]] inline bool is_canonical_absolute_uri_without_fragment(
    std::string_view text) noexcept {
  return classify_canonical_uri(text) == UriCanonicalForm::Canonical;
}

}  // namespace velquarix
