// The engine's worst cases: short patterns that once took seconds or minutes to determinize.
// Each row either builds (its state count is asserted) or is refused with the limit that stops
// it; times are measured by bench/regex_worst_case_bench.cpp, never here. Also: repetitions of
// empty-width bodies keep one copy, the closure cache agrees with a direct NFA simulation, and
// Unicode properties of strings are refused by name.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "nfa_simulation.hpp"
#include "platform/regex/nfa.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/regex_engine.hpp"
#include "regex_test_support.hpp"
#include "worst_case_patterns.hpp"

namespace velquarix::regex {
namespace {

using test_support::full_match;

// Rows refused by a limit use all of it (a fraction of a second in Release); the sanitizer
// build, many times slower, leaves them to the Release run of the same test.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kRunHeavyRows = false;
#else
constexpr bool kRunHeavyRows = true;
#endif

using test_support::WorstCase;

// The shared table, and one row only the test asserts.
std::vector<WorstCase> worst_cases() {
  std::vector<WorstCase> rows = test_support::worst_case_patterns();
  rows.push_back({"", "(?:(?:$|^)(?:)){4294967295,}", SyntaxMode::Unicode, 3, ErrorKind::Syntax});
  return rows;
}

void check_row(const WorstCase& row) {
  SCOPED_TRACE(row.pattern.substr(0, 80));
  auto dfa = build_dense_dfa(row.pattern, {.mode = row.mode});
  if (row.states != 0) {
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    EXPECT_EQ(dfa->state_count(), row.states);
    return;
  }
  ASSERT_FALSE(dfa) << dfa->state_count() << " states";
  EXPECT_EQ(dfa.error().kind(), row.refusal) << dfa.error().to_string();
  EXPECT_TRUE(dfa.error().is_size_limit());
}

TEST(RegexWorstCase, RowsThatBuild) {
  for (const WorstCase& row : worst_cases()) {
    if (row.states != 0) check_row(row);
  }
}

TEST(RegexWorstCase, RowsThatAreRefused) {
  if (!kRunHeavyRows) GTEST_SKIP() << "each refused row spends a whole limit; run in Release";
  for (const WorstCase& row : worst_cases()) {
    if (row.states == 0) check_row(row);
  }
}

TEST(RegexWorstCase, WorkLimitFailsAsASizeLimit) {
  // The same refusal under a small limit, cheap enough for every build; the pattern builds
  // under the default limit.
  const std::string_view pattern = "(?:[ab]*a[ab]{8})";
  auto dfa = build_dense_dfa(pattern, {.limits = {.determinize_work = 20000}});
  ASSERT_FALSE(dfa);
  EXPECT_EQ(dfa.error().kind(), ErrorKind::DeterminizeWorkLimit);
  EXPECT_TRUE(dfa.error().is_size_limit());
  EXPECT_EQ(dfa.error().to_string(),
            "error determinizing the DFA: determinization would exceed its work limit of 20000 "
            "steps");
  auto fine = build_dense_dfa(pattern);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->state_count(), 1026u);
}

TEST(RegexWorstCase, EmptyWidthBodiesKeepOneCopy) {
  // Each pattern builds the very automaton of its one-copy form.
  struct Case {
    std::string_view pattern, one_copy;
  };
  const Case cases[] = {
      {"a(?:){4294967295}b", "a(?:)b"},
      {"a(?:|){3,9}b", "a(?:|)b"},
      {"a(?:|){0,9}b", "a(?:|)?b"},
      {"(?:^){0,}a", "(?:^)?a"},
      {"(?:^|$){2,}a|b", "(?:^|$)a|b"},
      {"a(?:$)+", "a(?:$)"},
      {"(?:(?:)(?:^)){1000}x", "(?:(?:)(?:^))x"},
      {R"(a(?:[^\x00-\xff]b){7})", R"(a(?:[^\x00-\xff]b))"},
      {R"(a(?:[^\x00-\xff]b){0,7})", R"(a(?:[^\x00-\xff]b)?)"},
      {"(?:(?:){9}){9}", "(?:(?:))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto many = build_dense_dfa(c.pattern);
    auto one = build_dense_dfa(c.one_copy);
    ASSERT_TRUE(many && one);
    EXPECT_TRUE(*many == *one);
  }
  // A body that can match a byte is repeated as written.
  auto counted = build_dense_dfa("(?:a|){3}");
  ASSERT_TRUE(counted);
  EXPECT_TRUE(full_match(*counted, "aaa"));
  EXPECT_FALSE(full_match(*counted, "aaaa"));
  // Repeated zero times, an empty-width body is still the empty string.
  auto none = build_dense_dfa("a(?:^){0}b");
  ASSERT_TRUE(none);
  EXPECT_TRUE(full_match(*none, "ab"));
}

// A random pattern with long epsilon chains between bytes: groups of empty alternatives,
// empty groups and optional bodies, so that the closure cache keeps (and reuses) closures.
std::string epsilon_heavy_pattern(std::mt19937& rng, int depth) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  if (depth <= 0) {
    static constexpr const char* kLeaves[] = {"a",       "b",       "[ab]", "(?:)",
                                              "(?:|||)", "(?:^|$)", "$",    "^"};
    return kLeaves[pick(8)];
  }
  switch (pick(7)) {
    case 0:
      return epsilon_heavy_pattern(rng, depth - 1) + epsilon_heavy_pattern(rng, depth - 1);
    case 1: {
      std::string chain = "(?:";
      for (int i = pick(40); i > 0; --i) chain += pick(2) ? "(?:)" : "(?:|)";
      return chain + epsilon_heavy_pattern(rng, depth - 1) + ")";
    }
    case 2:
      return "(?:" + epsilon_heavy_pattern(rng, depth - 1) + std::string(pick(10), '|') +
             epsilon_heavy_pattern(rng, depth - 1) + ")";
    case 3:
      return "(?:" + epsilon_heavy_pattern(rng, depth - 1) + ")*";
    case 4:
      return "(?:" + epsilon_heavy_pattern(rng, depth - 1) + "){" + std::to_string(pick(4)) + "," +
             std::to_string(4 + pick(4)) + "}";
    case 5:
      return "(?:" + epsilon_heavy_pattern(rng, depth - 1) + ")?";
    default:
      return epsilon_heavy_pattern(rng, 0) + epsilon_heavy_pattern(rng, depth - 1);
  }
}

TEST(RegexWorstCase, ClosureCacheAgreesWithTheNfa) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kPatterns = 120;
#else
  constexpr int kPatterns = 400;
#endif
  std::mt19937 rng(1212);
  const std::vector<std::string> inputs = test_support::all_strings("ab", 6);
  for (int i = 0; i < kPatterns; ++i) {
    const std::string pattern = epsilon_heavy_pattern(rng, 4);
    SCOPED_TRACE(pattern);
    auto dfa = build_dense_dfa(pattern);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    auto ast = detail::parse(pattern, {});
    ASSERT_TRUE(ast);
    auto nfa = detail::compile_nfa(*ast, {});
    ASSERT_TRUE(nfa);
    test_support::NfaSimulator sim(*nfa);
    for (const std::string& input : inputs) {
      ASSERT_EQ(full_match(*dfa, input), sim.accepts(input)) << "input \"" << input << "\"";
    }
  }
}

TEST(RegexWorstCase, LongEpsilonChainsInsideLoops) {
  // A loop whose body crosses tens of thousands of epsilon states before each byte. Walked
  // again after every byte, the chains alone would pass the work limit; the closure after a
  // byte is cached instead, so the 2^12 windows build with little work.
  std::string empties, bars;
  for (int i = 0; i < 30000; ++i) empties += "(?:)";
  bars.assign(16000, '|');
  for (const std::string& chain : {empties, "(?:" + bars + ")"}) {
    const std::string pattern = "(?:" + chain + "[01])*1[01]{11}";
    auto dfa = build_dense_dfa(pattern);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
    EXPECT_EQ(dfa->state_count(), 8194u);
    EXPECT_TRUE(full_match(*dfa, "0000100000000000"));
    EXPECT_FALSE(full_match(*dfa, "0001000000000000"));
  }
}

TEST(RegexWorstCase, PropertiesOfStringsAreRefusedByName) {
  const Config unicode{.mode = SyntaxMode::Unicode};
  struct Case {
    std::string_view pattern, cause;
  };
  const Case cases[] = {
      {R"(\p{RGI_Emoji})", "property of strings RGI_Emoji is not supported at byte offset 0"},
      {R"(a\p{RGI_Emoji_Flag_Sequence})",
       "property of strings RGI_Emoji_Flag_Sequence is not supported at byte offset 1"},
      {R"([\p{rgi emoji modifier sequence}x])",
       "property of strings RGI_Emoji_Modifier_Sequence is not supported at byte offset 1"},
      {R"(\P{RGI_Emoji_Tag_Sequence})",
       "property of strings RGI_Emoji_Tag_Sequence is not supported at byte offset 0"},
      {R"(\p{RGI_Emoji_ZWJ_Sequence})",
       "property of strings RGI_Emoji_ZWJ_Sequence is not supported at byte offset 0"},
      {R"(\p{Emoji_Keycap_Sequence})",
       "property of strings Emoji_Keycap_Sequence is not supported at byte offset 0"},
      {R"(\p{Basic_Emoji})", "property of strings Basic_Emoji is not supported at byte offset 0"},
      {R"(\p{RGI_Emoji=Yes})", "property of strings RGI_Emoji is not supported at byte offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto dfa = build_dense_dfa(c.pattern, unicode);
    ASSERT_FALSE(dfa);
    EXPECT_EQ(dfa.error().kind(), ErrorKind::Syntax);
    EXPECT_FALSE(dfa.error().is_size_limit());
    EXPECT_EQ(dfa.error().cause(0), c.cause);
  }
  // Properties of code points stay, the emoji ones among them.
  for (const std::string_view p :
       {R"(\p{Emoji})", R"(\p{Emoji_Presentation})", R"(\p{Extended_Pictographic})",
        R"(\p{Regional_Indicator})", R"(\p{Emoji_Modifier})", R"(\p{Block=Greek})",
        R"(\p{scx=Grek})", R"(\p{nv=0.5})", R"(\p{age=3.0})"}) {
    SCOPED_TRACE(p);
    auto dfa = build_dense_dfa(p, unicode);
    ASSERT_TRUE(dfa) << dfa.error().to_string();
  }
  auto flag_letter = build_dense_dfa(R"(\p{Regional_Indicator}{2})", unicode);
  ASSERT_TRUE(flag_letter);
  EXPECT_TRUE(full_match(*flag_letter, "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8"));  // U+1F1FA U+1F1F8
}

TEST(RegexWorstCase, RepeatedPropertyNamesAreLookedUpOnce) {
  // Many copies of one name, and of its negation, are read as fast as one, and mean the same.
  std::string pattern;
  for (int i = 0; i < 2000; ++i) pattern += i % 2 ? R"(\P{Greek}|)" : R"(\p{Greek}|)";
  pattern += "x";
  auto dfa = build_dense_dfa(pattern, {.mode = SyntaxMode::Unicode});
  ASSERT_TRUE(dfa) << dfa.error().to_string();
  auto small = build_dense_dfa(R"(\p{Greek}|\P{Greek}|x)", {.mode = SyntaxMode::Unicode});
  ASSERT_TRUE(small);
  for (const std::string_view s : {"\xce\xb1", "a", "x", "ab", ""}) {
    EXPECT_EQ(full_match(*dfa, s), full_match(*small, s)) << s;
  }
}

}  // namespace
}  // namespace velquarix::regex
