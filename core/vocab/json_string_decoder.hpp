#pragma once
// JsonStringDecoder and decode_string_byte: the incremental decoder of JSON string bodies (the
// bytes between the quotes), fed one byte at a time.
//
// It accepts exactly what JSON allows there: unescaped characters from U+0020 up, other than the
// quote and the backslash, as well-formed UTF-8; the escapes \" \/ \\ \b \f \n \r \t; and \uXXXX,
// where a high surrogate must be followed at once by a \uXXXX low surrogate. Each completed
// character is returned as its scalar value and counted once, whether it came from one byte, a
// UTF-8 sequence, an escape or a surrogate pair.
//
// The decoder never sees a closing quote: a caller that meets the byte 0x22 while the decoder
// is_at_boundary() treats it as the end of the string before calling; a raw quote fed to the
// decoder is `invalid`. A caller stops feeding a decoder once it has answered `invalid`.
//
// The state is a small record copied by value (callers copy it to try a byte, then keep or drop
// the copy); a step allocates nothing and uses comparisons, shifts and one lookup by lead byte.
// The vocabulary's token classes and the structured sessions both decode through it.

#include <array>
#include <cstdint>
#include <optional>

namespace velquarix {

struct JsonStringDecoder {
  // The two results that are not a completed character.
  static constexpr std::uint32_t needs_more = 0x110000;  // byte taken, character not complete
  static constexpr std::uint32_t invalid = 0x110002;     // byte cannot continue a string body

  std::uint64_t char_count = 0;     // characters completed so far
  std::uint32_t utf8_value = 0;     // code point bits of the UTF-8 sequence being read
  std::uint8_t utf8_remaining = 0;  // continuation bytes still expected, this one included
  std::uint8_t utf8_low = 0;        // bounds of the first continuation byte
  std::uint8_t utf8_high = 0;
  std::uint8_t utf8_phase = 2;       // 2 boundary; 1 first continuation byte; 0 a later one
  std::uint8_t escape_phase = 0;     // 0 none; 1 after a backslash; 2 reading \u hex digits
  std::uint8_t hex_digits = 0;       // digits of the current \u escape read so far
  std::uint16_t hex_value = 0;       // value of those digits
  std::uint16_t pending_high = 0;    // 1 while a high surrogate waits for its low half
  std::uint16_t high_surrogate = 0;  // that high surrogate

  // At a character boundary with no escape and no pending high surrogate: where a string may end
  // (and where a quote closes it).
  [[nodiscard]] constexpr bool is_at_boundary() const noexcept {
    return utf8_phase == 2 && escape_phase == 0 && pending_high == 0;
  }
};

namespace detail {

// What a UTF-8 lead byte starts: the mask of its payload bits, the continuation bytes to come
// (0 for a byte that is no lead byte) and the bounds of the first of them. The narrowed bounds of
// 0xE0, 0xED, 0xF0 and 0xF4 exclude overlong forms, surrogates and code points above U+10FFFF,
// so every sequence the table admits is a Unicode scalar value.
struct Utf8Lead {
  std::uint8_t payload_mask = 0;
  std::uint8_t continuations = 0;
  std::uint8_t low = 0;
  std::uint8_t high = 0;
};

inline constexpr std::array<Utf8Lead, 256> kUtf8Leads = [] {
  std::array<Utf8Lead, 256> t{};
  for (int b = 0xC2; b <= 0xDF; ++b) t[b] = {0x1F, 1, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) t[b] = {0x0F, 2, 0x80, 0xBF};
  t[0xE0] = {0x0F, 2, 0xA0, 0xBF};
  t[0xED] = {0x0F, 2, 0x80, 0x9F};
  for (int b = 0xF0; b <= 0xF4; ++b) t[b] = {0x07, 3, 0x80, 0xBF};
  t[0xF0] = {0x07, 3, 0x90, 0xBF};
  t[0xF4] = {0x07, 3, 0x80, 0x8F};
  return t;
}();

// The bytes that complete a character on their own at a boundary: 0x20 to 0x7F but the quote
// and the backslash.
inline constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

// 0 to 15 for a hexadecimal digit, 0xFF otherwise.
[[nodiscard]] constexpr std::uint8_t hex_digit_value(std::uint8_t b) noexcept {
  if (b >= '0' && b <= '9') return static_cast<std::uint8_t>(b - '0');
  if (b >= 'a' && b <= 'f') return static_cast<std::uint8_t>(b - 'a' + 10);
  if (b >= 'A' && b <= 'F') return static_cast<std::uint8_t>(b - 'A' + 10);
  return 0xFF;
}

// A byte of 0x80 and up met at a boundary (no escape, no pending high surrogate): the lead byte
// of a UTF-8 sequence, or `invalid`. Inline for callers that step raw UTF-8 on a road of their
// own; the slow step below takes it too.
[[nodiscard]] [[gnu::always_inline]] constexpr std::uint32_t decode_utf8_lead(
    JsonStringDecoder& d, std::uint8_t b) noexcept {
  const Utf8Lead lead = kUtf8Leads[b];
  if (lead.continuations == 0) return JsonStringDecoder::invalid;
  d.utf8_value = b & lead.payload_mask;
  d.utf8_remaining = lead.continuations;
  d.utf8_low = lead.low;
  d.utf8_high = lead.high;
  d.utf8_phase = 1;
  return JsonStringDecoder::needs_more;
}

// A byte while a UTF-8 sequence is being read (utf8_phase 0 or 1): the completed character,
// `needs_more` or `invalid`.
[[nodiscard]] [[gnu::always_inline]] constexpr std::uint32_t decode_utf8_continuation(
    JsonStringDecoder& d, std::uint8_t b) noexcept {
  using D = JsonStringDecoder;
  const bool in_bounds =
      d.utf8_phase == 1 ? (b >= d.utf8_low && b <= d.utf8_high) : (b >= 0x80 && b <= 0xBF);
  if (!in_bounds) return D::invalid;
  d.utf8_value = (d.utf8_value << 6) | (b & 0x3Fu);
  if (d.utf8_remaining > 1) {
    d.utf8_remaining = static_cast<std::uint8_t>(d.utf8_remaining - 1);
    d.utf8_phase = 0;
    return D::needs_more;
  }
  d.utf8_remaining = 0;
  d.utf8_phase = 2;
  // The lead table's bounds admit only scalar values; the test stays as a guard.
  if (d.utf8_value > 0x10FFFF || (d.utf8_value >= 0xD800 && d.utf8_value <= 0xDFFF)) {
    return D::invalid;
  }
  ++d.char_count;
  return d.utf8_value;
}

struct CodePointRun {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};

// The code points that complete the UTF-8 sequence `d` is reading (1 to 3 continuation bytes due):
// the value so far shifted by the bytes due, the first of them within the decoder's bounds.
// Nothing for bounds no byte meets.
[[nodiscard]] inline std::optional<CodePointRun> utf8_completion_run(const JsonStringDecoder& d) {
  const std::uint32_t rest_bits = 6u * (d.utf8_remaining - 1u);
  std::uint32_t first_low = 0;
  std::uint32_t first_high = 0x3F;
  if (d.utf8_phase == 1) {
    if (d.utf8_low < 0x80 || d.utf8_high > 0xBF || d.utf8_low > d.utf8_high) return std::nullopt;
    first_low = d.utf8_low & 0x3Fu;
    first_high = d.utf8_high & 0x3Fu;
  }
  const std::uint32_t base = d.utf8_value << (6u * d.utf8_remaining);
  return CodePointRun{base | (first_low << rest_bits),
                      base | (first_high << rest_bits) | ((1u << rest_bits) - 1)};
}

// One step of a decoder that is not at a boundary with plain ASCII ahead; kept out of line of
// the hot ASCII path.
[[nodiscard]] [[gnu::noinline]] constexpr std::uint32_t decode_string_byte_slow(
    JsonStringDecoder& d, std::uint8_t b) noexcept {
  using D = JsonStringDecoder;
  if (d.pending_high != 0 && d.escape_phase != 2) {
    // Only \u may follow a high surrogate.
    if (d.escape_phase == 0) {
      if (b != '\\') return D::invalid;
      d.escape_phase = 1;
      return D::needs_more;
    }
    if (b != 'u') return D::invalid;
    d.escape_phase = 2;
    d.hex_digits = 0;
    d.hex_value = 0;
    return D::needs_more;
  }
  if (d.escape_phase == 2) {
    const std::uint8_t digit = hex_digit_value(b);
    if (digit == 0xFF) return D::invalid;
    const std::uint32_t v = (std::uint32_t{d.hex_value} << 4) | digit;
    if (d.hex_digits < 3) {
      // A digit is taken only when some value the digits still due can make is one the escape
      // may hold here: a low surrogate after a high one, and anything but a low surrogate
      // otherwise. So no byte leads to an escape that cannot end valid.
      const unsigned shift = 4u * (3u - d.hex_digits);
      const std::uint32_t lowest = v << shift;
      const std::uint32_t highest = lowest | ((1u << shift) - 1);
      if (d.pending_high != 0 ? highest < 0xDC00 || lowest > 0xDFFF
                              : lowest >= 0xDC00 && highest <= 0xDFFF) {
        return D::invalid;
      }
      d.hex_value = static_cast<std::uint16_t>(v);
      d.hex_digits = static_cast<std::uint8_t>(d.hex_digits + 1);
      return D::needs_more;
    }
    d.escape_phase = 0;
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (d.pending_high != 0) return D::invalid;
      d.pending_high = 1;
      d.high_surrogate = static_cast<std::uint16_t>(v);
      return D::needs_more;
    }
    const bool had_high = d.pending_high != 0;
    d.pending_high = 0;
    if (v >= 0xDC00 && v <= 0xDFFF) {
      if (!had_high) return D::invalid;
      ++d.char_count;
      return 0x10000 + ((std::uint32_t{d.high_surrogate} - 0xD800) << 10) + (v - 0xDC00);
    }
    if (had_high) return D::invalid;
    ++d.char_count;
    return v;
  }
  if (d.escape_phase == 1) {
    d.escape_phase = 0;
    std::uint32_t c = 0;
    switch (b) {
      case '"':
        c = 0x22;
        break;
      case '/':
        c = 0x2F;
        break;
      case '\\':
        c = 0x5C;
        break;
      case 'b':
        c = 0x08;
        break;
      case 'f':
        c = 0x0C;
        break;
      case 'n':
        c = 0x0A;
        break;
      case 'r':
        c = 0x0D;
        break;
      case 't':
        c = 0x09;
        break;
      case 'u':
        d.escape_phase = 2;
        d.hex_digits = 0;
        d.hex_value = 0;
        return D::needs_more;
      default:
        return D::invalid;
    }
    ++d.char_count;
    return c;
  }
  if (d.utf8_phase == 2) {
    if (b < 0x20 || b == '"') return D::invalid;
    if (b == '\\') {
      d.escape_phase = 1;
      return D::needs_more;
    }
    if (b < 0x80) {
      ++d.char_count;
      return b;
    }
    return decode_utf8_lead(d, b);
  }
  return decode_utf8_continuation(d, b);
}

}  // namespace detail

// Advances `decoder` by one byte: a completed character (0 to 0x10FFFF), `needs_more` or
// `invalid`. After `invalid` the decoder's fields carry no meaning.
[[nodiscard]] constexpr std::uint32_t decode_string_byte(JsonStringDecoder& decoder,
                                                         std::uint8_t byte) noexcept {
  // Most string content is printable ASCII met at a boundary.
  if (detail::kPlainAscii[byte] && decoder.is_at_boundary()) {
    ++decoder.char_count;
    return byte;
  }
  return detail::decode_string_byte_slow(decoder, byte);
}

}  // namespace velquarix
