// Size limits: the NFA size is known exactly before emission, and every limit fails as a
// size-limit failure with its own text.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/regex/nfa.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/regex_engine.hpp"
#include "regex_test_support.hpp"

namespace velquarix::regex {
namespace {

TEST(RegexLimits, HugeCountsFailBeforeExpansion) {
  // Each of these would need gigabytes of NFA; the size is computed (saturating) from the tree,
  // so they fail without emitting a state.
  for (const std::string_view pattern :
       {"a{4294967295}", "(?:a{65536}){65536}", "(?:(?:(?:a{4294967295}){4294967295}){9}){9}",
        "[ab]{2000000,}", "(?:ab|cd){0,4294967295}", "(?:a{5000}){5000}"}) {
    SCOPED_TRACE(pattern);
    auto dfa = build_dense_dfa(pattern);
    ASSERT_FALSE(dfa);
    EXPECT_EQ(dfa.error().kind(), ErrorKind::NfaSizeLimit);
    EXPECT_TRUE(dfa.error().is_size_limit());
    EXPECT_EQ(dfa.error().to_string(),
              "error compiling the NFA: the NFA would exceed its size limit of 16777216 bytes");
  }
}

TEST(RegexLimits, NfaMeasureIsExact) {
  // Compared on random trees: the measured size is what emission produces, and a limit of
  // exactly that many bytes admits the pattern while one byte less refuses it.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const std::string pattern = test_support::random_pattern(rng, 5, true);
    SCOPED_TRACE(pattern);
    auto ast = detail::parse(pattern, {});
    ASSERT_TRUE(ast) << ast.error().to_string();
    const detail::NfaSize size = detail::measure_nfa(*ast);
    Limits exact;
    exact.nfa_bytes = size.bytes();
    auto nfa = detail::compile_nfa(*ast, exact);
    ASSERT_TRUE(nfa);
    EXPECT_EQ(nfa->states.size(), size.states);
    EXPECT_EQ(nfa->transitions.size(), size.transitions);
    EXPECT_EQ(nfa->alternates.size(), size.alternates);
    EXPECT_EQ(nfa->memory_bytes(), size.bytes());
    Limits short_by_one;
    short_by_one.nfa_bytes = size.bytes() - 1;
    EXPECT_FALSE(detail::compile_nfa(*ast, short_by_one));
  }
}

TEST(RegexLimits, ShrunkLimitsFailWithTheirKind) {
  struct Case {
    std::string_view pattern;
    Limits limits;
    ErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"abcdef",
       {.nfa_bytes = 100},
       ErrorKind::NfaSizeLimit,
       "error compiling the NFA: the NFA would exceed its size limit of 100 bytes"},
      {"(?:[ab]*a[ab]{8})",
       {.dfa_bytes = 1000},
       ErrorKind::DfaSizeLimit,
       "error determinizing the DFA: the DFA would exceed its size limit of 1000 bytes"},
      {"(?:[ab]*a[ab]{8})",
       {.determinize_bytes = 4096},
       ErrorKind::DeterminizeSizeLimit,
       "error determinizing the DFA: determinization would exceed its size limit of 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto dfa = build_dense_dfa(c.pattern, {.mode = SyntaxMode::Bytes, .limits = c.limits});
    ASSERT_FALSE(dfa);
    EXPECT_EQ(dfa.error().kind(), c.kind);
    EXPECT_TRUE(dfa.error().is_size_limit());
    EXPECT_EQ(dfa.error().to_string(), c.text);
    // The same pattern builds under the default limits.
    EXPECT_TRUE(build_dense_dfa(c.pattern));
  }
}

TEST(RegexLimits, NamedSetsAreStoredOnceAndDistinctSetsCount) {
  // A hundred copies of \w share one stored set.
  const Config unicode{.mode = SyntaxMode::Unicode};
  auto one = detail::parse(R"(\w)", unicode);
  std::string words;
  for (int i = 0; i < 100; ++i) words += R"(\w|[\w]|)";
  auto many = detail::parse(words, unicode);
  ASSERT_TRUE(one && many);
  EXPECT_GT(one->ranges.size(), 100u);
  EXPECT_EQ(many->ranges.size(), one->ranges.size());
  // Distinct large sets are held to the NFA limit while the pattern is read.
  auto big = build_dense_dfa(R"([\w+][\w\-])",
                             {.mode = SyntaxMode::Unicode, .limits = {.nfa_bytes = 8192}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::NfaSizeLimit);
  EXPECT_EQ(big.error().description(), "error parsing the pattern");
  auto wide = build_dense_dfa("(?s:.){0,2000}", {.limits = {.determinize_bytes = 20000}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), ErrorKind::DeterminizeSizeLimit);
}

TEST(RegexLimits, DefaultDfaLimitRefusesAWideAutomaton) {
  // 65,538 states of [ab]*a[ab]{14}, and a literal of all 256 bytes that gives every byte a
  // class of its own: 257 columns of 4 bytes per state pass 64 MiB before the last state.
  std::string pattern = "(?:[ab]*a[ab]{14})(?:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    pattern += "\\x";
    pattern += kHex[b >> 4];
    pattern += kHex[b & 15];
  }
  pattern += ")?";
  auto dfa = build_dense_dfa(pattern);
  ASSERT_FALSE(dfa);
  EXPECT_EQ(dfa.error().kind(), ErrorKind::DfaSizeLimit);
  EXPECT_TRUE(dfa.error().is_size_limit());
  EXPECT_EQ(dfa.error().to_string(),
            "error determinizing the DFA: the DFA would exceed its size limit of 67108864 bytes");
}

}  // namespace
}  // namespace velquarix::regex
