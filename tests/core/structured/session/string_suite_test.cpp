// The JSON Schema Test Suite's maxLength, minLength and pattern groups on structured sessions.
//
// Each group's schema gets "type":"string" (untyped, these schemas admit every other kind of
// value through branches that need other frames), and each string instance, written as the
// canonical writer writes it, must commit and complete exactly when the suite calls it valid. A
// second schema adds a large maxLength, so that the pattern groups are also checked by a String
// frame rather than one automaton. Every instance is also committed one byte a token, and with
// every character outside ASCII written as \u escapes (surrogate pairs above the BMP).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"
#include "tests/support/fixtures.hpp"

namespace velquarix {
namespace {

using test_support::session_accepts;

namespace fs = std::filesystem;

fs::path suite_root() {
  if (const char* dir = std::getenv("VQ_JSON_SCHEMA_SUITE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return fs::path(test_support::fixtures_dir()) / "json-schema-test-suite" / "tests";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// `json` (a canonical string text) with every character outside ASCII as \u escapes.
std::string escaped_text(std::string_view json) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto put = [&](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
  };
  for (std::size_t i = 0; i < json.size();) {
    const auto b = static_cast<std::uint8_t>(json[i]);
    if (b < 0x80) {
      out += json[i++];
      continue;
    }
    const int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::uint32_t cp = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(json[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

TEST(StringSuite, LengthAndPatternGroupsOnSessions) {
  if (!fs::is_directory(suite_root())) {
    GTEST_SKIP() << "missing fixture " << suite_root().string() << " (set VQ_FIXTURES_DIR)";
  }
  int instances = 0;
  int string_roots = 0;
  int refused = 0;
  for (const auto& draft : fs::directory_iterator(suite_root())) {
    for (const std::string_view file : {"maxLength.json", "minLength.json", "pattern.json"}) {
      const fs::path path = draft.path() / file;
      if (!fs::exists(path)) continue;
      const std::string content = read_file(path);
      auto doc = parse_document(content, kUnlimitedAstBudget, kUnlimitedAstBudget);
      ASSERT_TRUE(doc.has_value()) << path;
      for (const AstNode group : doc->root.root().elements()) {
        const auto schema = find_member(group.members(), "schema");
        const auto tests = find_member(group.members(), "tests");
        ASSERT_TRUE(schema && tests && schema->is_object());
        std::string body;
        ASSERT_TRUE(write_canonical_json(*schema, body).has_value());
        const std::string typed = find_member(schema->members(), "type")
                                      ? body
                                      : "{\"type\":\"string\"," + body.substr(1);
        std::vector<std::string> texts = {typed};
        if (!find_member(schema->members(), "maxLength")) {
          texts.push_back("{\"maxLength\":1000000," + typed.substr(1));
        }
        for (const std::string& text : texts) {
          const std::string where = path.string() + " " + text;
          // A pattern the engine cannot honour is refused, never widened: nothing to run.
          const auto lowered = compile_schema(text, {});
          if (!lowered || !lowered->ir->is_supported()) {
            EXPECT_TRUE(lowered || lowered.error().code == ErrorCode::Unsupported) << where;
            ++refused;
            continue;
          }
          const auto plan = compile_structured_plan(lowered->ir);
          ASSERT_TRUE(plan.has_value()) << where << ": " << fmt_engine_error(plan.error());
          const StructuredPlan& p = *(*plan)->plan;
          string_roots += p.node(p.root).kind() == NodePlanKind::String;
          for (const AstNode test : tests->elements()) {
            const auto data = find_member(test.members(), "data");
            const auto valid = find_member(test.members(), "valid");
            if (!data || !valid || !data->is_string()) continue;
            std::string instance;
            ASSERT_TRUE(write_canonical_json(*data, instance).has_value());
            for (const std::string& form : {instance, escaped_text(instance)}) {
              for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
                EXPECT_EQ(session_accepts(*plan, form, step), valid->bool_value())
                    << where << "\n  instance " << form << " in tokens of " << step;
              }
            }
            ++instances;
          }
        }
      }
    }
  }
  // Five drafts, three files: every string instance on the plain and the length-bounded schema.
  EXPECT_GT(instances, 100);
  EXPECT_GT(string_roots, 20);
  EXPECT_LT(refused, 20);
  std::printf("string instances %d, String roots %d, refused schemas %d\n", instances,
              string_roots, refused);
}

}  // namespace
}  // namespace velquarix
