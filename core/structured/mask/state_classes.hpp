#pragma once
// Equivalent states of an automaton, so that what is found once from a state serves every state
// equivalent to it.
//
// Two states are equivalent here when they agree on acceptance and each byte class either has no
// edge from both or leads both to equivalent states: the coarsest such partition, found by
// refining {dead} / {rejecting} / {accepting} until no class splits. Equivalent states step every
// byte string alike, state for state up to equivalence, so they accept the same strings, have the
// same live classes and completion counts, and any walk from one meets at each step a state
// equivalent to the one the same walk meets from the other: whatever a check reads of the
// automaton from a state is the same from an equivalent one. The dead state is alone in its class.

#include <cstdint>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/structured/mask/incremental_walk.hpp"

namespace velquarix::detail {

// Rounds of refinement tried before giving up (each costs a unit a state and an edge).
inline constexpr std::uint64_t kStateClassRounds = 32;
// Each state's smallest equivalent state, or empty where no two states are equivalent, the
// automaton is beyond 65,536 states, the refinement needs more than kStateClassRounds rounds, or
// memory runs out (then every state stands alone). Adds the units spent to `work`.
[[nodiscard]] std::vector<std::uint16_t> equivalent_states(const ByteDfa& automaton,
                                                           std::uint64_t& work) noexcept;

// The smallest state equivalent to `state` of `automaton` of the session's plan, or `state` where
// the process-wide stores keep nothing for it (see automaton_verdict_key, which keys its records
// so too). Finding the automaton's digest the first time on this thread and plan adds its units
// to `work`, and so does finding its classes the first time in the process (they are kept by
// the digest, a few dozen automata's worth).
[[nodiscard]] std::uint32_t state_class(const StructuredSession& session,
                                        const StructuredLimits& limits, const ByteDfa& automaton,
                                        std::uint32_t state, std::uint64_t& work);

}  // namespace velquarix::detail
