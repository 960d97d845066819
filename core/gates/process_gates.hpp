#pragma once
// The three process-wide build-memory gates. Each sits in a once-only cell and receives its
// policy exactly once: from its configure call, or from its defaults at its first use through the
// accessor below. From then on the policy is fixed; the wait time-out (30 s) and the stage are
// never configurable. The gates are created on first use and never destroyed, so no permit or
// waiter races with static destruction at process exit.
//
//   gate                   permits  byte budget               stage
//   vocab_build_gate          16    2 GiB (2,147,483,648)     L4Bind
//   vocab_serving_gate        64    256 MiB (268,435,456)     L4Bind
//   automaton_build_gate      16    2 GiB (2,147,483,648)     L3

#include <cstdint>

#include "core/diagnostics/engine_error.hpp"
#include "core/gates/build_memory_gate.hpp"
#include "core/gates/memory_permit.hpp"

namespace velquarix {

inline constexpr std::uint64_t kVocabBuildGatePermits = 16;
inline constexpr std::uint64_t kVocabBuildGateBytes = 2'147'483'648ULL;
inline constexpr std::uint64_t kVocabServingGatePermits = 64;
inline constexpr std::uint64_t kVocabServingGateBytes = 268'435'456ULL;
inline constexpr std::uint64_t kAutomatonBuildGatePermits = 16;
inline constexpr std::uint64_t kAutomatonBuildGateBytes = 2'147'483'648ULL;

// Outcome of a configure call, one byte. The first two values are the refusals that the Python
// layer raises as "InvalidGateConfig" and "GateAlreadyInitialized".
enum class GateConfigOutcome : std::uint8_t {
  InvalidGateConfig = 0,       // max_concurrent or byte_budget is 0; nothing changed
  GateAlreadyInitialized = 1,  // the gate already had its policy; nothing changed
  Installed = 2,               // this call installed the gate with the given values
};

// The gates, created with their defaults when nothing configured or used them before.
[[nodiscard]] BuildMemoryGate& vocab_build_gate();
[[nodiscard]] BuildMemoryGate& vocab_serving_gate();
[[nodiscard]] BuildMemoryGate& automaton_build_gate();

// Installs a gate with the given values if the gate does not exist yet. A call racing with
// another installation waits for it and is then refused.
[[nodiscard]] GateConfigOutcome configure_vocab_build_gate(std::uint64_t max_concurrent,
                                                           std::uint64_t byte_budget);
[[nodiscard]] GateConfigOutcome configure_vocab_serving_gate(std::uint64_t max_concurrent,
                                                             std::uint64_t byte_budget);
[[nodiscard]] GateConfigOutcome configure_automaton_build_gate(std::uint64_t max_concurrent,
                                                               std::uint64_t byte_budget);

// Statistics of a gate; four zeros for a gate that does not exist yet, which stays absent (a
// later configure call still succeeds).
[[nodiscard]] GateStats vocab_build_gate_stats();
[[nodiscard]] GateStats vocab_serving_gate_stats();
[[nodiscard]] GateStats automaton_build_gate_stats();

// acquire_memory_permit on vocab_build_gate, creating it with its defaults if needed.
[[nodiscard]] Result<MemoryPermit> acquire_vocab_build_permit(std::uint64_t bytes);

// The lazy-serving permit: one try on vocab_serving_gate, never waiting. A refusal (over the
// budget, no free slot, or too few free bytes) counts one rejection and fails with
// InternalLimitExceeded at the gate's stage, "serving memory budget is fully committed; try again
// shortly".
[[nodiscard]] Result<MemoryPermit> try_acquire_serving_permit(std::uint64_t bytes);

}  // namespace velquarix
