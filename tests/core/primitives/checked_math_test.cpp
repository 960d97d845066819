#include "core/primitives/checked_math.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/once_cell.hpp"
#include "core/primitives/seeded_hash.hpp"

#include <atomic>
#include <thread>

namespace velquarix {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CheckedMath, OverflowIsReportedOrSaturated) {
  EXPECT_EQ(checked_add<std::uint64_t>(kMax - 1, 1), kMax);
  EXPECT_FALSE(checked_add<std::uint64_t>(kMax, 1));
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65535), 65536u * 65535u);
  EXPECT_FALSE(checked_mul<std::uint32_t>(65536, 65536));
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax, 5), kMax);
  EXPECT_EQ(saturating_mul<std::uint64_t>(1ULL << 40, 1ULL << 40), kMax);
  EXPECT_EQ(saturating_mul<std::uint64_t>(0, kMax), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
}

TEST(FallibleReserve, RefusedAllocationIsReportedNotThrown) {
  std::vector<std::uint64_t> v;
  EXPECT_TRUE(try_reserve(v, 16));
  EXPECT_GE(v.capacity(), 16u);
  // Past max_size() the library refuses with length_error; we must turn it into false.
  EXPECT_FALSE(try_reserve(v, v.max_size() + 1));
  EXPECT_FALSE(try_resize(v, v.max_size() + 1));
  std::string s;
  EXPECT_FALSE(try_reserve(s, s.max_size() + 1));
}

TEST(OnceCell, ConcurrentFirstReadersComputeOnce) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  std::vector<int> seen(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = cell.get_or_init([&] {
        calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 42;
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_FALSE(cell.try_set(7));
  EXPECT_EQ(*cell.get(), 42);
}

TEST(OnceCell, TrySetInstallsOnlyOnce) {
  OnceCell<int> cell;
  EXPECT_TRUE(cell.try_set(1));
  EXPECT_FALSE(cell.try_set(2));
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 1);
}

TEST(SeededHash, KnownSipHashVectorAndStableSeed) {
  // Key 00..0f; values from a Python model of SipHash with (c, d) rounds that reproduces the
  // published SipHash-2-4 vector 0x726fdb47dd0e0e31 for the empty message.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash13(k0, k1, ""), 0xabac0158050fc4dcULL);
  EXPECT_EQ(siphash13(k0, k1,
                      std::string_view(
                          "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15)),
            0xd320d86d2a519956ULL);
  SeededStringHash h;
  EXPECT_EQ(h("name"), h(std::string("name")));
  EXPECT_NE(h("name"), h("namf"));
}

}  // namespace
}  // namespace velquarix
