/*
 * Turns reference and identifier texts into resolved URIs or stage L1 errors.
 * resolve_uri_reference catches allocation failures around resolve_unchecked, which parses the
 * reference, resolves it against a parsed base (or, without one, accepts only an absolute
 * reference) and passes the normalised text to split_resolved to cut off and decode the fragment.
 * resolve_schema_identifier and parse_retrieval_uri reuse the same parse and normalise steps with
 * stricter fragment rules. find_identity_keyword only scans members and leaves the choice of error
 * to identity_keyword_outcome.
 */
#include "core/frontend/uri_reference.hpp"

#include <new>
#include <stdexcept>
#include <utility>

#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/uri_normalize.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kNoUsableBase = "relative URI reference has no usable base";
constexpr std::string_view kAllocationFailure =
    "schema resource size overflow or allocation failure";

// The observed text is whichever input failed, the reference or the base, so the caller can report
// it.
std::unexpected<EngineError> uri_error(ErrorCode code, std::string_view message,
                                       std::string_view observed) {
  return fail(EngineError::make(code, Stage::L1, message).with_observed(observed));
}

std::unexpected<EngineError> allocation_failure() {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, kAllocationFailure);
}

// Returns -1 for any non-hex byte, which tells the decoder to copy the "%" literally; 'B' gives
// 11.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a normalised absolute URI at its first "#" (no other component may hold one) and decodes
// the fragment.
Result<ResolvedUri> split_resolved(std::string&& normalised, std::string_view reference) {
  ResolvedUri out;
  const std::size_t hash = normalised.find('#');
  if (hash != std::string::npos) {
    auto fragment = decode_uri_fragment(std::string_view(normalised).substr(hash + 1), reference);
    if (!fragment) return fail(std::move(fragment.error()));
    out.fragment = std::move(*fragment);
    normalised.resize(hash);
  }
  // A refused allocation here throws; resolve_uri_reference turns it into the size error.
  out.uri = std::make_shared<const std::string>(std::move(normalised));
  return out;
}

Result<ResolvedUri> resolve_unchecked(std::optional<std::string_view> base,
                                      std::string_view reference) {
  const auto ref = parse_uri_reference(reference);
  if (!ref) return uri_error(ErrorCode::InvalidUri, "invalid URI reference", reference);
  if (base) {
    const auto base_view = parse_absolute_uri(*base);
    // A base that is not an absolute URI is reported with the base as the observed text, not the
    // reference.
    if (!base_view) return uri_error(ErrorCode::InvalidUri, "invalid base URI", *base);
    auto resolved = resolve_uri(*base_view, *ref);
    if (!resolved) {
      return uri_error(ErrorCode::InvalidUri, "URI reference cannot be resolved against its base",
                       reference);
    }
    return split_resolved(std::move(*resolved), reference);
  }
  // The reference is parsed twice: once to test whether it has a scheme, then as an absolute URI
  // so that it can be normalised with no base. An absolute reference can still fail this second,
  // stricter parse.
  if (!ref->is_absolute()) {
    return uri_error(ErrorCode::ReferenceResolution, kNoUsableBase, reference);
  }
  const auto absolute = parse_absolute_uri(reference);
  if (!absolute) {
    return uri_error(ErrorCode::InvalidUri, "invalid absolute URI reference", reference);
  }
  return split_resolved(normalize_parsed_uri(*absolute), reference);
}

}  // namespace

Result<ResolvedUri> resolve_uri_reference(std::optional<std::string_view> base,
                                          std::string_view reference) {
  // Every string built while parsing, resolving or normalising may throw; both exceptions become
  // InternalLimitExceeded instead of escaping.
  try {
    return resolve_unchecked(base, reference);
  } catch (const std::bad_alloc&) {
    return allocation_failure();
  } catch (const std::length_error&) {
    return allocation_failure();
  }
}

Result<std::optional<std::string>> resolve_fragment_reference(std::string_view reference) {
  const auto ref = parse_uri_reference(reference);
  if (!ref) return uri_error(ErrorCode::InvalidUri, "invalid URI reference", reference);
  // An authority names another document even when the path is empty ("//host#/x").
  if (ref->scheme || ref->authority || !ref->path.empty() || ref->query) {
    return uri_error(ErrorCode::ReferenceResolution, kNoUsableBase, reference);
  }
  // "" gives no fragment, while "#" gives an empty one.
  if (!ref->fragment) return std::optional<std::string>{};
  auto fragment = decode_uri_fragment(*ref->fragment, reference);
  if (!fragment) return fail(std::move(fragment.error()));
  return std::optional<std::string>(std::move(*fragment));
}

Result<std::string> decode_uri_fragment(std::string_view fragment,
                                        std::string_view whole_reference) {
  std::string out;
  // Decoding never lengthens the text, because each three-byte escape yields one byte. So every
  // append below stays within this reservation.
  if (!try_reserve(out, fragment.size())) return allocation_failure();
  // Most fragments ("/$defs/a", "anchor") have no escape at all: one copy, no per-byte loop.
  std::size_t i = fragment.find('%');
  if (i == std::string_view::npos) i = fragment.size();
  out.append(fragment.substr(0, i));  // within the reserved size: cannot throw
  for (; i < fragment.size(); ++i) {
    // The size test ensures that two bytes follow the "%". A "%4" at the end, or "%zz", is copied
    // as it is, and the bytes after the "%" are then copied one at a time on later turns.
    if (fragment[i] == '%' && fragment.size() - i >= 3) {
      const int hi = hex_digit(fragment[i + 1]);
      const int lo = hex_digit(fragment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives hi 2 and lo 15, so the byte is 47, '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(fragment[i]);
  }
  // The check runs after decoding, because escapes can form bytes that are not UTF-8, such as
  // "%FF" alone.
  if (!is_valid_utf8(out)) {
    return uri_error(ErrorCode::InvalidUri,
                     "URI fragment is not valid UTF-8 after percent decoding", whole_reference);
  }
  return out;
}

Result<std::string> resolve_schema_identifier(std::optional<std::string_view> base,
                                              std::string_view identifier) {
  auto resolved = resolve_uri_reference(base, identifier);
  if (!resolved) return fail(std::move(resolved.error()));
  // An empty fragment passes: the resolved uri already lacks it, so its "#" is dropped.
  if (resolved->fragment && !resolved->fragment->empty()) {
    return fail(EngineError::make(ErrorCode::InvalidUri, Stage::L1,
                                  "$id must not contain a non-empty fragment")
                    .with_keyword("$id")
                    .with_observed(identifier));
  }
  std::string out;
  // This copies the shared text into an owned string through a fallible reserve, so a refusal is
  // reported rather than thrown.
  if (!try_reserve(out, resolved->uri->size())) return allocation_failure();
  out.append(*resolved->uri);
  return out;
}

Result<std::string> parse_retrieval_uri(std::string_view text) {
  const auto uri = parse_absolute_uri(text);
  if (!uri) return uri_error(ErrorCode::InvalidUri, "retrieval URI", text);
  if (uri->fragment && !uri->fragment->empty()) {
    return uri_error(ErrorCode::InvalidUri, "retrieval URI must not contain a non-empty fragment",
                     text);
  }
  try {
    std::string out = normalize_parsed_uri(*uri);
    // If the normal form kept a "#" for an empty fragment, it is cut so that the result is the
    // same as with no fragment.
    const std::size_t hash = out.find('#');
    if (hash != std::string::npos) out.resize(hash);
    return out;
  } catch (const std::bad_alloc&) {
    return allocation_failure();
  } catch (const std::length_error&) {
    return allocation_failure();
  }
}

Result<std::optional<std::string_view>> find_identity_keyword(AstNode node, std::string_view name) {
  std::optional<AstNode> first;
  for (const AstMember m : node.members()) {
    if (m.key != name) continue;
    // The duplicate is reported only when the first value was a string, because a non-string first
    // value has already stopped the scan. A second occurrence's value is never checked.
    if (first) return identity_keyword_outcome(first, true, name);
    first = m.value;
    // When the first value is not a string, its type error wins over any later duplicate.
    if (!m.value.is_string()) break;
  }
  return identity_keyword_outcome(first, false, name);
}

Result<std::optional<std::string_view>> identity_keyword_outcome(std::optional<AstNode> first,
                                                                 bool repeated,
                                                                 std::string_view name) {
  // A missing keyword is not an error.
  if (!first) return std::nullopt;
  if (!first->is_string()) {
    return fail(EngineError::make(ErrorCode::Malformed, Stage::L1,
                                  "schema identifier, anchor, or reference must be a string")
                    .with_keyword(name));
  }
  if (repeated) {
    return fail(EngineError::make(ErrorCode::Malformed, Stage::L1, "duplicate schema keyword")
                    .with_keyword(name));
  }
  return std::optional<std::string_view>(first->text());
}

}  // namespace velquarix
