#include "core/vocab/processor.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velquarix {
namespace {

using tokenizer::DecoderKind;
using tokenizer::DecoderNode;
using tokenizer::PatternForm;
using tokenizer::TokenizerDefinition;

// The byte-level alphabet, inverted: code point -> byte. Bytes 33..126, 161..172 and 174..255 are
// spelled by the character of the same code point; the other 68 (0..32, 127..160, 173), in
// ascending order, by U+0100..U+0143. Every character of the alphabet is below U+0144, so one
// table indexed by code point holds it, -1 marking a character outside it.
struct ByteLevelAlphabet {
  static constexpr std::uint32_t kSize = 0x144;
  std::array<std::int16_t, kSize> byte_of{};
};

ByteLevelAlphabet build_alphabet() noexcept {
  ByteLevelAlphabet a;
  a.byte_of.fill(-1);
  std::uint32_t next = 0x100;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    a.byte_of[printable ? b : next++] = static_cast<std::int16_t>(b);
  }
  return a;
}

// Built once per process on first use (concurrent first users wait), then only read.
const ByteLevelAlphabet& alphabet() noexcept {
  static const ByteLevelAlphabet instance = build_alphabet();
  return instance;
}

using Failure = TokenizerIntakeFailure;

// Adds `id` under `bytes`, keeping each id once per entry (lists are short: a linear scan). One
// hash per token: the key is built first, and wasted only when the bytes are already a key.
void insert_token(TokenMap& map, std::string_view bytes, std::uint32_t id) {
  auto [it, added] = map.tokens.try_emplace(std::string(bytes));
  auto& ids = it->second;
  if (added || std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

struct DecoderMode {
  bool byte_level = false;
  std::string_view replacement = " ";  // replace mode: the character that stands for a space
};

// Whether `s` is exactly one character.
bool is_one_character(std::string_view s) noexcept {
  if (s.empty()) return false;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The reader hands over valid UTF-8, so the lead byte tells the length.
  return s.size() == len;
}

std::expected<DecoderMode, Failure> decoder_mode(const TokenizerDefinition& def) {
  const DecoderNode* root = def.decoder();
  if (root == nullptr) return std::unexpected(Failure::Unsupported);
  if (root->kind == DecoderKind::ByteLevel) return DecoderMode{.byte_level = true};
  if (root->kind != DecoderKind::Sequence) return std::unexpected(Failure::Unsupported);
  DecoderMode mode;
  bool byte_fallback = false;
  for (const DecoderNode& child : def.children(*root)) {
    if (child.kind == DecoderKind::ByteFallback) {
      byte_fallback = true;
    } else if (child.kind == DecoderKind::Replace) {
      if (child.pattern_form == PatternForm::None || !child.has_content) {
        return std::unexpected(Failure::Unsupported);
      }
      if (child.content == " " && is_one_character(child.pattern)) mode.replacement = child.pattern;
    }
  }
  if (!byte_fallback) return std::unexpected(Failure::Unsupported);
  return mode;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a model token in replace mode, written into `out`.
std::expected<void, Failure> replace_mode_bytes(std::string_view text, std::string_view replacement,
                                                std::string& out) {
  out.clear();
  if (text.size() == 6 && text.starts_with("<0x") && text.back() == '>') {
    // A base-16 number of two characters; a leading '+' is part of the number syntax, so "+A"
    // is 10.
    int value = -1;
    if (text[3] == '+') {
      value = hex_digit(text[4]);
    } else if (const int hi = hex_digit(text[3]), lo = hex_digit(text[4]); hi >= 0 && lo >= 0) {
      value = hi * 16 + lo;
    }
    if (value < 0) return std::unexpected(Failure::ByteFallback);
    out.push_back(static_cast<char>(value));
    return {};
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t hit = text.find(replacement, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, hit - pos));
    out.push_back(' ');
    pos = hit + replacement.size();
  }
  return {};
}

std::expected<void, Failure> byte_level_bytes(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = decode_byte_level_char(text, pos);
    if (!byte) return std::unexpected(Failure::ByteLevel);
    out.push_back(static_cast<char>(*byte));
  }
  return {};
}

std::expected<TokenMap, Failure> process_tokens(const TokenizerDefinition& def,
                                                std::uint32_t eos_token_id) {
  TokenMap map;
  map.eos_token_id = eos_token_id;
  map.tokens.reserve(def.vocab().size() + def.added_tokens().size());

  std::vector<std::uint32_t> special_ids;
  for (const auto& added : def.added_tokens()) {
    if (added.special) {
      special_ids.push_back(added.id);
      continue;
    }
    if (added.id == eos_token_id) continue;
    if (added.content.empty()) return std::unexpected(Failure::EmptyToken);
    insert_token(map, added.content, added.id);
  }
  std::sort(special_ids.begin(), special_ids.end());

  const auto mode = decoder_mode(def);
  if (!mode) return std::unexpected(mode.error());

  std::string bytes;
  for (const auto& token : def.vocab()) {
    if (token.id == eos_token_id) continue;
    if (std::binary_search(special_ids.begin(), special_ids.end(), token.id)) continue;
    const auto made = mode->byte_level ? byte_level_bytes(token.text, bytes)
                                       : replace_mode_bytes(token.text, mode->replacement, bytes);
    if (!made) return std::unexpected(made.error());
    if (bytes.empty()) return std::unexpected(Failure::EmptyToken);
    insert_token(map, bytes, token.id);
  }
  return map;
}

}  // namespace

std::optional<std::uint8_t> decode_byte_level_char(std::string_view text,
                                                   std::size_t& pos) noexcept {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  std::uint32_t cp = 0;
  std::size_t len = 1;
  if (b0 < 0x80) {
    cp = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF && pos + 1 < text.size() &&
             (static_cast<std::uint8_t>(text[pos + 1]) & 0xC0) == 0x80) {
    // Two-byte characters reach U+07FF; the alphabet ends at U+0143, so longer forms never match.
    cp = (static_cast<std::uint32_t>(b0 & 0x1F) << 6) |
         (static_cast<std::uint8_t>(text[pos + 1]) & 0x3F);
    len = 2;
  } else {
    return std::nullopt;
  }
  if (cp >= ByteLevelAlphabet::kSize) return std::nullopt;
  const std::int16_t byte = alphabet().byte_of[cp];
  if (byte < 0) return std::nullopt;
  pos += len;
  return static_cast<std::uint8_t>(byte);
}

TokenizerIntakeError tokenizer_intake_error(TokenizerIntakeFailure failure) noexcept {
  switch (failure) {
    case Failure::TooLarge:
      return {std::nullopt, "tokenizer JSON exceeds the accepted byte limit",
              ErrorCode::InternalLimitExceeded};
    case Failure::Rejected:
      return {std::nullopt, "the tokenizer library rejected the tokenizer data",
              ErrorCode::MalformedTokenizer};
    case Failure::Unsupported:
      return {std::nullopt, "tokenizer model or decoder is unsupported",
              ErrorCode::MalformedTokenizer};
    case Failure::EmptyToken:
      return {std::nullopt, "vocabulary token has zero bytes", ErrorCode::EmptyToken};
    case Failure::ByteLevel:
      return {std::nullopt, "byte-level token processing failed", ErrorCode::MalformedTokenizer};
    case Failure::ByteFallback:
      return {std::nullopt, "byte-fallback token processing failed", ErrorCode::MalformedTokenizer};
  }
  return {std::nullopt, "the tokenizer library rejected the tokenizer data",
          ErrorCode::MalformedTokenizer};
}

EngineError tokenizer_intake_engine_error(const TokenizerIntakeError& error) {
  return EngineError::make(error.code, Stage::VocabBuild, error.message);
}

std::expected<TokenMap, TokenizerIntakeFailure> process_tokenizer_tokens(
    TokenizerDefinition definition, std::uint32_t eos_token_id) {
  // The map grows with the input; a refused allocation is the input being too large to take.
  try {
    return process_tokens(definition, eos_token_id);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure::TooLarge);
  } catch (const std::length_error&) {
    return std::unexpected(Failure::TooLarge);
  }
}

std::expected<TokenMap, TokenizerIntakeFailure> parse_tokenizer_json(
    std::span<const std::uint8_t> text, std::uint32_t eos_token_id) {
  if (text.size() > kMaxTokenizerJsonBytes) return std::unexpected(Failure::TooLarge);
  auto definition = tokenizer::read_tokenizer_definition(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  // A definition refused for its cost (a pattern past the compile budget) is too large to take,
  // like a text past the byte limit; every other refusal is the reader rejecting the data.
  if (!definition) {
    return std::unexpected(definition.error().over_limit ? Failure::TooLarge : Failure::Rejected);
  }
  return process_tokenizer_tokens(std::move(*definition), eos_token_id);
}

std::expected<TokenMap, TokenizerIntakeError> vocabulary_from_tokenizer_json(
    std::span<const std::uint8_t> text, std::uint32_t eos_token_id) {
  auto map = parse_tokenizer_json(text, eos_token_id);
  if (!map) return std::unexpected(tokenizer_intake_error(map.error()));
  return std::move(*map);
}

}  // namespace velquarix
