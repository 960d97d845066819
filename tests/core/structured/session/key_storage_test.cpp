// Key storage: the key sets of objects (digests, collision lists, duplicates found by bytes),
// the key scratch's leases, swaps and releases, and the key arena's cut at commit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/undo_log.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::shared_ptr<StructuredPlan> any_plan() {
  auto plan = std::make_shared<StructuredPlan>();
  ArrayPlan array;
  array.items = ArrayItems{ItemsMode::Any, 0};
  plan->nodes.emplace_back(std::move(array));
  plan->node_resources.assign(1, 0);
  return plan;
}

// A state whose root frame is an any-value frame; `array`: the plan's array of any values.
SessionState root_state(const test::Tree& tree, bool array = false) {
  auto state = tree.state(0);
  EXPECT_TRUE(state.has_value());
  if (!array) state->frames.front() = Frame{Frame::AnyJson{}};
  return std::move(*state);
}

bool commit(SessionState& state, std::string_view token) {
  const auto r = commit_token_bytes(state, bytes_of(token));
  EXPECT_TRUE(r.has_value());
  return r && *r;
}

// Forces every key digest to one value for the test's duration.
struct ForcedDigest {
  explicit ForcedDigest(std::uint64_t d) { detail::force_key_digest(d); }
  ~ForcedDigest() { detail::force_key_digest(std::nullopt); }
};

const KeySet& keys_of(const SessionState& state, std::uint64_t frame) {
  const auto& any = std::get<Frame::AnyJson>(state.frames[frame].value);
  return state.any_objects[any.record].keys;
}

KeyLookup lookup(const SessionState& state, std::uint64_t frame, std::string_view key) {
  const auto r = key_set_lookup(state.key_arena, keys_of(state, frame), bytes_of(key),
                                key_digest(state, bytes_of(key)), state.limits);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(KeySet, ForcedCollisionsListTheKeysAndStillFindDuplicatesByBytes) {
  ForcedDigest forced(42);
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, R"({"a":1)"));
  KeyLookup b = lookup(state, 0, "b");
  EXPECT_FALSE(b.duplicate);
  EXPECT_EQ(b.entry, KeySetEntry::ToMany);
  EXPECT_EQ(b.existing, 0u);
  EXPECT_TRUE(lookup(state, 0, "a").duplicate);
  ASSERT_TRUE(commit(state, R"(,"b":2)"));
  EXPECT_EQ(lookup(state, 0, "c").entry, KeySetEntry::ToManyPush);
  // A third key and a duplicate of the second in one token: refused, and the list is back to two.
  const std::string before = test::state_digest(state);
  EXPECT_FALSE(commit(state, R"(,"c":3,"b":)"));
  EXPECT_EQ(test::state_digest(state), before);
  ASSERT_EQ(keys_of(state, 0).used, 1u);
  ASSERT_TRUE(commit(state, R"(,"c":3,"":4)"));
  for (const char* dup : {R"(,"a":)", R"(,"b":)", R"(,"c":)", R"(,"":)"}) {
    SCOPED_TRACE(dup);
    const std::string held = test::state_digest(state);
    EXPECT_FALSE(commit(state, dup));
    EXPECT_EQ(test::state_digest(state), held);
  }
  const KeySet& keys = keys_of(state, 0);
  EXPECT_EQ(keys.used, 1u);
  for (const KeySetSlot& slot : keys.slots) {
    if (slot.span_count != 0) {
      EXPECT_EQ(slot.list.size(), 4u);
    }
  }
  EXPECT_TRUE(commit(state, R"(,"d":5})"));
  EXPECT_EQ(text_of(state.key_arena.text), "");  // the root object closed: its names are cut
}

TEST(KeySet, TheEmptyKeyIsAKey) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, R"({"":1)"));
  EXPECT_TRUE(lookup(state, 0, "").duplicate);
  EXPECT_FALSE(lookup(state, 0, "a").duplicate);
  EXPECT_EQ(state.key_arena.spans.size(), 1u);
  EXPECT_EQ(state.key_arena.spans[0].length, 0u);
  EXPECT_FALSE(commit(state, R"(,"":)"));
}

// Keys put in by a refused token come out again, whatever growth and collisions moved: the
// table still holds exactly the committed keys.
TEST(KeySet, RolledBackInsertionsLeaveTheCommittedKeys) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  std::string committed = "{";
  for (int i = 0; i < 20; ++i) committed += "\"k" + std::to_string(i) + "\":0,";
  committed += "\"end\":0";
  ASSERT_TRUE(commit(state, committed));
  std::string token;
  for (int i = 0; i < 200; ++i) token += ",\"t" + std::to_string(i) + "\":0";
  token += ",\"k7\":";
  EXPECT_FALSE(commit(state, token));
  EXPECT_EQ(keys_of(state, 0).used, 21u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(lookup(state, 0, "k" + std::to_string(i)).duplicate);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(lookup(state, 0, "t" + std::to_string(i)).duplicate);
  token.resize(token.size() - std::string_view(",\"k7\":").size());
  ASSERT_TRUE(commit(state, token));
  EXPECT_EQ(keys_of(state, 0).used, 221u);
}

TEST(KeySet, ReserveClassifiesAndCharges) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  KeyArena arena;
  KeySet keys;
  ChargeMeter meter;
  ASSERT_TRUE(key_set_reserve(arena, keys, 5, 3, KeySetEntry::NewEntry, 1000, meter).has_value());
  EXPECT_EQ(keys.slots.size(), 1u);
  // 40 for the slot, 4 for the byte-ordered list's room for its key.
  EXPECT_EQ(meter.current, arena.text.capacity() + 8 * arena.spans.capacity() + 40 + 4);
  EXPECT_EQ(keys.order.capacity(), 1u);
  // No room for one more slot: SessionBytes, observed the bytes the growth needs.
  ChargeMeter full;
  full.current = 990;
  KeySet one;
  one.slots.resize(1);
  one.slots[0].span_count = 1;
  one.used = 1;
  KeyArena spare;
  ASSERT_TRUE(try_reserve(spare.text, 8) && try_reserve(spare.spans, 8));
  const auto r = key_set_reserve(spare, one, 6, 0, KeySetEntry::NewEntry, 1000, full);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LimitKind::SessionBytes);
}

TEST(KeyScratch, LeaseAppendRollbackAndCommitSwap) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, R"({"ab)"));
  const std::uint64_t meter = state.meter.current;
  ASSERT_TRUE(lease_key_scratch(state, 0, 8).has_value());
  EXPECT_EQ(state.key_scratch.state, 1);
  // The copy is not counted: the key counts its length, wherever it is held.
  EXPECT_EQ(state.meter.current, meter);
  EXPECT_GE(state.key_scratch.bytes.capacity(), 10u);
  EXPECT_EQ(text_of(current_key_bytes(state, 0)), "ab");
  // A probe extends the scratch, not the record's buffer, and is charged its byte; its rollback
  // cuts the scratch back and gives the byte back.
  const Checkpoint cp = take_checkpoint(state);
  ASSERT_TRUE(*step_byte(state, 'c', false));
  EXPECT_EQ(text_of(current_key_bytes(state, 0)), "abc");
  EXPECT_EQ(text_of(state.any_objects[0].key), "ab");
  EXPECT_EQ(state.meter.current, meter + 1);
  rollback_to_checkpoint(state, cp);
  EXPECT_EQ(text_of(current_key_bytes(state, 0)), "ab");
  EXPECT_EQ(state.meter.current, meter);
  // The commit swaps the buffers: the record holds the extended key, the scratch the spare.
  ASSERT_TRUE(commit(state, "c"));
  EXPECT_EQ(state.key_scratch.state, 2);
  EXPECT_EQ(text_of(state.any_objects[0].key), "abc");
  EXPECT_EQ(text_of(current_key_bytes(state, 0)), "abc");
  // Leasing the same key again with room in the record's buffer changes nothing.
  const std::uint64_t leases = state.key_scratch.lease_count;
  const std::uint64_t charged = state.meter.current;
  ASSERT_TRUE(lease_key_scratch(state, 0, 1).has_value());
  EXPECT_EQ(state.key_scratch.state, 2);
  EXPECT_EQ(state.key_scratch.lease_count, leases);
  EXPECT_EQ(state.meter.current, charged);
  EXPECT_TRUE(commit(state, R"(d":1})"));
}

TEST(KeyScratch, AMovedGenerationReadsTheFrameKey) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, R"({"ab)"));
  ASSERT_TRUE(lease_key_scratch(state, 0, 4).has_value());
  const Checkpoint cp = take_checkpoint(state);
  for (const char c : std::string_view(R"(":1,"x)")) ASSERT_TRUE(*step_byte(state, c, false));
  EXPECT_EQ(text_of(current_key_bytes(state, 0)), "x");
  EXPECT_EQ(text_of(state.key_scratch.bytes), "ab");
  rollback_to_checkpoint(state, cp);
  EXPECT_EQ(text_of(current_key_bytes(state, 0)), "ab");
  EXPECT_EQ(text_of(state.any_objects[0].key), "ab");
}

// The key stays with its record until the next key begins, as it does for a record the scratch
// never held: the count is the same whether a mask leased the scratch or not.
TEST(KeyScratch, EndingTheKeyFreesTheScratchAndKeepsTheKey) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, R"({"abcdef)"));
  ASSERT_TRUE(lease_key_scratch(state, 0, 16).has_value());
  ASSERT_TRUE(commit(state, "g"));
  ASSERT_EQ(state.key_scratch.state, 2);
  AnyObjectRecord& record = state.any_objects[0];
  const std::uint64_t meter = state.meter.current;
  record.phase = 4;  // the key has ended
  settle_key_scratch(state);
  EXPECT_EQ(state.meter.current, meter);
  EXPECT_EQ(text_of(record.key), "abcdefg");
  EXPECT_EQ(state.key_scratch.bytes.capacity(), 0u);
  EXPECT_EQ(state.key_scratch.state, 0);
  EXPECT_FALSE(state.key_scratch.owner.has_value());
}

TEST(KeyScratch, LeasingForASecondFrameReleasesTheFirst) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, R"({"a":{"bc)"));
  ASSERT_EQ(state.frames.size(), 2u);
  const std::uint64_t meter = state.meter.current;
  ASSERT_TRUE(lease_key_scratch(state, 0, 100).has_value());
  ASSERT_GE(state.key_scratch.bytes.capacity(), 100u);
  ASSERT_TRUE(lease_key_scratch(state, 1, 2).has_value());
  EXPECT_EQ(state.key_scratch.owner->frame, 1u);
  EXPECT_EQ(state.meter.current, meter);  // the scratch is never counted
  EXPECT_LT(state.key_scratch.bytes.capacity(), 100u);
  EXPECT_EQ(text_of(current_key_bytes(state, 1)), "bc");
  // The owner identity and the request of a frame that reads no key.
  auto state2 = tree.state(0);
  ASSERT_TRUE(state2.has_value());
  EXPECT_FALSE(key_scratch_owner(*state2, 0).has_value());
  EXPECT_FALSE(key_scratch_request(*state2, 0, 1).has_value());
  const auto request = key_scratch_request(state, 1, 5);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->additional, 7u - std::min<std::uint64_t>(7, request->length));
  drop_key_scratch_copies(state);
  EXPECT_EQ(state.key_scratch.state, 0);
  EXPECT_EQ(state.meter.current, meter);
}

// An object whose members appended 30 bytes to an arena of 10 is cut back to 10 by the commit
// of the token that closes it; a rollback of that token keeps the 40.
TEST(KeyArena, CommitCutsToTheNamesStillHeld) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, R"({"aaaaaaaaaa":{"bbbbbbbbbbbbbbb":1,"ccccccccccccccc":2)"));
  EXPECT_EQ(state.key_arena.text.size(), 40u);
  EXPECT_FALSE(commit(state, "}x"));
  EXPECT_EQ(state.key_arena.text.size(), 40u);
  ASSERT_TRUE(commit(state, "}"));
  EXPECT_EQ(text_of(state.key_arena.text), "aaaaaaaaaa");
  EXPECT_EQ(state.key_arena.spans.size(), 1u);
}

// Former fault: `},{"b":` in one token closed one object and began the next; the cut at commit
// went below the new object's name, so a second "b" was not seen.
TEST(KeyArena, ASiblingsNameInTheClosingTokenIsKept) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree, true);
  ASSERT_TRUE(commit(state, R"([{"a":1)"));
  ASSERT_TRUE(commit(state, R"(},{"b":)"));
  // The closed object's name is gone; the new one's was moved down over it.
  EXPECT_EQ(text_of(state.key_arena.text), "b");
  EXPECT_FALSE(commit(state, R"(1,"b":)"));
  EXPECT_TRUE(commit(state, R"(1,"c":2}])"));
}

// Former fault: a whole object as one token on a root any-object; its key reset and its record's
// return must balance.
// Storage no key counts any more stays small: a long key's buffer is not kept as the spare once
// the next key begins, and a freed record drops a large key set table.
TEST(KeyStorage, LongKeysAndLargeTablesAreNotKeptUncounted) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  ASSERT_TRUE(commit(state, "{\"" + std::string(1000, 'a')));
  ASSERT_GE(state.any_objects[0].key.capacity(), 1000u);
  ASSERT_TRUE(commit(state, "\":1,\"b"));
  const AnyObjectRecord& outer = state.any_objects[0];
  EXPECT_EQ(text_of(outer.key), "b");
  EXPECT_LE(outer.spare_key.capacity(), kKeptSpareKeyBytes);
  std::string inner = "\":{";
  for (int i = 0; i < 40; ++i) inner += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":1";
  ASSERT_TRUE(commit(state, inner + "}"));
  ASSERT_EQ(state.any_objects.size(), 2u);
  EXPECT_LE(state.any_objects[1].keys.slots.size(), kKeptRecordTableSlots);
  EXPECT_LE(state.any_objects[1].key.capacity(), kKeptSpareKeyBytes);
}

TEST(KeyArena, AWholeObjectInOneToken) {
  test::Tree tree(any_plan());
  SessionState state = root_state(tree);
  const std::uint64_t logical = test::logical_charge(state);
  ASSERT_TRUE(commit(state, R"({"a":1})"));
  EXPECT_TRUE(state.value_complete);
  EXPECT_TRUE(state.accepting);
  EXPECT_FALSE(state.meter.exhausted);
  // Everything still charged is storage kept for reuse: the saved key was credited.
  EXPECT_EQ(test::logical_charge(state), logical);
  EXPECT_EQ(state.free_any_objects.size(), 1u);
  EXPECT_TRUE(state.key_arena.text.empty());
  EXPECT_TRUE(commit(state, " "));
  // A second object reuses the record and its storage.
  SessionState again = root_state(tree, true);
  ASSERT_TRUE(commit(again, R"([{"a":1})"));
  ASSERT_TRUE(commit(again, R"(,{"a":2})"));
  ASSERT_TRUE(commit(again, R"(,{"a":{"a":3}}])"));
  EXPECT_EQ(again.any_objects.size(), 2u);
  EXPECT_EQ(test::logical_charge(again), logical);
  EXPECT_FALSE(again.meter.exhausted);
}

}  // namespace
}  // namespace velquarix
