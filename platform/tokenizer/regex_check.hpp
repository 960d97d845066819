#pragma once
// Compile-checks the regular expressions inside a tokenizer definition with Oniguruma, the engine
// tokenizer.json patterns are written for: UTF-8, its default (Ruby) syntax, no options. The
// compiled expression is freed at once; only whether it compiles is kept. The library is loaded on
// first use, privately (regex_check.cpp); when it cannot be loaded no pattern compiles, so a
// definition with patterns is refused.
//
// Oniguruma's parser recurses once per nesting level of a pattern. Its own depth limit (4,096 by
// default) allows far more stack than a host thread of 512 KiB has, so the process-wide limit is
// lowered to `kRegexParseDepthLimit` when the library is first initialised here. A group costs
// Oniguruma about two levels, so patterns nest up to some 30 groups; tokenizer patterns nest a
// handful.

//
// Compiling costs Oniguruma about 0.1 microsecond and 30 bytes of memory per pattern byte, plus a
// fixed overhead per pattern, and far more for a few shapes (case-insensitive literal runs, bracket
// classes, Unicode properties: regex_cost.hpp), so a definition made of patterns could take seconds
// and gigabytes. The reader therefore bounds the work before anything is compiled: a pattern holds
// at most `kMaxRegexPatternBytes` bytes, and the patterns of one definition together at most
// `kRegexCompileBudgetBytes` units of estimated cost (about 0.1 microsecond each, so some 0.4 s in
// all), each pattern charged `regex_compile_cost` plus `kRegexCompileOverheadBytes` (at most 65,536
// compiles). Tokenizer patterns cost a few thousand units.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velquarix::tokenizer::detail {

inline constexpr unsigned kRegexParseDepthLimit = 64;
inline constexpr std::size_t kMaxRegexPatternBytes = 65'536;
inline constexpr std::uint64_t kRegexCompileBudgetBytes = 4'194'304;
inline constexpr std::uint64_t kRegexCompileOverheadBytes = 64;

[[nodiscard]] bool oniguruma_compiles(std::string_view pattern) noexcept;

}  // namespace velquarix::tokenizer::detail
