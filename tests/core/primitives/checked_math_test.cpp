#include "core/primitives/checked_math.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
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
  // Every tail length (0 to 7 bytes after the last full word), messages of 0 to 17 bytes
  // 0xf0, 0xe9, ... (each byte 7 less); values from the byte-by-byte tail loop that the unrolled
  // tail replaced, which gives the two vectors above.
  constexpr std::uint64_t kByLength[] = {
      0xabac0158050fc4dcULL, 0xabde77cc26e58e51ULL, 0x20f95f4523712450ULL, 0x6d2781328ccdc739ULL,
      0x51dca90d4727f9b3ULL, 0xbceb8279f2583b74ULL, 0x0e96159f54109d2cULL, 0x7e65a57cde3e4c07ULL,
      0x9ef077eb9262ba13ULL, 0x5667d3933ef33d6dULL, 0x61e8da496d80cb31ULL, 0xfd5a9f4b8891e7adULL,
      0x7946dc3c62400f4aULL, 0xb99c95967c826691ULL, 0xedf1762588487dadULL, 0x6cc9e34c545651d4ULL,
      0xb7c600c55a5c27b3ULL, 0x36479dfd8dcfb5eaULL,
  };
  std::string message;
  for (const std::uint64_t want : kByLength) {
    EXPECT_EQ(siphash13(k0, k1, message), want) << message.size();
    message.push_back(static_cast<char>(0xf0 - 7 * static_cast<int>(message.size())));
  }
  // A leading word hashes as its 8 little-endian bytes before the message, at every tail length.
  message.clear();
  for (int n = 0; n < 18; ++n) {
    const std::uint64_t word = 0x0123456789abcdefULL * static_cast<std::uint64_t>(n + 1);
    std::string whole(reinterpret_cast<const char*>(&word), 8);
    EXPECT_EQ(siphash13_after_word(k0, k1, word, message), siphash13(k0, k1, whole + message)) << n;
    message.push_back(static_cast<char>(n * 13));
  }
  SeededStringHash h;
  EXPECT_EQ(h("name"), h(std::string("name")));
  EXPECT_NE(h("name"), h("namf"));
}

}  // namespace
}  // namespace velquarix
