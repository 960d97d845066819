#pragma once
// Pattern text -> `Ast`.
//
// The dialect: literal characters; a backslash before any ASCII punctuation but "<" and ">"
// (the metacharacters $ ( ) * + - . ? [ \ ] ^ { | } among them) makes it literal; "\xHH" (and
// in Unicode mode "\x{H...}", "\uHHHH", "\u{H...}"); the control escapes \a \f \t \n \r \v;
// the Perl classes \d \w \s and their negations; in Unicode mode \p{...} and \P{...}; "." (any
// byte but 0x0A, or any byte inside "(?s:...)"; in Unicode mode any scalar value likewise);
// bracketed classes with ranges and negation; "^" and "$" as start and end of the input;
// groups "(...)", "(?:...)" and "(?s:...)" (captures are plain groups); alternation with empty
// alternatives; "*", "+", "?" and counted repetition "{n}", "{n,}", "{n,m}" with n, m up to
// 4,294,967,295, each optionally lazy (a trailing "?", same language). A repeated body that
// can match only the empty string ("(?:)", "(?:|)", "(?:^)") keeps a single copy, whatever
// the counts: repeating it changes no language.
//
// Refused as syntax errors: backreferences, octal escapes, look-around, word boundaries, named
// groups, other flag groups, nested classes and class set operations ("&&", "--", "~~"), "\b"
// inside a class, (byte mode) non-ASCII characters inside a class, a repetition operator
// straight after another one ("a**", "a*{3}", "x{2}{3}"; the lazy "?" is not an operator) or
// after "^" or "$", and (Unicode mode) properties of strings such as \p{RGI_Emoji}, whose
// members are sequences of code points (see class_sets.hpp for the properties accepted).
//
// One left-to-right pass with an explicit stack of open groups; time and memory are linear in
// the pattern length. Group and repetition nesting is bounded by `Limits::nesting`.

#include <string_view>

#include "platform/regex/ast.hpp"
#include "platform/regex/build_error.hpp"
#include "platform/regex/config.hpp"

namespace velquarix::regex::detail {

[[nodiscard]] Result<Ast> parse(std::string_view pattern, const Config& config);

}  // namespace velquarix::regex::detail
