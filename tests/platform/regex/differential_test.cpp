// The engine against a second matcher: std::regex (ECMAScript grammar, whole-input match) on
// random patterns from the dialects' common subset, over every short string of a small
// alphabet. The two must agree on the language.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "platform/regex/regex_engine.hpp"
#include "regex_test_support.hpp"

namespace velquarix::regex {
namespace {

void compare_languages(std::uint32_t seed, int count, int depth, bool anchors) {
  std::mt19937 rng(seed);
  const std::vector<std::string> inputs = test_support::all_strings("abc\n", 4);
  int compared = 0;
  for (int i = 0; i < count; ++i) {
    const std::string pattern = test_support::random_pattern(rng, depth, anchors);
    SCOPED_TRACE(pattern);
    auto dfa = build_dense_dfa(pattern);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    // The breadth-first executor keeps the reference polynomial on nested repetitions.
    const std::regex reference(pattern,
                               std::regex::ECMAScript | std::regex_constants::__polynomial);
    for (const std::string& input : inputs) {
      ASSERT_EQ(test_support::full_match(*dfa, input), std::regex_match(input, reference))
          << "input \"" << input << "\"";
      ++compared;
    }
  }
  EXPECT_EQ(compared, count * static_cast<int>(inputs.size()));
}

TEST(RegexDifferential, AgreesWithStdRegex) {
  compare_languages(20240611, 300, 4, false);
}

TEST(RegexDifferential, AgreesWithStdRegexWithAnchors) {
  compare_languages(99, 150, 4, true);
}

}  // namespace
}  // namespace velquarix::regex
