#pragma once
// Integer ranges as a ByteDfa, built directly instead of through the regex road.
//
// The regex road reads `integer_range_regex(minimum, maximum)` and determinizes it by subsets of
// the engine's byte-reading states (plus its match state), each state also remembering whether
// the input before its last byte was matched; the materialisation then numbers the reachable
// states breadth-first over classes ordered by smallest byte and drops the state left after a
// match with nothing to follow. The builder rebuilds the same byte-reading states from the same
// decimal split (one per digit class the text writes, a repeated class once per copy, the
// unbounded tail's last copy looping), runs the same subset construction over them and writes
// the same tables, so both roads give identical automata, completion counts included.
//
// An empty range (minimum above maximum, a broken promise) and builds whose memory is refused
// take the regex road itself, so every error stays the regex road's own. The builder takes the
// regex road's permit, so the gate sees the same requests either way.

#include <cstdint>
#include <optional>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

// from_regex(integer_range_regex(minimum, maximum)), table for table, and its errors.
[[nodiscard]] Result<ByteDfa> integer_range_dfa(std::optional<std::int64_t> minimum,
                                                std::optional<std::int64_t> maximum);

// The same text through the regex road, always.
[[nodiscard]] Result<ByteDfa> integer_range_dfa_by_regex(std::optional<std::int64_t> minimum,
                                                         std::optional<std::int64_t> maximum);

}  // namespace velquarix
