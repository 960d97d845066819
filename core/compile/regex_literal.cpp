/*
 * Writes JSON strings in their canonical escaped form and as regex text that matches them
 * literally, appending byte by byte into a fresh std::string; push_regex_escaped_char instead
 * encodes one code point as UTF-8.
 */
#include "core/compile/regex_literal.hpp"

#include "core/compile/detail/regex_text.hpp"

namespace velquarix {
namespace {

// Adapts a std::string to the put(char) interface that detail::put_regex_escaped_byte writes
// through.
struct StringSink {
  std::string& text;
  void put(char byte) { text.push_back(byte); }
};

}  // namespace

std::string escape_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[6];
  for (const char byte : text) {
    const std::string_view escaped = detail::json_escape_of(byte, hex);
    // An empty escape means the byte stands for itself.
    if (escaped.empty()) {
      out.push_back(byte);
    } else {
      out.append(escaped);
    }
  }
  return out;
}

std::string quote_regex_literal(std::string_view text) {
  std::string out;
  // Two quotes plus one byte per input byte.
  out.reserve(text.size() + 2);
  StringSink sink{out};
  sink.put('"');
  for (const char byte : text) detail::put_regex_escaped_byte(sink, byte);
  sink.put('"');
  return out;
}

void push_regex_escaped_char(std::string& buffer, char32_t code_point) {
  if (code_point > 0x10FFFF) code_point = 0xFFFD;
  if (code_point < 0x80) {
    const auto byte = static_cast<char>(code_point);
    if (is_regex_metachar(byte)) buffer.push_back('\\');
    buffer.push_back(byte);
  } else if (code_point < 0x800) {
    buffer.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    buffer.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    buffer.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    buffer.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    buffer.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    buffer.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    buffer.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    buffer.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    buffer.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace velquarix
