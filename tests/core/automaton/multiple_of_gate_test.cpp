// The range automaton is built before the modulus is examined, so with an automaton-build gate
// too small for the regex road, even m = 0 reports the gate's refusal. The gate takes its policy
// only before its first use, so this needs a process of its own (ctest runs every test alone);
// in a run of several tests it would starve the others of the regex road, so it skips there.

#include <gtest/gtest.h>

#include "core/automaton/multiple_of.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/shuffle.hpp"
#include "core/gates/process_gates.hpp"

namespace velquarix {
namespace {

TEST(MultipleOfGate, RangeAutomatonComesFirst) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) {
    GTEST_SKIP() << "shrinks the automaton-build gate; run it alone";
  }
  const GateConfigOutcome outcome =
      configure_automaton_build_gate(kAutomatonBuildGatePermits, kRegexPermitBytes - 1);
  if (outcome == GateConfigOutcome::GateAlreadyInitialized) {
    GTEST_SKIP() << "the automaton-build gate was already in use in this process";
  }
  ASSERT_EQ(outcome, GateConfigOutcome::Installed);
  auto r = multiple_of_automaton(std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3,
                              "estimated transient memory exceeds the configured build-memory "
                              "budget"));
  EXPECT_EQ(automaton_build_gate_stats().rejected, 1u);
}

// The shuffle construction takes its permit before any check, so a gate that cannot grant it
// refuses even a call whose member count is wrong; and nothing stays charged afterwards.
TEST(ShuffleGate, PermitBeforeAnyCheck) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) {
    GTEST_SKIP() << "shrinks the automaton-build gate; run it alone";
  }
  const GateConfigOutcome outcome =
      configure_automaton_build_gate(kAutomatonBuildGatePermits, kShufflePermitBytes - 1);
  if (outcome == GateConfigOutcome::GateAlreadyInitialized) {
    GTEST_SKIP() << "the automaton-build gate was already in use in this process";
  }
  ASSERT_EQ(outcome, GateConfigOutcome::Installed);
  // A member built by hand: the graph road's own permit is small.
  GraphSpec spec;
  spec.states = {{false, {{'a', 1}}}, {true, {}}};
  auto member = from_graph_spec(spec);
  ASSERT_TRUE(member.has_value());
  const ByteDfa* members[] = {&*member};
  auto r = shuffle_construction(members, {}, *member);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3,
                              "estimated transient memory exceeds the configured build-memory "
                              "budget"));
  EXPECT_EQ(automaton_build_gate_stats().active_bytes, 0u);
}

}  // namespace
}  // namespace velquarix
