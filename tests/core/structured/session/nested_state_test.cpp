// Nested states of a cursor slab: storage, parking and reuse, validator counts and budgets.

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/nested_state.hpp"
#include "session_test_support.hpp"

namespace velquarix {
namespace {

using test::kMax;

ScopeLease root_lease(const test::Tree& tree) {
  auto lease = take_scope_node(tree.table, 0, nullptr);
  EXPECT_TRUE(lease.has_value());
  return std::move(*lease);
}

// Makes the nested state at `index` the value of a new live entry, as an install does, and takes
// its validator.
CursorRef own_nested(CursorSlab& slab, std::uint32_t index) {
  const auto slot = static_cast<std::uint32_t>(slab.entries.size());
  slab.entries.push_back(CursorEntry{1, index, 0});
  slab.generations.push_back(0);
  slab.epochs.push_back(0);
  slab.free_entries.reserve(slab.entries.size());
  EXPECT_TRUE(acquire_validator(*slab.budget).has_value());
  return CursorRef{slot, 0};
}

// Frees the entry of `cursor` after its nested state was released.
void free_entry(CursorSlab& slab, CursorRef cursor) {
  slab.entries[cursor.slot] = CursorEntry{};
  slab.free_entries.push_back(cursor.slot);
}

// A parent state on the test plan, whose slab the nested states go into.
struct ParentState {
  test::Tree tree{test::make_test_plan()};
  SessionState parent = tree.state(test::kObject).value();
};

bool commit(SessionState& state, std::string_view text) {
  auto r = commit_token_bytes(
      state, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return r && *r;
}

TEST(NestedStates, StoreInNodeAndAnyValueModes) {
  ParentState fixture;
  test::Tree& tree = fixture.tree;
  CursorSlab& slab = fixture.parent.slab;

  auto node = store_nested_state(slab, NestedMode::Node, test::kObject, 3, root_lease(tree));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(*node, 0u);
  const SessionState& built = *slab.nested[0];
  EXPECT_EQ(built.base_node, std::optional<NodeId>(test::kObject));
  EXPECT_EQ(built.depth, 3u);
  EXPECT_TRUE(built.base_valid);
  EXPECT_EQ(slab.nested_total, retained_bytes(built));
  EXPECT_GE(slab.free_nested.capacity(), slab.nested.size());

  auto any = store_nested_state(slab, NestedMode::AnyValue, 0, 5, root_lease(tree));
  ASSERT_TRUE(any.has_value());
  const SessionState& value = *slab.nested[*any];
  EXPECT_FALSE(value.base_node.has_value());
  ASSERT_EQ(value.frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Frame::AnyJson>(value.frames[0].value));
  EXPECT_EQ(value.meter.current, kFrameSlotBytes + kLeaseSlotBytes);
  EXPECT_EQ(slab.nested_total,
            static_cast<unsigned __int128>(retained_bytes(built)) + retained_bytes(value));
  // An any-value state takes exactly one value.
  SessionState& writable = *slab.nested[*any];
  EXPECT_TRUE(commit(writable, "[1,{\"a\":null}]"));
  EXPECT_TRUE(writable.accepting);
  EXPECT_FALSE(commit(writable, "1"));

  // Too deep: RecursionDepth with the depth the state would have, nothing stored.
  const std::uint64_t limit = tree.plan->limits.recursion_depth;
  for (const NestedMode mode : {NestedMode::Node, NestedMode::AnyValue}) {
    auto deep = store_nested_state(slab, mode, test::kRegular, limit, root_lease(tree));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), (StructuredRuntimeError{LimitKind::RecursionDepth, limit + 1, limit}));
  }
  EXPECT_EQ(slab.nested.size(), 2u);
  // Every failed build gave its scope lease back; the any-value state's lease left with its
  // completed value.
  EXPECT_EQ(test::free_scope_nodes(*tree.table), 64u - 1 - 1);
}

TEST(NestedStates, PristineReleaseParksAndSameRequestReuses) {
  ParentState fixture;
  test::Tree& tree = fixture.tree;
  CursorSlab& slab = fixture.parent.slab;
  auto index = store_nested_state(slab, NestedMode::Node, test::kObject, 1, root_lease(tree));
  ASSERT_TRUE(index.has_value());
  const CursorRef cursor = own_nested(slab, *index);
  SessionState* nested = slab.nested[*index].get();
  // The branch's own slab holds a live cursor too: the subtree counts two validators.
  own_nested(nested->slab,
             *store_nested_state(nested->slab, NestedMode::AnyValue, 0, 2, root_lease(tree)));
  EXPECT_EQ(*slab_validators(slab), 2u);
  EXPECT_EQ(*nested_validators(*nested), 2u);
  EXPECT_EQ(tree.budget->active.load(), 2u);

  // Bytes taken but not committed: the release rolls them back and the state is pristine.
  auto taken = step_byte(*nested, '{', true);
  ASSERT_TRUE(taken && *taken);
  ASSERT_TRUE(release_nested_state(slab, *index).has_value());
  free_entry(slab, cursor);
  EXPECT_EQ(slab.nested[*index].get(), nested);
  EXPECT_EQ(nested->bytes_consumed, 0u);
  EXPECT_EQ(slab.free_nested, std::vector<std::uint32_t>{*index});
  EXPECT_FALSE(nested->slab.active);
  EXPECT_EQ(tree.budget->active.load(), 0u);
  // Parked, it counts in the tree's parked allowance, not in the slab's total.
  EXPECT_EQ(slab.nested_total, 0u);
  EXPECT_EQ(tree.budget->parked_bytes, retained_bytes(*nested));

  // Another node, depth or shape finds nothing; the same request takes the same index back and
  // raises active by the parked subtree plus one.
  auto scope = root_lease(tree);
  EXPECT_EQ(*reuse_parked_state(slab, true, test::kRegular, 1, scope), std::nullopt);
  EXPECT_EQ(*reuse_parked_state(slab, true, test::kObject, 2, scope), std::nullopt);
  EXPECT_EQ(*reuse_parked_state(slab, false, test::kObject, 1, scope), std::nullopt);
  auto reused = reuse_parked_state(slab, true, test::kObject, 1, scope);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, std::optional<std::uint32_t>(*index));
  EXPECT_TRUE(slab.free_nested.empty());
  EXPECT_TRUE(nested->slab.active);
  EXPECT_EQ(tree.budget->active.load(), 2u);
  EXPECT_EQ(slab.nested_total, retained_bytes(*nested));
  EXPECT_EQ(tree.budget->parked_bytes, 0u);

  // Reuse that would pass the limit takes nothing.
  own_nested(slab, *index);  // the entry owns it again (this takes no validator in an install)
  tree.budget->active.fetch_sub(1);
  ASSERT_TRUE(release_nested_state(slab, *index).has_value());
  tree.budget->limit = 1;
  auto refused = reuse_parked_state(slab, true, test::kObject, 1, scope);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, 2, 1}));
  EXPECT_EQ(tree.budget->active.load(), 0u);
  EXPECT_FALSE(nested->slab.active);
}

TEST(NestedStates, CommittedStateIsDroppedNotParked) {
  ParentState fixture;
  test::Tree& tree = fixture.tree;
  CursorSlab& slab = fixture.parent.slab;
  auto index = store_nested_state(slab, NestedMode::Node, test::kObject, 1, root_lease(tree));
  ASSERT_TRUE(index.has_value());
  own_nested(slab, *index);
  ASSERT_TRUE(commit(*slab.nested[*index], "{"));
  EXPECT_EQ(slab.nested[*index]->reusable, 0);
  ASSERT_TRUE(release_nested_state(slab, *index).has_value());
  EXPECT_EQ(slab.nested[*index], nullptr);
  EXPECT_EQ(slab.free_nested, std::vector<std::uint32_t>{*index});
  EXPECT_EQ(slab.nested_total, 0u);
  EXPECT_EQ(tree.budget->active.load(), 0u);
  // The vacant index is the next store's.
  auto again = store_nested_state(slab, NestedMode::Node, test::kRegular, 1, root_lease(tree));
  EXPECT_EQ(again, LimitResult<std::uint32_t>(*index));
  EXPECT_TRUE(slab.free_nested.empty());
}

// Parked states are a cache outside the count, held to `session_bytes` for the whole tree: a
// pristine state that does not fit beside the others is dropped instead of parked.
TEST(NestedStates, ParkedStatesStayWithinTheirAllowance) {
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room);
    ParentState fixture;
    test::Tree& tree = fixture.tree;
    CursorSlab& slab = fixture.parent.slab;
    auto index = store_nested_state(slab, NestedMode::Node, test::kObject, 1, root_lease(tree));
    ASSERT_TRUE(index.has_value());
    const CursorRef cursor = own_nested(slab, *index);
    const std::uint64_t bytes = retained_bytes(*slab.nested[*index]);
    const std::uint64_t others = tree.plan->limits.session_bytes - bytes + (room ? 0 : 1);
    tree.budget->parked_bytes = others;
    ASSERT_TRUE(release_nested_state(slab, *index).has_value());
    free_entry(slab, cursor);
    EXPECT_EQ(slab.nested[*index] != nullptr, room);
    EXPECT_EQ(tree.budget->parked_bytes, others + (room ? bytes : 0));
    EXPECT_EQ(slab.nested_total, 0u);
    EXPECT_EQ(tree.budget->active.load(), 0u);
    slab.nested[*index].reset();
    EXPECT_EQ(tree.budget->parked_bytes, others);
  }
}

// A cursor held dead for the token in flight leaves its slab's count, its bytes going to the
// journal allowance, until the hold is released.
TEST(NestedStates, AHeldCursorLeavesTheCountUntilReleased) {
  ParentState fixture;
  test::Tree& tree = fixture.tree;
  CursorSlab& slab = fixture.parent.slab;
  auto index = store_nested_state(slab, NestedMode::Node, test::kObject, 1, root_lease(tree));
  ASSERT_TRUE(index.has_value());
  const CursorRef cursor = own_nested(slab, *index);
  slab.live_entries = 1;
  const std::uint64_t bytes = retained_bytes(*slab.nested[*index]);
  const std::uint64_t journal = tree.budget->journal_bytes;
  const std::uint64_t counted = slab_estimate(slab);
  EXPECT_EQ(counted, 28 + 784 + bytes);
  hold_cursor(slab, cursor);
  EXPECT_EQ(slab_estimate(slab), 0u);
  EXPECT_EQ(tree.budget->journal_bytes, journal + bytes);
  release_cursor_hold(slab, cursor);
  EXPECT_EQ(slab_estimate(slab), counted);
  EXPECT_EQ(tree.budget->journal_bytes, journal);
  recompute_nested_total(slab);
  EXPECT_EQ(slab_estimate(slab), counted);
}

TEST(NestedStates, BudgetFollowsWhatTheParentLeaves) {
  ParentState fixture;
  test::Tree& tree = fixture.tree;
  CursorSlab& slab = fixture.parent.slab;
  auto index = store_nested_state(slab, NestedMode::Node, test::kObject, 1, root_lease(tree));
  ASSERT_TRUE(index.has_value());
  const CursorRef cursor = own_nested(slab, *index);
  const std::uint64_t s = slab_estimate(slab);
  const std::uint64_t r = retained_bytes(*slab.nested[*index]);
  ASSERT_TRUE(set_nested_budget(slab, cursor, s + 1000).has_value());
  EXPECT_EQ(slab.nested[*index]->limits.session_bytes, r + 1000);
  auto short_budget = set_nested_budget(slab, cursor, s - r - 1);
  ASSERT_FALSE(short_budget.has_value());
  EXPECT_EQ(short_budget.error(),
            (StructuredRuntimeError{LimitKind::SessionBytes, kMax, s - r - 1}));
  auto stale = set_nested_budget(slab, CursorRef{cursor.slot, 7}, 1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, LimitKind::ActiveValidators);
  EXPECT_EQ(stale.error().observed, kMax);
  // A nested state grows within the budget it was given: a key's first byte grows its buffer.
  SessionState& nested = *slab.nested[*index];
  nested.limits.session_bytes = nested.meter.current;
  LimitResult<bool> grown = true;
  for (const char byte : std::string_view(R"({"a)")) {
    grown = step_byte(nested, static_cast<std::uint8_t>(byte), true);
    if (!grown) break;
    ASSERT_TRUE(*grown);
  }
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().kind, LimitKind::SessionBytes);
}

TEST(NestedStates, ActiveFlagReachesEveryLevel) {
  ParentState fixture;
  test::Tree& tree = fixture.tree;
  CursorSlab& slab = fixture.parent.slab;
  auto outer = store_nested_state(slab, NestedMode::Node, test::kObject, 1, root_lease(tree));
  own_nested(slab, *outer);
  SessionState& middle = *slab.nested[*outer];
  auto inner = store_nested_state(middle.slab, NestedMode::Node, test::kObject, 2,
                                  root_lease(tree));
  own_nested(middle.slab, *inner);
  ASSERT_TRUE(set_slab_active(slab, false).has_value());
  EXPECT_FALSE(slab.active);
  EXPECT_FALSE(middle.slab.active);
  EXPECT_FALSE(middle.slab.nested[*inner]->slab.active);
  ASSERT_TRUE(set_slab_active(slab, true).has_value());
  EXPECT_TRUE(middle.slab.nested[*inner]->slab.active);
  // A nested entry whose state is gone is refused, with maximum 0.
  middle.slab.nested[*inner].reset();
  auto vacant = set_slab_active(slab, false);
  ASSERT_FALSE(vacant.has_value());
  EXPECT_EQ(vacant.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, kMax, 0}));
  EXPECT_FALSE(slab_validators(slab).has_value());
}

}  // namespace
}  // namespace velquarix
