// The session's byte accounting: the meter, the growth rule, the state budget and the limits
// that guard the undo log and the recursion depth.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "session_test_support.hpp"

namespace velquarix {
namespace {

using test::kMax;

struct MeterCase {
  std::string_view why;
  ChargeMeter before;
  std::uint64_t amount;
  std::uint64_t limit;
  std::optional<std::uint64_t> fails_with;  // observed; SessionBytes with maximum `limit`
  ChargeMeter after;
};

const MeterCase kMeterCases[] = {
    {"to the limit exactly", {90, 90, 90, false}, 10, 100, std::nullopt, {100, 100, 100, false}},
    {"one byte past the limit stays charged and exhausts",
     {90, 90, 90, false},
     11,
     100,
     101,
     {101, 101, 101, true}},
    {"zero on a live meter", {5, 7, 9, false}, 0, 100, std::nullopt, {5, 7, 9, false}},
    {"zero on an exhausted meter", {101, 101, 101, true}, 0, 100, 101, {101, 101, 101, true}},
    {"one byte on an exhausted meter", {50, 101, 101, true}, 1, 100, 50, {50, 101, 101, true}},
    {"current overflows",
     {kMax - 5, kMax - 5, kMax - 5, false},
     10,
     kMax,
     kMax,
     {kMax - 5, kMax - 5, kMax - 5, true}},
    {"total overflows", {0, 10, kMax - 1, false}, 2, 100, kMax, {0, 10, kMax - 1, true}},
    {"peak keeps the earlier high", {10, 80, 80, false}, 5, 100, std::nullopt, {15, 80, 85, false}},
};

TEST(ChargeMeter, ChargeTable) {
  for (const auto& c : kMeterCases) {
    SCOPED_TRACE(c.why);
    ChargeMeter meter = c.before;
    auto r = meter.charge(c.amount, c.limit, LimitKind::SessionBytes);
    if (c.fails_with) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(),
                (StructuredRuntimeError{LimitKind::SessionBytes, *c.fails_with, c.limit}));
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(meter, c.after);
  }
}

TEST(ChargeMeter, CreditLargerThanCurrentExhaustsAndKeepsCurrent) {
  ChargeMeter meter{10, 40, 40, false};
  meter.credit(4);
  EXPECT_EQ(meter, (ChargeMeter{6, 40, 40, false}));
  meter.credit(7);
  EXPECT_EQ(meter, (ChargeMeter{6, 40, 40, true}));
  EXPECT_FALSE(meter.charge(0, 100, LimitKind::SessionBytes).has_value());
}

struct GrowthCase {
  std::string_view why;
  GrowthRequest request;
  std::uint64_t current;
  std::uint64_t limit;
  GrowthVerdict want;
};

using GK = GrowthVerdict::Kind;
const GrowthCase kGrowthCases[] = {
    {"doubles with room to spare", {8, 8, 1, 312}, 0, 1'000'000, {GK::Fits, 8}},
    {"capped by what the budget leaves", {8, 8, 1, 312}, 100, 100 + 3 * 312, {GK::Fits, 3}},
    {"minimal growth to the limit exactly", {8, 8, 1, 312}, 100, 100 + 312, {GK::Fits, 1}},
    {"one byte short: the minimal growth is the shortfall",
     {8, 8, 1, 312},
     100,
     99 + 312,
     {GK::OverBudget, 312}},
    {"needed above double", {2, 4, 10, 16}, 0, 1'000'000, {GK::Fits, 10}},
    {"room already there", {3, 8, 5, 296}, kMax, 0, {GK::Fits, 0}},
    {"from empty, exact need", {0, 0, 1, 296}, 0, 1'000, {GK::Fits, 1}},
    {"length overflows", {kMax, kMax, 1, 1}, 0, kMax, {GK::Overflow, 0}},
    {"bytes overflow", {0, 0, kMax / 2, 4}, 0, kMax, {GK::Overflow, 0}},
    {"current plus bytes overflows", {0, 0, 1, 8}, kMax - 4, kMax, {GK::Overflow, 0}},
};

TEST(GrowthRule, GrownCapacityTable) {
  for (const auto& c : kGrowthCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(grown_capacity(c.request, c.current, c.limit), c.want);
  }
}

TEST(GrowthRule, ChargedReserveLeavesArrayAndMeterOnFailure) {
  std::vector<std::uint8_t> bytes;
  ChargeMeter meter;
  ASSERT_TRUE(charged_reserve(meter, 100, bytes, 60, 1).has_value());
  EXPECT_EQ(bytes.capacity(), 60u);
  EXPECT_EQ(meter.current, 60u);
  // 41 more needs 101 bytes of 100: the shortfall is the minimal growth.
  bytes.resize(60);
  auto r = charged_reserve(meter, 100, bytes, 41, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::SessionBytes, 41, 100}));
  EXPECT_EQ(bytes.capacity(), 60u);
  EXPECT_EQ(meter, (ChargeMeter{60, 60, 60, false}));
  // 40 fits exactly; doubling is capped at what is left.
  ASSERT_TRUE(charged_reserve(meter, 100, bytes, 40, 1).has_value());
  EXPECT_EQ(bytes.capacity(), 100u);
  EXPECT_EQ(meter.current, 100u);
  // An exhausted meter refuses before the storage grows.
  ChargeMeter spent{5, 5, 5, true};
  std::vector<std::uint8_t> other;
  r = charged_reserve(spent, 100, other, 1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::SessionBytes, 5, 100}));
  EXPECT_EQ(other.capacity(), 0u);
}

// A state with an undo log of exactly `n` full slots.
SessionState state_with_full_undo_log(const test::Tree& tree, std::uint64_t n = 8) {
  auto state = tree.state(test::kRegular);
  EXPECT_TRUE(state.has_value());
  EXPECT_TRUE(reserve_undo(*state, n).has_value());
  for (std::uint64_t i = 0; i < n; ++i) push_undo(*state, UndoEntry{UndoEntry::ValueComplete{0}});
  EXPECT_EQ(state->undo.capacity(), std::max<std::uint64_t>(n, kJournalKeptSlots));
  return std::move(*state);
}

// The journal grows by doubling and is charged to the tree's journal allowance, never to the
// meter: what the session retains is what its committed bytes leave.
TEST(UndoLog, GrowthDoublesOrStopsAtTheJournalAllowance) {
  test::Tree tree(test::make_test_plan());
  {
    // The first slots of a log are kept free of charge.
    SessionState state = state_with_full_undo_log(tree);
    EXPECT_EQ(tree.budget->journal_bytes, 0u);
  }
  {
    SessionState state = state_with_full_undo_log(tree, 64);
    const std::uint64_t meter = state.meter.current;
    EXPECT_EQ(tree.budget->journal_bytes, 32u * 312);
    ASSERT_TRUE(reserve_undo(state, 1).has_value());
    EXPECT_EQ(state.undo.capacity(), 128u);
    EXPECT_EQ(tree.budget->journal_bytes, 96u * 312);  // 29,952
    EXPECT_EQ(state.meter.current, meter);
    // A commit gives the log back down to its kept slots.
    commit_checkpoint(state);
    EXPECT_EQ(state.undo.capacity(), kJournalKeptSlots);
    EXPECT_EQ(tree.budget->journal_bytes, 0u);
  }
  EXPECT_EQ(tree.budget->journal_bytes, 0u) << "a dropped state gives its journal back";
  {
    // Other logs of the tree hold all but 35 slots of the allowance.
    SessionState other = state_with_full_undo_log(tree, 32 + kJournalAllowanceSlots - 35);
    SessionState state = state_with_full_undo_log(tree, 64);
    ASSERT_TRUE(reserve_undo(state, 1).has_value());
    EXPECT_EQ(state.undo.capacity(), 67u) << "doubling stops at what the allowance leaves";
    for (int i = 0; i < 3; ++i) push_undo(state, UndoEntry{UndoEntry::ValueComplete{0}});
    auto r = reserve_undo(state, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::UndoEntries,
                                                 kJournalAllowanceSlots + 1,
                                                 kJournalAllowanceSlots}));
    EXPECT_EQ(state.undo.capacity(), 67u);
  }
}

// A log given back leaves its storage with the thread, and the next log that grows to exactly
// that many slots takes it: the masks of a session grow and give back the same logs one after
// the other. Storage of any other size is never taken, so a log's capacity, and what it is
// charged, are what a fresh allocation would give, whatever the thread kept before.
TEST(UndoLog, KeptStorageServesOnlyALogOfItsOwnSize) {
  test::Tree tree(test::make_test_plan());
  const UndoEntry* kept = nullptr;
  {
    SessionState state = state_with_full_undo_log(tree, 200);
    kept = state.undo.data();
    commit_checkpoint(state);  // gives the log back down to its kept slots
    EXPECT_EQ(state.undo.capacity(), kJournalKeptSlots);
  }
  struct Case {
    std::string_view why;
    std::uint64_t first;  // slots reserved and filled
    std::uint64_t more;   // then reserved
    std::uint64_t capacity;
    bool takes_kept;
  };
  const Case cases[] = {
      {"smaller than the kept storage: a fresh log of its own size", 100, 0, 100, false},
      {"larger: a fresh log", 300, 0, 300, false},
      {"grown to the kept size: the kept storage, entries moved in order", 100, 100, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto state = tree.state(test::kRegular);
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(reserve_undo(*state, c.first).has_value());
    for (std::uint64_t i = 0; i < c.first; ++i) {
      push_undo(*state, UndoEntry{UndoEntry::FramePopped{i}});
    }
    if (c.more > 0) {
      ASSERT_TRUE(reserve_undo(*state, c.more).has_value());
    }
    EXPECT_EQ(state->undo.capacity(), c.capacity);
    EXPECT_EQ(tree.budget->journal_bytes, journal_charge(c.capacity));
    EXPECT_EQ(state->undo.data() == kept, c.takes_kept);
    ASSERT_EQ(state->undo.size(), c.first);
    for (std::uint64_t i = 0; i < c.first; ++i) {
      const auto* entry = std::get_if<UndoEntry::FramePopped>(&state->undo[i].value);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->slot, i);
    }
    state->undo.clear();
    EXPECT_EQ(shrink_undo_log(*state, 0), journal_charge(c.capacity));
    EXPECT_EQ(state->undo.capacity(), 0u);
    EXPECT_EQ(tree.budget->journal_bytes, 0u);
  }
}

TEST(UndoLog, EntryCountLimit) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  // 1,048,577 entries would result: refused by count before any byte is reckoned.
  auto r = reserve_undo(*state, 1'048'577);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::UndoEntries, 1'048'577, 1'048'576}));
  // 1,048,576 passes the count and meets the journal allowance: the slots past the kept ones.
  r = reserve_undo(*state, 1'048'576);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::UndoEntries,
                                               1'048'576 - kJournalKeptSlots,
                                               kJournalAllowanceSlots}));
  r = reserve_undo(*state, kMax);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::UndoEntries, kMax, 1'048'576}));
  EXPECT_EQ(state->undo.capacity(), 0u);
}

TEST(SessionBudget, SlabEstimateAboveTheLimitFailsEverything) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  state->slab.nested_total = 8'388'609;
  const StructuredRuntimeError want{LimitKind::SessionBytes, kMax, 8'388'608};
  EXPECT_EQ(session_budget_left(*state).error(), want);
  EXPECT_EQ(charge_session_bytes(*state, 0).error(), want);
  EXPECT_EQ(charge_session_bytes(*state, 1).error(), want);
  EXPECT_FALSE(session_budget_allows(*state, 0));
  EXPECT_FALSE(session_budget_allows(*state, 1));
  EXPECT_FALSE(push_child_frame(*state, test::kRegular).has_value());
  EXPECT_EQ(state->frames.size(), 1u);
  EXPECT_EQ(state->leases.size(), 1u);
}

TEST(SessionBudget, ChargesAgainstSessionBytesLessTheSlab) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  // The slab's estimate counts what is live at fixed rates, whatever the arrays' capacity: 28 per
  // live entry not held for the token in flight, 784 more per counted nested state, plus the
  // nested total.
  state->slab.entries.reserve(8);
  state->slab.generations.reserve(8);
  state->slab.nested.reserve(4);
  state->slab.live_entries = 3;
  state->slab.held_entries = 1;
  state->slab.counted_states = 1;
  state->slab.nested_total = 1000;
  const std::uint64_t slab = 28 * 2 + 784 + 1000;
  EXPECT_EQ(slab_estimate(state->slab), slab);
  EXPECT_EQ(retained_bytes(*state), state->meter.current + slab);
  const std::uint64_t budget = 8'388'608 - slab;
  EXPECT_EQ(session_budget_left(*state).value(), budget);
  const std::uint64_t room = budget - state->meter.current;
  EXPECT_TRUE(session_budget_allows(*state, room));
  EXPECT_FALSE(session_budget_allows(*state, room + 1));
  EXPECT_FALSE(session_budget_allows(*state, kMax));
  auto r = charge_session_bytes(*state, room + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::SessionBytes, budget + 1, budget}));
  EXPECT_TRUE(state->meter.exhausted);
  EXPECT_FALSE(session_budget_allows(*state, 0));
  r = charge_session_bytes(*state, 1);
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::SessionBytes, budget + 1, budget}));
}

TEST(SessionState, RetainedEstimateSaturates) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  state->slab.nested_total = static_cast<unsigned __int128>(kMax) + 1;
  EXPECT_EQ(retained_bytes(*state), kMax);
  // The refresh of a parent's total: down and up again, and saturation on underflow.
  unsigned __int128 total = 500;
  state->slab.nested_total = 0;
  const std::uint64_t now = retained_bytes(*state);
  session_retained_estimate(200, *state, total);
  EXPECT_EQ(total, static_cast<unsigned __int128>(300 + now));
  total = 100;
  session_retained_estimate(200, *state, total);
  EXPECT_EQ(total, ~static_cast<unsigned __int128>(0));
}

TEST(SessionState, FreshStates) {
  test::Tree tree(test::make_test_plan());
  auto a = tree.state(test::kRegular);
  auto b = tree.state(test::kObject);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // One frame slot, one lease slot; the object's two words (required, seen) besides.
  EXPECT_EQ(a->meter.current, 296u + 16u);
  EXPECT_EQ(retained_bytes(*a), 296u + 16u);
  EXPECT_EQ(b->meter.current, 296u + 16u + 16u);
  EXPECT_EQ(b->session_id, a->session_id + 1);
  EXPECT_NE(a->hash_keys[0], b->hash_keys[0]);
  EXPECT_EQ(a->base_node, std::optional<NodeId>(test::kRegular));
  EXPECT_TRUE(a->base_valid);
  EXPECT_EQ(a->reusable, 1);
  // A reference resolves to its target; a node that admits no value gives no state.
  auto c = tree.state(test::kRefToRegular);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->base_node, std::optional<NodeId>(test::kRegular));
  auto d = tree.state(test::kUnplanned);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), (StructuredRuntimeError{LimitKind::SessionBytes, kMax, 8'388'608}));
  // A reference cycle is refused, not followed forever.
  auto e = tree.state(test::kSelfRef);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), (StructuredRuntimeError{LimitKind::RecursionDepth, kMax, 512}));
  // Every failure gave its scope node back: only a, b and c hold one.
  EXPECT_EQ(test::free_scope_nodes(*tree.table), 64u - 3u);
}

TEST(SessionState, RecursionDepthLimit) {
  test::Tree tree(test::make_test_plan());
  EXPECT_TRUE(tree.state(test::kRegular, 511).has_value());
  auto deep = tree.state(test::kRegular, 512);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), (StructuredRuntimeError{LimitKind::RecursionDepth, 513, 512}));

  // Base 500: the root frame and ten children make 11 frames; the 12th push still fits, the
  // 13th would make depth 513.
  auto state = tree.state(test::kObject, 500);
  ASSERT_TRUE(state.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(push_child_frame(*state, test::kObject).value());
  ASSERT_EQ(state->frames.size(), 11u);
  ASSERT_TRUE(push_child_frame(*state, test::kRegular).value());
  auto r = push_child_frame(*state, test::kRegular);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::RecursionDepth, 513, 512}));
  EXPECT_EQ(state->frames.size(), 12u);
  EXPECT_EQ(state->leases.size(), 12u);
  // Without dynamic scopes every frame holds one reference on the root's scope node: the push
  // hands its clone to the frame and releases nothing more (a former double release).
  EXPECT_EQ(tree.table->nodes[state->leases[0].node()].count.load(), 12u);
}

}  // namespace
}  // namespace velquarix
