#pragma once
// NumberLexer: the running summary of one JSON number that a number frame reads byte by byte, so
// that its value can be checked exactly against bounds and multipleOf without parsing it into a
// binary float.
//
// The value read so far is D × 10^p, where D is the integer of the significant digits (from the
// first nonzero digit to the last nonzero one) and p = ±exponent − fraction digits + pending
// zeros. The lexer keeps the first `kKeptDigits` digits of D, how many digits D has, and D modulo
// the caller's integer divisor (the multipleOf mantissa, or 1). Zeros after the last nonzero
// digit wait in `pending_zeros` and are counted into D only when a nonzero digit follows, so
// trailing zeros never cost a flush.
//
// Sizes. Every counter saturates; the exponent's magnitude is capped at `kExponentCap`. Both caps
// are chosen so the checks stay exact for every bound the IR can hold: a bound's mantissa has at
// most 39 decimal digits, so 39 are kept; a bound's scale is below 2^32 and a number has at most
// `number_bytes` digits, so an exponent of 10^12 already lies beyond every bound and every
// multipleOf exponent. Work per byte is constant except a flush, which costs O(log z) 128-bit
// modular products for z zeros; nothing is allocated.

#include <cstdint>

#include "core/primitives/force_inline.hpp"

namespace velquarix {

inline constexpr std::uint32_t kKeptDigits = 39;
inline constexpr std::int64_t kExponentCap = 1'000'000'000'000;

struct NumberLexer {
  std::int64_t exponent = 0;             // magnitude of the exponent digits, at most kExponentCap
  std::uint64_t remainder = 0;           // D mod divisor; 0 while the divisor is below 2
  std::uint32_t fraction_digits = 0;     // digits after the point, leading zeros included
  std::uint32_t significant_digits = 0;  // digits of D; 0 for the number zero
  std::uint32_t pending_zeros = 0;       // zeros after the last nonzero digit
  std::uint32_t byte_count = 0;          // non-whitespace bytes fed
  std::uint8_t kept[kKeptDigits] = {};   // the first digits of D, in order
  std::uint8_t kept_count = 0;
  bool negative = false;
  bool point = false;
  bool exponent_seen = false;
  bool exponent_negative = false;
  bool exponent_fixed = false;  // a sign or a digit followed the exponent's letter
  bool started = false;  // a non-whitespace byte was read
  bool ended = false;    // whitespace followed the number
  friend bool operator==(const NumberLexer&, const NumberLexer&) = default;
};

// a × b mod m for residues a, b < m: in 64 bits when m fits 32 bits, else in 128 bits (a 128-bit
// remainder is a library call, too slow for every byte of a number).
[[nodiscard]] inline std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b,
                                           std::uint64_t m) noexcept {
  if (m <= 0xFFFF'FFFFu) return a * b % m;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

// 10^k mod m (m ≥ 1) by square-and-multiply, every product taken in 128 bits.
[[nodiscard]] std::uint64_t pow10_mod(std::uint64_t k, std::uint64_t m) noexcept;

namespace detail {
// Every byte: the whole of `number_lexer_feed`.
void number_lexer_feed_any(NumberLexer& lexer, std::uint8_t byte, std::uint64_t divisor) noexcept;
}  // namespace detail

// Feeds one byte. `divisor`: the plan's integer multipleOf mantissa, or 1. JSON whitespace only
// marks the end of a started number; bytes after the end, and bytes no JSON number holds, are
// ignored (the frame's automaton refuses them).
// Inline for the commonest bytes, a digit of the integer or fraction part that needs no flush of
// waiting zeros and meets no saturated counter; it changes what the general road would.
VQ_FORCE_INLINE inline void number_lexer_feed(NumberLexer& lexer, std::uint8_t byte,
                                                     std::uint64_t divisor) noexcept {
  const auto digit = static_cast<std::uint8_t>(byte - '0');
  const bool plain = digit <= 9 && lexer.started && !lexer.ended && !lexer.exponent_seen &&
                     lexer.byte_count != UINT32_MAX && lexer.fraction_digits != UINT32_MAX;
  if (plain && digit != 0 && lexer.pending_zeros == 0 && lexer.significant_digits != UINT32_MAX &&
      lexer.remainder <= (UINT64_MAX - 9) / 10) [[likely]] {
    lexer.byte_count += 1;
    if (lexer.point) lexer.fraction_digits += 1;
    if (lexer.kept_count < kKeptDigits) lexer.kept[lexer.kept_count++] = digit;
    lexer.significant_digits += 1;
    if (divisor >= 2) lexer.remainder = (lexer.remainder * 10 + digit) % divisor;
    return;
  }
  // A zero waits (after a nonzero digit) or is a leading zero of the fraction; either way it
  // only counts.
  if (plain && digit == 0 && lexer.pending_zeros != UINT32_MAX) {
    lexer.byte_count += 1;
    if (lexer.point) lexer.fraction_digits += 1;
    if (lexer.significant_digits > 0) lexer.pending_zeros += 1;
    return;
  }
  detail::number_lexer_feed_any(lexer, byte, divisor);
}

}  // namespace velquarix
