// The composition builders hold their 64 MiB permit while AutomatonGraph::create takes its own.
// The gate takes its policy only before its first use, so this needs a process of its own (ctest
// runs every test alone); in a run of the whole binary an earlier test has already used the gate.

#include <gtest/gtest.h>

#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/product.hpp"
#include "core/automaton/string_trie.hpp"
#include "core/gates/process_gates.hpp"

namespace velquarix {
namespace {

TEST(CompositionPermits, HeldOverTheNestedGraph) {
  const GateConfigOutcome outcome =
      configure_automaton_build_gate(kAutomatonBuildGatePermits, kAutomatonBuildGateBytes);
  if (outcome == GateConfigOutcome::GateAlreadyInitialized) {
    GTEST_SKIP() << "the automaton-build gate was already in use in this process";
  }
  ASSERT_EQ(outcome, GateConfigOutcome::Installed);

  // The operands, built by hand through the graph road (its permit is single).
  GraphSpec a_spec;
  a_spec.states = {{false, {{'a', 1}}}, {true, {}}};
  auto a = from_graph_spec(a_spec);
  ASSERT_TRUE(a.has_value());
  const ByteDfa* ops[] = {&*a, &*a};
  ASSERT_TRUE(concat_automata(ops).has_value());
  GateStats stats = automaton_build_gate_stats();
  EXPECT_EQ(stats.active_bytes, 0u);
  EXPECT_EQ(stats.peak_concurrent, 2u);
  // The nested graph: 3 states, 2 transitions at 12 and 40 bytes.
  EXPECT_EQ(stats.peak_bytes, kCompositionPermitBytes + 3 * 12 + 2 * 40);

  // The enum of "a": 9 graph states and 9 transitions charged inside the 64 MiB.
  std::vector<ScalarLit> lits = {ScalarLit::str("a")};
  ASSERT_TRUE(enum_strings_automaton(lits, 0, 1).has_value());
  stats = automaton_build_gate_stats();
  EXPECT_EQ(stats.active_bytes, 0u);
  EXPECT_EQ(stats.peak_bytes, kStringTriePermitBytes + 9 * 12 + 9 * 40);

  // The product holds one permit only; its caller converts the graph description afterwards.
  ASSERT_TRUE(product_automaton(ops, ProductMode::All, true).has_value());
  stats = automaton_build_gate_stats();
  EXPECT_EQ(stats.active_bytes, 0u);
  EXPECT_EQ(stats.peak_concurrent, 2u);
}

}  // namespace
}  // namespace velquarix
