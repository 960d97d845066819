#pragma once
// Dialect checks of a schema document before it is lowered.
//
// The engine lowers five dialects: draft-04, draft-06, draft-07, 2019-09 and 2020-12. The
// preflight walks a whole parsed document, data values included, and reports the first "$schema"
// member (in document pre-order) whose string value names anything else; such a document is not
// lowered. `classify_legacy_draft` takes the draft rules that change how a schema is read from a
// "$schema" text, and is more lenient about spelling than the dialect test.

#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"

namespace velquarix {

// The draft rules taken from a "$schema" text.
struct DraftFlags {
  // A "$ref" member is lowered alone; its sibling keywords are ignored.
  bool ref_overrides_siblings = false;
  // "if", "then" and "else" are ignored.
  bool no_conditionals = false;
  // An integer is a number written without fraction or exponent (drafts 03 and 04): 1.0 and 1e2
  // are not integers. Later drafts take every number of integral value.
  bool integer_by_spelling = false;
  friend bool operator==(const DraftFlags&, const DraftFlags&) = default;
};

// The offending "$schema" member of a document: its pointer (the object's pointer + "/$schema"),
// the keyword "$schema" and the reason `UnsupportedKeyword`.
struct PreflightFinding {
  std::string pointer;
  std::string keyword;
  UnsupportedReason reason = UnsupportedReason::UnsupportedKeyword;
  friend bool operator==(const PreflightFinding&, const PreflightFinding&) = default;
};

// True when the text, with every trailing "#" removed, is byte for byte the canonical meta-schema
// URI of one of the five dialects (http for the drafts 04 to 07, https for 2019-09 and 2020-12).
[[nodiscard]] bool is_known_dialect_uri(std::string_view text) noexcept;

// Walks every node of the document in pre-order; the first object whose first "$schema" member is
// a string that `is_known_dialect_uri` rejects is the finding. A "$schema" of another kind is
// ignored. Fails only when the walk stack cannot grow ("schema preflight").
[[nodiscard]] Result<std::optional<PreflightFinding>> schema_preflight(AstNode root);

// Draft rules of a "$schema" text: drafts 03, 04 and 06 set both flags, draft-07 only
// `ref_overrides_siblings`, anything else neither. The draft's address may be written with the
// http or https scheme or without a scheme, followed by any number of "#".
[[nodiscard]] DraftFlags classify_legacy_draft(std::string_view text) noexcept;

// The string value of the node's first "$schema" member, when the node is an object and that
// value is a string; nothing otherwise.
[[nodiscard]] std::optional<std::string_view> find_schema_uri(AstNode node) noexcept;

}  // namespace velquarix
