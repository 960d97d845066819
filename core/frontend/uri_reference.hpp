#pragma once
// URI references of schema documents: resolving a reference against a base URI, checking
// retrieval URIs and schema identifiers, decoding fragments, and reading the identifier keywords
// of a schema object.
//
// URI texts are UTF-8 and parsed in IRI form (RFC 3987 widening of RFC 3986). Syntax, resolution
// and the one normal form come from core/primitives/uri_normalize; this file decides what is kept
// of a result and which error each refusal becomes. A resolved URI is always absolute, in normal
// form and without fragment; it is shared by reference count, because schema resources and
// locations keep copies of it.
//
// Every function is pure. Every error has stage L1 and no limit; a refused allocation is
// InternalLimitExceeded "schema resource size overflow or allocation failure".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"

namespace velquarix {

// An immutable URI text shared by reference count.
using SharedUri = std::shared_ptr<const std::string>;

// A resolved URI reference: the absolute URI in normal form without its fragment, and the
// percent-decoded fragment when the reference had a "#" (possibly empty). (Where a schema
// reference leads within the resource graph is the graph's `ResolvedReference`.)
struct ResolvedUri {
  SharedUri uri;
  std::optional<std::string> fragment;
};

// The base URI of a document that has no retrieval URI, as an application may assume one: the
// identifiers and references of such a document that are not fragments resolve against it. Its
// scheme names no network protocol, so a reference to another document can never be mistaken for
// something to fetch; it only fails as not registered.
inline constexpr std::string_view kDefaultBaseUri = "velquarix:/schema.json";

// Resolves `reference` against `base` (RFC 3986 section 5.2), normalises the result and splits off
// its fragment. Without a base only a reference with a scheme resolves; every relative reference,
// a fragment-only one included, fails with ReferenceResolution "relative URI reference has no
// usable base" (`resolve_fragment_reference` serves documents without a base).
[[nodiscard]] Result<ResolvedUri> resolve_uri_reference(std::optional<std::string_view> base,
                                                        std::string_view reference);

// For a document without a base URI: a reference with no scheme, no authority, an empty path and
// no query names the document itself; the result is its decoded fragment, or none when it has no
// "#". Anything else fails with ReferenceResolution "relative URI reference has no usable base".
// A reference with an authority ("//host#/x") names another document, never this one.
[[nodiscard]] Result<std::optional<std::string>> resolve_fragment_reference(
    std::string_view reference);

// Percent-decodes `fragment` (the text after "#"): every "%" followed by two hexadecimal digits
// becomes that byte, any other "%" stays. The bytes must form UTF-8; the error's observed text is
// `whole_reference`.
[[nodiscard]] Result<std::string> decode_uri_fragment(std::string_view fragment,
                                                      std::string_view whole_reference);

// The absolute URI a "$id" names: `resolve_uri_reference`, with a non-empty fragment refused
// (InvalidUri "$id must not contain a non-empty fragment", keyword "$id"); an empty fragment is
// dropped with its "#".
[[nodiscard]] Result<std::string> resolve_schema_identifier(std::optional<std::string_view> base,
                                                            std::string_view identifier);

// The normal form of a caller's retrieval URI without its fragment. It must be an absolute IRI
// (InvalidUri "retrieval URI") with no fragment or an empty one (InvalidUri "retrieval URI must not
// contain a non-empty fragment").
[[nodiscard]] Result<std::string> parse_retrieval_uri(std::string_view text);

// The string value of the member `name` of a schema object; none when `node` is not an object or
// has no such member. Fails with Malformed "duplicate schema keyword" when the key occurs twice
// and "schema identifier, anchor, or reference must be a string" when the value is not a string;
// both carry the keyword and no pointer (the caller knows where the object is). The view points
// into the tree.
[[nodiscard]] Result<std::optional<std::string_view>> find_identity_keyword(AstNode node,
                                                                            std::string_view name);

// What `find_identity_keyword` answers for `name`, from a scan that has already found the value of
// the first member so named (none when there is none) and whether a later member has the name
// too: that scan stops at the first member when its value is not a string, so that error comes
// before the duplicate.
[[nodiscard]] Result<std::optional<std::string_view>> identity_keyword_outcome(
    std::optional<AstNode> first, bool repeated, std::string_view name);

}  // namespace velquarix
