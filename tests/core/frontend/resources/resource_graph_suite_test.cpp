// Real documents: every remote of the JSON Schema test suite registered under
// http://localhost:1234/..., and every schema of the reference-related test files of all five
// drafts built into a resource graph against them (the draft's "$schema" added where the root has
// none). Each either builds a graph that keeps the invariants or fails as listed below.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/resources/graph_construction.hpp"
#include "core/frontend/resources/resource_registry.hpp"
#include "graph_invariants.hpp"
#include "tests/core/frontend/json_generator.hpp"

namespace velquarix {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Remote {
  std::string uri;
  std::string text;
  bool names_meta_schema = false;
};

std::string with_dialect(AstNode schema, std::string_view dialect);

struct Draft {
  std::string_view dir;
  std::string_view dialect;
};

constexpr Draft kDrafts[] = {
    {"draft4", "http://json-schema.org/draft-04/schema#"},
    {"draft6", "http://json-schema.org/draft-06/schema#"},
    {"draft7", "http://json-schema.org/draft-07/schema#"},
    {"draft2019-09", "https://json-schema.org/draft/2019-09/schema"},
    {"draft2020-12", "https://json-schema.org/draft/2020-12/schema"},
};

// Remotes whose references name the published 2019-09 and 2020-12 meta-schemas, which the suite
// does not supply: registered, every build fails with "schema resource is not registered" for
// that meta-schema URI (checked below), since the graph resolves every reference of every
// document. They are left out of the registry of the schema builds.
bool names_unsupplied_meta_schema(std::string_view relative) {
  constexpr std::string_view kFiles[] = {
      "draft2019-09/metaschema-no-validation.json",
      "draft2019-09/metaschema-optional-vocabulary.json",
      "draft2020-12/format-assertion-false.json",
      "draft2020-12/format-assertion-true.json",
      "draft2020-12/metaschema-no-validation.json",
      "draft2020-12/metaschema-optional-vocabulary.json",
  };
  return std::find(std::begin(kFiles), std::end(kFiles), relative) != std::end(kFiles);
}

// Every remote under its test-suite URI. A remote in a draft's own folder is a document of that
// draft: like the test schemas it gets the draft's "$schema" when its root has none (draft-04 to
// draft-07 remotes name none, and their identifiers follow that draft's rules).
std::vector<Remote> suite_remotes(const fs::path& root) {
  std::vector<Remote> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    std::string text = read_file(entry.path());
    for (const Draft& draft : kDrafts) {
      if (relative.starts_with(std::string(draft.dir) + "/")) {
        auto parsed = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
        EXPECT_TRUE(parsed.has_value()) << relative;
        if (parsed) text = with_dialect(parsed->root.root(), draft.dialect);
      }
    }
    out.push_back({"http://localhost:1234/" + relative, std::move(text),
                   names_unsupplied_meta_schema(relative)});
  }
  std::sort(out.begin(), out.end(), [](const Remote& a, const Remote& b) { return a.uri < b.uri; });
  return out;
}

// The schema text with `$schema` added first when its root object has none.
std::string with_dialect(AstNode schema, std::string_view dialect) {
  std::string text;
  EXPECT_TRUE(write_canonical_json(schema, text).has_value());
  if (!schema.is_object()) return text;
  for (const AstMember& m : schema.members()) {
    if (m.key == "$schema") return text;
  }
  std::string head = R"({"$schema":")" + std::string(dialect) + "\"";
  if (schema.size() > 0) head += ",";
  return head + text.substr(1);
}

constexpr std::string_view kFiles[] = {"ref",        "refRemote",   "anchor",      "defs",
                                       "dynamicRef", "definitions", "dependencies"};

// Each build parses every remote again; the sanitizer build takes every third schema.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kStride = 3;
#else
constexpr std::size_t kStride = 1;
#endif

// The schemas that fail, each with the reason (the key is "<draft>/<file>#<group index>").
const std::map<std::string, std::string>& expected_failures() {
  static const std::map<std::string, std::string> failures = {
      {"draft2019-09/defs#0",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft2019-09/ref#6",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft2020-12/defs#0",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft2020-12/ref#6",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft4/definitions#0",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft4/ref#7",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft6/definitions#0",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft6/ref#7",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft7/definitions#0",
       "the published meta-schema, which the suite does not supply, is not registered"},
      {"draft7/ref#7",
       "the published meta-schema, which the suite does not supply, is not registered"},
  };
  return failures;
}

TEST(ResourceGraphSuite, ReferenceFilesOfAllDraftsBuild) {
  const fs::path suite = ast_test::fixtures_dir() / "json-schema-test-suite";
  VQ_SKIP_WITHOUT_FIXTURE("json-schema-test-suite/remotes");
  VQ_SKIP_WITHOUT_FIXTURE("json-schema-test-suite/tests");
  const std::vector<Remote> remotes = suite_remotes(suite / "remotes");
  ASSERT_FALSE(remotes.empty());

  {
    // All remotes together, and nothing else.
    ResourceRegistry registry;
    for (const Remote& r : remotes) {
      ASSERT_TRUE(register_resource(registry, r.uri, std::make_shared<const std::string>(r.text))
                      .has_value());
    }
    auto builder = prepare_graph_builder(std::move(registry));
    ASSERT_TRUE(builder.has_value());
    const auto all = build_resource_graph(std::move(*builder));
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message, "schema resource is not registered");
    EXPECT_TRUE(all.error().observed.value_or("").starts_with("https://json-schema.org/draft/"))
        << all.error().observed.value_or("");
  }

  std::map<std::string, std::string> failures;
  int built = 0;
  for (const Draft& draft : kDrafts) {
    for (const std::string_view file : kFiles) {
      const fs::path path = suite / "tests" / draft.dir / (std::string(file) + ".json");
      if (!fs::exists(path)) continue;
      const std::string text = read_file(path);
      auto parsed = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
      ASSERT_TRUE(parsed.has_value()) << path;
      const AstNode groups = parsed->root.root();
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i % kStride != 0) continue;
        AstNode schema;
        bool found = false;
        for (const AstMember& m : groups.child(i).members()) {
          if (m.key == "schema") {
            schema = m.value;
            found = true;
          }
        }
        ASSERT_TRUE(found);
        ResourceRegistry registry;
        for (const Remote& r : remotes) {
          if (r.names_meta_schema) continue;
          ASSERT_TRUE(
              register_resource(registry, r.uri, std::make_shared<const std::string>(r.text))
                  .has_value())
              << r.uri;
        }
        ASSERT_TRUE(register_resource(
                        registry, std::nullopt,
                        std::make_shared<const std::string>(with_dialect(schema, draft.dialect)))
                        .has_value());
        const std::string key =
            std::string(draft.dir) + "/" + std::string(file) + "#" + std::to_string(i);
        auto builder = prepare_graph_builder(std::move(registry));
        ASSERT_TRUE(builder.has_value()) << key << ": " << builder.error().message;
        const auto graph = build_resource_graph(std::move(*builder));
        if (!graph) {
          const EngineError& e = graph.error();
          failures[key] = std::string(e.message) + " [" + e.pointer.value_or("") + " " +
                          e.observed.value_or("") + "]";
          continue;
        }
        ++built;
        EXPECT_EQ(graph_checks::graph_invariant_violation(*graph), "") << key;
      }
    }
  }
  for (const auto& [key, why] : failures) {
    EXPECT_TRUE(expected_failures().contains(key)) << "unexpected failure " << key << ": " << why;
  }
  for (const auto& [key, why] : expected_failures()) {
    const std::size_t group = std::stoul(key.substr(key.find('#') + 1));
    if (group % kStride != 0) continue;
    EXPECT_TRUE(failures.contains(key)) << "expected failure now builds: " << key;
  }
  std::printf("resource graphs built: %d, failed as expected: %zu\n", built, failures.size());
}

}  // namespace
}  // namespace velquarix
