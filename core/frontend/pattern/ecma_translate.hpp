#pragma once
// ECMA-262 pattern text -> regex text in the engine's own dialect.
//
// Schemas and bare regexes write patterns in ECMA-262 syntax, with search semantics (a pattern
// matches a string when it is found anywhere in it). The automaton builders read the engine's
// dialect and accept whole strings. This module bridges the two in text form:
//
//   translate_ecma_regex_body  character by character: "." without line terminators, the
//                              shorthand classes spelled out, escapes checked against the
//                              Unicode-mode subset; nothing added around the result.
//   translate_ecma_pattern     the pattern read as anchored at the start of the subject: one
//                              leading "^" and one trailing unescaped "$" become the anchoring
//                              of the whole text, an open end becomes an explicit "(?s:.)*" tail.
//   check_ecma_pattern_budget  bounds what the engine can be asked to build (bytes, weight).
//   translate_ecma_body        search form: "(?s:.)*?(?:" body ")(?s:.)*", the pattern's own "^"
//                              and "$" left to the engine as start and end assertions.
//
// Where ECMA-262 and the engine read the same text differently the translator writes what ECMA
// means: "[\b]" is a backspace, "[" inside a class is a literal, "[]" matches nothing, "[^]" any
// character, a "\uHHHH\uHHHH" surrogate pair one code point. Escapes the engine would read with a
// meaning Unicode-mode ECMA lacks are refused.
//
// The texts arrive pre-scanned (balanced groups and classes, no look-around beyond what the
// caller split off); the translator decides only character by character. Work is one pass over
// the code points; output growth is reserved fallibly. Every error has stage L2, also when the
// caller is the L1 schema lowering. Pure functions: no state, no lock, no cache.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

// Longest pattern, in bytes, that the budget lets through.
inline constexpr std::uint64_t kMaxEcmaPatternBytes = 1'048'576;
// Largest weight (1 + per character 2 for ( ) * + ? [ ] { | } and 1 otherwise) let through: about
// the number of syntax nodes the engine would build.
inline constexpr std::uint64_t kMaxEcmaPatternWeight = 262'144;

// The class body of the ECMA-262 white-space and line-terminator characters ("\s").
inline constexpr std::string_view kEcmaWhitespaceList =
    "\\x09-\\x0D\\x20\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}\\x{FEFF}";

// Unsupported, L2, "unsupported ECMA regex subset", with a copy of `observed`.
[[nodiscard]] EngineError ecma_subset_error(std::string_view observed);

// The character-by-character translation.
[[nodiscard]] Result<std::string> translate_ecma_regex_body(std::string_view pattern);

// "(?:" + translated body + ")", then "(?s:.)*" unless the end is anchored or `no_tail` is set.
// A trailing "$" stays in the body (and the end open) when the text has a top-level "|": it
// anchors only the last alternative there.
[[nodiscard]] Result<std::string> translate_ecma_pattern(std::string_view pattern, bool no_tail);

// InternalLimitExceeded, L2, "ECMA regex pattern exceeds a layered compilation budget" with
// PatternInputBytes or PatternHirNodes. One pass, no allocation.
[[nodiscard]] Result<void> check_ecma_pattern_budget(std::string_view pattern);

// Budget, then "(?s:.)*?(?:" + translated pattern + ")(?s:.)*".
[[nodiscard]] Result<std::string> translate_ecma_body(std::string_view pattern);

}  // namespace velquarix
