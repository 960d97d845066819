#pragma once
// The regex road: regex text in, ByteDfa out.
//
// Every text is anchored at both ends implicitly: the automaton accepts exactly the byte strings
// the whole pattern matches. The regular-expression engine (platform/regex) parses the text and
// determinises it into an anchored dense DFA; `materialize_dense_dfa` then reads that automaton
// through its queries, keeps the states reachable from the start that can still reach
// acceptance, numbers them breadth-first and stores sparse rows by class exactly as the graph
// road does. Nothing of the engine's automaton outlives the call.

#include <cstdint>
#include <string_view>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "platform/regex/build_error.hpp"
#include "platform/regex/dense_dfa.hpp"

namespace velquarix {

// Charged to the automaton-build gate for one whole build: the engine's own limits (16 MiB NFA,
// 64 MiB DFA, 64 MiB determinisation) plus the materialised tables.
inline constexpr std::uint64_t kRegexPermitBytes = 315'949'056;

// The message of every engine build failure: the engine's name, a blank, then the rest.
inline constexpr std::string_view kRegexBuildFailedMessage =
    "velquarix-regex failed to build the byte DFA";

// Byte mode: "\xHH" is one byte, classes are byte sets, "." is any byte but 0x0A.
[[nodiscard]] Result<ByteDfa> from_regex(std::string_view text);
// Unicode mode: escapes, classes and "." range over scalar values and match their UTF-8 forms.
[[nodiscard]] Result<ByteDfa> from_regex_unicode(std::string_view text);

// InternalLimitExceeded for a size-limit failure of the engine, Malformed for any other; stage
// L3; observed = the failure followed by ": " and each of its causes.
[[nodiscard]] EngineError regex_build_error(const regex::BuildError& failure);

// The engine's automaton as a ByteDfa (see the file comment). Fails with the materialisation-limit
// error when more than 65,536 states are reached from the start (the exploration stops at the
// first state past the cap, so the rows never hold more than 65,536 states) or the kept tables
// would pass their caps.
[[nodiscard]] Result<ByteDfa> materialize_dense_dfa(const regex::DenseDfa& dfa);

}  // namespace velquarix
