/*
 * Tests the planner for an intersection of string branches. string_intersection_applies decides
 * from the branches' shapes whether a branch list takes this road. plan_string_intersection then
 * keeps the tightest length bounds, intersects the branches' patterns and subtracts negated
 * constants and patterns. It reserves bytes in PlanBuildContext for each branch and for each
 * automaton before building it. combine_pattern_automata forms the product automaton, and errors
 * name the kind of branch that was refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/string_plan.hpp"
#include "tests/core/structured/plan/structured_test_support.hpp"

namespace velquarix {
namespace {

using testing::HandIr;

// A run of n 'a' bytes, so a case sets its pattern weight in bytes directly.
std::string pattern_of(std::size_t bytes) {
  return std::string(bytes, 'a');
}

// One row: a name for the trace, the expected answer and a builder that adds nodes to a fresh
// HandIr.
struct AppliesCase {
  std::string_view name;
  bool want;
  // Builds the branches into `h` and returns them.
  std::vector<NodeId> (*build)(HandIr& h);
};

// The rows pin the thresholds. Three patterns alone, or two totalling 140 bytes, are refused but
// accepted with a negation, while 128 bytes alone is accepted. With a negation, ten one-byte
// patterns are refused and nine accepted, and a single 2,049-byte pattern is refused.
const AppliesCase kAppliesCases[] = {
    {"three 50-byte patterns (K = 3)", false,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(pattern_of(50)), h.string(pattern_of(50)),
                                  h.string(pattern_of(50))};
     }},
    {"three 50-byte patterns and a negation", true,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(pattern_of(50)), h.string(pattern_of(50)),
                                  h.string(pattern_of(50)), h.negation(h.string_const("x"))};
     }},
    {"two 70-byte patterns (W = 140)", false,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(pattern_of(70)), h.string(pattern_of(70))};
     }},
    {"two 70-byte patterns and a negation", true,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(pattern_of(70)), h.string(pattern_of(70)),
                                  h.negation(h.string_const("x"))};
     }},
    {"two 64-byte patterns (W = 128)", true,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(pattern_of(64)), h.string(pattern_of(64))};
     }},
    {"ten one-byte patterns and a negation", false,
     [](HandIr& h) {
       std::vector<NodeId> out;
       for (int i = 0; i < 10; ++i) out.push_back(h.string("a"));
       out.push_back(h.negation(h.string_const("x")));
       return out;
     }},
    {"nine one-byte patterns and a negation", true,
     [](HandIr& h) {
       std::vector<NodeId> out;
       for (int i = 0; i < 9; ++i) out.push_back(h.string("a"));
       out.push_back(h.negation(h.string_const("x")));
       return out;
     }},
    {"pattern weight above 2,048 with a negation", false,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(pattern_of(2'049)), h.negation(h.string_const("x"))};
     }},
    {"canonical body patterns count nothing", true,
     [](HandIr& h) {
       std::vector<NodeId> out;
       // Twelve canonical body patterns with length bounds are accepted; as a later test shows,
       // they add bounds but no automaton.
       for (int i = 0; i < 12; ++i) out.push_back(h.string(JSON_STRING_BODY_PATTERN, 1, 9));
       return out;
     }},
    {"negated pattern counts as a pattern and a negation", true,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(JSON_STRING_BODY_PATTERN),
                                  h.negation(h.string(pattern_of(200)))};
     }},
    {"per-character any-character branch", true,
     [](HandIr& h) {
       return std::vector<NodeId>{h.string(JSON_STRING_CHAR_PATTERN, 1, 4, Charset::PerChar)};
     }},
    {"branch id past the nodes", false,
     [](HandIr& h) { return std::vector<NodeId>{h.string("a"), 99}; }},
    {"a number branch", false,
     [](HandIr& h) { return std::vector<NodeId>{h.string("a"), h.node(node::Number{})}; }},
    {"a negated string with a length bound", false,
     [](HandIr& h) { return std::vector<NodeId>{h.string("a"), h.negation(h.string("b", 2))}; }},
    {"a negated negation", false,
     [](HandIr& h) {
       // Only one level of negation is accepted; a negated negation answers false.
       return std::vector<NodeId>{h.string("a"), h.negation(h.negation(h.string("b")))};
     }},
    {"a negated constant outside the blob", false,
     [](HandIr& h) {
       // A constant whose reference starts at 9,999, beyond the blob HandIr has written, is
       // refused here rather than raised as an error.
       return std::vector<NodeId>{h.string("a"),
                                  h.negation(h.node(node::StringConst{StrRef{9'999, 1}}))};
     }},
    {"a pattern outside the blob", false,
     [](HandIr& h) {
       return std::vector<NodeId>{h.node(node::String{StrRef{9'999, 3}, {}, {}, Charset::Body})};
     }},
    // Former faults.
    {"former fault: no branches makes no string plan (an empty allOf admits 5)", false,
     [](HandIr&) { return std::vector<NodeId>{}; }},
    {"former fault: negated constants alone make no string plan (they admit 5)", false,
     [](HandIr& h) {
       // With only negated constants and no positive branch, the answer is false.
       return std::vector<NodeId>{h.negation(h.string_const("a")), h.negation(h.string_const("b"))};
     }},
    {"former fault: a per-character pattern is never dropped", false,
     [](HandIr& h) {
       // A per-character pattern beside a negation is refused rather than dropped like the
       // canonical body pattern.
       return std::vector<NodeId>{h.string("[a-c]", 1, 3, Charset::PerChar),
                                  h.negation(h.string_const("x"))};
     }},
    {"former fault: a negated repeated pattern is never dropped", false,
     [](HandIr& h) {
       // Likewise a negated pattern in the repeated charset is refused.
       return std::vector<NodeId>{h.string("b"),
                                  h.negation(h.string("[a-c]", {}, {}, Charset::Repeated))};
     }},
};

TEST(StringIntersectionApplies, Table) {
  for (const AppliesCase& k : kAppliesCases) {
    SCOPED_TRACE(k.name);
    // A fresh HandIr per row, so node ids from one row never reach another.
    HandIr h;
    const std::vector<NodeId> branches = k.build(h);
    EXPECT_EQ(string_intersection_applies(h.ir, branches), k.want);
  }
}

// Forwards to plan_string_intersection to keep the tests short.
Result<NodePlan::String> plan(HandIr& h, const std::vector<NodeId>& branches, PlanBuildContext& c) {
  return plan_string_intersection(h.ir, branches, c);
}

TEST(StringIntersectionPlan, TightestBoundsWithoutPattern) {
  HandIr h;
  // Bounds 2..9 and 5..7 meet at 5..7: the larger minimum and the smaller maximum.
  const std::vector<NodeId> branches{h.string(JSON_STRING_BODY_PATTERN, 2, 9),
                                     h.string(JSON_STRING_BODY_PATTERN, 5, 7)};
  ASSERT_TRUE(string_intersection_applies(h.ir, branches));
  PlanBuildContext c;
  auto p = plan(h, branches, c);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->min_length, 5u);
  EXPECT_EQ(p->max_length, std::optional<std::uint32_t>(7));
  // Canonical body patterns add no automaton, so only the length bounds remain.
  EXPECT_FALSE(p->pattern.has_value());
  // 648 a branch stays reserved: the caller restores the reservation.
  EXPECT_EQ(c.reserved, 2u * 648);
  EXPECT_EQ(c.charged, 0u);
}

TEST(StringIntersectionPlan, PatternMinusAConstant) {
  HandIr h;
  // Lower-case words of length at least one, minus the exact string "x".
  const std::vector<NodeId> branches{h.string("[a-z]+", 1), h.negation(h.string_const("x"))};
  ASSERT_TRUE(string_intersection_applies(h.ir, branches));
  PlanBuildContext c;
  auto p = plan(h, branches, c);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->min_length, 1u);
  EXPECT_FALSE(p->max_length.has_value());
  ASSERT_TRUE(p->pattern.has_value());
  for (std::string_view s : {"a", "y", "xx", "ax", "xa", "abc"})
    EXPECT_TRUE(p->pattern->matches(s)) << s;
  // "" fails the + of the pattern, "A" and "a1" leave the character class, and "x" is the
  // subtracted constant.
  for (std::string_view s : {"x", "", "A", "a1"}) EXPECT_FALSE(p->pattern->matches(s)) << s;
  // Branches, both pattern estimates ("[a-z]+" and "\x{78}", 6 bytes each), the product's list,
  // its members' retained bytes and its working room.
  EXPECT_GT(c.reserved, 2u * 648 + 2 * (128 * 6 + 648) + 16 + 4'194'304);
}

TEST(StringIntersectionPlan, NegatedConstantsAloneStartFromAnyString) {
  // string_intersection_applies keeps such an Intersection off this road; called directly, the
  // first operand is "(?s:.)*".
  HandIr h;
  const std::vector<NodeId> branches{h.negation(h.string_const("x")),
                                     h.negation(h.string_const("caf\xc3\xa9"))};
  PlanBuildContext c;
  auto p = plan(h, branches, c);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->pattern.has_value());
  // Every string other than the two constants passes, including ones that extend a constant or
  // share a prefix with it.
  for (std::string_view s : {"", "y", "xx", "cafe", "caf\xc3\xa9s", "\xe2\x82\xac"}) {
    EXPECT_TRUE(p->pattern->matches(s)) << s;
  }
  // Besides the two constants, the lone byte 0xFF is refused by the any-string start.
  for (std::string_view s : {"x", "caf\xc3\xa9", "\xff"}) EXPECT_FALSE(p->pattern->matches(s)) << s;
}

TEST(StringIntersectionPlan, FormerFaultNegatedAnyStringAdmitsNoString) {
  struct Case {
    std::string_view name;
    std::string_view pattern;
    Charset charset;
  };
  constexpr Case kCases[] = {
      {"canonical body pattern", JSON_STRING_BODY_PATTERN, Charset::Body},
      {"per-character any character", JSON_STRING_CHAR_PATTERN, Charset::PerChar},
      {"repeated any character", JSON_STRING_CHAR_PATTERN, Charset::Repeated},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    HandIr h;
    // Each any-string pattern, in each charset, is negated against [a-z]*, so the negation removes
    // every string.
    const std::vector<NodeId> branches{h.string("[a-z]*"),
                                       h.negation(h.string(k.pattern, {}, {}, k.charset))};
    ASSERT_TRUE(string_intersection_applies(h.ir, branches));
    PlanBuildContext c;
    auto p = plan(h, branches, c);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(p->pattern.has_value());
    // Matching none of "", "a" and "zz" shows the whole of [a-z]* was removed, not a part.
    for (std::string_view s : {"", "a", "zz"}) EXPECT_FALSE(p->pattern->matches(s)) << s;
  }
}

TEST(StringIntersectionPlan, ErrorsOfTheBranches) {
  struct Case {
    std::string_view name;
    std::vector<NodeId> (*build)(HandIr& h);
    EngineError want;
  };
  // Bad blob references and non-UTF-8 constants are malformed IR, while a non-string branch and a
  // branch id past the nodes are both reported as unsupported.
  const Case cases[] = {
      {"negated constant outside the blob",
       [](HandIr& h) {
         return std::vector<NodeId>{h.negation(h.node(node::StringConst{StrRef{9'999, 1}}))};
       },
       malformed_structured_ir("negative string const literal")},
      {"negated constant that is not UTF-8",
       [](HandIr& h) { return std::vector<NodeId>{h.negation(h.string_const("\xc3"))}; },
       malformed_structured_ir("negative string const literal")},
      {"pattern outside the blob",
       [](HandIr& h) {
         return std::vector<NodeId>{h.node(node::String{StrRef{9'999, 3}, {}, {}, Charset::Body})};
       },
       malformed_structured_ir("string pattern string reference")},
      {"a number branch",
       [](HandIr& h) { return std::vector<NodeId>{h.string("a"), h.node(node::Number{})}; },
       unsupported_structured("non-string intersection branch")},
      {"a branch past the nodes", [](HandIr& h) { return std::vector<NodeId>{h.string("a"), 7}; },
       unsupported_structured("non-string intersection branch")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HandIr h;
    const std::vector<NodeId> branches = k.build(h);
    PlanBuildContext c;
    auto p = plan(h, branches, c);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), k.want);
  }
}

TEST(StringIntersectionPlan, EveryAutomatonWaitsForItsReservation) {
  HandIr h;
  const std::vector<NodeId> branches{h.string("[a-z]+"), h.string("[a-m]+")};
  // The branches' 1,296 bytes and the first pattern's 1,416 fit; the second's do not.
  PlanBuildContext c;
  // The limit is 1,296 for two branches, plus 1,416 for the first pattern and 100 spare, giving
  // 2,812; the second pattern's 1,416 would need 4,128.
  c.limits.plan_bytes = 2 * 648 + (128 * 6 + 648) + 100;
  auto p = plan(h, branches, c);
  ASSERT_FALSE(p.has_value());
  // The error reports the total with the second reservation made, 4,128, so the check comes before
  // that automaton is built.
  EXPECT_EQ(p.error(), plan_bytes_error(2 * 648 + 2 * (128 * 6 + 648), c.limits.plan_bytes));
  // Both patterns fit but the product's working room does not.
  PlanBuildContext d;
  // 4,000,000 covers both patterns but not the product's working room of 4,194,304, so the
  // observed value exceeds that room.
  d.limits.plan_bytes = 4'000'000;
  auto q = plan(h, branches, d);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message, "structured engine resource limit exceeded");
  EXPECT_GT(q.error().limit->observed, 4'194'304u);
}

TEST(CombinePatternAutomata, ZeroOneAndMany) {
  PlanBuildContext c;
  // No automata combine to a success holding no automaton.
  auto none = combine_pattern_automata({}, ProductMode::All, c);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto a = from_regex_unicode("a+");
  auto b = from_regex_unicode("[ab]{2}");
  ASSERT_TRUE(a && b);
  std::vector<ByteDfa> one;
  one.push_back(*a);
  // A single automaton comes back as it is and reserves nothing.
  auto single = combine_pattern_automata(std::move(one), ProductMode::All, c);
  ASSERT_TRUE(single.has_value() && single->has_value());
  EXPECT_TRUE((*single)->matches("aaa"));
  EXPECT_EQ(c.reserved, 0u);

  std::vector<ByteDfa> two;
  two.push_back(*a);
  two.push_back(*b);
  // The members as they are held (a copy reserves exactly what it holds).
  const std::uint64_t retained = dfa_retained_bytes(two[0]) + dfa_retained_bytes(two[1]);
  auto both = combine_pattern_automata(std::move(two), ProductMode::All, c);
  ASSERT_TRUE(both.has_value() && both->has_value());
  // The All product accepts only strings both take: "aa" is in both, "ab" leaves a+, and "aaa" is
  // longer than two bytes.
  EXPECT_TRUE((*both)->matches("aa"));
  EXPECT_FALSE((*both)->matches("ab"));
  EXPECT_FALSE((*both)->matches("aaa"));
  // The reservation is 16 for the product's list, plus the members' retained bytes and the working
  // room.
  EXPECT_EQ(c.reserved, 16 + retained + 4'194'304);
}

}  // namespace
}  // namespace velquarix
