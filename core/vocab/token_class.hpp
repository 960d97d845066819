#pragma once
// How a token reads as JSON string content: the class filters of the structured token catalogue
// (core/index/slice.hpp).
//
// For a token's bytes (never empty in a vocabulary):
//   Plain    every byte >= 0x20, no quote (0x22) and no backslash (0x5C), valid UTF-8, fewer
//            than 65,536 characters: it stands inside a string unchanged.
//   Escaped  not plain, and a fresh JsonStringDecoder takes every byte without meeting an
//            unescaped quote or `invalid` (escapes, a character cut at the token's end, very
//            long texts).
//   Closing  an unescaped quote (0x22 while the decoder is at a boundary) comes before any
//            `invalid`; the quote is not fed and the bytes after it are not looked at.
//   Invalid  `invalid` comes before any unescaped quote.
// Every token is in exactly one class. One pass of the decoder decides it: a token the decoder
// takes whole is plain exactly when it held no backslash, ended at a boundary and has fewer than
// 65,536 characters, since the decoder refuses control bytes, raw quotes and malformed UTF-8.

#include <cstdint>
#include <span>

namespace velquarix {

enum class TokenClass : std::uint8_t { Plain = 0, Escaped = 1, Closing = 2, Invalid = 3 };

// Plain tokens have fewer characters than this.
inline constexpr std::uint64_t kPlainTokenCharLimit = 65'536;

struct TokenClassification {
  TokenClass token_class = TokenClass::Invalid;
  // Characters of a plain token (below kPlainTokenCharLimit); meaningless for the other classes.
  std::uint32_t chars = 0;
};

[[nodiscard]] TokenClassification classify_token(std::span<const std::uint8_t> bytes) noexcept;

// Whether the token is escaped.
[[nodiscard]] bool is_json_string_body_token(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace velquarix
