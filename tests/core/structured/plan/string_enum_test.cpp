/*
 * Checks plan_string_enum and the three queries that walk its result. A run of string literals in
 * SchemaIR must be strictly sorted. It becomes one byte buffer with count+1 offsets, and its size
 * is charged to PlanBuildContext. narrow_enum_range then keeps the contiguous sub-range of
 * candidates whose byte at a position matches. enum_literal_complete and enum_literal_continues
 * say whether the consumed bytes end a literal or can go on. A seeded random test compares
 * narrowing with a linear scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/string_plan.hpp"
#include "tests/core/structured/plan/structured_test_support.hpp"

namespace velquarix {
namespace {

using testing::HandIr;

// The IR carries only a literal table, so each test controls exactly which literals a run can see.
SchemaIR ir_with_literals(std::initializer_list<ScalarLit> literals) {
  SchemaIR ir;
  ir.literals.assign(literals.begin(), literals.end());
  return ir;
}

// Plans the whole table as one run from index 0. A failure is recorded as a non-fatal expectation
// and an empty plan is returned, so the calling test goes on and its later checks fail.
NodePlan::StringEnum plan_of(std::initializer_list<ScalarLit> literals) {
  const SchemaIR ir = ir_with_literals(literals);
  PlanBuildContext c;
  auto plan = plan_string_enum(ir, 0, static_cast<std::uint32_t>(ir.literals.size()), c);
  EXPECT_TRUE(plan.has_value());
  return plan.has_value() ? std::move(*plan) : NodePlan::StringEnum{};
}

TEST(StringEnumPlan, LayoutAndCharge) {
  // Literal 0 is outside the run, so the run's start is honoured.
  const SchemaIR ir = ir_with_literals(
      {ScalarLit::integer(3), ScalarLit::str("a"), ScalarLit::str("ab"), ScalarLit::str("b")});
  PlanBuildContext c;
  c.charged = 100;
  // Run start 1, count 3: "a", "ab" and "b" are concatenated into a a b b, and literal i spans
  // offsets[i] to offsets[i+1], so the four offsets 0, 1, 3, 4 close the last literal.
  auto plan = plan_string_enum(ir, 1, 3, c);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->literal_bytes, (std::vector<std::uint8_t>{'a', 'a', 'b', 'b'}));
  EXPECT_EQ(plan->literal_offsets, (std::vector<std::uint32_t>{0, 1, 3, 4}));
  // Bytes 4, plus 4 per literal and 4.
  EXPECT_EQ(c.charged, 100u + 4 + 12 + 4);
  // Building the enum only charges; nothing is left reserved.
  EXPECT_EQ(c.reserved, 0u);
}

TEST(StringEnumPlan, NarrowingOfABAndB) {
  const NodePlan::StringEnum plan =
      plan_of({ScalarLit::str("a"), ScalarLit::str("ab"), ScalarLit::str("b")});
  // At position 0 byte 'a' keeps "a" and "ab" (indices 0 and 1), so the range is {0, 2}; because
  // the literals are sorted, the matches always form one contiguous range here.
  EXPECT_EQ(narrow_enum_range(plan, 0, 3, 0, 'a'), (EnumRange{0, 2}));
  // Within {0, 2} at position 1 only "ab" has a byte, so "a" drops out and {1, 2} remains.
  EXPECT_EQ(narrow_enum_range(plan, 0, 2, 1, 'b'), (EnumRange{1, 2}));
  EXPECT_EQ(narrow_enum_range(plan, 0, 3, 0, 'b'), (EnumRange{2, 3}));
  EXPECT_EQ(narrow_enum_range(plan, 0, 3, 0, 'c'), std::nullopt);
  // "a" has no byte at position 1 and "ab" has 'b' there, so nothing is left.
  EXPECT_EQ(narrow_enum_range(plan, 0, 2, 1, 'a'), std::nullopt);
  // After one byte a: the consumed bytes are the literal a, and ab continues.
  EXPECT_TRUE(enum_literal_complete(plan, 0, 2, 1));
  EXPECT_TRUE(enum_literal_continues(plan, 0, 2, 1));
  // After ab: complete, nothing further.
  EXPECT_TRUE(enum_literal_complete(plan, 1, 2, 2));
  EXPECT_FALSE(enum_literal_continues(plan, 1, 2, 2));
  // Nothing consumed: not complete (no empty literal), continues.
  EXPECT_FALSE(enum_literal_complete(plan, 0, 3, 0));
  EXPECT_TRUE(enum_literal_continues(plan, 0, 3, 0));
}

TEST(StringEnumPlan, SingleLiteralRangeNarrowsOnlyOnItsByte) {
  const NodePlan::StringEnum plan =
      plan_of({ScalarLit::str("a"), ScalarLit::str("ab"), ScalarLit::str("b")});
  // A one-literal range {1, 2} ("ab") stays itself while each byte matches, and empties once the
  // byte differs or the position passes its two bytes.
  EXPECT_EQ(narrow_enum_range(plan, 1, 2, 0, 'a'), (EnumRange{1, 2}));
  EXPECT_EQ(narrow_enum_range(plan, 1, 2, 1, 'b'), (EnumRange{1, 2}));
  EXPECT_EQ(narrow_enum_range(plan, 1, 2, 1, 'c'), std::nullopt);
  EXPECT_EQ(narrow_enum_range(plan, 1, 2, 2, 'b'), std::nullopt);  // past its end
  // Range {0, 1} holds only "a", which has no byte at position 1.
  EXPECT_EQ(narrow_enum_range(plan, 0, 1, 1, 'b'), std::nullopt);
}

TEST(StringEnumPlan, QueriesRefuseInconsistentInput) {
  const NodePlan::StringEnum plan = plan_of({ScalarLit::str("a"), ScalarLit::str("b")});
  EXPECT_EQ(narrow_enum_range(plan, 1, 1, 0, 'a'), std::nullopt);  // empty range
  EXPECT_EQ(narrow_enum_range(plan, 2, 1, 0, 'a'), std::nullopt);  // reversed
  EXPECT_EQ(narrow_enum_range(plan, 0, 3, 0, 'a'), std::nullopt);  // past the count
  EXPECT_FALSE(enum_literal_complete(plan, 0, 3, 1));
  EXPECT_FALSE(enum_literal_continues(plan, 1, 1, 0));
  // A default plan has no literals, so even range {0, 1} is past its count.
  const NodePlan::StringEnum empty;
  EXPECT_EQ(narrow_enum_range(empty, 0, 1, 0, 'a'), std::nullopt);
  EXPECT_FALSE(enum_literal_complete(empty, 0, 1, 0));
  // Offsets past the bytes, or decreasing: that literal is too short.
  NodePlan::StringEnum broken;
  broken.literal_bytes = {'a', 'b'};
  // Literal 0 spans 0..1 and is sound; literal 1 ends at 9, past the two bytes; literal 2 runs
  // from 9 back to 0.
  broken.literal_offsets = {0, 1, 9, 0};
  // Even at position 0, where 'b' does sit at offset 1, literal 1 is refused because its end lies
  // past the buffer.
  EXPECT_EQ(narrow_enum_range(broken, 1, 2, 0, 'b'), std::nullopt);
  EXPECT_FALSE(enum_literal_complete(broken, 1, 2, 8));
  EXPECT_FALSE(enum_literal_continues(broken, 0, 3, 0));
  // A range that touches only the sound literal 0 still narrows normally.
  EXPECT_EQ(narrow_enum_range(broken, 0, 1, 0, 'a'), (EnumRange{0, 1}));
}

TEST(StringEnumPlan, MalformedRuns) {
  struct Case {
    std::vector<ScalarLit> literals;
    std::uint32_t start, count;
    std::string_view detail;
  };
  // Each case must fail with its exact detail. "ab" before "a" fails because a prefix must sort
  // before its extension, and equal neighbours fail because the order is strict. Start 1 with one
  // literal runs past the table, and start 0xFFFF'FFFF with count 2 has an end beyond 32 bits;
  // both are a bad run.
  const Case cases[] = {
      {{ScalarLit::str("b"), ScalarLit::str("a")}, 0, 2, "string enum is not strictly sorted"},
      {{ScalarLit::str("a"), ScalarLit::str("a")}, 0, 2, "string enum is not strictly sorted"},
      {{ScalarLit::str("ab"), ScalarLit::str("a")}, 0, 2, "string enum is not strictly sorted"},
      {{ScalarLit::str("a"), ScalarLit::integer(1)},
       0,
       2,
       "string enum contains a non-string literal"},
      {{ScalarLit::str("a")}, 1, 0, "string enum is empty"},
      {{ScalarLit::str("a")}, 1, 1, "string enum literal run"},
      {{ScalarLit::str("a")}, 0xFFFF'FFFF, 2, "string enum literal run"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.detail);
    SchemaIR ir;
    ir.literals = k.literals;
    PlanBuildContext c;
    auto plan = plan_string_enum(ir, k.start, k.count, c);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), malformed_structured_ir(k.detail));
    // A refused run charges nothing, so a failed plan leaves the budget as it found it.
    EXPECT_EQ(c.charged, 0u);
  }
}

TEST(StringEnumPlan, BudgetIsTestedBeforeAllocating) {
  const SchemaIR ir = ir_with_literals({ScalarLit::str("abc"), ScalarLit::str("d")});
  PlanBuildContext c;
  c.limits.plan_bytes = 1'000;
  c.charged = 985;  // needs 4 + 8 + 4 = 16
  // The error reports the total the charge would reach, 1,001, against the limit of 1,000.
  auto plan = plan_string_enum(ir, 0, 2, c);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), plan_bytes_error(1'001, 1'000));
  // The charge is unchanged after the refusal, so the budget is tested before anything is added.
  EXPECT_EQ(c.charged, 985u);
  c.charged = 984;
  // From 984 the total lands exactly on 1,000, which is accepted, so reaching the limit itself is
  // allowed.
  ASSERT_TRUE(plan_string_enum(ir, 0, 2, c).has_value());
  EXPECT_EQ(c.charged, 1'000u);
}

// The reference: the candidates of (lo, hi) whose byte at p is b, by a linear scan.
std::optional<EnumRange> scan_range(const std::vector<std::string>& lits, std::uint32_t lo,
                                    std::uint32_t hi, std::uint64_t p, std::uint8_t b) {
  // The first match fixes lo and each later match moves hi one past itself; a literal shorter than
  // p+1 never matches.
  std::optional<EnumRange> out;
  for (std::uint32_t i = lo; i < hi; ++i) {
    if (lits[i].size() > p && static_cast<std::uint8_t>(lits[i][p]) == b) {
      if (!out) out = EnumRange{i, i};
      out->hi = i + 1;
    }
  }
  return out;
}

TEST(StringEnumPlan, NarrowingAgreesWithALinearScan) {
  // A fixed seed, so every run replays the same 300 rounds.
  std::mt19937 rng(40);
  for (int round = 0; round < 300; ++round) {
    // Literals over a small alphabet (with a high byte), so prefixes and ties abound.
    std::set<std::string> set;
    // Up to 24 distinct literals of length 0 to 4 over three bytes. There are 121 such strings, so
    // the loop always reaches its count, and the empty string may be among them.
    const int want = 1 + static_cast<int>(rng() % 24);
    while (static_cast<int>(set.size()) < want) {
      std::string s;
      const int len = static_cast<int>(rng() % 5);
      for (int i = 0; i < len; ++i) s += "ab\xc3"[rng() % 3];
      set.insert(s);
    }
    // std::set orders std::string by char_traits<char>, which compares as unsigned char, so 0xC3
    // sorts after 'b' and the vector is in the strict byte order plan_string_enum accepts.
    const std::vector<std::string> lits(set.begin(), set.end());
    SchemaIR ir;
    for (const auto& s : lits) ir.literals.push_back(ScalarLit::str(s));
    PlanBuildContext c;
    auto plan = plan_string_enum(ir, 0, static_cast<std::uint32_t>(lits.size()), c);
    ASSERT_TRUE(plan.has_value());
    // Follow a random literal (or a near miss) byte by byte from the full range.
    std::string target = lits[rng() % lits.size()];
    // In one round of three, one extra byte is appended, so the walk can run past the end of every
    // literal.
    if (rng() % 3 == 0) target += "ab\xc3"[rng() % 3];
    EnumRange range{0, static_cast<std::uint32_t>(lits.size())};
    for (std::uint64_t p = 0; p < target.size(); ++p) {
      for (const std::uint8_t b :
           {std::uint8_t{'a'}, std::uint8_t{'b'}, std::uint8_t{0xC3}, std::uint8_t{0}}) {
        EXPECT_EQ(narrow_enum_range(*plan, range.lo, range.hi, p, b),
                  scan_range(lits, range.lo, range.hi, p, b));
      }
      const auto next =
          narrow_enum_range(*plan, range.lo, range.hi, p, static_cast<std::uint8_t>(target[p]));
      // Stop once the target leaves every literal; range keeps the last nonempty one.
      if (!next) break;
      range = *next;
      const std::string consumed = target.substr(0, p + 1);
      // In a sorted range whose members share the first p+1 bytes, the shortest literal comes
      // first, so complete holds exactly when literal lo equals the consumed prefix.
      EXPECT_EQ(enum_literal_complete(*plan, range.lo, range.hi, p + 1),
                lits[range.lo] == consumed);
      EXPECT_EQ(enum_literal_continues(*plan, range.lo, range.hi, p + 1),
                std::any_of(lits.begin() + range.lo, lits.begin() + range.hi,
                            [&](const std::string& s) { return s.size() > p + 1; }));
    }
  }
}

}  // namespace
}  // namespace velquarix
