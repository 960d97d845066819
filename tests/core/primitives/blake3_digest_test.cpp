#include "core/primitives/blake3_digest.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velquarix
