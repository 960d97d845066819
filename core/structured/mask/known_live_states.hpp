#pragma once
// The states of an automaton found to keep every plain string live, remembered per automaton so
// that the content and key checks of incremental_walk.hpp at a later state need no search.
//
// A search that finds no plain string (see content_closure_live) killing an automaton from a
// state has stepped every such string from every state it met; each state it met between
// characters therefore keeps every plain string live too, whatever the vocabulary or the limits.
// Those states are kept process-wide under the automaton's digest. A check at a kept state
// passes at once (one unit); a search stops at a kept state between characters (a state met
// inside a character says nothing about a boundary, so only boundaries are kept or cut).

#include <cstdint>
#include <vector>

#include "core/structured/mask/incremental_walk.hpp"

namespace velquarix {

// `known` (a bit a state, may be null) is read; `found` receives, when a check's search passes,
// the states it met between characters, for the caller to keep.
struct KnownLiveStates {
  const std::vector<std::uint64_t>* known = nullptr;
  std::vector<std::uint64_t> found;
  [[nodiscard]] bool holds(std::uint32_t state) const noexcept {
    return known != nullptr && state / 64 < known->size() &&
           (((*known)[state / 64] >> (state % 64)) & 1) != 0;
  }
};

// content_closure_live and key_closure_live given `states` (may be null: the checks as they are).
[[nodiscard]] LiveCheck content_closure_live(const ByteDfa& automaton, std::uint32_t state,
                                             const StructuredTokenCatalogue& catalogue,
                                             std::uint64_t budget, std::uint64_t scratch_limit,
                                             KnownLiveStates* states) noexcept;
[[nodiscard]] LiveCheck key_closure_live(const ByteDfa& automaton, std::uint32_t state,
                                         const StructuredTokenCatalogue& catalogue,
                                         std::uint64_t budget, std::uint64_t scratch_limit,
                                         KnownLiveStates* states) noexcept;

// A closure check (`key_names`: key_closure_live, else content_closure_live) of `automaton` at
// `state` with the states kept for automata built alike (finding the digest adds its units), and
// what a passing search meets added to them. Without a digest (the memo off, an automaton past
// kAutomatonDigestStates states), the check alone.
[[nodiscard]] LiveCheck closure_with_known_states(const StructuredSession& session,
                                                  const Digest32& vocabulary,
                                                  const StructuredLimits& limits,
                                                  const ByteDfa& automaton, std::uint32_t state,
                                                  const StructuredTokenCatalogue& catalogue,
                                                  bool key_names);

}  // namespace velquarix
