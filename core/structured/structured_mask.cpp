/*
 * Fills a caller's byte mask for a structured session. compute_structured_mask checks that the
 * vocabulary, the session and the output length agree, zeroes the output, confirms the trie
 * carries the vocabulary's fingerprint, and passes the session's mask-work and scratch limits to
 * the exact trie walk, which sets the mask bits. or_token_bitset_into_mask ORs a bitset of 64-bit
 * words, optionally ANDed with a filter, into a byte mask, low byte first.
 */
#include "core/structured/structured_mask.hpp"

#include <algorithm>

#include "core/mask/bitmask.hpp"
#include "core/structured/trie_walk.hpp"

namespace velquarix {
namespace {

std::unexpected<StructuredError> engine_failure(ErrorCode code, std::string_view message) {
  return std::unexpected(StructuredError{EngineError::make(code, Stage::L4Bind, message)});
}

}  // namespace

StructuredResult<void> compute_structured_mask(StructuredSession& session,
                                               const VocabularyHandle& vocabulary,
                                               const ByteTrie* trie, std::span<std::uint8_t> out) {
  const CanonicalVocabulary* canonical = vocabulary.canonical.get();
  if (canonical == nullptr || session.root == nullptr) {
    return engine_failure(ErrorCode::ArtifactMismatch,
                          "incremental structured matcher requires its bound byte trie");
  }
  const std::uint64_t words = mask_words_for_width(canonical->mask_width());
  // The first test keeps 4 * words from overflowing; the output must then be exactly that many
  // bytes.
  if (words > UINT64_MAX / 4 || out.size() != 4 * words) {
    return engine_failure(ErrorCode::ArtifactOutOfBounds,
                          "structured mask output length does not match vocabulary width");
  }
  // Zeroed before the trie check, so a trie mismatch returns an all-zero mask, while the two
  // earlier failures leave out untouched.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (trie == nullptr || trie->fingerprint() != canonical->fingerprint()) {
    return engine_failure(ErrorCode::ArtifactMismatch,
                          "incremental structured matcher requires its bound byte trie");
  }
  const StructuredLimits limits = session.root->limits;
  // The walk counts each unit of work it spends here and fails once the count reaches
  // limits.mask_work.
  std::uint64_t work = 0;
  // The shortcuts (an incremental walk over the session's lexical cursors, the lexical fast path
  // inside strings and keys) would run here and settle whole token classes with
  // or_token_bitset_into_mask; until they exist every position declines to the exact walk.
  return exact_trie_walk(session, *canonical, *trie, out, limits.mask_work,
                         limits.mask_scratch_bytes, work);
}

void or_token_bitset_into_mask(std::uint8_t* out, std::uint64_t out_length,
                               const std::uint64_t* words, std::uint64_t word_count,
                               const std::uint64_t* filter, std::uint64_t filter_count) noexcept {
  // Words past the mask's byte length are skipped: a 10-byte mask takes at most 2 words, and for i
  // = 1 only the low 2 bytes of the word are written.
  const std::uint64_t count = std::min(word_count, out_length / 8 + (out_length % 8 != 0));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t value = words[i];
    // Filter words beyond filter_count count as zero, so those bits are cleared.
    if (filter != nullptr) value &= i < filter_count ? filter[i] : 0;
    const std::uint64_t end = std::min<std::uint64_t>(8, out_length - 8 * i);
    for (std::uint64_t b = 0; b < end; ++b) {
      out[8 * i + b] |= static_cast<std::uint8_t>(value >> (8 * b));
    }
  }
}

}  // namespace velquarix
