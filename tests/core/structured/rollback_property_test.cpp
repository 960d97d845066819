// Rollback equivalence: a state that takes random pushes, pops and journalled charges (some of
// them overrunning the budget) and is then rolled back equals a twin that never saw them.

#include <gtest/gtest.h>

#include <random>

#include "session_test_support.hpp"

namespace velquarix {
namespace {

constexpr NodeId kPushable[] = {
    test::kObject, test::kRegular, test::kUniqueArray, test::kRefToRegular,  test::kUnplanned,
    test::kString, test::kNumber,  test::kNamesObject, test::kOtherResource, test::kCombinator};

// One token's worth of journalled changes, driven by `rng`; failures are part of the run.
void random_token(SessionState& s, std::mt19937_64& rng, int ops) {
  for (int i = 0; i < ops; ++i) {
    switch (rng() % 6) {
      case 0:
      case 1:
        (void)push_child_frame(s, kPushable[rng() % std::size(kPushable)]);
        break;
      case 2:
        if (s.frames.size() > 1) (void)pop_frame(s);
        break;
      case 3: {
        // A journalled charge, the way a handler grows an evaluated set: reserve the entry, charge,
        // journal what was actually charged, change. One in four overruns the budget.
        if (!reserve_undo(s, 1)) break;
        const std::uint64_t words = rng() % 4 == 0 ? 3000 + rng() % 3000 : 1 + rng() % 32;
        const std::uint64_t before = s.meter.current;
        (void)charge_session_bytes(s, 8 * words);
        push_undo(s, UndoEntry{UndoEntry::EvaluatedRepresentation{
                         AnnotationTarget{AnnotationTarget::Kind::RootObject, 0}, s.root_target.set,
                         s.meter.current - before}});
        s.root_target.set.kind = EvaluatedSet::Kind::Heap;
        s.root_target.set.words.assign(words, rng());
        break;
      }
      case 4:
        if (!reserve_undo(s, 1)) break;
        push_undo(s, UndoEntry{UndoEntry::ValueComplete{s.value_complete}});
        s.value_complete ^= 1;
        break;
      case 5:
        s.bytes_consumed += 1 + rng() % 3;
        s.accepting ^= 1;
        break;
    }
  }
}

struct TwinRun {
  test::Tree tree;
  SessionState state;
};

// The same committed prefix for every seed: a state that already holds frames, scopes and charges.
TwinRun prefixed_run(std::uint64_t seed) {
  test::Tree tree(test::make_test_plan(/*dynamic_scopes=*/true), 256);
  auto state = tree.state(test::kObject);
  EXPECT_TRUE(state.has_value());
  state->limits.session_bytes = 48 * 1024;
  std::mt19937_64 rng(seed);
  random_token(*state, rng, 12);
  commit_checkpoint(*state);
  return TwinRun{std::move(tree), std::move(*state)};
}

TEST(RollbackProperty, RolledBackStateEqualsItsUntouchedTwin) {
  int exhausted_runs = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    TwinRun subject = prefixed_run(seed);
    const TwinRun twin = prefixed_run(seed);
    ASSERT_EQ(test::state_digest(subject.state), test::state_digest(twin.state));

    const Checkpoint cp = take_checkpoint(subject.state);
    std::mt19937_64 rng(seed * 7919);
    random_token(subject.state, rng, 10 + static_cast<int>(seed % 40));
    exhausted_runs += subject.state.meter.exhausted && !cp.meter_exhausted;
    rollback_to_checkpoint(subject.state, cp);

    EXPECT_EQ(test::state_digest(subject.state), test::state_digest(twin.state));
    EXPECT_EQ(test::free_scope_nodes(*subject.tree.table),
              test::free_scope_nodes(*twin.tree.table));
  }
  // The runs did meet the budget: the exhausted flag was restored, not merely never set.
  EXPECT_GT(exhausted_runs, 20);
}

}  // namespace
}  // namespace velquarix
