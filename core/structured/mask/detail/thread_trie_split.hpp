#pragma once
// A split of a bound trie's tokens that a road makes once per trie on each thread, and the
// checked walk that reads the trie to make it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/index/slice.hpp"
#include "core/index/trie.hpp"

namespace velquarix::detail {

// Visits, depth first in bytewise order, every node of `trie` below `start` (itself included)
// with its path (`path` holds the start's on entry) and its leaf ids; `descend(path)` says
// whether to go below a node. False when the trie is not consistent or an id is not below
// `width`.
template <class Visit, class Descend>
bool visit_subtree(const ByteTrie& trie, std::uint32_t start, std::vector<std::uint8_t> path,
                   std::uint64_t width, Visit&& visit, Descend&& descend) {
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto leaf_ids = trie.leaf_token_ids();
  struct Entry {
    std::uint32_t node;
    std::size_t depth;
    std::uint16_t label;
  };
  const std::size_t base = path.size();
  std::vector<Entry> stack{{start, base, 256}};
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    const std::uint64_t node = e.node;
    const std::uint64_t next = node + 1;
    if (node >= trie.node_count() || next >= edges.size() || next >= leaves.size() ||
        leaves[node] > leaves[next] || leaves[next] > leaf_ids.size() ||
        edges[node] > edges[next] || edges[next] > labels.size() || edges[next] > targets.size() ||
        e.depth > path.size() + 1 ||
        stack.size() + (edges[next] - edges[node]) > trie.node_count()) {
      return false;
    }
    if (e.label <= 255) {
      path.resize(e.depth - 1);
      path.push_back(static_cast<std::uint8_t>(e.label));
    }
    for (std::uint32_t i = leaves[node]; i < leaves[next]; ++i) {
      if (leaf_ids[i] >= width) return false;
    }
    visit(e.node, std::span<const std::uint8_t>(path),
          std::span<const std::uint32_t>(leaf_ids.data() + leaves[node],
                                         leaves[next] - leaves[node]));
    if (!descend(std::span<const std::uint8_t>(path))) continue;
    for (std::uint32_t k = edges[next]; k > edges[node]; --k) {
      if (labels[k - 1] > 255) return false;
      stack.push_back({targets[k - 1], e.depth + 1, labels[k - 1]});
    }
  }
  return true;
}

// Which catalogue and trie a kept split was made from: the catalogue's control block, the trie's
// address, fingerprint and shape, so that another catalogue or trie at the same address never
// reads a stale split.
struct TrieSplitOrigin {
  std::weak_ptr<const StructuredTokenCatalogue> owner;
  const ByteTrie* trie = nullptr;
  Digest32 fingerprint{};
  std::array<std::uint64_t, 4> shape{};

  static std::array<std::uint64_t, 4> shape_of(const ByteTrie& trie, std::uint64_t width) noexcept {
    return {trie.node_count(), trie.edge_labels().size(), trie.leaf_token_ids().size(), width};
  }
  [[nodiscard]] bool is(const std::shared_ptr<const StructuredTokenCatalogue>& catalogue,
                        const ByteTrie& t, std::uint64_t width) const noexcept {
    const bool same = !owner.owner_before(catalogue) && !catalogue.owner_before(owner);
    return same && !owner.expired() && trie == &t && fingerprint == t.fingerprint() &&
           shape == shape_of(t, width);
  }
};

// The split of `trie` (ids below `width`) made by `build`, kept on this thread until another
// catalogue or trie asks. Null when it cannot be made; `Split` has `ready` and `clear()`.
template <class Split>
const Split* thread_trie_split(const std::shared_ptr<const StructuredTokenCatalogue>& catalogue,
                               const ByteTrie& trie, std::uint64_t width,
                               bool (*build)(Split&, const ByteTrie&, std::uint64_t)) {
  static thread_local Split split;
  static thread_local TrieSplitOrigin origin;
  if (!origin.is(catalogue, trie, width)) {
    split.clear();
    try {
      split.ready = build(split, trie, width);
    } catch (...) {
      split.clear();
    }
    if (!split.ready) split.clear();
    origin = {catalogue, &trie, trie.fingerprint(), TrieSplitOrigin::shape_of(trie, width)};
  }
  return split.ready ? &split : nullptr;
}

}  // namespace velquarix::detail
