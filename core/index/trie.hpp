#pragma once
// ByteTrie: every token byte string of one vocabulary as a path from the root, one byte per edge,
// with the ids of each token at the node where its bytes end. It is the vocabulary side of every
// mask computation (joint walks, delta index, structured matcher), built once per vocabulary
// fingerprint and shared read-only.
//
// Layout (compressed sparse rows, 32-bit ids and offsets, 16-bit labels):
//   node_edge_offsets  node_count + 1 entries; node n's edges are [off[n], off[n + 1]) in the two
//                      edge arrays
//   node_leaf_offsets  node_count + 1 entries; node n's ids are [off[n], off[n + 1]) in
//                      leaf_token_ids
//   edge_labels        the byte (0..255) each edge consumes
//   edge_targets       the node each edge leads to
//   leaf_token_ids     every id, grouped by node in ascending node order; its storage is
//                      reserved for the records' total id count, so it holds fewer entries than
//                      reserved when repeated ids were dropped
//
// Invariants of every trie built by build_byte_trie:
//  1. Node 0 is the root; every other node has exactly one incoming edge (edges = nodes - 1).
//  2. Node ids are the depth-first pre-order of the tokens in bytewise order: a node's subtree is
//     one contiguous id range starting at the node. (Holds when the records come in the order the
//     builder requires; see build_byte_trie.)
//  3. A node's edges carry ascending, distinct labels, all below 256; targets are below the node
//     count. Offsets start at 0, never decrease and end at their array's length.
//  4. The ids at one node are ascending and distinct.
//  5. node_count <= the build's node fuel and < 4,294,967,295; the id total fits 32 bits.
// `max_walk_stack` is the largest stack an explicit-stack depth-first walk of the whole trie
// needs (pop a node, push all its children in edge order): the joint walks reserve exactly that,
// because they push a subset of those children in the same order.
//
// The walks rely on invariant 3 for their reads; they still check each popped node id against the
// node count, as a trie reached through a cache is trusted no further than that.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/vocab/prepared.hpp"

namespace velquarix {

// One builder input: a token's bytes and ids, both borrowed.
struct TrieRecord {
  std::span<const std::uint8_t> bytes;
  std::span<const std::uint32_t> ids;
};

// The caps of a vocabulary-wide build.
struct TrieBuildLimits {
  std::uint64_t max_entries = 0;      // token (record) count
  std::uint64_t node_fuel = 0;        // node count
  std::uint64_t max_token_bytes = 0;  // sum of token byte lengths
  std::uint64_t leaf_limit = 0;       // sum of id counts
};

// The trie caches' limits.
inline constexpr TrieBuildLimits kTrieCacheBuildLimits{16'777'216, 8'388'608, 268'435'456,
                                                       33'554'432};

struct ByteTrieTestAccess;  // lets tests assemble tries the builder would refuse

class ByteTrie {
 public:
  [[nodiscard]] std::uint64_t node_count() const noexcept {
    return node_edge_offsets_.empty() ? 0 : node_edge_offsets_.size() - 1;
  }
  [[nodiscard]] std::uint64_t edge_count() const noexcept { return edge_targets_.size(); }

  [[nodiscard]] std::span<const std::uint32_t> node_edge_offsets() const noexcept {
    return node_edge_offsets_;
  }
  [[nodiscard]] std::span<const std::uint32_t> node_leaf_offsets() const noexcept {
    return node_leaf_offsets_;
  }
  [[nodiscard]] std::span<const std::uint16_t> edge_labels() const noexcept { return edge_labels_; }
  [[nodiscard]] std::span<const std::uint32_t> edge_targets() const noexcept {
    return edge_targets_;
  }
  [[nodiscard]] std::span<const std::uint32_t> leaf_token_ids() const noexcept {
    return leaf_token_ids_;
  }
  // Entries reserved for leaf ids: the records' total id count (what the trie cache charges).
  [[nodiscard]] std::uint64_t leaf_token_ids_reserved() const noexcept {
    return leaf_ids_reserved_;
  }
  // The ids ending at `node`; empty for a node id beyond the count.
  [[nodiscard]] std::span<const std::uint32_t> leaf_ids(std::uint32_t node) const noexcept {
    if (node >= node_count()) return {};
    return std::span<const std::uint32_t>(leaf_token_ids_)
        .subspan(node_leaf_offsets_[node], node_leaf_offsets_[node + 1] - node_leaf_offsets_[node]);
  }

  [[nodiscard]] const Digest32& fingerprint() const noexcept { return fingerprint_; }
  [[nodiscard]] std::uint64_t max_walk_stack() const noexcept { return max_walk_stack_; }
  // True on every trie as build_byte_trie made it, whatever the record order: node ids are the
  // depth-first pre-order of a walk that takes each node's edges in stored order (a node's first
  // child is the next id, its children ascend), every label is a byte, every target is in range,
  // and max_walk_stack is exactly the whole-trie walk's peak. Lazy rows rely on it to skip their
  // shape checks; a trie reshaped after the build (tests only) is not builder-shaped.
  [[nodiscard]] bool builder_shaped() const noexcept { return builder_shaped_; }
  // Set only on a trie whose labels are byte classes; no builder of this system sets it.
  [[nodiscard]] const std::optional<Digest32>& class_partition() const noexcept {
    return class_partition_;
  }

 private:
  friend struct ByteTrieBuilder;
  friend struct ByteTrieTestAccess;
  ByteTrie() = default;

  std::vector<std::uint32_t> node_edge_offsets_;
  std::vector<std::uint32_t> node_leaf_offsets_;
  std::vector<std::uint16_t> edge_labels_;
  std::vector<std::uint32_t> edge_targets_;
  std::vector<std::uint32_t> leaf_token_ids_;
  Digest32 fingerprint_{};
  std::uint64_t max_walk_stack_ = 1;
  // The reservation of leaf_token_ids_, kept as a number so that a copy reports it too.
  std::uint64_t leaf_ids_reserved_ = 0;
  std::optional<Digest32> class_partition_;
  bool builder_shaped_ = false;
};

// Builds the trie of `records`, which must be in strictly ascending bytewise order (on a common
// prefix the shorter first), as a vocabulary keeps them. One pass; node ids are handed out as the
// bytes are read. A record equal to, or a prefix of, the record before it fails with "trie build
// left a terminal node unplaced"; other violations of the order are not detected (the trie is
// then still safe to walk and its ids still pre-order in stored edge order; only a node's labels
// may be out of order or repeated). Every failure is at stage L4Bind.
[[nodiscard]] Result<ByteTrie> build_byte_trie(std::span<const TrieRecord> records,
                                               const Digest32& fingerprint, std::uint64_t node_fuel,
                                               std::uint64_t leaf_limit);

// The trie over every record of `vocabulary`, in its order, after the entry-count and byte-total
// caps of `limits`.
[[nodiscard]] Result<ByteTrie> build_vocabulary_trie(const PreparedVocabulary& vocabulary,
                                                     const Digest32& fingerprint,
                                                     const TrieBuildLimits& limits);

// The labels and targets of `node`'s edges (equal lengths).
struct TrieNodeEdges {
  std::span<const std::uint16_t> labels;
  std::span<const std::uint32_t> targets;
};

// Fails with "trie node id is out of range" (ArtifactOutOfBounds, L4Bind) when `node` is not
// below the node count.
[[nodiscard]] Result<TrieNodeEdges> trie_node_edges(const ByteTrie& trie, std::uint64_t node);

}  // namespace velquarix
