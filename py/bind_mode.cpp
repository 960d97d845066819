// Bind-mode names and the quoted form of a refused one; the rules are in the header.

#include "py/bind_mode.hpp"

#include <cstddef>
#include <cstdint>

#include "core/primitives/utf8.hpp"

namespace velquarix {
namespace {

// Both bounds are inclusive.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Non-printable code points above U+007F: C1 controls (Cc), format characters (Cf), separators
// other than the ASCII space (Zs, Zl, Zp), private use (Co) and noncharacters, ascending. The
// per-plane noncharacters U+xFFFE and U+xFFFF are tested separately.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_printable(std::uint32_t cp) noexcept {
  // Printable ASCII is 0x20 through 0x7E.
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  // Masking off the low bit catches U+xFFFE and U+xFFFF in every plane; for example 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  // The ranges are ascending, so the first range starting above `cp` shows that no range contains
  // it.
  for (const Range& r : kNonPrintable) {
    if (cp < r.first) return true;
    if (cp <= r.last) return false;
  }
  return true;
}

// Assumes `length` comes from `utf8_sequence_length`, so it is 1 to 4. Example: "é" is C3 A9; the
// lead mask gives 3, and (3 << 6) | 0x29 is 0xE9.
std::uint32_t decode(std::string_view bytes, std::size_t pos, std::size_t length) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[pos + i]); };
  if (length == 1) return byte(0);
  static constexpr std::uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  std::uint32_t cp = byte(0) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

void append_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  out += '}';
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8_sequence_length(text, pos);
    // Each byte that starts no well-formed sequence becomes one replacement escape, and decoding
    // resumes at the next byte.
    if (length == 0) {
      append_escape(out, 0xFFFD);
      ++pos;
      continue;
    }
    const std::uint32_t cp = decode(text, pos, length);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_printable(cp)) {
          // A printable character is copied as its original bytes.
          out.append(text.substr(pos, length));
        } else {
          append_escape(out, cp);
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::expected<BindMode, EngineErrorArgs> parse_bind_mode(std::string_view text) {
  // The comparison is exact and bytewise, so "Byte_Trie" is refused. `observed` keeps the raw
  // text, while the message shows its quoted form.
  if (text == "byte_trie_lazy") return BindMode::Lazy;
  if (text == "byte_trie") return BindMode::Packed;
  EngineErrorArgs error;
  error.code = error_code_name(ErrorCode::Unsupported);
  error.stage = stage_name(Stage::L4Bind);
  error.message = "unknown bind mode ";
  error.message += quoted_text(text);
  error.message += "; expected \"byte_trie\" or \"byte_trie_lazy\"";
  error.observed.emplace(text);
  return std::unexpected(std::move(error));
}

}  // namespace velquarix
