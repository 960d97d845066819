#pragma once
// Helpers of the index tests: tries from token lists, the o200k_base vocabulary, and slow
// references (the literal whole-trie walk, per-token ByteDfa walks) to compare the fast paths with.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/gates/build_memory_gate.hpp"
#include "core/index/trie.hpp"
#include "core/mask/bitmask.hpp"
#include "core/vocab/buffer_build.hpp"
#include "core/vocab/canonical.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix {

// Reaches into a trie to make shapes the builder refuses.
struct ByteTrieTestAccess {
  // The targets, for redirecting; the trie no longer counts as builder-shaped.
  static std::vector<std::uint32_t>& edge_targets(ByteTrie& t) {
    t.builder_shaped_ = false;
    return t.edge_targets_;
  }
  static void set_class_partition(ByteTrie& t, const Digest32& d) { t.class_partition_ = d; }
};

namespace index_test {

struct Token {
  std::string bytes;
  std::vector<std::uint32_t> ids;
};

// Records over `tokens`, borrowed from them, in the given order.
inline std::vector<TrieRecord> records_of(const std::vector<Token>& tokens) {
  std::vector<TrieRecord> out;
  for (const Token& t : tokens) {
    out.push_back(
        {std::span(reinterpret_cast<const std::uint8_t*>(t.bytes.data()), t.bytes.size()), t.ids});
  }
  return out;
}

inline Result<ByteTrie> trie_of(const std::vector<Token>& tokens, std::uint64_t fuel = 8'388'608,
                                std::uint64_t leaf_limit = 33'554'432) {
  const auto records = records_of(tokens);
  return build_byte_trie(records, Digest32{}, fuel, leaf_limit);
}

// The literal whole-trie walk: pop a node, push all its children, track the largest stack.
inline std::uint64_t reference_max_walk_stack(const ByteTrie& trie) {
  std::vector<std::uint32_t> stack{0};
  std::uint64_t best = 1;
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    const auto edges = trie_node_edges(trie, n);
    EXPECT_TRUE(edges.has_value());
    for (const std::uint32_t c : edges->targets) stack.push_back(c);
    best = std::max<std::uint64_t>(best, stack.size());
  }
  return best;
}

// Per-token reference row: bit t set when token t's bytes walk from `state` without dying.
struct TokenList {
  std::vector<std::string> bytes;               // distinct byte strings
  std::vector<std::vector<std::uint32_t>> ids;  // their ids
};

inline std::vector<std::uint32_t> reference_row(const ByteDfa& dfa, std::uint32_t state,
                                                const TokenList& tokens, std::uint64_t width) {
  std::vector<std::uint32_t> row(mask_words_for_width(width), 0);
  for (std::size_t i = 0; i < tokens.bytes.size(); ++i) {
    if (state == ByteDfa::kDead || !dfa.walk(state, tokens.bytes[i]).has_value()) continue;
    for (const std::uint32_t id : tokens.ids[i]) row[id >> 5] |= 1u << (id & 31);
  }
  return row;
}

// The o200k_base vocabulary (EOS 199,999), built once; null when the fixture is absent.
inline const CanonicalVocabulary* o200k_vocabulary() {
  static const std::shared_ptr<const CanonicalVocabulary> vocabulary =
      []() -> std::shared_ptr<const CanonicalVocabulary> {
    const auto file = test_support::read_fixture_tokens("o200k_base");
    if (!file) return nullptr;
    static BuildMemoryGate* gate =
        new BuildMemoryGate(std::chrono::seconds(1), 4, 4'294'967'296ULL, Stage::L4Bind);
    auto permit = acquire_memory_permit(*gate, 2'147'483'648ULL);
    if (!permit) return nullptr;
    auto handle = build_vocabulary_from_id_ordered(file->token_bytes, file->byte_offsets,
                                                   file->present, 199'999, std::nullopt, *permit);
    if (!handle) return nullptr;
    return handle->canonical;
  }();
  return vocabulary.get();
}

// The text of a fixture tokenizer's tokenizer.json; nothing when it is absent.
inline std::optional<std::string> read_tokenizer_definition(std::string_view name) {
  std::string path = test_support::fixtures_dir();
  path.append("/tokenizers/").append(name).append("/tokenizer.json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A random automaton of 1 to `max_states` states over the bytes of `alphabet`: each state keeps
// each byte with probability 2/3, to a random state; some states accept, one at least.
inline ByteDfa random_dfa(std::mt19937& rng, const std::string& alphabet,
                          std::uint32_t max_states = 7) {
  GraphSpec graph;
  const std::uint32_t n = 1 + rng() % max_states;
  graph.states.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    graph.states[s].accepting = rng() % 3 == 0;
    for (const char ch : alphabet) {
      if (rng() % 3 == 0) continue;
      graph.states[s].transitions.push_back(
          {static_cast<std::uint8_t>(ch), static_cast<std::uint32_t>(rng() % n)});
    }
  }
  graph.states[rng() % n].accepting = true;
  graph.start = static_cast<std::uint32_t>(rng() % n);
  auto dfa = from_graph_spec(std::move(graph));
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

inline TokenList token_list_of(const CanonicalVocabulary& v) {
  TokenList out;
  for (std::size_t r = 0; r < v.record_count(); ++r) {
    const RecordSlices s = record_slices(v.prepared(), r);
    out.bytes.emplace_back(as_text(s.bytes));
    out.ids.emplace_back(s.ids.begin(), s.ids.end());
  }
  return out;
}

}  // namespace index_test
}  // namespace velquarix

// Skips when the fixture is missing; fails when it is there and does not build.
#define VQ_O200K_OR_SKIP(var)                                      \
  VQ_SKIP_WITHOUT_FIXTURE("tokenizers/o200k_base/tokens.txt");     \
  const CanonicalVocabulary* var = index_test::o200k_vocabulary(); \
  ASSERT_NE(var, nullptr) << "o200k_base does not build"
