/*
 * Returns the anchored start state, or a query-phase error for an automaton that the determinizer
 * never built.
 */
#include "platform/regex/dense_dfa.hpp"

namespace velquarix::regex {

Result<StateId> DenseDfa::start_state() const {
  if (!has_start_) {
    return std::unexpected(
        BuildError(ErrorKind::NoStartState, Phase::Query, "the automaton was not built"));
  }
  return start_;
}

}  // namespace velquarix::regex
