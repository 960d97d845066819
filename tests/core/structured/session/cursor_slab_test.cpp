// The cursor slab's automaton cursors: handles and their generations, validator accounting,
// installs undone to a slab mark, marks across a commit, stepping and the read-only queries.

#include "core/structured/session/cursor_slab.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

using test::kMax;

// Nodes added to the shared test plan.
enum : NodeId {
  // Numbering continues after the shared plan's nodes, so its existing node ids stay valid.
  kWord = test::kNodeCount,  // the text "ab"
  kOneThenSpaces,            // "1" and trailing spaces: accepting, only whitespace continues
  kRefToWord,
  kSlabNodeCount,
};

// The default validator limit of 4096 is the limit that every handle error below reports.
std::shared_ptr<StructuredPlan> slab_plan(std::uint64_t validators = 4096,
                                          std::uint64_t session_bytes = 8'388'608) {
  auto plan = test::make_test_plan();
  // The node table is grown before the new entries are assigned. The resource table is then
  // rebuilt to the new length, with every node in resource 0.
  plan->nodes.resize(kSlabNodeCount);
  plan->nodes[kWord] = NodePlan(NodePlan::Regular{test::dfa("ab")});
  plan->nodes[kOneThenSpaces] = NodePlan(NodePlan::Regular{test::dfa("1 *")});
  plan->nodes[kRefToWord] = NodePlan(NodePlan::Reference{kWord});
  plan->node_resources.assign(kSlabNodeCount, 0);
  plan->limits.active_validators = validators;
  plan->limits.session_bytes = session_bytes;
  return plan;
}

// Checks the error's kind, its observed count and its limit all at once. A stale or unusable
// handle is reported as ActiveValidators with observed kMax.
void expect_error(const auto& result, LimitKind kind, std::uint64_t observed,
                  std::uint64_t limit) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().observed, observed);
  EXPECT_EQ(result.error().limit, limit);
}

// Releasing a cursor frees its slot and gives its validator back to the shared budget. The next
// install reuses the slot with the generation raised by one, so a handle is the pair of slot and
// generation.
TEST(CursorSlab, StaleHandlesFailEvenAfterTheirSlotIsReused) {
  test::Tree tree(slab_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  auto first = install_candidate_here(*state, kWord);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(tree.budget->active.load(), 1u);
  ASSERT_TRUE(release_cursor(state->slab, *first).has_value());
  EXPECT_EQ(tree.budget->active.load(), 0u);
  auto second = install_candidate_here(*state, kWord);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->slot, first->slot);
  EXPECT_EQ(second->generation, first->generation + 1);
  // Every handle operation refuses the old handle; the queries answer false.
  expect_error(release_cursor(state->slab, *first), LimitKind::ActiveValidators, kMax, 4096);
  expect_error(snapshot_cursor(state->slab, *first), LimitKind::ActiveValidators, kMax, 4096);
  expect_error(cursor_entry(state->slab, *first), LimitKind::ActiveValidators, kMax, 4096);
  expect_error(step_cursor(*state, *first, 'a'), LimitKind::ActiveValidators, kMax, 4096);
  CursorCounts counts;
  expect_error(count_cursors(state->slab, *first, counts), LimitKind::ActiveValidators, kMax,
               4096);
  EXPECT_FALSE(cursor_is_accepting(state->slab, *first));
  EXPECT_FALSE(cursor_can_take_value_byte(state->slab, *first));
  // Only the live reinstalled cursor counts, and as a top-level cursor, not a nested one.
  EXPECT_TRUE(count_cursors(state->slab, *second, counts).has_value());
  EXPECT_EQ(counts.live, 1u);
  EXPECT_EQ(counts.nested, 0u);
  // The void release also returns the validator, which brings the shared count back to zero.
  release_owned_cursor(*state, *second);
  EXPECT_EQ(tree.budget->active.load(), 0u);
}

// With a limit of 1, the second install would make the count 2, so it is refused. The slab's entry
// and free counts are unchanged, and the first validator stays taken.
TEST(CursorSlab, TheValidatorLimitRefusesTheSecondLiveCursor) {
  test::Tree tree(slab_plan(1));
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  auto first = install_candidate_here(*state, kWord);
  ASSERT_TRUE(first.has_value());
  const SlabMark before = mark_slab(state->slab);
  expect_error(install_candidate_here(*state, kWord), LimitKind::ActiveValidators, 2, 1);
  const SlabMark after = mark_slab(state->slab);
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(after.free_entries, before.free_entries);
  EXPECT_EQ(tree.budget->active.load(), 1u);
  ASSERT_TRUE(release_cursor(state->slab, *first).has_value());
  auto again = install_candidate_here(*state, kWord);
  ASSERT_TRUE(again.has_value());
  release_owned_cursor(*state, *again);
}

TEST(CursorSlab, UninstallRestoresTheMarkExactly) {
  test::Tree tree(slab_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  auto a = install_candidate_here(*state, kWord);
  auto b = install_candidate_here(*state, kWord);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(release_cursor(state->slab, *a).has_value());
  CursorSlab& slab = state->slab;
  // A recycled slot: its generation and epoch come back with the uninstall.
  slab.epochs[a->slot] = 7;
  const SlabMark mark = mark_slab(slab);
  ASSERT_TRUE(mark.top_free.has_value());
  auto reused = install_candidate_here(*state, kWord);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->slot, a->slot);
  EXPECT_EQ(slab.epochs[a->slot], 0u);
  // Undoing the install refills the free list, restores the slot's generation and epoch from the
  // mark, and gives the validator back. Only b then keeps one.
  ASSERT_TRUE(uninstall_cursor(slab, *reused, mark).has_value());
  const SlabMark back = mark_slab(slab);
  EXPECT_EQ(back.entries, mark.entries);
  EXPECT_EQ(back.free_entries, mark.free_entries);
  EXPECT_EQ(back.top_free, mark.top_free);
  EXPECT_EQ(slab.generations[a->slot], mark.top_generation);
  EXPECT_EQ(slab.epochs[a->slot], 7u);
  EXPECT_EQ(tree.budget->active.load(), 1u);
  // A fresh slot: the entry arrays shrink back to the mark's length.
  const SlabMark grown = mark_slab(slab);
  // c empties the free list and d appends, so `with_c` is marked after both installs.
  auto c = install_candidate_here(*state, kWord);  // takes the free slot
  auto d = install_candidate_here(*state, kWord);  // appends
  ASSERT_TRUE(c && d);
  const SlabMark with_c = mark_slab(slab);
  auto e = install_candidate_here(*state, kWord);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(slab.entries.size(), with_c.entries + 1);
  // A slot appended after the mark is removed outright, so the entry array shrinks to the mark's
  // length.
  ASSERT_TRUE(uninstall_cursor(slab, *e, with_c).has_value());
  EXPECT_EQ(slab.entries.size(), with_c.entries);
  EXPECT_TRUE(slab.free_entries.empty());
  // Only d's install grew the array, because c reused the freed slot.
  EXPECT_EQ(grown.entries + 1, with_c.entries);
  for (const CursorRef r : {*b, *c, *d}) release_owned_cursor(*state, r);
  EXPECT_EQ(tree.budget->active.load(), 0u);
}

TEST(CursorSlab, StepsMarksAndACommitThatInvalidatesOldMarks) {
  test::Tree tree(slab_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  auto cursor = install_candidate_here(*state, kRefToWord);  // the reference is followed
  ASSERT_TRUE(cursor.has_value());
  // The entry pairs a node with an automaton state. Installing on a reference follows it, so the
  // cursor watches kWord directly.
  EXPECT_EQ((*cursor_entry(state->slab, *cursor))->first, kWord);
  auto mark = snapshot_cursor(state->slab, *cursor);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(*step_cursor(*state, *cursor, 'a'), kCursorAlive);
  EXPECT_TRUE(cursor_can_take_value_byte(state->slab, *cursor));
  EXPECT_FALSE(cursor_is_accepting(state->slab, *cursor));
  const std::uint32_t after_a = (*cursor_entry(state->slab, *cursor))->second;
  // A refused byte leaves the cursor where it was.
  EXPECT_EQ(*step_cursor(*state, *cursor, 'x'), kCursorDead);
  EXPECT_EQ((*cursor_entry(state->slab, *cursor))->second, after_a);
  EXPECT_EQ(*step_cursor(*state, *cursor, 'b'), kCursorAccepting);
  EXPECT_TRUE(cursor_is_accepting(state->slab, *cursor));
  // After "ab" the automaton accepts and has no outgoing byte, so no further value byte fits.
  EXPECT_FALSE(cursor_can_take_value_byte(state->slab, *cursor));
  // Restoring the snapshot returns the cursor to its state before 'a', even though the cursor had
  // since reached acceptance.
  ASSERT_TRUE(restore_cursor(state->slab, *cursor, *mark).has_value());
  EXPECT_FALSE(cursor_is_accepting(state->slab, *cursor));
  EXPECT_EQ(*step_cursor(*state, *cursor, 'a'), kCursorAlive);
  // A commit raises the slot's epoch: a mark from before it no longer restores.
  auto before_commit = snapshot_cursor(state->slab, *cursor);
  ASSERT_TRUE(before_commit.has_value());
  // The commit raises the slot's epoch, and the snapshot's older epoch no longer matches it.
  commit_checkpoint(*state);
  expect_error(restore_cursor(state->slab, *cursor, *before_commit),
               LimitKind::ActiveValidators, kMax, 4096);
  EXPECT_FALSE(restore_cursor_mark(*state, *cursor, *before_commit));
  release_owned_cursor(*state, *cursor);
}

TEST(CursorSlab, ValueByteQueryIgnoresWhitespaceOnlyContinuations) {
  test::Tree tree(slab_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  auto cursor = install_candidate_here(*state, kOneThenSpaces);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(cursor_can_take_value_byte(state->slab, *cursor));
  EXPECT_EQ(*step_cursor(*state, *cursor, '1'), kCursorAccepting);
  // After '1' the only continuations are spaces, and those do not count as value bytes, even
  // though the cursor can still step.
  EXPECT_FALSE(cursor_can_take_value_byte(state->slab, *cursor));
  EXPECT_EQ(*step_cursor(*state, *cursor, ' '), kCursorAccepting);
  release_owned_cursor(*state, *cursor);
}

TEST(CursorSlab, InstallRefusalsLeaveSlabAndBudgetAsTheyWere) {
  {
    test::Tree tree(slab_plan());
    auto state = tree.state(test::kObject);
    ASSERT_TRUE(state.has_value());
    // Nodes no cursor can watch.
    expect_error(install_candidate_here(*state, test::kUnplanned), LimitKind::ActiveValidators,
                 kMax, 4096);
    EXPECT_FALSE(install_candidate_here(*state, test::kSelfRef).has_value());
    EXPECT_TRUE(state->slab.entries.empty());
    EXPECT_EQ(tree.budget->active.load(), 0u);
    EXPECT_TRUE(cursor_can_watch(*tree.plan, kRefToWord));
    EXPECT_FALSE(cursor_can_watch(*tree.plan, test::kString));
    EXPECT_FALSE(cursor_can_watch(*tree.plan, test::kSelfRef));
    // No open frame, no scope to install in.
    SessionState bare = init_session_state(tree.plan, tree.budget);
    expect_error(install_candidate_here(bare, kWord), LimitKind::ActiveValidators, kMax, 4096);
  }
  {
    // A budget the slab's growth would overrun.
    test::Tree tree(slab_plan(4096, 1'000'000));
    auto state = tree.state(test::kObject);
    ASSERT_TRUE(state.has_value());
    const std::uint64_t in_use = retained_bytes(*state);
    // Limits are copied into the state, so they are tightened here, after setup. 10 bytes of
    // headroom is below what one entry costs.
    state->limits.session_bytes = in_use + 10;
    // A live entry counts 28 bytes.
    expect_error(install_candidate_here(*state, kWord), LimitKind::SessionBytes, in_use + 28,
                 in_use + 10);
    EXPECT_TRUE(state->slab.entries.empty());
    EXPECT_EQ(tree.budget->active.load(), 0u);
  }
}

TEST(ValidatorGuard, DroppingAnArmedGuardGivesTheValidatorBack) {
  auto budget = std::make_shared<ValidatorBudget>();
  budget->limit = 1;
  // The guard takes one validator from the budget when it is acquired. If it is still armed when
  // dropped, it gives that validator back.
  auto guard = acquire_validator_guard(budget);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(budget->active.load(), 1u);
  expect_error(acquire_validator_guard(budget), LimitKind::ActiveValidators, 2, 1);
  drop_validator_guard(std::move(*guard));
  EXPECT_EQ(budget->active.load(), 0u);
  auto kept = acquire_validator_guard(budget);
  ASSERT_TRUE(kept.has_value());
  // Disarming hands the validator over to the caller, so dropping the guard leaves the count at 1
  // until it is released by hand.
  kept->disarm();
  drop_validator_guard(std::move(*kept));
  EXPECT_EQ(budget->active.load(), 1u);  // a disarmed guard's validator stays taken
  EXPECT_TRUE(release_validator(*budget));
  // Releasing at a count of zero reports false instead of wrapping the counter.
  EXPECT_FALSE(release_validator(*budget));  // never below zero
}

}  // namespace
}  // namespace velquarix
