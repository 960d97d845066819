// from_regex against the first materialisation (regex_road_reference.hpp) over the same engine
// automaton: identical tables, or the same error, on random patterns of both syntax modes, on
// the texts the compiler writes (integer ranges, strings, numbers, member heads), on patterns
// whose automata hold states that cannot reach acceptance, and at the state cap.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/automaton/integer_range_regex.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "platform/regex/regex_engine.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"
#include "tests/core/automaton/regex_road_reference.hpp"
#include "tests/platform/regex/regex_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::reference_materialize;

void expect_same_as_reference(const std::string& text, bool unicode = false) {
  SCOPED_TRACE((unicode ? "unicode: " : "bytes: ") + text.substr(0, 300));
  regex::Config config;
  config.mode = unicode ? regex::SyntaxMode::Unicode : regex::SyntaxMode::Bytes;
  auto engine = regex::build_dense_dfa(text, config);
  auto got = unicode ? from_regex_unicode(text) : from_regex(text);
  if (!engine) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), regex_build_error(engine.error()));
    return;
  }
  auto want = reference_materialize(*engine);
  ASSERT_EQ(got.has_value(), want.has_value())
      << (got ? fmt_engine_error(want.error()) : fmt_engine_error(got.error()));
  if (!want) {
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  testing_support::expect_identical_dfa(*got, *want, "regex road");
}

TEST(RegexRoadDifferential, RandomPatternsInBothModes) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kPatterns = 150;
#else
  constexpr int kPatterns = 800;
#endif
  std::mt19937 rng(1606);
  for (int i = 0; i < kPatterns; ++i) {
    // Anchors in the middle of a pattern leave states that can never reach acceptance.
    const bool anchors = i % 2 == 1;
    const std::string pattern = regex::test_support::random_pattern(rng, 4, anchors);
    expect_same_as_reference(pattern, false);
    expect_same_as_reference(pattern, true);
  }
}

TEST(RegexRoadDifferential, CompilerTexts) {
  const std::string w = R"([\x20\x09\x0A\x0D]*)";
  std::vector<std::string> texts = {
      "",
      std::string(JSON_STRING_BODY_PATTERN),
      w + "\"" + std::string(JSON_STRING_BODY_PATTERN) + "\"" + w,
      R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)",
      "(?:true|false)",
      w + "(?:true|false)" + w,
      "null",
      R"("active")" + w + ":" + w,
      R"("a\\b\"c")" + w + ":" + w,
      w + "," + w,
      R"(\[)" + w,
      w + R"(\})" + w,
      R"x("(?:[A-Z]{3}-[0-9]{4})")x",
      "(?:word0|word1|word2|word10|word11)",
      "(?:[ab]*a[ab]{10})",  // 2,049 states
  };
  std::mt19937_64 rng(31);
  for (int i = 0; i < 60; ++i) {
    std::int64_t lo = static_cast<std::int64_t>(rng() >> (rng() % 64));
    std::int64_t hi = static_cast<std::int64_t>(rng() >> (rng() % 64));
    if (rng() % 2 == 0) lo = -lo;
    if (rng() % 4 == 0) hi = -hi;
    if (lo > hi) std::swap(lo, hi);
    texts.push_back(integer_range_regex(lo, hi));
    texts.push_back(integer_range_regex(std::nullopt, hi));
    texts.push_back(w + integer_range_regex(lo, std::nullopt) + w);
  }
  texts.push_back(integer_range_regex(1, 2'147'483'647));
  texts.push_back(integer_range_regex(std::nullopt, std::nullopt));
  for (const std::string& text : texts) expect_same_as_reference(text);
}

TEST(RegexRoadDifferential, StatesThatCannotReachAcceptance) {
  const std::vector<std::string> patterns = {
      R"([^\x00-\xff])",               // nothing at all
      R"(a[^\x00-\xff])",              // a start that leads nowhere
      R"((?:a|b[^\x00-\xff])c)",       // one branch dies
      R"(ab$c|abd)",                   // an end assertion in the middle
      R"(x*$y|x+z)",                   //
      R"((?:a^b)*c)",                  // a start assertion in a loop
      R"((?:[ab]*c[^\x00-\xff])|ab)",  // a dead loop beside a live word
      R"(.*\xff[^\x00-\xff]|\xfe)",
  };
  for (const std::string& p : patterns) {
    expect_same_as_reference(p, false);
    expect_same_as_reference(p, true);
  }
}

TEST(RegexRoadDifferential, UnicodeClassesAndTheStateCap) {
  for (const char* p : {R"(\p{L}{1,3})", R"([^a]+)", R"(\w+@\w+)", R"((?s:.){2})", "é|ü"}) {
    expect_same_as_reference(p, true);
  }
  // Past the state cap both refuse with the materialisation-limit error.
  expect_same_as_reference("(?:[ab]*a[ab]{14})");
}

}  // namespace
}  // namespace velquarix
