#pragma once
// A split of a bound trie's tokens that a road makes once per trie on each thread.

#include <array>
#include <cstdint>
#include <memory>

#include "core/index/slice.hpp"
#include "core/index/trie.hpp"

namespace velquarix::detail {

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
