#pragma once
// The walk of a token trie whose tokens stay inside one string (no unescaped quote) and are
// judged off an automaton rather than stepped through a session: escaped tokens of a pattern
// string, of a key bounded by patterns.

#include <cstdint>
#include <span>
#include <vector>

#include "core/index/trie.hpp"

namespace velquarix::detail {

// Walks `trie` from its root depth first on `stack` (reserved by the caller: its capacity is the
// room of the walk), an entry per node reached holding `node`, its string `decoder` and what the
// judge keeps. Every node but the root sets its tokens in `words`, one unit each; every edge costs
// one unit and is taken where `step(parent, byte, child)` (child a copy of the parent moved to the
// edge's target) says the byte leads on. A quote between characters would close the string: a trie
// holding one is not such a trie. False (words partly set) past the budget, the words, the stack's
// room, or where the trie's tables do not hold together.
template <class Entry, class Step>
[[nodiscard]] bool walk_judged_trie(const ByteTrie& trie, std::vector<Entry>& stack,
                                    const Entry& root, std::span<std::uint64_t> words,
                                    std::uint64_t budget, std::uint64_t& work, Step&& step) {
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  if (stack.capacity() == 0) return false;
  stack.clear();
  stack.push_back(root);
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    const std::uint64_t next = std::uint64_t{entry.node} + 1;
    if (entry.node >= trie.node_count() || next >= edges.size() || next >= leaves.size() ||
        edges[entry.node] > edges[next] || edges[next] > labels.size() ||
        edges[next] > targets.size() || leaves[entry.node] > leaves[next] ||
        leaves[next] > ids.size()) {
      return false;
    }
    if (entry.node != 0) {
      for (std::uint32_t l = leaves[entry.node]; l < leaves[next]; ++l) {
        if (work >= budget) return false;
        ++work;
        const std::uint32_t id = ids[l];
        if (id / 64 >= words.size()) return false;
        words[id / 64] |= std::uint64_t{1} << (id % 64);
      }
    }
    for (std::uint32_t e = edges[entry.node]; e < edges[next]; ++e) {
      if (work >= budget) return false;
      ++work;
      if (labels[e] > 255) return false;
      const auto byte = static_cast<std::uint8_t>(labels[e]);
      if (byte == '"' && entry.decoder.is_at_boundary()) return false;
      Entry child = entry;
      child.node = targets[e];
      if (!step(entry, byte, child)) continue;
      if (stack.size() == stack.capacity()) return false;  // beyond max_walk_stack
      stack.push_back(child);
    }
  }
  return true;
}

}  // namespace velquarix::detail
