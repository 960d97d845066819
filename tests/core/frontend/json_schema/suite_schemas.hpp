#pragma once
// The JSON Schema Test Suite's schemas as the engine is fed them, shared by the conformance run,
// the fuzz replays, the structured plan corpus and the benchmarks: every group's "schema" as
// compact text, with the folder's dialect added where an object schema names none. Free of
// GoogleTest, so benchmarks can use it too.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "tests/core/frontend/json_generator.hpp"

namespace velquarix::ast_test {

struct SuiteDraft {
  std::string_view folder;
  std::string_view dialect;
};
inline constexpr std::array<SuiteDraft, 5> kSuiteDrafts = {{
    {"draft4", "http://json-schema.org/draft-04/schema#"},
    {"draft6", "http://json-schema.org/draft-06/schema#"},
    {"draft7", "http://json-schema.org/draft-07/schema#"},
    {"draft2019-09", "https://json-schema.org/draft/2019-09/schema"},
    {"draft2020-12", "https://json-schema.org/draft/2020-12/schema"},
}};

// The schema as compact text, with `dialect` as "$schema" when an object schema names none (no
// dialect added when `dialect` is empty); nothing when the writer refuses the tree.
inline std::optional<std::string> suite_schema_text(AstNode schema, std::string_view dialect) {
  std::string body;
  if (!write_canonical_json(schema, body)) return std::nullopt;
  if (dialect.empty() || !schema.is_object()) return body;
  for (const AstMember m : schema.members()) {
    if (m.key == "$schema") return body;
  }
  std::string text = "{\"$schema\":";
  if (!write_json_string(dialect, text)) return std::nullopt;
  if (schema.size() > 0) text.push_back(',');
  text.append(body, 1);
  return text;
}

// The "schema" of every test group of the suite's documents under tests/<dir> (optional/ too), in
// path order, each as `suite_schema_text` writes it.
inline std::vector<std::string> suite_schemas(std::string_view dir, std::string_view dialect = {}) {
  std::vector<std::string> out;
  for (const std::string& file : suite_documents(dir)) {
    auto doc = parse_document(file, kUnlimitedAstBudget, kUnlimitedAstBudget);
    if (!doc) continue;
    for (const AstNode group : doc->root.root().elements()) {
      const auto schema = find_member(group.members(), "schema");
      if (!schema) continue;
      if (auto text = suite_schema_text(*schema, dialect)) out.push_back(std::move(*text));
    }
  }
  return out;
}

// Errors, other than Unsupported ones, that a suite schema may meet at the schema entry:
// constructs the engine refuses on purpose, each by its exact code, message and keyword.
struct ReviewedError {
  ErrorCode code;
  std::string_view message;
  std::string_view keyword;         // "" for an error without keyword
  std::string_view pointer_suffix;  // the error's pointer ends with this
  std::string_view reason;
};
inline constexpr ReviewedError kReviewedErrors[] = {
    {ErrorCode::Malformed, "numeric bound must be a number", "exclusiveMinimum", "",
     "draft-04 boolean exclusiveMinimum: bounds are numbers in every dialect lowered"},
    {ErrorCode::Malformed, "numeric bound must be a number", "exclusiveMaximum", "",
     "draft-04 boolean exclusiveMaximum: bounds are numbers in every dialect lowered"},
    {ErrorCode::Malformed, "a schema must be an object", "type", "/items",
     "array-valued \"items\" (the tuple form before 2020-12) is read as one schema"},
    {ErrorCode::ReferenceResolution, "schema resource is not registered", "$ref", "",
     "a reference to a document that is not registered: the schema entry supplies no other "
     "documents, so remote references and references to a meta-schema cannot resolve"},
};

inline bool is_reviewed_error(const EngineError& e) {
  return std::any_of(
      std::begin(kReviewedErrors), std::end(kReviewedErrors), [&](const ReviewedError& r) {
        return r.code == e.code && r.message == e.message && e.keyword.value_or("") == r.keyword &&
               e.pointer.value_or("").ends_with(r.pointer_suffix);
      });
}

}  // namespace velquarix::ast_test
