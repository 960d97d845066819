// libFuzzer target for the URI and JSON Pointer helpers of the schema front end, which read
// untrusted "$ref", "$id" and retrieval-URI texts.
//
// An input is a base and a reference: the bytes before the first NUL are the base (an empty one
// means no base), the bytes after it the reference; an input without NUL is a reference without a
// base. Both go through every resolution entry, and the reference also through the pointer
// functions on a fixed document.
//
// Oracles besides the sanitizers:
// - a resolved URI is absolute, canonical and fragment-free, and resolves to itself (alone and as
//   the base of the empty reference); a decoded fragment is UTF-8;
// - the entries agree: a fragment reference resolves against any base to that base and the same
//   fragment; a schema identifier is the resolved URI; a retrieval URI is a fixed point;
// - every failure carries stage L1, no limit, and a code, message and observed text of its
//   operation's table;
// - navigation fails only with its own messages, never on the escape of a pointer built by
//   `json_pointer_child`, and reaches a member whose key is the reference.
//
// Build and run: fuzz/README.md. The front-end unit tests include this file with
// VQ_FUZZ_NO_ENTRY_POINT defined and replay seeds through `resolve_uri_fuzz_one_input`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_pointer.hpp"
#include "core/frontend/uri_reference.hpp"
#include "core/primitives/uri_normalize.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix::resolve_uri_fuzz {
namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kNoBase = "relative URI reference has no usable base";
constexpr std::string_view kBadReference = "invalid URI reference";
constexpr std::string_view kBadUtf8 = "URI fragment is not valid UTF-8 after percent decoding";
constexpr std::string_view kAllocation = "schema resource size overflow or allocation failure";

bool observed_is(const EngineError& e, std::string_view text) {
  return e.observed && *e.observed == text;
}

// The shared part of every error: stage L1, no limit, no pointer.
void check_common(const EngineError& e) {
  require(e.stage == Stage::L1 && !e.limit && !e.pointer);
  if (e.code == ErrorCode::InternalLimitExceeded) require(e.message == kAllocation);
}

void check_resolve_error(const EngineError& e, std::optional<std::string_view> base,
                         std::string_view reference) {
  check_common(e);
  require(!e.keyword);
  if (e.code == ErrorCode::InternalLimitExceeded) return;
  if (e.message == "invalid base URI") {
    require(base && e.code == ErrorCode::InvalidUri && observed_is(e, *base));
    return;
  }
  require(observed_is(e, reference));
  if (e.message == kNoBase) {
    require(!base && e.code == ErrorCode::ReferenceResolution);
    return;
  }
  require(e.code == ErrorCode::InvalidUri);
  if (e.message == "URI reference cannot be resolved against its base") {
    require(base.has_value());
    return;
  }
  if (e.message == "invalid absolute URI reference") {
    require(!base);
    return;
  }
  require(e.message == kBadReference || e.message == kBadUtf8);
}

const SchemaAst& fixed_document() {
  static const SchemaAst* doc = [] {
    auto parsed = parse_document(
        R"({"obj":{"":0,"a/b":1,"m~n":2,"%":3,"x":{"y":[4,5]}},"arr":[[],{"k":6},7],)"
        R"("s":"t","definitions":{"a":{"$ref":"#/obj"}},"":{"":8}})",
        kUnlimitedAstBudget, kUnlimitedAstBudget);
    require(parsed.has_value());
    return new SchemaAst(std::move(parsed->root));  // kept for the process's lifetime
  }();
  return *doc;
}

bool is_navigation_message(std::string_view m) {
  return m == "document pointer is not absolute" || m == "document pointer escape is invalid" ||
         m == "document pointer array index is invalid" ||
         m == "document pointer array index has a leading zero" ||
         m == "document pointer array index is out of range" ||
         m == "document pointer object key is missing" ||
         m == "document pointer traverses a scalar";
}

void check_pointers(std::string_view text) {
  const AstNode root = fixed_document().root();
  const auto escapes = check_pointer_escapes(text);
  if (!escapes) {
    const EngineError& e = escapes.error();
    check_common(e);
    require(e.code == ErrorCode::ReferenceResolution &&
            e.message == "JSON Pointer contains an invalid escape" && observed_is(e, text));
  }
  const auto reached = navigate_document_pointer(root, text);
  if (reached) {
    require(text.empty() || escapes.has_value());
  } else {
    const EngineError& e = reached.error();
    require(e.code == ErrorCode::Malformed && e.stage == Stage::L1 && !e.pointer && !e.keyword &&
            !e.observed && !e.limit && is_navigation_message(e.message));
    if (!text.empty() && text.front() == '/' && escapes) {
      require(e.message != "document pointer escape is invalid");
    }
  }
  // The text as one raw token below "/obj": found exactly when it is a key there.
  const std::string child = json_pointer_child("/obj", text);
  const auto member = navigate_document_pointer(root, child);
  require(check_pointer_escapes(child).has_value());
  bool is_key = false;
  for (const AstMember m : root.child(0).members()) is_key = is_key || m.key == text;
  if (is_key) {
    require(member.has_value() && member->member_key() == text);
  } else {
    require(!member && member.error().message == "document pointer object key is missing");
  }
  std::string appended = "/obj/";
  require(append_escaped_token(appended, text) && appended == child);
  const auto joined = join_pointer_token("/p", text);
  require(joined.has_value() && *joined == "/p/" + std::string(text));
}

// A resolved URI is canonical and resolves to itself.
void check_resolved(const ResolvedUri& r) {
  require(r.uri != nullptr);
  const std::string& uri = *r.uri;
  require(is_canonical_absolute_uri_without_fragment(uri));
  require(!r.fragment || is_valid_utf8(*r.fragment));
  const auto alone = resolve_uri_reference(std::nullopt, uri);
  require(alone.has_value() && *alone->uri == uri && !alone->fragment);
  const auto as_base = resolve_uri_reference(uri, "");
  require(as_base.has_value() && *as_base->uri == uri && !as_base->fragment);
}

}  // namespace

int one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> base;
  std::string_view reference = input;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    if (nul > 0) base = input.substr(0, nul);
    reference = input.substr(nul + 1);
  }

  const auto with_base = resolve_uri_reference(base, reference);
  if (with_base) {
    check_resolved(*with_base);
  } else {
    check_resolve_error(with_base.error(), base, reference);
  }
  const auto without_base = resolve_uri_reference(std::nullopt, reference);
  if (without_base) {
    check_resolved(*without_base);
    // An absolute reference ignores its base.
    if (with_base) {
      require(*with_base->uri == *without_base->uri &&
              with_base->fragment == without_base->fragment);
    }
  } else {
    check_resolve_error(without_base.error(), std::nullopt, reference);
  }

  const auto fragment = resolve_fragment_reference(reference);
  if (fragment) {
    require(!*fragment || is_valid_utf8(**fragment));
    require(!without_base);  // a same-document reference never stands alone
    if (with_base) require(with_base->fragment == *fragment);
    if (*fragment && !(*fragment)->empty()) check_pointers(**fragment);
  } else {
    const EngineError& e = fragment.error();
    check_common(e);
    require(!e.keyword && observed_is(e, reference));
    require(
        (e.code == ErrorCode::ReferenceResolution && e.message == kNoBase) ||
        (e.code == ErrorCode::InvalidUri && (e.message == kBadReference || e.message == kBadUtf8)));
  }

  const auto decoded = decode_uri_fragment(reference, input);
  if (decoded) {
    require(is_valid_utf8(*decoded) && decoded->size() <= reference.size());
  } else {
    const EngineError& e = decoded.error();
    check_common(e);
    require(e.code == ErrorCode::InvalidUri && e.message == kBadUtf8 && observed_is(e, input));
  }

  const auto identifier = resolve_schema_identifier(base, reference);
  if (identifier) {
    require(with_base.has_value() && *identifier == *with_base->uri);
    require(!with_base->fragment || with_base->fragment->empty());
  } else if (identifier.error().message == "$id must not contain a non-empty fragment") {
    const EngineError& e = identifier.error();
    require(e.code == ErrorCode::InvalidUri && e.keyword == std::optional<std::string>("$id") &&
            observed_is(e, reference));
    require(with_base && with_base->fragment && !with_base->fragment->empty());
  } else {
    require(!with_base && identifier.error() == with_base.error());
  }

  for (const std::string_view text : {reference, base.value_or(std::string_view{})}) {
    const auto retrieval = parse_retrieval_uri(text);
    if (retrieval) {
      require(is_canonical_absolute_uri_without_fragment(*retrieval));
      if (text == reference) {
        require(without_base.has_value() && *without_base->uri == *retrieval);
      }
      const auto again = parse_retrieval_uri(*retrieval);
      require(again.has_value() && *again == *retrieval);
    } else {
      const EngineError& e = retrieval.error();
      check_common(e);
      require(e.code == ErrorCode::InvalidUri && !e.keyword && observed_is(e, text));
      require(e.message == "retrieval URI" ||
              e.message == "retrieval URI must not contain a non-empty fragment");
    }
  }

  check_pointers(reference);
  return 0;
}

}  // namespace velquarix::resolve_uri_fuzz

#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquarix::resolve_uri_fuzz::one_input(data, size);
}
#endif
