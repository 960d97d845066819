#pragma once
// The head of an object member (its key in canonical JSON form, whitespace, a colon, whitespace)
// as a ByteDfa, built directly instead of through the regex road.
//
// The regex road reads `quote_regex_literal(escape_json_string(name)) W ":" W` and always gives
// the same shape: one state per byte of the quoted key, a state that loops on whitespace until
// the colon, and two accepting states on the whitespace after it (the engine keeps the state
// right after the colon apart from the one it loops in, and the materialisation does not merge
// them). The builder writes exactly those tables, with the byte classes the engine derives from
// the key's bytes, the whitespace bytes and the colon, so both roads give identical automata.
//
// Names that are not valid UTF-8 (the regex road refuses them), keys longer than
// kMaxDirectHeadBytes and builds whose memory is refused take the regex road itself, so every
// error, and every limit the engine could meet on a very long key, stays the regex road's own.
// The builder takes the regex road's permit, so the gate sees the same requests either way.

#include <cstdint>
#include <string_view>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix::detail {

// Longest quoted key (bytes, quotes included) built directly. Far inside every limit of the
// regex road: at most 4,100 states of at most 257 columns.
inline constexpr std::uint64_t kMaxDirectHeadBytes = 4096;

// The automaton of `quote_regex_literal(escape_json_string(name)) W ":" W`, table for table
// what from_regex gives for that text, and its errors when it fails.
[[nodiscard]] Result<ByteDfa> member_head_dfa(std::string_view name);

// The same text through the regex road, always.
[[nodiscard]] Result<ByteDfa> member_head_dfa_by_regex(std::string_view name);

}  // namespace velquarix::detail
