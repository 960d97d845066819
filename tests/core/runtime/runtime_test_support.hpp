#pragma once
// Helpers of the runtime tests: small vocabularies with their tries, automata from regexes and
// tables, provenance records, o200k_base as a handle with its trie, and binding in one call.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/index/trie.hpp"
#include "core/runtime/index_artifact.hpp"
#include "core/runtime/mask_serving.hpp"
#include "tests/core/index/index_test_support.hpp"
#include "tests/core/vocab/vocab_test_support.hpp"

namespace velquarix::runtime_test {

using test_support::expect_error;
using test_support::TokenSpec;

inline Digest32 digest_of(std::uint8_t fill) {
  Digest32 d{};
  d.fill(fill);
  return d;
}

// The provenance of a facade bind: a source hash, no IR hash, not cache-valid.
inline ArtifactProvenance reference_provenance() {
  ArtifactProvenance p;
  p.source_input_hash = digest_of(7);
  return p;
}

// A vocabulary handle with its trie, both from a token list.
struct SmallVocabulary {
  VocabularyHandle handle;
  std::shared_ptr<const ByteTrie> trie;
  [[nodiscard]] BoundTrie bound() const { return BoundTrie{trie, handle.fingerprint}; }
};

inline SmallVocabulary small_vocabulary(const std::vector<TokenSpec>& tokens, std::uint32_t eos,
                                        std::optional<std::uint64_t> logits = std::nullopt) {
  SmallVocabulary out;
  auto handle = test_support::build_packed(test_support::packed_from(tokens), eos, logits);
  EXPECT_TRUE(handle.has_value()) << fmt_engine_error(handle.error());
  out.handle = std::move(*handle);
  auto trie = build_vocabulary_trie(out.handle.canonical->prepared(), out.handle.fingerprint,
                                    kTrieCacheBuildLimits);
  EXPECT_TRUE(trie.has_value());
  out.trie = std::make_shared<const ByteTrie>(std::move(*trie));
  return out;
}

inline std::shared_ptr<const ByteDfa> regex_dfa(std::string_view pattern) {
  auto dfa = from_regex(pattern);
  EXPECT_TRUE(dfa.has_value()) << pattern;
  return std::make_shared<const ByteDfa>(std::move(*dfa));
}

// A chain over one byte class: start 1, state i steps to i + 1, the last state accepts and loops
// (when `accepting`). `states` counts the dead state too.
inline std::shared_ptr<const ByteDfa> chain_dfa(std::uint32_t states, bool accepting = true) {
  ByteDfaTables t;
  t.row_offsets.push_back(0);
  t.row_offsets.push_back(0);  // the dead state
  for (std::uint32_t s = 1; s < states; ++s) {
    t.edges.push_back({0, s + 1 < states ? s + 1 : s});
    t.row_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
  }
  t.accepting.assign(states, 0);
  if (accepting) t.accepting[states - 1] = 1;
  t.start = states > 1 ? 1 : 0;
  auto dfa = ByteDfa::from_tables(std::move(t));
  EXPECT_TRUE(dfa.has_value());
  return std::make_shared<const ByteDfa>(std::move(*dfa));
}

inline std::shared_ptr<const IndexArtifact> bind_shared(const SmallVocabulary& v,
                                                        std::shared_ptr<const ByteDfa> dfa,
                                                        BindMode mode) {
  auto a = bind_executable(v.handle, std::move(dfa), reference_provenance(), mode, v.bound());
  EXPECT_TRUE(a.has_value()) << fmt_engine_error(a.error());
  if (!a) return nullptr;
  return std::make_shared<const IndexArtifact>(std::move(*a));
}

inline std::shared_ptr<const IndexArtifact> naive_shared(const SmallVocabulary& v,
                                                         const ByteDfa& dfa) {
  auto a = new_naive_artifact(dfa, v.handle.canonical, reference_provenance());
  EXPECT_TRUE(a.has_value()) << fmt_engine_error(a.error());
  if (!a) return nullptr;
  return std::make_shared<const IndexArtifact>(std::move(*a));
}

// The served row of `state` as words, through the row cache.
inline std::vector<std::uint32_t> served_row(const IndexArtifact& a, std::uint32_t state) {
  auto row = fetch_mask_row(a, state);
  EXPECT_TRUE(row.has_value()) << fmt_engine_error(row.error());
  return row ? (*row)->words : std::vector<std::uint32_t>{};
}

// o200k_base (EOS 199,999) as a handle, with its trie; null when the fixture is absent.
inline const SmallVocabulary* o200k() {
  static const std::unique_ptr<const SmallVocabulary> v = []() -> std::unique_ptr<SmallVocabulary> {
    const auto file = test_support::read_fixture_tokens("o200k_base");
    if (!file) return nullptr;
    auto permit = acquire_memory_permit(test_support::test_gate(), 2'147'483'648ULL);
    if (!permit) return nullptr;
    auto handle = build_vocabulary_from_id_ordered(file->token_bytes, file->byte_offsets,
                                                   file->present, 199'999, std::nullopt, *permit);
    if (!handle) return nullptr;
    auto out = std::make_unique<SmallVocabulary>();
    out->handle = std::move(*handle);
    auto trie = build_vocabulary_trie(out->handle.canonical->prepared(), out->handle.fingerprint,
                                      kTrieCacheBuildLimits);
    if (!trie) return nullptr;
    out->trie = std::make_shared<const ByteTrie>(std::move(*trie));
    return out;
  }();
  return v.get();
}

// Runs body(i) for i in [0, threads) on threads of their own, released together: each waits
// until all have started, so that the calls race.
template <class Body>
void run_at_once(int threads, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      body(i);
    });
  }
  for (std::thread& t : running) t.join();
}

// The rows `threads` racing requests receive, request i asking for state_of(i); null where a
// request failed.
template <class StateOf>
std::vector<SharedRow> fetch_rows_at_once(const IndexArtifact& a, int threads, StateOf state_of) {
  std::vector<SharedRow> got(static_cast<std::size_t>(threads));
  run_at_once(threads, [&](int i) {
    auto row = fetch_mask_row(a, state_of(i));
    if (row) got[static_cast<std::size_t>(i)] = std::move(*row);
  });
  return got;
}

}  // namespace velquarix::runtime_test

// Skips when the fixture is missing; fails when it is there and does not build.
#define VQ_RUNTIME_O200K_OR_SKIP(var)                               \
  VQ_SKIP_WITHOUT_FIXTURE("tokenizers/o200k_base/tokens.txt");      \
  const runtime_test::SmallVocabulary* var = runtime_test::o200k(); \
  ASSERT_NE(var, nullptr) << "o200k_base does not build"
