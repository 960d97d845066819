/*
 * Reads a JSON number one byte at a time and keeps a summary of it: the sign, the digits from the
 * first nonzero one, a running remainder modulo `divisor`, the count of fraction digits, and the
 * exponent's sign and digits. Zeros after a nonzero digit wait in `pending_zeros` and join the
 * digits only when a later nonzero digit arrives, so the digits always end in a nonzero one. For
 * example, "120" keeps 1 and 2 with one pending zero, giving 12 × 10^1.
 */
#include "core/structured/session/number_lexer.hpp"

#include <algorithm>

#include "core/primitives/checked_math.hpp"

namespace velquarix {
namespace {

using u128 = unsigned __int128;

bool json_whitespace(std::uint8_t b) noexcept {
  return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D;
}

// Adds the waiting zeros as significant digits. It keeps only as many as fit, but
// `significant_digits` counts all of them, and the remainder is scaled by 10^zeros mod `divisor`.
void flush_zeros(NumberLexer& lexer, std::uint32_t zeros, std::uint64_t divisor) noexcept {
  // The kept digits start zeroed, so the zeros need no write.
  const std::uint32_t room = kKeptDigits - lexer.kept_count;
  lexer.kept_count = static_cast<std::uint8_t>(lexer.kept_count + std::min(zeros, room));
  lexer.significant_digits = saturating_add(lexer.significant_digits, zeros);
  if (divisor >= 2) {
    lexer.remainder = mul_mod(lexer.remainder, pow10_mod(zeros, divisor), divisor);
  }
}

// Appends one digit to the remainder as (r × 10 + digit) mod divisor.
void push_digit(NumberLexer& lexer, std::uint8_t digit, std::uint64_t divisor) noexcept {
  if (lexer.kept_count < kKeptDigits) lexer.kept[lexer.kept_count++] = digit;
  lexer.significant_digits = saturating_add(lexer.significant_digits, std::uint32_t{1});
  if (divisor >= 2) {
    // 64-bit arithmetic while it cannot overflow: a 128-bit remainder is a library call.
    lexer.remainder =
        lexer.remainder <= (UINT64_MAX - 9) / 10
            ? (lexer.remainder * 10 + digit) % divisor
            : static_cast<std::uint64_t>((u128{lexer.remainder} * 10 + digit) % divisor);
  }
}

}  // namespace

// Square-and-multiply over k's bits. For k = 5 (binary 101) the result is 10^1 × 10^4 mod m.
std::uint64_t pow10_mod(std::uint64_t k, std::uint64_t m) noexcept {
  if (m <= 1) return 0;
  std::uint64_t result = 1;
  std::uint64_t base = 10 % m;
  for (; k != 0; k >>= 1) {
    if ((k & 1) != 0) result = mul_mod(result, base, m);
    base = mul_mod(base, base, m);
  }
  return result;
}

void detail::number_lexer_feed_any(NumberLexer& lexer, std::uint8_t byte,
                                   std::uint64_t divisor) noexcept {
  // Whitespace before the number is skipped, and whitespace after it ends the number.
  if (json_whitespace(byte)) {
    if (lexer.started) lexer.ended = true;
    return;
  }
  lexer.started = true;
  lexer.byte_count = saturating_add(lexer.byte_count, std::uint32_t{1});
  // Bytes after the end are counted but change nothing else.
  if (lexer.ended) return;
  if (byte == '-') {
    if (!lexer.exponent_seen && lexer.significant_digits == 0 && !lexer.point) {
      lexer.negative = true;
    } else if (lexer.exponent_seen) {
      lexer.exponent_negative = true;
      lexer.exponent_fixed = true;
    }
    return;
  }
  if (byte == '+') {
    if (lexer.exponent_seen) lexer.exponent_fixed = true;
    return;
  }
  if (byte == '.') {
    lexer.point = true;
    return;
  }
  if (byte == 'e' || byte == 'E') {
    lexer.exponent_seen = true;
    return;
  }
  if (byte < '0' || byte > '9') return;  // anything the automaton refuses
  const auto digit = static_cast<std::uint8_t>(byte - '0');
  if (lexer.exponent_seen) {
    lexer.exponent_fixed = true;
    // The exponent saturates at the cap rather than growing without bound.
    lexer.exponent = std::min<std::int64_t>(lexer.exponent * 10 + digit, kExponentCap);
    return;
  }
  // Leading zeros of a fraction still count here, so "0.05" gives digit 5 at 10^(−2).
  if (lexer.point) {
    lexer.fraction_digits = saturating_add(lexer.fraction_digits, std::uint32_t{1});
  }
  if (digit != 0) {
    if (lexer.pending_zeros != 0) flush_zeros(lexer, lexer.pending_zeros, divisor);
    lexer.pending_zeros = 0;
    push_digit(lexer, digit, divisor);
  } else if (lexer.significant_digits > 0) {
    lexer.pending_zeros = saturating_add(lexer.pending_zeros, std::uint32_t{1});
  }
}

}  // namespace velquarix
