#pragma once
// The JSON Schema Test Suite as the benchmarks read it: every group of every draft folder's files
// (optional/ too, files in sorted order), and a schema's text with the folder's dialect added
// where an object schema names none, as the conformance run feeds them. Not part of the engine.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.
// `VQ_SKIP_WITHOUT_SUITE_DRAFTS()` skips a GoogleTest test, naming the folder, when a draft's
// folder is missing.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "tests/support/fixtures.hpp"

namespace velquarix::bench_support {

struct SuiteDraft {
  const char* folder;
  std::string_view dialect;
};

inline constexpr SuiteDraft kSuiteDrafts[] = {
    {"draft4", "http://json-schema.org/draft-04/schema#"},
    {"draft6", "http://json-schema.org/draft-06/schema#"},
    {"draft7", "http://json-schema.org/draft-07/schema#"},
    {"draft2019-09", "https://json-schema.org/draft/2019-09/schema"},
    {"draft2020-12", "https://json-schema.org/draft/2020-12/schema"},
};

#define VQ_SKIP_WITHOUT_SUITE_DRAFTS()                                        \
  for (const auto& vq_suite_draft : ::velquarix::bench_support::kSuiteDrafts) \
  VQ_SKIP_WITHOUT_FIXTURE(std::string("json-schema-test-suite/tests/") +      \
                          vq_suite_draft.folder)

// Hands every group (an element of a file's top-level array) of the draft's files to
// `visit(group)`; nothing when the folder is absent, and unreadable files are skipped.
template <class Visit>
void for_each_suite_group(const SuiteDraft& draft, Visit&& visit) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(test_support::fixtures_dir()) / "json-schema-test-suite" / "tests" / draft.folder;
  if (!fs::is_directory(dir)) return;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string content = buffer.str();
    auto doc = parse_document(content, kUnlimitedAstBudget, kUnlimitedAstBudget);
    if (!doc) continue;
    for (const AstNode group : doc->root.root().elements()) visit(group);
  }
}

// The schema's compact text, with `dialect` as its "$schema" when it is an object naming none;
// nothing when the text cannot be written.
inline std::optional<std::string> schema_with_dialect(AstNode schema, std::string_view dialect) {
  std::string body;
  if (!write_canonical_json(schema, body)) return std::nullopt;
  bool named = false;
  for (const AstMember m : schema.members()) named = named || m.key == "$schema";
  if (!schema.is_object() || named) return body;
  std::string text = "{\"$schema\":";
  if (!write_json_string(dialect, text)) return std::nullopt;
  if (schema.size() > 0) text.push_back(',');
  text.append(body, 1);
  return text;
}

// The "schema" of every group of every draft, as `schema_with_dialect` writes it; a schema whose
// text cannot be written is left out.
inline std::vector<std::string> suite_schema_texts() {
  std::vector<std::string> out;
  for (const SuiteDraft& draft : kSuiteDrafts) {
    for_each_suite_group(draft, [&](AstNode group) {
      for (const AstMember m : group.members()) {
        if (m.key != "schema") continue;
        if (auto text = schema_with_dialect(m.value, draft.dialect)) out.push_back(std::move(*text));
        break;
      }
    });
  }
  return out;
}

}  // namespace velquarix::bench_support
