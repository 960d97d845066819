#pragma once
// What compiling one tokenizer pattern costs Oniguruma, estimated from the pattern text before the
// pattern is handed to it, in the units of the reader's compile budget (regex_check.hpp): about
// 0.1 microsecond of compile time each.
//
// Most of a pattern costs Oniguruma a small constant per byte. Three shapes cost far more, and the
// estimate adds each on top of the pattern's length (measured on Oniguruma 6.9, Release, one core):
//  - a literal run while case-insensitive: Oniguruma folds every character of a string node into
//    its own alternatives and then works over the whole node for each of them, so compiling one run
//    of n bytes grows with n squared (`(?i)` and 16,000 "k": 0.85 s; up to 14 ns per byte squared,
//    when foldable and unfoldable characters alternate). A run is charged its bytes squared over
//    `kFoldRunDivisor` (25 ns per byte squared);
//  - a bracket class: folding a class while case-insensitive walks the whole case-fold table
//    (0.1 to 0.7 ms a class, up to 90 KB while it compiles; charged 1.5 ms), otherwise a few
//    microseconds (charged 5);
//  - a Unicode property or POSIX bracket (up to some 45 microseconds and 15 KB each; charged
//    100 microseconds, which also keeps a pattern's transient memory near 60 MB at the budget)
//    and a class intersection `&&` (0.4 ms; charged 0.5).
// Repetition counts cost nothing extra: Oniguruma compiles `{n,m}` to a counter, not to copies.
//
// The estimate is an upper bound by construction wherever the pattern's reading is in doubt:
//  - case-insensitivity holds from the first `(?` option group naming `i` anywhere in the text (an
//    escaped or commented one included) to the end, whatever turns it off again;
//  - a run is cut only where Oniguruma certainly ends a string node: an alternation bar, a
//    quantifier (`*`, `+`, `?`, a well-formed interval), `.`, `^`, `$`, an anchor, type or
//    back-reference escape, and the opening and closing of a capturing, look-around, atomic or
//    absent group. Everything else (literal characters and escapes, non-capturing and option
//    groups, comments, classes and properties) extends the run it sits in; from the first `(?`
//    option group naming `x`, nothing inside a `#` comment line cuts a run;
//  - every `[` inside a class is charged as a class of its own, and a class's text stays in its run
//    (a one-character class is merged into the string around it).
// Work is one pass over the text; nothing is allocated.

#include <cstdint>
#include <string_view>

namespace velquarix::tokenizer::detail {

// A case-insensitive literal run of n bytes is charged n * n / kFoldRunDivisor.
inline constexpr std::uint64_t kFoldRunDivisor = 4;
// Each bracket class (nested ones included), while case-sensitive and while case-insensitive.
inline constexpr std::uint64_t kClassUnits = 50;
inline constexpr std::uint64_t kFoldedClassUnits = 15'000;
// Each \p{..} or \P{..} property, inside a class or not, and each [:name:] POSIX bracket.
inline constexpr std::uint64_t kPropertyUnits = 1'000;
// Each class intersection `&&`.
inline constexpr std::uint64_t kClassIntersectionUnits = 5'000;

// The estimated compile cost of `pattern`, saturating at 2^64 - 1: its length plus the charges
// above. The per-pattern overhead is the caller's (kRegexCompileOverheadBytes).
[[nodiscard]] std::uint64_t regex_compile_cost(std::string_view pattern) noexcept;

}  // namespace velquarix::tokenizer::detail
