#pragma once
// JSON string literals as regex text: the canonical JSON spelling of a string
// (`escape_json_string`) and a text matched literally by the regex road (`quote_regex_literal`).
// Together they write string constants and object keys, which the compiled automata accept only in
// canonical form.
//
// Every regex metacharacter is ASCII and every byte of a multi-byte UTF-8 sequence is 0x80 or
// above, so escaping byte by byte gives the same text as escaping character by character; the
// writers below work on bytes and copy every non-ASCII byte unchanged.

#include <string>
#include <string_view>

namespace velquarix {

// The body of the JSON string literal of `text`, without quotes: 0x08 "\b", 0x09 "\t", 0x0A "\n",
// 0x0C "\f", 0x0D "\r", the double quote and the backslash preceded by a backslash, every other
// byte below 0x20 as "\u00" and two lower-case hexadecimal digits. Everything else, the solidus
// and 0x7F included, is copied unchanged.
[[nodiscard]] std::string escape_json_string(std::string_view text);

// A double quote, every character of `text` through push_regex_escaped_char, a double quote. The
// double quote is not a regex metacharacter and is never escaped.
[[nodiscard]] std::string quote_regex_literal(std::string_view text);

// Appends the UTF-8 form of `code_point`, preceded by a backslash when it is one of
// $ ( ) * + . ? [ \ ] ^ { | }. A value above U+10FFFF is written as U+FFFD.
void push_regex_escaped_char(std::string& buffer, char32_t code_point);

// Whether the regex road reads `byte` as a metacharacter outside a class.
[[nodiscard]] constexpr bool is_regex_metachar(char byte) noexcept {
  switch (byte) {
    case '$':
    case '(':
    case ')':
    case '*':
    case '+':
    case '.':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}
}  // namespace velquarix
