// The token-map build: its estimate, its permit from the process-wide gate, and the permit given
// back on every path.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/gates/process_gates.hpp"
#include "core/vocab/vocabulary.hpp"
#include "tests/core/vocab/vocab_test_support.hpp"

namespace velquarix {
namespace {

using namespace test_support;

TEST(TokenMapBuild, Estimate) {
  // 128 N + 2 B + 12 D + max(24 D, 8 MiB).
  EXPECT_EQ(token_map_build_peak(TokenMap{}), 8'388'608u);
  // Two entries give 256, three bytes give 6 and three ids give 36. 24 D is 72, so the 8 MiB floor
  // of 8,388,608 wins.
  EXPECT_EQ(token_map_build_peak(token_map_from({{"ab", {1, 2}}, {"c", {3}}}, 0)),
            256u + 6u + 36u + 8'388'608u);
  TokenMap many;
  many.tokens["x"].assign(400'000, 1);
  // One entry with one byte and 400,000 ids: 12 D is 4,800,000 and 24 D is 9,600,000. The latter
  // is above 8,388,608, so it replaces the floor.
  EXPECT_EQ(token_map_build_peak(many), 128u + 2u + 4'800'000u + 9'600'000u);
}

TEST(TokenMapBuild, EmptyMap) {
  // Even with no tokens the width is EOS 12 plus one.
  auto v = build_vocabulary_from_token_map(token_map_from({}, 12), std::nullopt);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->canonical->record_count(), 0u);
  EXPECT_EQ(v->canonical->mask_width(), 13u);
}

TEST(TokenMapBuild, GateBytesComeBackOnEveryPath) {
  // Taking a baseline rather than expecting zero keeps grants left by other tests in this process
  // from mattering.
  const std::uint64_t before = vocab_build_gate_stats().active_bytes;
  auto ok = build_vocabulary_from_token_map(token_map_from({{"a", {1}}, {"b", {2}}}, 0), 50);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->canonical->mask_width(), 50u);
  EXPECT_EQ(vocab_build_gate_stats().active_bytes, before);
  // At least one grant happened, of at least the estimate.
  EXPECT_GE(vocab_build_gate_stats().peak_bytes, 8'388'608u);

  // Id 1 under both "a" and "b" is refused, and the permit is still returned.
  auto conflict =
      build_vocabulary_from_token_map(token_map_from({{"a", {1}}, {"b", {1}}}, 0), std::nullopt);
  ASSERT_FALSE(conflict.has_value());
  expect_error(conflict.error(), ErrorCode::MalformedTokenizer, Stage::ArtifactValidate,
               "one token id maps to two different byte sequences");
  EXPECT_EQ(vocab_build_gate_stats().active_bytes, before);

  // An explicit width of 9 cannot hold token id 9, which needs 10.
  auto narrow = build_vocabulary_from_token_map(token_map_from({{"a", {9}}}, 0), 9);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().message,
            "explicit logits vocab size is smaller than the largest token/EOS id");
  EXPECT_EQ(vocab_build_gate_stats().active_bytes, before);
}

TEST(TokenMapBuild, ShortPermit) {
  const TokenMap map = token_map_from({{"ab", {1, 2}}}, 0);
  BuildMemoryGate l3_gate(std::chrono::seconds(1), 2, 1u << 30, Stage::L3);
  for (BuildMemoryGate* gate : {&test_gate(), &l3_gate}) {
    // One byte short of the estimate fails, and the error carries the stage of the gate that
    // issued the permit. The exact estimate below succeeds, so a permit equal to the peak is
    // enough.
    auto permit = acquire_memory_permit(*gate, token_map_build_peak(map) - 1);
    ASSERT_TRUE(permit.has_value());
    auto got = build_token_map_vocabulary(map, std::nullopt, *permit);
    ASSERT_FALSE(got.has_value());
    expect_error(got.error(), ErrorCode::InternalLimitExceeded, gate->stage(),
                 "build permit does not cover the projected peak");
  }
  auto exact = acquire_memory_permit(test_gate(), token_map_build_peak(map));
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(build_token_map_vocabulary(map, std::nullopt, *exact).has_value());
}

// The death test runs in a fresh process, so installing a 16 MiB gate there leaves this process's
// gate alone. _Exit skips destructors and reports 3 when the gate cannot be installed and 4 when a
// check fails. The estimate is 128 + 2 + 12,000,000 + 24,000,000 = 36,000,130, above 16,777,216.
TEST(TokenMapBuildDeathTest, EstimateOverTheGateBudgetFailsAtOnce) {
  // A fresh process whose vocabulary-build gate has a 16 MiB budget: a map whose estimate is
  // larger is refused by the gate without waiting, and the gate's bytes stay untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (configure_vocab_build_gate(4, 16u << 20) != GateConfigOutcome::Installed) std::_Exit(3);
        TokenMap map;
        map.tokens["x"].assign(1'000'000, 1);  // 24 D = 24 MB
        auto got = build_vocabulary_from_token_map(map, std::nullopt);
        const bool refused =
            !got.has_value() && got.error().code == ErrorCode::InternalLimitExceeded &&
            got.error().stage == Stage::L4Bind &&
            got.error().message ==
                "estimated transient memory exceeds the configured build-memory budget";
        const GateStats stats = vocab_build_gate_stats();
        std::_Exit(refused && stats.active_bytes == 0 && stats.rejected == 1 ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velquarix
