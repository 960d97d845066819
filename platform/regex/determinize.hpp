#pragma once
// Thompson NFA -> `DenseDfa` by subset construction.
//
// A DFA state is a set of NFA states plus two flags: whether the previous position matched (the
// late match) and, for the start state only, whether it stands at the beginning of the input.
// The set keeps only the NFA states that decide what happens next: byte transitions, the match
// state, and end-of-input assertions not yet satisfied; epsilon states are followed by the
// closure and dropped. Sets are kept sorted, so a set has one key whatever order its states
// were reached in; keys live in one flat arena and are found through an open-addressing hash
// table with a fixed hash function and linear probing, so the result never depends on the
// order of any hash map.
//
// States are explored breadth-first from the start; each row is computed class by class
// (ascending), then the end-of-input column. Memory is bounded by the DFA and determinization
// size limits, checked before each new state and row; time by the work limit, against which
// every closure, sort, key comparison and row is counted.
//
// Closures after a byte use a cache: the closure of one target state, when it is small but took
// a long walk through epsilon states (a long chain of empty groups or alternatives between two
// bytes), is kept and reused by every later row that reaches that target, instead of walking
// the chain again.

#include "platform/regex/build_error.hpp"
#include "platform/regex/byte_classes.hpp"
#include "platform/regex/config.hpp"
#include "platform/regex/dense_dfa.hpp"
#include "platform/regex/nfa.hpp"

namespace velquarix::regex::detail {

[[nodiscard]] Result<DenseDfa> determinize(const Nfa& nfa, const ByteClasses& classes,
                                           const Limits& limits);

}  // namespace velquarix::regex::detail
