#pragma once
// A vocabulary and its byte trie from a list of token texts (token i has id i, EOS is the list's
// length), or from the o200k_base fixture; for the structured mask tests, the session fuzz target
// and its benchmark. Not part of the engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/gates/process_gates.hpp"
#include "core/index/trie.hpp"
#include "core/vocab/buffer_build.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix::test_support {

struct BoundVocabulary {
  VocabularyHandle handle;
  std::shared_ptr<const ByteTrie> trie;
};

// The trie of `handle`'s vocabulary under the trie cache's caps; null when it cannot be built.
inline std::shared_ptr<const ByteTrie> trie_of_vocabulary(const VocabularyHandle& handle) {
  auto trie = build_vocabulary_trie(handle.canonical->prepared(), handle.fingerprint,
                                    kTrieCacheBuildLimits);
  if (!trie) return nullptr;
  return std::make_shared<const ByteTrie>(std::move(*trie));
}

// Nothing when a token is empty or the build fails. The same text may stand at several ids.
inline std::optional<BoundVocabulary> small_vocabulary(const std::vector<std::string>& tokens) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> byte_offsets{0};
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> id_offsets{0};
  for (const std::string& t : tokens) {
    if (t.empty()) return std::nullopt;
    bytes.insert(bytes.end(), t.begin(), t.end());
    byte_offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    ids.push_back(static_cast<std::uint32_t>(ids.size()));
    id_offsets.push_back(static_cast<std::uint32_t>(ids.size()));
  }
  auto permit = acquire_vocab_build_permit(64ULL << 20);
  if (!permit) return std::nullopt;
  auto handle = build_vocabulary_from_packed(bytes, byte_offsets, ids, id_offsets,
                                             static_cast<std::uint32_t>(tokens.size()),
                                             std::nullopt, *permit);
  if (!handle) return std::nullopt;
  BoundVocabulary out{std::move(*handle), nullptr};
  out.trie = trie_of_vocabulary(out.handle);
  if (out.trie == nullptr) return std::nullopt;
  return out;
}

// o200k_base (EOS 199,999) with its trie, built once per process; null when the fixture is
// absent or the build fails.
inline const BoundVocabulary* o200k_bound_vocabulary() {
  static const std::optional<BoundVocabulary> vocabulary = []() -> std::optional<BoundVocabulary> {
    const auto f = read_fixture_tokens("o200k_base");
    if (!f) return std::nullopt;
    auto permit = acquire_vocab_build_permit(1ULL << 30);
    if (!permit) return std::nullopt;
    auto handle = build_vocabulary_from_id_ordered(f->token_bytes, f->byte_offsets, f->present,
                                                   199'999, std::nullopt, *permit);
    if (!handle) return std::nullopt;
    BoundVocabulary out{std::move(*handle), nullptr};
    out.trie = trie_of_vocabulary(out.handle);
    if (out.trie == nullptr) return std::nullopt;
    return out;
  }();
  return vocabulary ? &*vocabulary : nullptr;
}

}  // namespace velquarix::test_support
