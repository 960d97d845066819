#pragma once
// Compile-checks the regular expressions inside a tokenizer definition with Oniguruma, the engine
// tokenizer.json patterns are written for: UTF-8, its default (Ruby) syntax, no options. The
// compiled expression is freed at once; only whether it compiles is kept.
//
// Oniguruma's parser recurses once per nesting level of a pattern. Its own depth limit (4,096 by
// default) allows far more stack than a host thread of 512 KiB has, so the process-wide limit is
// lowered to `kRegexParseDepthLimit` when the library is first initialised here. A group costs
// Oniguruma about two levels, so patterns nest up to some 30 groups; tokenizer patterns nest a
// handful.

#include <string_view>

namespace velquarix::tokenizer::detail {

inline constexpr unsigned kRegexParseDepthLimit = 64;

[[nodiscard]] bool oniguruma_compiles(std::string_view pattern) noexcept;

}  // namespace velquarix::tokenizer::detail
