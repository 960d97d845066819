// The bracketed shuffle in one pass against the two-step road (the shuffle automaton, then the
// concatenation between the texts): wherever it answers, the very same automaton; and the shapes
// where it must leave the work to that road.

#include "core/automaton/bracketed_shuffle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "automaton_test_support.hpp"
#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/shuffle.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kRounds = 60;
#else
constexpr int kRounds = 600;
#endif

ByteDfa regex(std::string_view text) {
  return testing_support::regex_dfa(text);
}
using testing_support::pointers;

// The two-step road: nothing when either step refuses.
std::optional<ByteDfa> two_steps(std::span<const ByteDfa* const> members,
                                 std::span<const std::uint8_t> required, const ByteDfa& separator,
                                 const ByteDfa& open, const ByteDfa& close) {
  auto body = shuffle_dfa(members, required, separator);
  if (!body) return std::nullopt;
  const ByteDfa* const parts[] = {&open, &*body, &close};
  auto whole = concat_dfa(parts);
  if (!whole) return std::nullopt;
  return std::move(*whole);
}

TEST(BracketedShuffle, EqualsTheTwoStepRoadWhereverItAnswers) {
  // Object members as the compiler writes them, and pieces that overlap each other, the
  // separator or the texts around them.
  const std::vector<std::string_view> member_pool = {
      R"("a"[ \t\n\r]*:[ \t\n\r]*(0|[1-9][0-9]{0,3}))",
      R"("b"[ \t\n\r]*:[ \t\n\r]*(true|false))",
      R"("ab"[ \t\n\r]*:[ \t\n\r]*"[a-z]{0,3}")",
      R"("ac"[ ]*:[ ]*\[[ ]*\])",
      "a",
      "ab",
      "[a-c]x",
      "b[0-9]*",
      "x,",
      "[a-z]{1,3}",
      ",a",
      "[\\x80-\\xff]b",
      "(?:ab|a)c?",
      "[^,]",
      " a",
      "\\}a",
  };
  const std::vector<std::string_view> separators = {
      ",", "[ ]*,[ ]*", ",,?", "[ \t\n\r]*,[ \t\n\r]*", "a?,",
  };
  const std::vector<std::string_view> opens = {
      "\\{", "\\{[ ]*", "[ ]*\\{[ ]*", "\\{[ \t\n\r]*", "x?\\{", "\\{a*",
  };
  const std::vector<std::string_view> closes = {
      "\\}", "[ ]*\\}", "[ ]*\\}[ ]*", "[ \t\n\r]*\\}", ",?\\}",
  };
  std::mt19937 rng(2026);
  int answered = 0;
  int declined = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t n = rng() % 5;
    std::vector<ByteDfa> members;
    std::vector<std::uint8_t> required;
    for (std::size_t i = 0; i < n; ++i) {
      // Mostly compiler-shaped members, so that whole objects are common.
      const std::size_t pick = rng() % 3 == 0 ? rng() % member_pool.size() : rng() % 4;
      members.push_back(regex(member_pool[pick]));
      required.push_back(static_cast<std::uint8_t>(rng() % 2));
    }
    const ByteDfa sep = regex(separators[rng() % separators.size()]);
    const ByteDfa open = regex(opens[rng() % opens.size()]);
    const ByteDfa close = regex(closes[rng() % closes.size()]);
    const auto ms = pointers(members);
    SCOPED_TRACE(round);
    const auto fast = bracketed_shuffle_dfa(ms, required, sep, open, close);
    if (!fast) {
      ++declined;
      continue;
    }
    ++answered;
    const auto slow = two_steps(ms, required, sep, open, close);
    ASSERT_TRUE(slow.has_value()) << "answered where the two steps refuse";
    testing_support::expect_identical_dfa(*fast, *slow, "bracketed shuffle");
    testing_support::expect_dfa_invariants(*fast);
  }
  EXPECT_GE(answered, kRounds / 3);
  EXPECT_GE(declined, 1);
}

TEST(BracketedShuffle, HeadAndValuePairsEqualTheirConcatenation) {
  const std::vector<std::string_view> heads = {
      R"("a"[ \t\n\r]*:[ \t\n\r]*)",
      R"("b"[ ]*:[ ]*)",
      R"("ab":)",
      R"("a" ?: ?)",
  };
  const std::vector<std::string_view> values = {
      "(0|[1-9][0-9]{0,3})",
      "true|false",
      R"("[a-z ]{0,3}")",
      "\\[[ ]*\\]",
      "-?[0-9]+",
      // Values that start with what an accepting head still reads: not read apart.
      " a",
      "[ ]*x",
      ":",
  };
  const ByteDfa sep = regex("[ \t\n\r]*,[ \t\n\r]*");
  const ByteDfa open = regex("\\{[ \t\n\r]*");
  const ByteDfa close = regex("[ \t\n\r]*\\}");
  std::mt19937 rng(77);
  int answered = 0;
  int apart = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t n = 1 + rng() % 4;
    std::vector<ByteDfa> head_dfas;
    std::vector<ByteDfa> value_dfas;
    std::vector<std::uint8_t> required;
    for (std::size_t i = 0; i < n; ++i) {
      head_dfas.push_back(regex(heads[rng() % heads.size()]));
      value_dfas.push_back(regex(values[rng() % values.size()]));
      required.push_back(static_cast<std::uint8_t>(rng() % 2));
    }
    std::vector<ShuffleMember> pairs;
    std::vector<ByteDfa> members;
    bool all_apart = true;
    for (std::size_t i = 0; i < n; ++i) {
      pairs.push_back({&head_dfas[i], &value_dfas[i]});
      all_apart = all_apart && reads_apart(head_dfas[i], value_dfas[i]);
      const ByteDfa* const parts[] = {&head_dfas[i], &value_dfas[i]};
      auto member = concat_dfa(parts);
      ASSERT_TRUE(member.has_value());
      members.push_back(std::move(*member));
    }
    SCOPED_TRACE(round);
    apart += all_apart ? 1 : 0;
    const auto fast = bracketed_shuffle_dfa(pairs, required, sep, open, close);
    if (!all_apart) {
      EXPECT_FALSE(fast.has_value()) << "answered for a pair that does not read apart";
      continue;
    }
    if (!fast) continue;
    ++answered;
    const auto ms = pointers(members);
    const auto slow = two_steps(ms, required, sep, open, close);
    ASSERT_TRUE(slow.has_value()) << "answered where the two steps refuse";
    testing_support::expect_identical_dfa(*fast, *slow, "pairs");
    // Every merge taken for a candidate first: the confirmation refuses the false ones and the
    // fall back gives the same automaton.
    const auto colliding =
        detail::bracketed_shuffle_dfa_colliding(pairs, required, sep, open, close);
    ASSERT_TRUE(colliding.has_value());
    testing_support::expect_identical_dfa(*colliding, *slow, "colliding hashes");
  }
  EXPECT_GE(answered, apart / 2);
  EXPECT_GE(apart, kRounds / 8);
}

TEST(BracketedShuffle, LeavesTheShapesItCannotBeSureOfToTheTwoSteps) {
  const ByteDfa open = regex("\\{[ ]*");
  const ByteDfa close = regex("[ ]*\\}");
  const ByteDfa sep = regex(",");
  const ByteDfa key = regex(R"("k":[0-9])");
  const std::vector<std::uint8_t> one_required = {1};
  struct Case {
    const char* what;
    std::vector<ByteDfa> members;
    ByteDfa separator;
    ByteDfa open;
  };
  std::vector<Case> cases;
  // The opening text may go on where a member starts: a state would need two configurations.
  cases.push_back({"opening overlaps a member", {}, regex(","), regex("\\{a*")});
  cases.back().members.push_back(regex("ab"));
  // A member that accepts the empty text, and a separator that does.
  cases.push_back({"empty member word", {}, regex(","), regex("\\{")});
  cases.back().members.push_back(regex("(ab)?"));
  cases.push_back({"empty separator word", {}, regex(",?"), regex("\\{")});
  cases.back().members.push_back(regex("ab"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ms = pointers(c.members);
    EXPECT_FALSE(bracketed_shuffle_dfa(ms, one_required, c.separator, c.open, close).has_value());
  }
  // Past the shuffle's size estimate the two steps give the estimate's refusal.
  std::vector<ByteDfa> many;
  std::vector<std::uint8_t> flags;
  for (int i = 0; i < 10; ++i) {
    many.push_back(regex("\"k" + std::to_string(i) + "\":[0-9]{1,3}"));
    flags.push_back(0);
  }
  const auto ms = pointers(many);
  EXPECT_FALSE(bracketed_shuffle_dfa(ms, flags, sep, open, close).has_value());
  EXPECT_FALSE(shuffle_dfa(ms, flags, sep).has_value());
  // A count of flags that differs from the members is the two steps' error to report.
  const ByteDfa* const single[] = {&key};
  const std::vector<std::uint8_t> two_flags = {1, 0};
  EXPECT_FALSE(bracketed_shuffle_dfa(single, two_flags, sep, open, close).has_value());
}

}  // namespace
}  // namespace velquarix
