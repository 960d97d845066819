// The JSON Schema Test Suite's items, prefixItems, minItems and maxItems groups, and its
// uniqueItems, contains, minContains and maxContains groups, on structured sessions.
//
// Each group's schema gets "type":"array" (untyped, it admits every other kind of value through
// branches that need other frames) and the draft's dialect; each array instance, written as the
// canonical writer writes it, must commit and complete exactly when the suite calls it valid, in
// one token, one byte a token and three bytes a token. Every schema is planned twice: as the
// engine plans it, and with containers planned structurally (the test switch), so that Array
// frames read the arrays an automaton would otherwise take whole. A plan that needs a frame the
// session does not step yet (objects, combinators) is skipped and counted.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/support/json_schema_suite.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"

namespace velquarix {
namespace {

using test_support::session_accepts;

// Whether every contains subschema that bounds a count can be followed by a cursor.
bool contains_followed(const StructuredPlan& plan) {
  for (const NodePlan& node : plan.nodes) {
    const auto* array = node.as<NodePlan::Array>();
    if (array == nullptr || !array->contains || array->contains->policy != ContainsPolicy::Schema) {
      continue;
    }
    if (!cursor_can_follow(plan, array->contains->node)) return false;
  }
  return true;
}

// What the groups came to.
struct Tally {
  int groups = 0;
  int instances = 0;
  int array_roots = 0;
  std::map<std::string, int> skipped;
};

// One group: its schema typed and planned both ways, its array instances run on sessions.
void check_group(AstNode group, std::string_view dialect, std::string_view draft, Tally& tally) {
  const auto schema = find_member(group.members(), "schema");
  const auto tests = find_member(group.members(), "tests");
  if (!schema || !tests || !schema->is_object()) return;
  auto text = bench_support::schema_with_dialect(*schema, dialect);
  ASSERT_TRUE(text.has_value());
  if (!find_member(schema->members(), "type")) text = "{\"type\":\"array\"," + text->substr(1);
  ++tally.groups;
  const std::string where = std::string(draft) + " " + *text;
  const auto lowered = compile_schema(*text, LoweringOptions{});
  if (!lowered || !lowered->ir->is_supported()) {
    ++tally.skipped["refused or unsupported"];
    return;
  }
  for (const bool structural : {false, true}) {
    const auto plan = detail::compile_structured_plan(lowered->ir, StructuredLimits{},
                                                      detail::PlanBuildOptions{structural});
    if (!plan) {
      ++tally.skipped["no plan: " + std::string(plan.error().message)];
      continue;
    }
    const StructuredPlan& p = *(*plan)->plan;
    if (!contains_followed(p)) {
      ++tally.skipped["contains needs a nested state"];
      continue;
    }
    tally.array_roots += p.node(p.root).kind() == NodePlanKind::Array;
    for (const AstNode t : tests->elements()) {
      const auto data = find_member(t.members(), "data");
      const auto valid = find_member(t.members(), "valid");
      if (!data || !valid || !data->is_array()) continue;
      std::string instance;
      ASSERT_TRUE(write_canonical_json(*data, instance).has_value());
      for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        EXPECT_EQ(session_accepts(*plan, instance, step), valid->bool_value())
            << where << (structural ? " (structural)" : "") << "\n  instance " << instance
            << " in tokens of " << step;
      }
      ++tally.instances;
    }
  }
}

// Every group of the named files of every draft.
void check_files(std::initializer_list<const char*> files, Tally& tally) {
  namespace fs = std::filesystem;
  for (const auto& draft : bench_support::kSuiteDrafts) {
    for (const char* file : files) {
      const fs::path path = fs::path(test_support::fixtures_dir()) / "json-schema-test-suite" /
                            "tests" / draft.folder / file;
      if (!fs::exists(path)) continue;
      std::ifstream in(path, std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      const std::string content = buffer.str();
      auto doc = parse_document(content, kUnlimitedAstBudget, kUnlimitedAstBudget);
      ASSERT_TRUE(doc.has_value()) << path;
      for (const AstNode group : doc->root.root().elements()) {
        check_group(group, draft.dialect, draft.folder, tally);
      }
    }
  }
}

void report(const Tally& tally) {
  std::printf("groups %d, array instances %d, Array roots %d\n", tally.groups, tally.instances,
              tally.array_roots);
  for (const auto& [reason, count] : tally.skipped) {
    std::printf("  skipped %d: %s\n", count, reason.c_str());
  }
}

TEST(ArraySuite, ItemsAndLengthGroupsOnSessions) {
  VQ_SKIP_WITHOUT_SUITE_DRAFTS();
  Tally tally;
  check_files({"items.json", "prefixItems.json", "minItems.json", "maxItems.json"}, tally);
  report(tally);
  EXPECT_GT(tally.instances, 150);
  EXPECT_GT(tally.array_roots, 30);
}

TEST(ArraySuite, UniqueItemsAndContainsGroupsOnSessions) {
  VQ_SKIP_WITHOUT_SUITE_DRAFTS();
  Tally tally;
  check_files({"uniqueItems.json", "contains.json", "minContains.json", "maxContains.json"},
              tally);
  report(tally);
  EXPECT_GT(tally.instances, 450);
  EXPECT_GT(tally.array_roots, 50);
}

}  // namespace
}  // namespace velquarix
