// The frame stack, its scope leases and the undo journal that takes pushes and pops back.

#include <gtest/gtest.h>

#include "session_test_support.hpp"

namespace velquarix {
namespace {

using test::kMax;

TEST(ScopeLeases, ChainOfThreeIsFreedByItsLastLease) {
  auto table = try_new_scope_table(4);
  ASSERT_NE(table, nullptr);
  auto root = take_scope_node(table, 10, nullptr);
  ASSERT_TRUE(root.has_value());
  auto child = take_scope_node(table, 11, &*root);
  ASSERT_TRUE(child.has_value());
  auto leaf = take_scope_node(table, 12, &*child);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(table->nodes[leaf->node()].depth, 3u);
  EXPECT_EQ(test::free_scope_nodes(*table), 1u);

  // The leaf's chain keeps its ancestors alive after their own leases are gone.
  drop_scope_lease_chain(std::move(*root));
  drop_scope_lease_chain(std::move(*child));
  EXPECT_EQ(test::free_scope_nodes(*table), 1u);
  // Two leases on one node: dropping one frees nothing.
  ScopeLease second = clone_scope_lease(*leaf);
  drop_scope_lease_chain(std::move(second));
  EXPECT_EQ(test::free_scope_nodes(*table), 1u);
  EXPECT_EQ(table->nodes[leaf->node()].count.load(), 1u);
  // The last lease frees all three.
  drop_scope_lease_chain(std::move(*leaf));
  EXPECT_EQ(test::free_scope_nodes(*table), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(table->nodes[i].count.load(), 0u);
  // A dropped lease is empty; dropping it again changes nothing.
  EXPECT_TRUE(leaf->empty());
  drop_scope_lease_chain(std::move(*leaf));
  EXPECT_EQ(test::free_scope_nodes(*table), 4u);
  // A full table gives no node; a freed node is taken again with a new generation.
  std::vector<ScopeLease> all;
  for (int i = 0; i < 4; ++i) all.push_back(*take_scope_node(table, 0, nullptr));
  EXPECT_FALSE(take_scope_node(table, 0, nullptr).has_value());
  EXPECT_EQ(table->nodes[all[0].node()].generation.load(), 2u);
}

TEST(InternalFault, BrokenInvariantsReportTheirTexts) {
  test::FaultHook hook;
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  try {
    (void)object_frame_at(*state, 0);
    ADD_FAILURE() << "no fault";
  } catch (const test::FaultText& fault) {
    EXPECT_EQ(fault.text, "internal error: entered unreachable code: expected an object frame");
  }
  auto table = try_new_scope_table(2);
  auto lease = take_scope_node(table, 0, nullptr);
  ScopeLease stale(table, lease->node());  // a second handle that holds no reference
  drop_scope_lease_chain(std::move(*lease));
  try {
    (void)clone_scope_lease(stale);
    ADD_FAILURE() << "no fault";
  } catch (const test::FaultText& fault) {
    EXPECT_EQ(fault.text, "a live scope lease has a nonzero validated reference count");
  }
  // Give up the handle without touching the free node's count.
  drop_scope_lease_chain(std::move(stale));
  EXPECT_EQ(test::free_scope_nodes(*table), 2u);
}

TEST(FrameStack, PushPopPushRolledBackIsTheOldStack) {
  test::Tree tree(test::make_test_plan(/*dynamic_scopes=*/true));
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  // Warm the capacities so that the comparison below sees the same arrays.
  const Checkpoint warm = take_checkpoint(*state);
  ASSERT_TRUE(push_child_frame(*state, test::kOtherResource).value());
  ASSERT_TRUE(pop_frame(*state).has_value());
  ASSERT_TRUE(push_child_frame(*state, test::kUniqueArray).value());
  rollback_to_checkpoint(*state, warm);

  const std::string before = test::state_digest(*state);
  const std::uint64_t meter_before = state->meter.current;
  const std::uint32_t free_before = test::free_scope_nodes(*tree.table);
  const Checkpoint cp = take_checkpoint(*state);

  // A: a Regular value in another resource enters a scope node of its own.
  ASSERT_TRUE(push_child_frame(*state, test::kOtherResource).value());
  EXPECT_EQ(test::free_scope_nodes(*tree.table), free_before - 1);
  ASSERT_TRUE(pop_frame(*state).has_value());
  // B: a uniqueItems array, 264 bytes charged.
  ASSERT_TRUE(push_child_frame(*state, test::kUniqueArray).value());
  EXPECT_EQ(state->frames.size(), 2u);
  EXPECT_EQ(state->meter.current, meter_before + 264);
  EXPECT_EQ(state->undo.size(), 3u);

  rollback_to_checkpoint(*state, cp);
  EXPECT_EQ(test::state_digest(*state), before);
  EXPECT_EQ(state->meter.current, meter_before);
  EXPECT_EQ(test::free_scope_nodes(*tree.table), free_before);
  ASSERT_EQ(state->frames.size(), 1u);
  EXPECT_EQ(tree.table->nodes[state->leases[0].node()].count.load(), 1u);
}

TEST(FrameStack, CommitReleasesPoppedFramesAndTheirScopes) {
  test::Tree tree(test::make_test_plan(/*dynamic_scopes=*/true));
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  const std::uint32_t free_before = test::free_scope_nodes(*tree.table);
  ASSERT_TRUE(push_child_frame(*state, test::kOtherResource).value());
  ASSERT_TRUE(pop_frame(*state).has_value());
  // The popped frame keeps its scope node alive until the token commits.
  EXPECT_EQ(test::free_scope_nodes(*tree.table), free_before - 1);
  state->bytes_consumed = 3;
  const Checkpoint old = take_checkpoint(*state);
  commit_checkpoint(*state);
  EXPECT_TRUE(state->undo.empty());
  EXPECT_EQ(test::free_scope_nodes(*tree.table), free_before);
  // Consumed past its base: the state can no longer be reused as it was built.
  EXPECT_FALSE(state->base_valid);
  EXPECT_EQ(state->reusable, 0);
  // Nothing is left to undo before the commit.
  rollback_to_checkpoint(*state, Checkpoint{0, 0, 0, 0, false});
  EXPECT_EQ(state->frames.size(), 1u);
  EXPECT_EQ(old.undo_len, 2u);
}

TEST(FrameStack, RetiredObjectFramesAreRecycledAsFresh) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kNamesObject);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(push_child_frame(*state, test::kObject).value());
  const std::string fresh = test::state_digest(*state);
  const std::uint64_t open = state->meter.current;
  // Dirty the frame, pop it and commit: it waits in the pool, which is not counted.
  auto& object = object_frame_at(*state, 1);
  object.phase = 5;
  object.property_count = 2;
  object.seen[0] = 3;
  object.required[0] = 0;
  object.key_generation = 9;
  ASSERT_TRUE(pop_frame(*state).has_value());
  commit_checkpoint(*state);
  ASSERT_EQ(state->object_pool.size(), 1u);
  EXPECT_EQ(state->meter.current, open - 16);  // its two words left the count
  // Recycled: charged as a fresh frame is, and indistinguishable from one.
  ASSERT_TRUE(push_child_frame(*state, test::kObject).value());
  EXPECT_TRUE(state->object_pool.empty());
  EXPECT_EQ(state->meter.current, open);
  EXPECT_EQ(test::state_digest(*state), fresh);
  // A 70-name dependentRequired set lives in two heap words, charged with the frame.
  const auto& names = object_frame_at(*state, 0).present_names;
  EXPECT_EQ(names.kind, EvaluatedSet::Kind::Heap);
  EXPECT_EQ(names.words.size(), 2u);
  EXPECT_EQ(frame_heap_bytes(state->frames[0]), 8u * 2);
}

TEST(FrameStack, RefusalsLeaveTheStacksAsTheyWere) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  const std::string before = test::state_digest(*state);
  // A node that admits no value refuses the byte that opened it.
  auto r = push_child_frame(*state, test::kUnplanned);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // A combinator whose two branches the validator budget cannot take installs nothing.
  tree.budget->limit = 1;
  r = push_child_frame(*state, test::kCombinator);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, 2, 1}));
  EXPECT_TRUE(state->slab.entries.empty());
  tree.budget->limit = 4096;
  r = push_child_frame(*state, test::kSelfRef);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LimitKind::RecursionDepth);
  EXPECT_EQ(test::state_digest(*state), before);
  // A frame charge the budget cannot take (the array's 264 bytes), with every array already
  // grown by an earlier push that was rolled back.
  const Checkpoint cp = take_checkpoint(*state);
  ASSERT_TRUE(push_child_frame(*state, test::kUniqueArray).value());
  rollback_to_checkpoint(*state, cp);
  const std::string warmed = test::state_digest(*state);
  state->limits.session_bytes = state->meter.current + 263;
  r = push_child_frame(*state, test::kUniqueArray);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            (StructuredRuntimeError{LimitKind::SessionBytes, kMax, state->limits.session_bytes}));
  EXPECT_FALSE(state->meter.exhausted);
  EXPECT_EQ(test::state_digest(*state), warmed);
  EXPECT_EQ(tree.table->nodes[state->leases[0].node()].count.load(), 1u);
  state->limits.session_bytes = state->meter.current + 264;
  EXPECT_TRUE(push_child_frame(*state, test::kUniqueArray).value());
}

TEST(UndoLog, RollbackRestoresTheExhaustedFlag) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(reserve_undo(*state, 1).has_value());
  const Checkpoint cp = take_checkpoint(*state);
  // A journalled charge that overruns the budget: the set's words are taken back by rollback.
  push_undo(*state, UndoEntry{UndoEntry::EvaluatedRepresentation{
                        AnnotationTarget{AnnotationTarget::Kind::RootObject, 0},
                        state->root_target.set, 8 * 2'000'000}});
  state->root_target.set.kind = EvaluatedSet::Kind::Heap;
  state->root_target.set.words.assign(2'000'000, 0);
  EXPECT_FALSE(charge_session_bytes(*state, 8 * 2'000'000).has_value());
  EXPECT_TRUE(state->meter.exhausted);
  rollback_to_checkpoint(*state, cp);
  EXPECT_FALSE(state->meter.exhausted);
  EXPECT_EQ(state->root_target.set.kind, EvaluatedSet::Kind::None);
  EXPECT_TRUE(charge_session_bytes(*state, 1).has_value());
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Installs a DFA cursor on `node` by hand, as the slab's install does: one validator, one slot.
CursorRef install_dfa_cursor(SessionState& state, NodeId node) {
  EXPECT_TRUE(acquire_validator(*state.slab.budget).has_value());
  const auto slot = static_cast<std::uint32_t>(state.slab.entries.size());
  state.slab.entries.push_back(CursorEntry{0, node, 1});
  state.slab.generations.push_back(0);
  state.slab.epochs.push_back(0);
  state.slab.free_entries.reserve(state.slab.entries.size());
  return CursorRef{slot, 0};
}

TEST(FrameRetirement, CommitAndRetireReleaseExactlyTheOwnedCursors) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  Frame::Combinator combinator;
  combinator.record.node = test::kCombinator;
  for (int i = 0; i < 3; ++i) {
    combinator.record.branches.push_back(install_dfa_cursor(*state, test::kRegular));
  }
  combinator.record.alive = {0b101};  // branch 1 died
  combinator.record.held = {0b111};
  combinator.record.charged = 40;
  ASSERT_TRUE(charge_session_bytes(*state, 40).has_value());
  state->frames.push_back(Frame{std::move(combinator)});
  ASSERT_EQ(tree.budget->active.load(), 3u);

  // The commit releases the dead branch the frame still holds, and only that one.
  commit_checkpoint(*state);
  EXPECT_EQ(tree.budget->active.load(), 2u);
  const auto& record = std::get<Frame::Combinator>(state->frames.back().value).record;
  EXPECT_EQ(record.held, std::vector<std::uint64_t>{0b101});
  EXPECT_EQ(state->slab.entries[1].kind, 2u);
  EXPECT_EQ(state->slab.free_entries, std::vector<std::uint32_t>{1});
  EXPECT_EQ(state->slab.epochs, (std::vector<std::uint32_t>{1, 1, 1}));

  // Retirement releases the two live ones; with no pool room the storage's charge is credited.
  const std::uint64_t before = state->meter.current;
  Frame frame = std::move(state->frames.back());
  state->frames.pop_back();
  retire_frame(*state, std::move(frame));
  EXPECT_EQ(tree.budget->active.load(), 0u);
  EXPECT_EQ(state->meter.current, before - 40);
  EXPECT_EQ(state->slab.free_entries.size(), 3u);
}

// A popped frame is kept by the journal only for a rollback: its storage leaves the count at the
// pop, as the same byte's commit would have freed it, comes back with a rollback, and is freed
// by the commit without being credited twice.
TEST(FrameRetirement, ArrayStorageLeavesTheCountWhenItsFrameIsPopped) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(push_child_frame(*state, test::kUniqueArray).value());
  const std::uint64_t before = state->meter.current;
  const Checkpoint open = take_checkpoint(*state);
  ASSERT_TRUE(pop_frame(*state).has_value());
  EXPECT_EQ(state->meter.current, before - 264);
  rollback_to_checkpoint(*state, open);
  EXPECT_EQ(state->meter.current, before);
  ASSERT_TRUE(pop_frame(*state).has_value());
  commit_checkpoint(*state);
  EXPECT_EQ(state->meter.current, before - 264);
  EXPECT_FALSE(state->meter.exhausted);
}

}  // namespace
}  // namespace velquarix
