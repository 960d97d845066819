#pragma once
// An ECMA-262 pattern, with search semantics and leading look-aheads, as one ByteDfa.
//
// The structured backend matches object keys against "patternProperties" and other key
// patterns with automata. `compile_ecma_pattern_dfa` is the whole road from pattern text:
//
//   1. pre-scan (no "(?s:" groups); an unsupported or malformed pattern is refused;
//   2. without look-aheads: budget check, then the text that accepts the strings containing a
//      match. A pattern opening with "^" (and no top-level "|") is read as anchored at the
//      start, which spares the engine a leading lazy loop; any other pattern takes the search
//      form. One engine build.
//   3. "^" + one to eight leading look-aheads + body: the body and each assertion translated as
//      anchored at the start (the body closed at the end when the pattern ended with "$", each
//      assertion open), one automaton each; the positive ones intersected (product All), then
//      the negative ones subtracted (product Difference), both without the eager estimate.
//
// Every error of a step is returned unchanged (stage L2 for the translation and the pre-scan,
// the builders' own stages otherwise); automata built so far are released on every path. The
// engine builds charge the automaton-build gate themselves; nothing is cached here.

#include <string_view>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

[[nodiscard]] Result<ByteDfa> compile_ecma_pattern_dfa(std::string_view pattern);

}  // namespace velquarix
