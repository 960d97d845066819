// The patterns of the JSON Schema test suite through the regex road: every "pattern" keyword
// and patternProperties name of every draft, translated both ways the front end builds them
// (search form, and anchored at the start), must give from_regex_unicode tables identical to
// the first materialisation of the same engine automaton (tests/core/automaton's reference),
// or the same error.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/pattern/ecma_translate.hpp"
#include "platform/regex/regex_engine.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"
#include "tests/core/automaton/regex_road_reference.hpp"
#include "tests/core/frontend/json_generator.hpp"

namespace velquarix {
namespace {

// Every "pattern" string and patternProperties name in the document, walked with a stack.
void collect_patterns(const AstNode& root, std::set<std::string>& out) {
  std::vector<AstNode> stack{root};
  while (!stack.empty()) {
    const AstNode node = stack.back();
    stack.pop_back();
    for (std::size_t i = 0; i < node.size(); ++i) {
      const AstNode c = node.child(i);
      if (node.is_object()) {
        if (c.member_key() == "pattern" && c.is_string()) out.emplace(c.text());
        if (c.member_key() == "patternProperties" && c.is_object()) {
          for (std::size_t k = 0; k < c.size(); ++k) out.emplace(c.child(k).member_key());
        }
      }
      stack.push_back(c);
    }
  }
}

void expect_same_as_reference(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 200));
  regex::Config config;
  config.mode = regex::SyntaxMode::Unicode;
  auto engine = regex::build_dense_dfa(text, config);
  auto got = from_regex_unicode(text);
  if (!engine) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), regex_build_error(engine.error()));
    return;
  }
  auto want = testing_support::reference_materialize(*engine);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) {
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  testing_support::expect_identical_dfa(*got, *want, "pattern road");
}

TEST(EcmaPatternRoad, SuitePatternsMatchTheReferenceMaterialisation) {
  std::set<std::string> patterns;
  for (const char* draft : {"draft4", "draft6", "draft7", "draft2019-09", "draft2020-12"}) {
    VQ_SKIP_WITHOUT_SUITE_FIXTURE(draft);
    for (const std::string& doc : ast_test::suite_documents(draft)) {
      auto parsed = parse_document(doc, kUnlimitedAstBudget, kUnlimitedAstBudget);
      ASSERT_TRUE(parsed.has_value());
      collect_patterns(parsed->root.root(), patterns);
    }
  }
  ASSERT_FALSE(patterns.empty());
  int built = 0;
  for (const std::string& p : patterns) {
    SCOPED_TRACE("pattern " + p);
    for (auto text : {translate_ecma_body(p), translate_ecma_pattern(p, false)}) {
      if (!text) continue;  // outside the supported subset: nothing reaches the regex road
      expect_same_as_reference(*text);
      ++built;
    }
  }
  EXPECT_GT(built, 20);
}

}  // namespace
}  // namespace velquarix
