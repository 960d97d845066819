#pragma once
// StructuredTokenCatalogue: a vocabulary's tokens sorted by how they read as JSON string content
// (plain, escaped, closing, invalid; core/vocab/token_class.hpp), so that the structured matcher
// answers whole classes with one bitset and walks only small tries.
//
// Contents, W = ceil(mask width / 64) words per bitset (bit t is bit t % 64 of word t / 64):
//   tries      plain, other (not plain), escaped, exit (closing and invalid), closing, invalid,
//              long plain (plain tokens of 33 to 65,535 characters); each holds its tokens with
//              all their ids and carries the vocabulary's fingerprint
//   bitsets    plain_ids, escaped_ids; 32 cumulative byte-length slices (slice k: plain tokens of
//              at most k + 1 bytes) and 32 cumulative character-length slices
//   maxima     the longest plain (in bytes and in characters), escaped, closing and invalid token,
//              0 for an empty class
//
// A catalogue is built at most once per vocabulary handle, on its first structured use, and kept
// in the handle's once-cell; concurrent first users wait for that one build. The build never
// fails outward: an estimate over 64 MiB (then the gate is not asked), a refused or timed-out
// vocabulary-build permit, any part's error, a refused allocation or an overflow leaves the cell
// holding no catalogue for good, and the matcher uses its exact walk instead. The initialiser
// throws nothing, since std::call_once would run a throwing initialiser again.
//
// Memory: the transient estimate charged to the gate is
//   24 B + 8 I + 112 + sum over long plain tokens (24 b + 8 i)
//     + sum over tokens that are not plain (48 b + 16 i) + 528 W + 1,024 + 1,528
// (B, I: all token bytes and ids; b, i: one token's), and the retained size (retained_bytes) is
// 1,528 + 1,024 + 8 x (slice, plain_ids and escaped_ids words) + for each trie 4 x (edge offset,
// leaf offset and edge target entries, and reserved leaf id entries) + 2 x edge labels. Both are
// bounded by 67,108,864 bytes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/gates/build_memory_gate.hpp"
#include "core/index/trie.hpp"
#include "core/vocab/canonical.hpp"
#include "core/vocab/token_class.hpp"

namespace velquarix {

// Both the transient estimate and the retained size of a catalogue stay within this.
inline constexpr std::uint64_t kCatalogueByteLimit = 67'108'864;
// The caps of every catalogue trie.
inline constexpr std::uint64_t kCatalogueTrieTokenBytes = 268'435'456;
inline constexpr std::uint64_t kCatalogueTrieNodeFuel = 8'388'608;
inline constexpr std::uint64_t kCatalogueTrieLeafLimit = 33'554'432;
// Slices per length measure, and the character counts of a long plain token.
inline constexpr std::size_t kCatalogueSliceCount = 32;
inline constexpr std::uint64_t kLongPlainMinChars = 33;

// Token ids as bits: bit t is bit t % 64 of word t / 64.
using TokenBitset = std::vector<std::uint64_t>;

// kCatalogueSliceCount bitsets of `words_per_slice` words each, back to back.
struct LengthSlices {
  std::vector<std::uint64_t> words;
  std::size_t words_per_slice = 0;

  [[nodiscard]] std::span<const std::uint64_t> slice(std::size_t k) const noexcept {
    return std::span<const std::uint64_t>(words).subspan(k * words_per_slice, words_per_slice);
  }
};

struct StructuredTokenCatalogue {
  ByteTrie plain_trie;
  TokenBitset plain_ids;
  std::uint64_t plain_max_bytes = 0;
  ByteTrie other_trie;
  ByteTrie escaped_trie;
  TokenBitset escaped_ids;
  std::uint64_t escaped_max_bytes = 0;
  ByteTrie exit_trie;
  ByteTrie closing_trie;
  ByteTrie invalid_trie;
  ByteTrie long_plain_trie;
  LengthSlices byte_length_slices;
  LengthSlices char_length_slices;
  std::uint64_t closing_max_bytes = 0;
  std::uint64_t invalid_max_bytes = 0;
  std::uint64_t retained_bytes = 0;
  std::uint64_t plain_max_chars = 0;
};

// The tokens of one catalogue trie.
enum class CatalogueTrieClass : std::uint8_t {
  Plain,
  Other,  // escaped, closing and invalid
  Escaped,
  Exit,  // closing and invalid
  Closing,
  Invalid,
  LongPlain,  // plain, 33 to 65,535 characters
};

// What max_class_token_length measures.
enum class ClassLengthMeasure : std::uint8_t {
  PlainBytes,
  PlainChars,
  EscapedBytes,
  ClosingBytes,
  InvalidBytes,
};

// The bitsets that bound a plain token by the bytes and characters still acceptable. `second`
// absent: the character budget admits every plain token. `partial`: `second` covers only the
// plain tokens of at most 32 characters; those of 33 up to the budget are in long_plain_trie.
struct CatalogueSlice {
  std::span<const std::uint64_t> first;
  std::optional<std::span<const std::uint64_t>> second;
  bool partial = false;
};

// The transient estimate of the catalogue of `vocabulary`; nothing when it overflows 64 bits.
[[nodiscard]] std::optional<std::uint64_t> structured_catalogue_estimate(
    const CanonicalVocabulary& vocabulary) noexcept;

// The initialiser of the handle's catalogue cell: the catalogue, or null when it cannot be
// built (see above). Holds a vocab_build_gate permit for the whole build. Does not touch the
// cell; run it through get_or_build_structured_token_catalogue.
[[nodiscard]] std::shared_ptr<const StructuredTokenCatalogue> build_structured_token_catalogue(
    const VocabularyHandle& handle) noexcept;

// Fills the handle's catalogue cell on first use (concurrent callers wait for that one build)
// and returns what it holds: the catalogue, or null for good. The structured matcher calls it
// once, where waiting for a permit holds no other lock. A handle without a vocabulary or a cell
// has no catalogue.
[[nodiscard]] std::shared_ptr<const StructuredTokenCatalogue>
get_or_build_structured_token_catalogue(const VocabularyHandle& handle) noexcept;

// The slices for a byte budget `a` and a character budget `b`; nothing when `a` falls between
// the byte slices and plain_max_bytes (the caller then walks instead).
[[nodiscard]] std::optional<CatalogueSlice> select_catalogue_slice(
    const StructuredTokenCatalogue& catalogue, std::uint64_t byte_budget,
    std::uint64_t char_budget) noexcept;

// The trie over one class's tokens, in the vocabulary's order.
[[nodiscard]] Result<ByteTrie> build_filtered_trie(const CanonicalVocabulary& vocabulary,
                                                   const Digest32& fingerprint,
                                                   CatalogueTrieClass token_class);

// The largest byte length or plain character count over a class; 0 when the class is empty.
[[nodiscard]] std::uint64_t max_class_token_length(const CanonicalVocabulary& vocabulary,
                                                   ClassLengthMeasure measure) noexcept;

[[nodiscard]] Result<LengthSlices> build_byte_length_slices(const CanonicalVocabulary& vocabulary);
[[nodiscard]] Result<LengthSlices> build_char_length_slices(const CanonicalVocabulary& vocabulary);
[[nodiscard]] Result<TokenBitset> build_escaped_ids(const CanonicalVocabulary& vocabulary);

namespace detail {

// The build and the cell fill with a gate of the caller's choosing (tests use gates with short
// time-outs); the public functions pass vocab_build_gate().
[[nodiscard]] std::shared_ptr<const StructuredTokenCatalogue> build_structured_token_catalogue(
    const CanonicalVocabulary& vocabulary, BuildMemoryGate& gate) noexcept;
[[nodiscard]] std::shared_ptr<const StructuredTokenCatalogue>
get_or_build_structured_token_catalogue(const VocabularyHandle& handle,
                                        BuildMemoryGate& gate) noexcept;

}  // namespace detail

}  // namespace velquarix
