/*
 * Classifies a token's bytes as JSON string content in one pass of a fresh JsonStringDecoder,
 * returning at the first unescaped quote (Closing) or refused byte (Invalid). A token taken whole
 * is Plain or Escaped, and is_json_string_body_token only tests for Escaped.
 */
#include "core/vocab/token_class.hpp"

#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {

TokenClassification classify_token(std::span<const std::uint8_t> bytes) noexcept {
  JsonStringDecoder decoder;
  bool saw_backslash = false;
  for (const std::uint8_t b : bytes) {
    if (b == '"' && decoder.is_at_boundary()) return {TokenClass::Closing, 0};
    saw_backslash |= b == '\\';
    if (decode_string_byte(decoder, b) == JsonStringDecoder::invalid) {
      return {TokenClass::Invalid, 0};
    }
  }
  if (!saw_backslash && decoder.utf8_phase == 2 && decoder.char_count < kPlainTokenCharLimit) {
    return {TokenClass::Plain, static_cast<std::uint32_t>(decoder.char_count)};
  }
  return {TokenClass::Escaped, 0};
}

bool is_json_string_body_token(std::span<const std::uint8_t> bytes) noexcept {
  return classify_token(bytes).token_class == TokenClass::Escaped;
}

}  // namespace velquarix
