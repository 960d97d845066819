// The JSON Schema Test Suite's object groups on structured sessions: every group whose schema
// names properties, patternProperties, additionalProperties, required, minProperties,
// maxProperties or dependentRequired.
//
// Each group's schema gets "type":"object" (untyped, these schemas admit every other kind of
// value through branches that need other frames; schemas with references are left out, since
// typing the root would change what a reference to it means) and is planned with containers as
// frames, so the root is an Object frame rather than one automaton. Each object instance, written
// as the canonical writer writes it, must commit and complete exactly when the suite calls it
// valid, in one token, a byte a token and three bytes a token. A member schema that needs side
// validators (a combinator, a value under two schemas at once) fails with ActiveValidators, never
// with a wrong verdict; those instances are counted, not judged.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bench/support/json_schema_suite.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"

namespace velquarix {
namespace {

// The groups whose schema names one of the object keywords this frame checks.
bool object_group(AstNode schema) {
  for (const std::string_view keyword :
       {"properties", "patternProperties", "additionalProperties", "required", "minProperties",
        "maxProperties", "dependentRequired"}) {
    if (find_member(schema.members(), keyword)) return true;
  }
  return false;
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
  const auto r = test_support::commit_in_tokens(plan, text, step);
  if (!r) return needs_validators(r.error());
  return *r;
}

TEST(ObjectSuite, ObjectGroupsOnSessions) {
  VQ_SKIP_WITHOUT_SUITE_DRAFTS();
  int groups = 0;
  int judged = 0;
  int needs_validators = 0;
  int object_roots = 0;
  int refused = 0;
  for (const auto& draft : bench_support::kSuiteDrafts) {
    bench_support::for_each_suite_group(draft, [&](AstNode group) {
      ++groups;
      const auto schema = find_member(group.members(), "schema");
      const auto tests = find_member(group.members(), "tests");
      if (!schema || !tests || !schema->is_object() || !object_group(*schema)) return;
      const auto body = bench_support::schema_with_dialect(*schema, draft.dialect);
      ASSERT_TRUE(body.has_value());
      // Typing the root would change what a reference back to it means.
      if (body->find("Ref\"") != std::string::npos || body->find("\"$ref\"") != std::string::npos) {
        return;
      }
      const std::string text = find_member(schema->members(), "type")
                                   ? *body
                                   : "{\"type\":\"object\"," + body->substr(1);
      const auto lowered = compile_schema(text, {});
      if (!lowered || !lowered->ir->is_supported()) {
        ++refused;
        return;
      }
      const auto plan = detail::compile_structured_plan(lowered->ir, StructuredLimits{},
                                                        detail::PlanBuildOptions{true});
      if (!plan) {
        ++refused;
        return;
      }
      const StructuredPlan& p = *(*plan)->plan;
      if (p.node(p.root).kind() != NodePlanKind::Object) return;
      ++object_roots;
      for (const AstNode test : tests->elements()) {
        const auto data = find_member(test.members(), "data");
        const auto valid = find_member(test.members(), "valid");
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
          EXPECT_EQ(*verdict, valid->bool_value()) << draft.folder << " " << text << "\n  instance "
                                                   << instance << " in tokens of " << step;
        }
        (counted ? needs_validators : judged) += 1;
      }
    });
  }
  EXPECT_GT(judged, 100);
  EXPECT_GT(object_roots, 40);
  std::printf(
      "groups %d, object instances judged %d, needing validators %d, Object roots %d, refused %d\n",
      groups, judged, needs_validators, object_roots, refused);
}

}  // namespace
}  // namespace velquarix
