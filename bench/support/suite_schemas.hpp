#pragma once
// The JSON Schema Test Suite's schemas as the benchmarks feed them: the "schema" of every group of
// every draft's files (optional/ too), files in name order, as compact text with the folder's
// dialect added where an object schema names none, exactly as the conformance run feeds them.
// Not part of the engine.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names. An absent suite gives
// an empty list; callers report that instead of timing nothing.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix::bench_support {

struct DraftFolder {
  const char* folder;
  std::string_view dialect;
};
inline constexpr DraftFolder kSuiteDrafts[] = {
    {"draft4", "http://json-schema.org/draft-04/schema#"},
    {"draft6", "http://json-schema.org/draft-06/schema#"},
    {"draft7", "http://json-schema.org/draft-07/schema#"},
    {"draft2019-09", "https://json-schema.org/draft/2019-09/schema"},
    {"draft2020-12", "https://json-schema.org/draft/2020-12/schema"},
};

inline void check_suite(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "suite_schemas: %s\n", what);
    std::abort();
  }
}

// The compact text of `schema`, with `dialect` as its "$schema" when it is an object naming none.
inline std::string with_dialect(AstNode schema, std::string_view dialect) {
  std::string body;
  check_suite(write_canonical_json(schema, body).has_value(), "schema text");
  bool named = false;
  for (const AstMember m : schema.members()) named = named || m.key == "$schema";
  if (!schema.is_object() || named) return body;
  std::string text = "{\"$schema\":";
  check_suite(write_json_string(dialect, text).has_value(), "dialect text");
  if (schema.size() > 0) text.push_back(',');
  text.append(body, 1);
  return text;
}

inline std::vector<std::string> suite_schema_texts() {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(test_support::fixtures_dir()) / "json-schema-test-suite" / "tests";
  std::vector<std::string> out;
  for (const DraftFolder& draft : kSuiteDrafts) {
    if (!fs::is_directory(root / draft.folder)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / draft.folder)) {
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
      for (const AstNode group : doc->root.root().elements()) {
        for (const AstMember m : group.members()) {
          if (m.key != "schema") continue;
          out.push_back(with_dialect(m.value, draft.dialect));
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace velquarix::bench_support
