// BuildSlot: one result per slot, every waiter woken with a copy of the value or its own clone of
// the error.

#include "core/gates/build_slot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace velquarix {
namespace {

// The slot starts pending. The first publish_value returns true and ends pending. A later error or
// value publish returns false and leaves the stored value alone, so wait yields the pointer from
// the first publish.
TEST(BuildSlot, FirstPublishWinsAndLaterOnesChangeNothing) {
  BuildSlot<std::shared_ptr<const int>> slot;
  EXPECT_TRUE(slot.pending());
  const auto value = std::make_shared<const int>(7);
  EXPECT_TRUE(slot.publish_value(value));
  EXPECT_FALSE(slot.pending());
  EXPECT_FALSE(slot.publish_error(
      EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "late")));
  EXPECT_FALSE(slot.publish_value(std::make_shared<const int>(8)));
  const auto got = slot.wait();
  ASSERT_TRUE(got.has_value());
  // Comparing the raw pointers checks that wait handed back the same object, not just an equal
  // int.
  EXPECT_EQ(got->get(), value.get());
}

TEST(BuildSlot, WaitersBlockedBeforePublishAllReceiveTheValue) {
  // Each thread's lambda captures the shared_ptr by value, so every waiter holds its own reference
  // to the slot.
  auto slot = std::make_shared<BuildSlot<std::shared_ptr<const int>>>();
  constexpr int kWaiters = 6;
  std::vector<const int*> seen(kWaiters, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    // Each thread writes only its own index of seen, so the vector needs no lock. A waiter that
    // got an error leaves nullptr there, which fails the check below.
    threads.emplace_back([slot, &seen, i] {
      const auto got = slot->wait();
      if (got) seen[i] = got->get();
    });
  }
  const auto value = std::make_shared<const int>(42);
  // A thread that reaches wait only after this publish still gets the value, because wait on a
  // published slot returns at once.
  slot->publish_value(value);
  for (auto& t : threads) t.join();
  for (const int* p : seen) EXPECT_EQ(p, value.get());
  // The slot's copy and this one; every waiter's copy is gone with its thread.
  EXPECT_EQ(value.use_count(), 2);
}

TEST(BuildSlot, EveryWaiterGetsItsOwnCopyOfTheError) {
  BuildSlot<std::shared_ptr<const int>> slot;
  const EngineError error =
      EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "estimate refused")
          .with_observed("a long observed text that lives on the heap")
          .with_limit(LimitKind::ArtifactBytes, 5, 4);
  EXPECT_TRUE(slot.publish_error(error));
  const auto first = slot.wait();
  const auto second = slot.wait();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error(), error);
  EXPECT_EQ(second.error(), error);
  // Different data pointers for observed show that each waiter got its own heap copy of the string
  // rather than a shared buffer.
  EXPECT_NE(first.error().observed->data(), second.error().observed->data());
}

}  // namespace
}  // namespace velquarix
