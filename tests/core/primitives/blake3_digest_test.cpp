#include "core/primitives/blake3_digest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velquarix {
namespace {

TEST(Blake3, StandardVectors) {
  // The published BLAKE3 test vectors for the empty input and "abc".
  EXPECT_EQ(to_hex(blake3_digest("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3_digest("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalEqualsOneShotAcrossChunkBoundaries) {
  // Inputs past one 1024-byte chunk exercise the SIMD paths and the chunk stack.
  std::string big(70'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  Blake3Hasher h;
  for (std::size_t i = 0; i < big.size(); i += 777) {
    h.update(std::string_view(big).substr(i, 777));
  }
  EXPECT_EQ(h.finalize(), blake3_digest(big));
}

// Threads whose hashes are the process's first (each test runs as its own process under ctest):
// the library's CPU-feature detection is settled once, so ThreadSanitizer finds no race there.
TEST(Blake3, FirstHashesOnManyThreadsAgree) {
  const std::string text(5000, 'x');
  std::atomic<int> ready{0};
  std::vector<Digest32> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(got.size())) std::this_thread::yield();
      got[i] = blake3_digest(text);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Digest32& d : got) EXPECT_EQ(d, got[0]);
}

}  // namespace
}  // namespace velquarix
