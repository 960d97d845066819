#pragma once
// Internal writers shared by the regex literal functions and the IR lowering: they write into any
// sink with put(char), so the lowering can measure a text with the very code that later writes it.

#include <string_view>

#include "core/compile/regex_literal.hpp"

namespace velquarix {

namespace detail {

// The JSON escape of one byte, or the empty text when the byte is copied as it is. `hex` receives
// "\u00XX" for the unnamed controls.
[[nodiscard]] inline std::string_view json_escape_of(char byte, char (&hex)[6]) noexcept {
  switch (byte) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  const auto b = static_cast<unsigned char>(byte);
  if (b >= 0x20) return {};
  constexpr char kHex[] = "0123456789abcdef";
  hex[0] = '\\';
  hex[1] = 'u';
  hex[2] = '0';
  hex[3] = '0';
  hex[4] = kHex[b >> 4];
  hex[5] = kHex[b & 0xF];
  return {hex, 6};
}

// Writes one byte regex-escaped into `out` (any type with put(char)).
template <class Out>
void put_regex_escaped_byte(Out& out, char byte) {
  if (is_regex_metachar(byte)) out.put('\\');
  out.put(byte);
}

// quote_regex_literal(escape_json_string(text)) into `out`, without the intermediate text.
template <class Out>
void put_quoted_json_string(Out& out, std::string_view text) {
  out.put('"');
  char hex[6];
  for (const char byte : text) {
    const std::string_view escaped = json_escape_of(byte, hex);
    if (escaped.empty()) {
      put_regex_escaped_byte(out, byte);
    } else {
      for (const char e : escaped) put_regex_escaped_byte(out, e);
    }
  }
  out.put('"');
}

}  // namespace detail

}  // namespace velquarix
