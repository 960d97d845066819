// The JSON Schema Test Suite's object groups on structured sessions: properties,
// patternProperties, additionalProperties, required, minProperties, maxProperties and
// dependentRequired.
//
// Each group's schema gets "type":"object" (untyped, these schemas admit every other kind of
// value through branches that need other frames) and is planned with containers as frames, so the
// root is an Object frame rather than one automaton. Each object instance, written as the
// canonical writer writes it, must commit and complete exactly when the suite calls it valid, in
// one token, a byte a token and three bytes a token. A member schema that needs side validators
// (a combinator, a value under two schemas at once) fails with ActiveValidators, never with a
// wrong verdict; those instances are counted, not judged.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/structured/compile_structured_plan.hpp"
#include "core/structured/structured_session.hpp"

namespace velquarix {
namespace {

namespace fs = std::filesystem;

fs::path suite_root() {
  if (const char* dir = std::getenv("VQ_JSON_SCHEMA_SUITE_DIR")) return dir;
  return fs::path(VQ_FIXTURES_DIR) / "json-schema-test-suite" / "tests";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::optional<AstNode> member(AstNode object, std::string_view key) {
  for (const AstMember m : object.members()) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

// Whether the session takes `text` in tokens of `step` bytes (0: one token) and completes;
// nothing when a limit stops it (ActiveValidators only: anything else fails the test).
std::optional<bool> session_accepts(const std::shared_ptr<const StructuredPlanHandle>& plan,
                                    std::string_view text, std::size_t step) {
  const auto needs_validators = [](const StructuredError& e) {
    const auto* limit = std::get_if<StructuredRuntimeError>(&e.value);
    EXPECT_TRUE(limit != nullptr && limit->kind == LimitKind::ActiveValidators)
        << fmt_structured_error(e);
    return std::nullopt;
  };
  auto session = new_structured_session(plan);
  if (!session) return needs_validators(session.error());
  if (step == 0) step = text.size();
  for (std::size_t at = 0; at < text.size(); at += step) {
    const std::string_view token = text.substr(at, step);
    const auto r = commit_token_bytes(
        *session, {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
    if (!r) return needs_validators(r.error());
    if (!*r) return false;
  }
  return session->root->value_complete != 0 && session->root->accepting != 0;
}

TEST(ObjectSuite, ObjectGroupsOnSessions) {
  if (!fs::is_directory(suite_root())) {
    FAIL() << "the JSON Schema Test Suite is absent: " << suite_root();
  }
  int judged = 0;
  int needs_validators = 0;
  int object_roots = 0;
  int refused = 0;
  for (const auto& draft : fs::directory_iterator(suite_root())) {
    for (const std::string_view file :
         {"properties.json", "patternProperties.json", "additionalProperties.json",
          "required.json", "minProperties.json", "maxProperties.json",
          "dependentRequired.json"}) {
      const fs::path path = draft.path() / file;
      if (!fs::exists(path)) continue;
      const std::string content = read_file(path);
      auto doc = parse_document(content, kUnlimitedAstBudget, kUnlimitedAstBudget);
      ASSERT_TRUE(doc.has_value()) << path;
      for (const AstNode group : doc->root.root().elements()) {
        const auto schema = member(group, "schema");
        const auto tests = member(group, "tests");
        ASSERT_TRUE(schema && tests);
        if (!schema->is_object()) continue;
        std::string body;
        ASSERT_TRUE(write_canonical_json(*schema, body).has_value());
        const std::string text = member(*schema, "type") || body == "{}"
                                     ? body
                                     : "{\"type\":\"object\"," + body.substr(1);
        const std::string where = path.string() + " " + text;
        const auto lowered = compile_schema(text, {});
        if (!lowered || !lowered->ir->is_supported()) {
          ++refused;
          continue;
        }
        const auto plan = detail::compile_structured_plan(lowered->ir, StructuredLimits{},
                                                          detail::PlanBuildOptions{true});
        if (!plan) {
          ++refused;
          continue;
        }
        const StructuredPlan& p = *(*plan)->plan;
        if (p.node(p.root).kind() != NodePlanKind::Object) continue;
        ++object_roots;
        for (const AstNode test : tests->elements()) {
          const auto data = member(test, "data");
          const auto valid = member(test, "valid");
          if (!data || !valid || !data->is_object()) continue;
          std::string instance;
          ASSERT_TRUE(write_canonical_json(*data, instance).has_value());
          bool counted = false;
          for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            const auto verdict = session_accepts(*plan, instance, step);
            if (!verdict) {
              counted = true;
              continue;
            }
            EXPECT_EQ(*verdict, valid->bool_value())
                << where << "\n  instance " << instance << " in tokens of " << step;
          }
          if (counted) {
            ++needs_validators;
          } else {
            ++judged;
          }
        }
      }
    }
  }
  EXPECT_GT(judged, 100);
  EXPECT_GT(object_roots, 40);
  std::printf("object instances judged %d, needing validators %d, Object roots %d, refused %d\n",
              judged, needs_validators, object_roots, refused);
}

}  // namespace
}  // namespace velquarix
