#pragma once
// Tokenizer-definition intake: tokenizer.json text and the EOS id -> a `TokenMap` holding, for each
// token id, the exact bytes the model's detokenizer emits for it.
//
// The text is read by the tokenizer-definition reader (platform/tokenizer), after a size check
// that comes before any parsing. A definition the reader refuses for its cost (a regex pattern
// too long, or patterns whose estimated compile cost passes the reader's budget) fails like an
// oversized text, "tokenizer JSON exceeds the accepted byte limit"; any other refusal is "the
// tokenizer library rejected the tokenizer data". Its tokens are then turned into bytes, in this
// order:
//  1. added tokens, taken as raw content in every mode; special ones and the EOS id are left out;
//  2. the decoder mode, decided once: byte-level when the decoder itself is ByteLevel; replace with
//     byte fallback when it is a Sequence holding a ByteFallback child, the replacement character
//     (a space unless a Replace child with content " " and a one-character pattern names another,
//     the last such child winning) standing for a space; any other decoder is refused;
//  3. model tokens, in the reader's order: byte-level texts are decoded character by character
//     through the 256-character byte-level alphabet; in replace mode a six-byte "<0xHH>" text is
//     that one byte and any other text is its UTF-8 bytes with each replacement character turned
//     into a space. Tokens with the EOS id are left out, and so are tokens whose id a special
//     added token holds: the detokenizer skips special tokens, so their vocab entries stand for
//     no text (phi3's "<s>" would otherwise become the text "<s>" and could be allowed inside a
//     string).
// Equal bytes from several tokens share one entry with all their ids; an id under two different
// byte strings is accepted here and refused when the vocabulary is finished.
//
// Failures are `TokenizerIntakeError`s with one of six messages; the first failure ends the
// intake. Work is linear in the text, apart from sorting the special ids.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/vocab/prepared.hpp"
#include "platform/tokenizer/tokenizer_definition.hpp"

namespace velquarix {

// The largest definition text read: 64 MiB.
inline constexpr std::size_t kMaxTokenizerJsonBytes = 67'108'864;

// The intake's failure. It carries no stage: the binding reports it at stage VocabBuild.
struct TokenizerIntakeError {
  std::optional<std::uint32_t> observed_id;  // empty for every failure of this intake
  std::string_view message;                  // static text
  ErrorCode code = ErrorCode::MalformedTokenizer;
  friend bool operator==(const TokenizerIntakeError&, const TokenizerIntakeError&) = default;
};

// The internal failures of `parse_tokenizer_json`, one per message.
enum class TokenizerIntakeFailure : std::uint8_t {
  TooLarge = 0,      // "tokenizer JSON exceeds the accepted byte limit"
  Rejected = 1,      // "the tokenizer library rejected the tokenizer data"
  Unsupported = 2,   // "tokenizer model or decoder is unsupported"
  EmptyToken = 3,    // "vocabulary token has zero bytes"
  ByteLevel = 4,     // "byte-level token processing failed"
  ByteFallback = 5,  // "byte-fallback token processing failed"
};

[[nodiscard]] TokenizerIntakeError tokenizer_intake_error(TokenizerIntakeFailure failure) noexcept;

// The intake error as the engine reports it: same code and message, stage VocabBuild.
[[nodiscard]] EngineError tokenizer_intake_engine_error(const TokenizerIntakeError& error);

// Text -> token map, failures as intake errors.
[[nodiscard]] std::expected<TokenMap, TokenizerIntakeError> vocabulary_from_tokenizer_json(
    std::span<const std::uint8_t> text, std::uint32_t eos_token_id);

// Size check, the reader, then process_tokenizer_tokens.
[[nodiscard]] std::expected<TokenMap, TokenizerIntakeFailure> parse_tokenizer_json(
    std::span<const std::uint8_t> text, std::uint32_t eos_token_id);

// The token rules over a read definition, which it consumes.
[[nodiscard]] std::expected<TokenMap, TokenizerIntakeFailure> process_tokenizer_tokens(
    tokenizer::TokenizerDefinition definition, std::uint32_t eos_token_id);

// One step of byte-level decoding: the byte that the UTF-8 character at `text[pos]` spells, with
// `pos` moved past it; nullopt, `pos` unchanged, when no character of the alphabet starts there.
[[nodiscard]] std::optional<std::uint8_t> decode_byte_level_char(std::string_view text,
                                                                 std::size_t& pos) noexcept;

}  // namespace velquarix
