#include "core/gates/build_memory_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace velquarix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kOverBudget =
    "estimated transient memory exceeds the configured build-memory budget";
constexpr std::string_view kTimedOut = "timed out waiting for a build-memory permit";

void expect_gate_error(const EngineError& e, std::string_view message, Stage stage) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, stage);
  EXPECT_EQ(e.message, message);
  EXPECT_FALSE(e.pointer.has_value());
  EXPECT_FALSE(e.keyword.has_value());
  EXPECT_FALSE(e.observed.has_value());
  EXPECT_FALSE(e.limit.has_value());
}

TEST(BuildMemoryGate, ExactBudgetIsGrantedOneByteMoreIsRefusedAtOnce) {
  // A long time-out: an over-budget request must not wait for it.
  BuildMemoryGate gate(seconds(3600), 4, 1000, Stage::L4Bind);
  {
    auto permit = acquire_memory_permit(gate, 1000);
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(permit->bytes(), 1000u);
    EXPECT_EQ(permit->stage(), Stage::L4Bind);
    EXPECT_EQ(permit->gate(), &gate);
    EXPECT_EQ(gate.stats(), (GateStats{1000, 1000, 1, 0}));
  }
  EXPECT_EQ(gate.stats(), (GateStats{0, 1000, 1, 0}));

  auto refused = acquire_memory_permit(gate, 1001);
  ASSERT_FALSE(refused.has_value());
  expect_gate_error(refused.error(), kOverBudget, Stage::L4Bind);
  EXPECT_EQ(gate.stats(), (GateStats{0, 1000, 1, 1}));

  // The refusal took nothing: the whole budget is still there.
  auto again = acquire_memory_permit(gate, 1000);
  EXPECT_TRUE(again.has_value());
}

TEST(BuildMemoryGate, FullGateTimesOutWithTheGateStage) {
  BuildMemoryGate gate(milliseconds(30), 1, 100, Stage::L3);
  auto held = acquire_memory_permit(gate, 0);
  ASSERT_TRUE(held.has_value());
  // No slot is free, so even a request of 0 bytes waits and then times out.
  auto waited = acquire_memory_permit(gate, 0);
  ASSERT_FALSE(waited.has_value());
  expect_gate_error(waited.error(), kTimedOut, Stage::L3);
  EXPECT_EQ(gate.stats().rejected, 1u);

  // Too few free bytes with a free slot waits and times out as well.
  BuildMemoryGate bytes_gate(milliseconds(30), 2, 100, Stage::L4Bind);
  auto big = acquire_memory_permit(bytes_gate, 60);
  ASSERT_TRUE(big.has_value());
  auto second = acquire_memory_permit(bytes_gate, 41);
  ASSERT_FALSE(second.has_value());
  expect_gate_error(second.error(), kTimedOut, Stage::L4Bind);
  auto fits = acquire_memory_permit(bytes_gate, 40);
  EXPECT_TRUE(fits.has_value());
}

TEST(BuildMemoryGate, ReleaseDuringAWaitGrantsTheWaiter) {
  // Two 1 GiB permits fill a 2 GiB gate; a third request of 1 byte waits for a release.
  constexpr std::uint64_t kGiB = 1ULL << 30;
  BuildMemoryGate gate(seconds(60), 16, 2 * kGiB, Stage::L3);
  auto first = acquire_memory_permit(gate, kGiB);
  auto second = acquire_memory_permit(gate, kGiB);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  std::atomic<bool> started{false};
  std::optional<Result<MemoryPermit>> waiter_result;
  std::thread waiter([&] {
    started.store(true);
    waiter_result.emplace(acquire_memory_permit(gate, 1));
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(20));
  release_memory_permit(std::move(*first));
  EXPECT_EQ(first->gate(), nullptr);  // given back: the moved-from permit no longer holds
  waiter.join();

  ASSERT_TRUE(waiter_result.has_value());
  ASSERT_TRUE(waiter_result->has_value());
  EXPECT_EQ((*waiter_result)->bytes(), 1u);
  const GateStats s = gate.stats();
  EXPECT_EQ(s.active_bytes, kGiB + 1);
  EXPECT_EQ(s.peak_bytes, 2 * kGiB);
  EXPECT_EQ(s.peak_concurrent, 2u);
  EXPECT_EQ(s.rejected, 0u);
}

TEST(BuildMemoryGate, PeaksPersistAfterRelease) {
  BuildMemoryGate gate(seconds(1), 8, 1000, Stage::L4Bind);
  {
    auto a = acquire_memory_permit(gate, 100);
    auto b = acquire_memory_permit(gate, 250);
    auto c = acquire_memory_permit(gate, 50);
    ASSERT_TRUE(a && b && c);
    // Moving a permit transfers it; only the final owner gives it back.
    MemoryPermit moved = std::move(*b);
    EXPECT_EQ(moved.bytes(), 250u);
    EXPECT_EQ(b->bytes(), 0u);
    EXPECT_EQ(gate.stats(), (GateStats{400, 400, 3, 0}));
  }
  EXPECT_EQ(gate.stats(), (GateStats{0, 400, 3, 0}));
  // A smaller later peak does not lower the recorded ones.
  auto d = acquire_memory_permit(gate, 10);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(gate.stats(), (GateStats{10, 400, 3, 0}));
}

TEST(BuildMemoryGate, TryOnlyGrantsOrCountsARefusalWithoutWaiting) {
  BuildMemoryGate gate(seconds(3600), 1, 100, Stage::L4Bind);
  EXPECT_FALSE(try_acquire_memory_permit(gate, 101).has_value());  // over the budget
  auto held = try_acquire_memory_permit(gate, 100);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(try_acquire_memory_permit(gate, 0).has_value());  // no free slot
  EXPECT_EQ(gate.stats(), (GateStats{100, 100, 1, 2}));
  release_memory_permit(std::move(*held));
  EXPECT_TRUE(try_acquire_memory_permit(gate, 0).has_value());
  EXPECT_EQ(gate.stats(), (GateStats{0, 100, 1, 2}));
}

TEST(BuildMemoryGate, ContendedGateNeverOverCommits) {
  // Eight threads compete for three slots and 1,000 bytes. What the threads hold at once, counted
  // between each grant and the release that follows it, never passes either bound, and every
  // request is granted in the end (the time-out is far away).
  constexpr std::uint64_t kSlots = 3;
  constexpr std::uint64_t kBudget = 1000;
  BuildMemoryGate gate(seconds(600), kSlots, kBudget, Stage::L3);
  std::atomic<std::uint64_t> held_permits{0};
  std::atomic<std::uint64_t> held_bytes{0};
  std::atomic<bool> over{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 400; ++i) {
        const std::uint64_t bytes = rng() % 600;
        auto permit = acquire_memory_permit(gate, bytes);
        if (!permit) {
          failures.fetch_add(1);
          continue;
        }
        const std::uint64_t p = held_permits.fetch_add(1) + 1;
        const std::uint64_t b = held_bytes.fetch_add(bytes) + bytes;
        if (p > kSlots || b > kBudget) over.store(true);
        if (i % 7 == 0) std::this_thread::yield();
        held_bytes.fetch_sub(bytes);
        held_permits.fetch_sub(1);
        if (i % 2 == 0) {
          release_memory_permit(std::move(*permit));
        }  // otherwise the permit is given back when it goes out of scope
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(failures.load(), 0);
  const GateStats s = gate.stats();
  EXPECT_EQ(s.active_bytes, 0u);
  EXPECT_LE(s.peak_concurrent, kSlots);
  EXPECT_GE(s.peak_concurrent, 1u);
  EXPECT_LE(s.peak_bytes, kBudget);
  EXPECT_EQ(s.rejected, 0u);
  // Every slot and byte came back: the whole budget fits in one request again, and so do three
  // permits at once.
  auto whole = try_acquire_memory_permit(gate, kBudget);
  ASSERT_TRUE(whole.has_value());
  release_memory_permit(std::move(*whole));
  auto a = try_acquire_memory_permit(gate, 0);
  auto b = try_acquire_memory_permit(gate, 0);
  auto c = try_acquire_memory_permit(gate, 0);
  EXPECT_TRUE(a && b && c);
  EXPECT_FALSE(try_acquire_memory_permit(gate, 0).has_value());
}

TEST(BuildMemoryGate, WaitersForBytesAreWokenByEveryRelease) {
  // One large permit holds the bytes; several small waiters, each needing only part of them,
  // must all be granted once it is released (a release wakes every waiter, not one).
  BuildMemoryGate gate(seconds(600), 8, 100, Stage::L4Bind);
  auto big = acquire_memory_permit(gate, 100);
  ASSERT_TRUE(big.has_value());
  std::atomic<int> granted{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto p = acquire_memory_permit(gate, 20);
      if (p) granted.fetch_add(1);
      // Hold until every waiter has its permit, so that all four are held together.
      while (granted.load() < 4) std::this_thread::yield();
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  release_memory_permit(std::move(*big));
  for (std::thread& th : waiters) th.join();
  EXPECT_EQ(granted.load(), 4);
  const GateStats s = gate.stats();
  EXPECT_EQ(s.active_bytes, 0u);
  EXPECT_EQ(s.peak_bytes, 100u);
  EXPECT_EQ(s.peak_concurrent, 4u);
  EXPECT_EQ(s.rejected, 0u);
}

}  // namespace
}  // namespace velquarix
