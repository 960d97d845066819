#include "core/gates/process_gates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velquarix {
namespace {

// Each test touches a gate of its own, so the tests also pass when run in one process.

TEST(ProcessGates, ConfigureRefusalsLeaveTheGateAbsentOrUnchanged) {
  EXPECT_EQ(vocab_build_gate_stats(), GateStats{});
  EXPECT_EQ(configure_vocab_build_gate(0, 1), GateConfigOutcome::InvalidGateConfig);
  EXPECT_EQ(configure_vocab_build_gate(4, 0), GateConfigOutcome::InvalidGateConfig);
  // Neither the refusals nor reading the statistics created the gate.
  EXPECT_EQ(vocab_build_gate_stats(), GateStats{});
  EXPECT_EQ(configure_vocab_build_gate(4, 1ULL << 30), GateConfigOutcome::Installed);
  EXPECT_EQ(configure_vocab_build_gate(8, 1ULL << 31), GateConfigOutcome::GateAlreadyInitialized);
  EXPECT_EQ(configure_vocab_build_gate(0, 0), GateConfigOutcome::InvalidGateConfig);

  // The first installation's values hold: 1 GiB and four permits.
  BuildMemoryGate& gate = vocab_build_gate();
  EXPECT_EQ(gate.byte_budget(), 1ULL << 30);
  EXPECT_EQ(gate.stage(), Stage::L4Bind);
  EXPECT_EQ(gate.wait_timeout(), std::chrono::seconds(30));
  std::vector<MemoryPermit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = acquire_vocab_build_permit(1);
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(try_acquire_memory_permit(gate, 1).has_value());
  auto over = acquire_vocab_build_permit((1ULL << 30) + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().stage, Stage::L4Bind);
  EXPECT_EQ(vocab_build_gate_stats(), (GateStats{4, 4, 4, 2}));
}

TEST(ProcessGates, FirstUseInstallsDefaultsAndRefusesLaterConfiguration) {
  EXPECT_EQ(vocab_serving_gate_stats(), GateStats{});
  {
    auto permit = try_acquire_serving_permit(1024);
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(permit->stage(), Stage::L4Bind);
    EXPECT_EQ(vocab_serving_gate_stats(), (GateStats{1024, 1024, 1, 0}));
  }
  EXPECT_EQ(configure_vocab_serving_gate(1, 1), GateConfigOutcome::GateAlreadyInitialized);
  EXPECT_EQ(vocab_serving_gate().byte_budget(), kVocabServingGateBytes);

  // The serving gate never waits: a request it cannot cover is refused at once.
  auto refused = try_acquire_serving_permit(kVocabServingGateBytes + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(refused.error().stage, Stage::L4Bind);
  EXPECT_EQ(refused.error().message, "serving memory budget is fully committed; try again shortly");
  EXPECT_EQ(vocab_serving_gate_stats(), (GateStats{0, 1024, 1, 1}));
}

TEST(ProcessGates, AutomatonGateRefusesAtStageL3) {
  EXPECT_EQ(configure_automaton_build_gate(2, 100), GateConfigOutcome::Installed);
  auto exact = acquire_memory_permit(automaton_build_gate(), 100);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->stage(), Stage::L3);
  auto over = acquire_memory_permit(automaton_build_gate(), 101);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().stage, Stage::L3);
  EXPECT_EQ(over.error().message,
            "estimated transient memory exceeds the configured build-memory budget");
  EXPECT_EQ(automaton_build_gate_stats(), (GateStats{100, 100, 1, 1}));
}

TEST(ProcessGates, RacingConfigureAndFirstUseInstallExactlyOneGate) {
  // Six threads offer different policies while two others use the gate at once. Exactly one
  // policy wins: one configure call reports the installation and the gate carries its values, or
  // a first use installed the defaults and every configure call was refused. (Run alone, as
  // ctest does, the race is real; after the other tests the gate already exists and every call
  // is refused.)
  constexpr int kConfigurers = 6;
  std::atomic<bool> go{false};
  std::vector<GateConfigOutcome> outcomes(kConfigurers, GateConfigOutcome::InvalidGateConfig);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConfigurers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      outcomes[i] = configure_vocab_serving_gate(i + 1, (i + 1) * 1000);
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto permit = try_acquire_serving_permit(1);
      (void)permit;
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();

  int installed = -1;
  for (int i = 0; i < kConfigurers; ++i) {
    if (outcomes[i] == GateConfigOutcome::Installed) {
      EXPECT_EQ(installed, -1) << "two installations";
      installed = i;
    } else {
      EXPECT_EQ(outcomes[i], GateConfigOutcome::GateAlreadyInitialized);
    }
  }
  const BuildMemoryGate& gate = vocab_serving_gate();
  EXPECT_EQ(gate.stage(), Stage::L4Bind);
  EXPECT_EQ(gate.byte_budget(), installed < 0 ? kVocabServingGateBytes
                                              : static_cast<std::uint64_t>(installed + 1) * 1000);
  EXPECT_EQ(vocab_serving_gate_stats().active_bytes, 0u);
}

}  // namespace
}  // namespace velquarix
