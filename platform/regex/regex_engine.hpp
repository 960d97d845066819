#pragma once
// The regular-expression engine: pattern text -> anchored dense DFA over bytes.
//
// One call parses the pattern (parser.hpp), compiles a Thompson NFA whose exact size is checked
// before it is emitted (nfa.hpp), computes byte classes (byte_classes.hpp) and determinizes
// (determinize.hpp) into a `DenseDfa` (dense_dfa.hpp). The automaton accepts a byte string when
// the whole string, from its first byte to its last, is matched by the pattern: the search is
// anchored at the start, and acceptance is read at the end of the input. Nothing is kept
// between calls; a call is a pure function of its arguments and may run on any thread.
//
// Failures: a pattern the engine cannot read or represent (syntax, nesting deeper than
// `Limits::nesting`) or anything that would exceed a limit (NFA, DFA, determinization memory
// or work, the number of states, a refused allocation); `BuildError::is_size_limit` tells the
// two apart.

#include <string_view>

#include "platform/regex/build_error.hpp"
#include "platform/regex/config.hpp"
#include "platform/regex/dense_dfa.hpp"

namespace velquarix::regex {

[[nodiscard]] Result<DenseDfa> build_dense_dfa(std::string_view pattern,
                                               const Config& config = {}) noexcept;

}  // namespace velquarix::regex
