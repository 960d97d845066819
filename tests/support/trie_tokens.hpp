#pragma once
// Token texts and greedy tokenisation read off a vocabulary's byte trie, for the structured mask
// tests and benchmarks. Not part of the engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/trie.hpp"

namespace velquarix::test_support {

// The bytes of every token id of `trie` (ids up to `width`; ids the trie lacks stay empty).
inline std::vector<std::string> token_texts_of(const ByteTrie& trie, std::uint64_t width) {
  std::vector<std::string> texts(width);
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  std::vector<std::pair<std::uint32_t, std::string>> stack{{0, std::string{}}};
  while (!stack.empty()) {
    auto [node, text] = std::move(stack.back());
    stack.pop_back();
    for (std::uint32_t i = leaves[node]; i < leaves[node + 1]; ++i) {
      if (ids[i] < width) texts[ids[i]] = text;
    }
    for (std::uint32_t e = edges[node]; e < edges[node + 1]; ++e) {
      stack.emplace_back(targets[e], text + static_cast<char>(labels[e]));
    }
  }
  return texts;
}

// The ids of `text` cut by greedy longest match over `trie`; empty when some byte starts no token.
inline std::vector<std::uint32_t> greedy_tokenize(const ByteTrie& trie, std::string_view text) {
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  std::vector<std::uint32_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::uint32_t node = 0;
    std::size_t best_end = 0;
    std::uint32_t best_id = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const auto byte = static_cast<std::uint8_t>(text[i]);
      std::uint32_t next = UINT32_MAX;
      for (std::uint32_t e = edges[node]; e < edges[node + 1]; ++e) {
        if (labels[e] == byte) next = targets[e];
      }
      if (next == UINT32_MAX) break;
      node = next;
      if (leaves[node] < leaves[node + 1]) {
        best_end = i + 1;
        best_id = ids[leaves[node]];
      }
    }
    if (best_end == 0) return {};
    out.push_back(best_id);
    at = best_end;
  }
  return out;
}

}  // namespace velquarix::test_support
