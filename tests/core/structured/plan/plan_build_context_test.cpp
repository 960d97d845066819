/*
 * Checks the plan budget that structured planning draws on, plus a few helpers built beside it.
 * charge_plan_bytes and reserve_plan_bytes succeed while charged + held + reserved plus the amount
 * stays within limits.plan_bytes. When it does not, they report the would-be total as the observed
 * value; an overflowing sum is reported as an allocation error instead, and the counters stay
 * untouched on any failure. release_plan_bytes gives reserved bytes back, and held bytes count
 * toward the limit without ever being charged. The remaining tests cover schedule_node's dedup and
 * range checks, the IR error builders, the node table's Unplanned fallback and the retained-size
 * formula of a byte automaton.
 */
#include "core/structured/plan/plan_build_context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/automaton/regex_road.hpp"
#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/string_plan.hpp"
#include "core/structured/plan/structured_limits.hpp"
#include "core/structured/plan/structured_plan.hpp"

namespace velquarix {
namespace {

// Only an all-ones plan limit lets a sum fail by overflow alone rather than by passing the limit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The default plan_bytes, as BuiltInValues asserts.
constexpr std::uint64_t kPlanBytes = 67'108'864;

// A context with charged + held + reserved = plan_bytes - 10.
PlanBuildContext nearly_full() {
  // 40,000,000 charged plus 4,100,000 held leaves 23,008,854 reserved to reach the limit less 10.
  PlanBuildContext c;
  c.charged = 40'000'000;
  c.held = 41 * 100'000;
  c.reserved = kPlanBytes - 10 - c.charged - c.held;
  return c;
}

// A budget refusal: observed is the total the call would have reached, and maximum is the default
// limit.
void expect_plan_bytes_error(const EngineError& e, std::uint64_t observed) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "structured engine resource limit exceeded");
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, LimitKind::PlanBytes);
  EXPECT_EQ(e.limit->observed, observed);
  EXPECT_EQ(e.limit->maximum, kPlanBytes);
  EXPECT_FALSE(e.observed.has_value());
}

// An overflowing sum carries no limit record, which tells it apart from a budget refusal.
void expect_allocation_error(const EngineError& e) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "structured plan allocation");
  EXPECT_FALSE(e.limit.has_value());
  EXPECT_FALSE(e.observed.has_value());
}

// Compares only the three budget counters, the ones a refused call must not move.
void expect_same(const PlanBuildContext& a, const PlanBuildContext& b) {
  EXPECT_EQ(a.charged, b.charged);
  EXPECT_EQ(a.held, b.held);
  EXPECT_EQ(a.reserved, b.reserved);
}

TEST(StructuredLimits, BuiltInValues) {
  const StructuredLimits l;
  EXPECT_EQ(l.plan_bytes, 67'108'864u);
  EXPECT_EQ(l.session_bytes, 8'388'608u);
  EXPECT_EQ(l.document_bytes, 16'777'216u);
  EXPECT_EQ(l.key_bytes, 1'048'576u);
  EXPECT_EQ(l.string_bytes, 16'777'216u);
  EXPECT_EQ(l.number_bytes, 1'024u);
  EXPECT_EQ(l.active_validators, 4'096u);
  EXPECT_EQ(l.canonical_bytes, 33'554'432u);
  EXPECT_EQ(l.undo_entries, 1'048'576u);
  EXPECT_EQ(l.mask_work, 50'000'000u);
  EXPECT_EQ(l.mask_scratch_bytes, 1'048'576u);
  EXPECT_EQ(l.mask_memo_bytes, 65'536u);
  EXPECT_EQ(l.recursion_depth, 512u);
  EXPECT_EQ(l.dynamic_scope_depth, 256u);
  EXPECT_EQ(l.property_count, 100'000u);
  EXPECT_EQ(l.array_length, 1'000'000u);
}

// Both ops are driven through a pointer to the counter each one grows. 10 bytes fill the nearly
// full context exactly, and one more gives 67,108,864 + 1 as observed.
TEST(PlanBudget, UpToTheBudgetThenOneByteMoreFails) {
  struct Case {
    std::string_view name;
    Result<void> (*op)(PlanBuildContext&, std::uint64_t);
    std::uint64_t PlanBuildContext::* grows;
  };
  const Case cases[] = {{"charge", charge_plan_bytes, &PlanBuildContext::charged},
                        {"reserve", reserve_plan_bytes, &PlanBuildContext::reserved}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlanBuildContext c = nearly_full();
    const std::uint64_t start = c.*k.grows;
    ASSERT_TRUE(k.op(c, 10).has_value());
    EXPECT_EQ(c.*k.grows, start + 10);
    const PlanBuildContext before = c;
    auto r = k.op(c, 1);
    ASSERT_FALSE(r.has_value());
    expect_plan_bytes_error(r.error(), 67'108'865);
    // The refused call changed none of the counters.
    expect_same(c, before);
  }
}

// The limit is all ones, so each case fails only by overflow, at a different one of the three
// additions, and both ops report the allocation error.
TEST(PlanBudget, OverflowingSumIsTheAllocationError) {
  struct Case {
    std::uint64_t charged, held, reserved, amount;
  };
  constexpr Case kCases[] = {
      {1, 0, 0, kMax},  // + amount
      {kMax, 1, 0, 0},  // charged + held
      {0, kMax, 1, 0},  // + reserved
  };
  for (const auto& k : kCases) {
    PlanBuildContext c;
    c.limits.plan_bytes = kMax;
    c.charged = k.charged;
    c.held = k.held;
    c.reserved = k.reserved;
    const PlanBuildContext before = c;
    auto charged = charge_plan_bytes(c, k.amount);
    auto reserved = reserve_plan_bytes(c, k.amount);
    ASSERT_FALSE(charged.has_value());
    ASSERT_FALSE(reserved.has_value());
    expect_allocation_error(charged.error());
    expect_allocation_error(reserved.error());
    expect_same(c, before);
  }
}

TEST(PlanBudget, ReleaseGivesBackAndAnOverReleaseFails) {
  PlanBuildContext c;
  ASSERT_TRUE(reserve_plan_bytes(c, 100).has_value());
  ASSERT_TRUE(release_plan_bytes(c, 60).has_value());
  EXPECT_EQ(c.reserved, 40u);
  // Former fault: an over-release wrapped `reserved` round and lifted the budget.
  auto r = release_plan_bytes(c, 41);
  // Releasing 41 of 40 reserved bytes is refused as a plan-bytes error with observed at the uint64
  // maximum, and reserved stays at 40.
  ASSERT_FALSE(r.has_value());
  expect_plan_bytes_error(r.error(), kMax);
  EXPECT_EQ(c.reserved, 40u);
  ASSERT_TRUE(release_plan_bytes(c, 40).has_value());
  EXPECT_EQ(c.reserved, 0u);
}

// 820 held plus 180 charged meets the 1,000 limit exactly. charged counts only the 180, and one
// more byte is refused at 1,001.
TEST(PlanBudget, HeldBytesCountButAreNeverCharged) {
  PlanBuildContext c;
  c.limits.plan_bytes = 1'000;
  c.held = 41 * 20;  // 820
  ASSERT_TRUE(charge_plan_bytes(c, 180).has_value());
  EXPECT_EQ(c.charged, 180u);
  auto r = charge_plan_bytes(c, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().limit->observed, 1'001u);
  EXPECT_EQ(r.error().limit->maximum, 1'000u);
}

// visited has three entries, so ids 3 and 0xFFFFFFFF are dropped, and a second call for 1 finds it
// already visited. The worklist keeps first-scheduled order.
TEST(PlanBudget, ScheduleNodeOnceAndOnlyInRange) {
  PlanBuildContext c;
  c.visited.assign(3, 0);
  schedule_node(c, 1);
  schedule_node(c, 1);  // already scheduled
  schedule_node(c, 3);  // past the node count
  schedule_node(c, 0xFFFF'FFFF);
  schedule_node(c, 0);
  EXPECT_EQ(c.worklist, (std::vector<NodeId>{1, 0}));
  EXPECT_EQ(c.visited, (std::vector<std::uint8_t>{1, 1, 0}));
}

// The malformed builder puts its detail in observed, and the unsupported builder puts it in
// keyword. copy_plan_name keeps multibyte UTF-8 bytes as given.
TEST(PlanErrors, BuildersCarryTheirTexts) {
  const EngineError m = malformed_structured_ir("string enum is empty");
  EXPECT_EQ(m.code, ErrorCode::Malformed);
  EXPECT_EQ(m.stage, Stage::L3);
  EXPECT_EQ(m.message, "invalid structured IR");
  EXPECT_EQ(m.observed, std::optional<std::string>("string enum is empty"));
  EXPECT_FALSE(m.keyword || m.pointer || m.limit);

  const EngineError u = unsupported_structured("this node shape");
  EXPECT_EQ(u.code, ErrorCode::Unsupported);
  EXPECT_EQ(u.stage, Stage::L3);
  EXPECT_EQ(u.message, "construct not yet supported by the incremental structured engine");
  EXPECT_EQ(u.keyword, std::optional<std::string>("this node shape"));
  EXPECT_FALSE(u.observed || u.pointer || u.limit);

  auto name = copy_plan_name("caf\xc3\xa9");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "caf\xc3\xa9");
}

// Any index past the table returns one shared Unplanned entry, the same object for 2 and for
// 0xFFFFFFFF.
TEST(NodePlanTable, LookupPastTheTableIsUnplanned) {
  StructuredPlan plan;
  plan.nodes.emplace_back(NodePlan::Reference{1});
  plan.nodes.emplace_back(NodePlan::Negation{0});
  EXPECT_EQ(plan.node(0).kind(), NodePlanKind::Reference);
  EXPECT_EQ(plan.node(1).kind(), NodePlanKind::Negation);
  EXPECT_EQ(plan.node(2).kind(), NodePlanKind::Unplanned);
  EXPECT_EQ(&plan.node(2), &plan.node(0xFFFF'FFFF));
  EXPECT_EQ(NodePlan{}.kind(), NodePlanKind::Unplanned);
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// One JSON number with optional JSON whitespace around it: the lexeme of a Number plan.
constexpr std::string_view kNumberLexeme =
    "[\\x20\\x09\\x0A\\x0D]*-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?"
    "[\\x20\\x09\\x0A\\x0D]*";

// Heap bytes follow (states + 1) * 4 + edges * 8 + states * 41. That gives 8 + 0 + 41 = 49 for the
// dead state alone, and 60 + 520 + 574 = 1,154 for the number lexeme.
TEST(DfaRetainedBytes, FormulaOverTheAutomatonTables) {
  struct Case {
    std::string_view regex;
    std::uint64_t states, classes, edges, heap;
  };
  // The arrays' reserved capacity: at least 4 per row offset (states + 1), 8 per edge and
  // (1 + 8 + 32) per state, exactly that for a copy, which reserves what it holds. The class map
  // and member lists lie in the record itself.
  constexpr Case kCases[] = {
      // Accepts nothing: the dead state alone, one class.
      {"[^\\x00-\\xff]", 1, 1, 0, 49},
      {kNumberLexeme, 14, 19, 65, 1'154},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.regex);
    auto dfa = from_regex(k.regex);
    ASSERT_TRUE(dfa.has_value());
    EXPECT_EQ(dfa->state_count(), k.states);
    EXPECT_EQ(dfa->class_count(), k.classes);
    EXPECT_EQ(dfa->edge_count(), k.edges);
    // The built automaton may hold spare capacity, so this is only a lower bound; its copy
    // reserves exactly the formula.
    EXPECT_GE(dfa_heap_bytes(*dfa), k.heap);
    EXPECT_EQ(dfa_retained_bytes(*dfa), sizeof(ByteDfa) + dfa_heap_bytes(*dfa));
    const ByteDfa copy = *dfa;
    EXPECT_EQ(dfa_heap_bytes(copy), k.heap);
    EXPECT_EQ(dfa_retained_bytes(copy), sizeof(ByteDfa) + k.heap);
  }
  auto number = from_regex(kNumberLexeme);
  ASSERT_TRUE(number.has_value());
  EXPECT_TRUE(number->matches(" -12.5e3 "));
  // A leading zero followed by more digits is not a JSON number.
  EXPECT_FALSE(number->matches("012"));
}

}  // namespace
}  // namespace velquarix
