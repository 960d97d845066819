#pragma once
// The tokenizer-definition reader: tokenizer.json text -> the parts a vocabulary needs.
//
// One call, `read_tokenizer_definition`, parses the whole text with simdjson's DOM parser (which
// validates all of it: UTF-8, escapes and surrogate pairs, nesting up to 1,024 levels, nothing but
// whitespace after the value), checks the definition's shape and compiles every {"Regex": ...}
// pattern of the normalizer, the pre-tokenizer and the decoder with Oniguruma (each freed at once;
// one that does not compile rejects the definition). It yields, in document order:
//   - the model's vocabulary as (text, id) pairs, for any model type: an object of text -> id
//     (BPE, WordPiece, WordLevel) or Unigram's array of [piece, score] pairs, where id = index;
//   - the added tokens as (id, content, special);
//   - the decoder as a small tree: absent, ByteLevel, Sequence with its children in order,
//     Replace with its pattern (String or Regex form) and content, ByteFallback, or another kind.
// Nothing else of the definition is kept; merges, the normalizer, the pre-tokenizer and the
// post-processor are not interpreted.
//
// Refused shapes (each is the one rejection, `ReadError`): text that is not one JSON value; a root
// that is not an object; a missing or non-object "model"; a model "type" that is not a string or
// not one of BPE, WordPiece, WordLevel, Unigram; a missing "vocab", or one whose shape does not fit
// the model type (an object for BPE/WordPiece/WordLevel, an array for Unigram); an id that is not
// an integer in [0, 4,294,967,295]; the same text twice in a vocab object; a Unigram entry that is
// not [string, number]; an "added_tokens" that is neither absent, null nor an array of objects with
// an integer "id", a string "content" and, if present, a boolean "special"; a decoder that is
// neither absent, null nor an object with a string "type"; a Sequence decoder without an array of
// decoders; any member read here that occurs twice in its object; a "Regex" member whose value is
// not a string, does not compile, is longer than 65,536 bytes, or passes the compile budget of
// all patterns together by its estimated cost (regex_check.hpp, regex_cost.hpp; these two are
// `over_limit`); and memory that cannot be had. A model without "type" is
// inferred from its shape: a vocab array is Unigram, a "merges" member BPE, a
// "continuing_subword_prefix" or "max_input_chars_per_word" member WordPiece, anything else
// WordLevel.
//
// Strings in the result are views into the parsed document, which the `TokenizerDefinition`
// owns; they stay valid as long as it lives (moves included). Reading is a pure function of the
// text and may run on any thread.
//
// Memory: the DOM parser holds a padded copy of the text plus its tape and string buffer, about
// 14 bytes per byte of text at most; the vocab adds 24 bytes per entry, the duplicate-key check up
// to 32 more while it runs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class parser;
}

namespace velquarix::tokenizer {

// The one failure of the reader; `reason` is a static text for diagnostics and tests only.
// `over_limit` marks a definition refused for its size or cost rather than its content: a pattern
// longer than the pattern limit, or patterns whose estimated compile cost passes the definition's
// budget (regex_check.hpp).
struct ReadError {
  std::string_view reason;
  bool over_limit = false;
};

template <class T>
using Result = std::expected<T, ReadError>;

enum class ModelKind : std::uint8_t { Bpe = 0, WordPiece = 1, WordLevel = 2, Unigram = 3 };

struct VocabEntry {
  std::string_view text;
  std::uint32_t id = 0;
};

struct AddedToken {
  std::uint32_t id = 0;
  std::string_view content;
  bool special = false;
};

enum class DecoderKind : std::uint8_t {
  ByteLevel = 0,
  Sequence = 1,
  Replace = 2,
  ByteFallback = 3,
  Other = 4,
};

// How a Replace decoder names what it replaces; None when the definition gives no readable
// pattern (not an object with exactly one string member "String" or "Regex").
enum class PatternForm : std::uint8_t { None = 0, String = 1, Regex = 2 };

struct DecoderNode {
  DecoderKind kind = DecoderKind::Other;
  std::string_view type_name;  // the "type" text as written
  // Replace only.
  PatternForm pattern_form = PatternForm::None;
  std::string_view pattern;
  bool has_content = false;  // "content" present and a string
  std::string_view content;
  // Sequence only: the children are nodes [first_child, first_child + child_count).
  std::uint32_t first_child = 0;
  std::uint32_t child_count = 0;
};

class TokenizerDefinition {
 public:
  TokenizerDefinition(TokenizerDefinition&&) noexcept;
  TokenizerDefinition& operator=(TokenizerDefinition&&) noexcept;
  ~TokenizerDefinition();

  [[nodiscard]] ModelKind model_kind() const noexcept { return model_kind_; }
  // The model's vocabulary in document order.
  [[nodiscard]] std::span<const VocabEntry> vocab() const noexcept { return vocab_; }
  // The added tokens in document order.
  [[nodiscard]] std::span<const AddedToken> added_tokens() const noexcept { return added_; }
  // The decoder tree; nullptr when the definition has no decoder (absent or null).
  [[nodiscard]] const DecoderNode* decoder() const noexcept {
    return decoders_.empty() ? nullptr : &decoders_.front();
  }
  // The children of a Sequence node, in order; empty for any other node.
  [[nodiscard]] std::span<const DecoderNode> children(const DecoderNode& node) const noexcept {
    return std::span<const DecoderNode>(decoders_).subspan(node.first_child, node.child_count);
  }

 private:
  friend Result<TokenizerDefinition> read_tokenizer_definition(std::string_view text) noexcept;
  TokenizerDefinition();

  std::unique_ptr<simdjson::dom::parser> parser_;  // owns every string viewed below
  ModelKind model_kind_ = ModelKind::Bpe;
  std::vector<VocabEntry> vocab_;
  std::vector<AddedToken> added_;
  std::vector<DecoderNode> decoders_;  // breadth-first: the root first, siblings contiguous
};

[[nodiscard]] Result<TokenizerDefinition> read_tokenizer_definition(std::string_view text) noexcept;

}  // namespace velquarix::tokenizer
