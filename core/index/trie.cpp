// build_byte_trie and build_vocabulary_trie: sorted token byte strings in, ByteTrie out.
//
// One pass over the records. A path holds the nodes reached by the previous record's bytes; each
// record cuts it to its common prefix with the previous one and extends it with one new node per
// remaining byte. New nodes get consecutive ids, so the edge into node m is the (m - 1)-th edge
// recorded and its target is m: the pass only records each new node's parent and label. The
// edges are then placed into rows by per-parent cursors, and the ids of each terminal node follow
// in ascending node order. Cost: O(total token bytes + ids), plus a sort for a record whose ids
// are not strictly ascending.
//
// max_walk_stack without a second walk: in the whole-trie walk (pop a node, push its children
// in edge order) the i-th child (0-based) of a node p is popped when the stack holds base(p) + i
// entries below it, base being the stack length left when a node is popped; the stack peaks at
// base(p) + children(p) right after p is expanded, which equals base(last child of p) + 1. So the
// maximum is max(1, max over non-root m of base(m) + 1), and base(m) = base(parent) + the number
// of earlier siblings, known when m is created because a node gains all its children while it is
// on the path. (The tests compare this with the literal walk.)

#include "core/index/trie.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "core/diagnostics/reservation_error.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix {

namespace {

constexpr std::string_view kTrieAllocationFailed = "trie build allocation failed";

std::unexpected<EngineError> limit(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, message);
}
std::unexpected<EngineError> alloc_failure(std::string_view what) {
  return std::unexpected(reservation_error(Stage::L4Bind, kTrieAllocationFailed, what));
}

struct PathEntry {
  std::uint32_t node;
  std::uint32_t children;  // children created so far
  std::uint64_t base;      // stack entries left below the node when the whole-trie walk pops it
};

struct Terminal {
  std::uint32_t node;
  std::uint32_t record;  // index of the record whose ids end there
};

}  // namespace

struct ByteTrieBuilder {
  // `records(i)` yields the TrieRecord of record i < count. `byte_total` bounds the node count
  // (every node but the root consumes one byte of some record) and sizes the working arrays.
  template <class Records>
  static Result<ByteTrie> build(const Records& records, std::size_t count, std::uint64_t byte_total,
                                const Digest32& fingerprint, std::uint64_t node_fuel,
                                std::uint64_t leaf_limit) {
    // Working arrays: parent and label of every node but the root, the path, the terminals.
    // Nodes besides the root: at most one per byte, below the fuel (checked on equality, so a
    // fuel of 0 never stops the build) and below 2^32 - 1.
    const std::uint64_t fuel_cap =
        node_fuel == 0 ? std::numeric_limits<std::uint64_t>::max() : node_fuel - 1;
    const std::uint64_t node_bound =
        std::min<std::uint64_t>({byte_total, fuel_cap, 4'294'967'293ULL});
    std::vector<std::uint32_t> parents;
    std::vector<std::uint8_t> labels;
    std::vector<Terminal> terminals;
    std::vector<PathEntry> path;
    if (!try_reserve(parents, node_bound) || !try_reserve(labels, node_bound)) {
      return alloc_failure("trie node parents and labels");
    }
    // Terminals name their record by a 32-bit index; no real record list comes near that.
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      return limit("trie index exceeds the addressable range");
    }
    if (!try_reserve(terminals, count)) return alloc_failure("trie terminal list");
    if (!try_reserve(path, 64)) return alloc_failure("trie path");

    path.push_back({0, 0, 0});
    std::uint64_t next_id = 1;
    std::uint64_t leaf_total = 0;
    std::uint64_t max_stack = 1;
    std::span<const std::uint8_t> previous;
    for (std::size_t r = 0; r < count; ++r) {
      const TrieRecord rec = records(r);
      const std::size_t shared = static_cast<std::size_t>(
          std::mismatch(rec.bytes.begin(),
                        rec.bytes.begin() + std::min(rec.bytes.size(), previous.size()),
                        previous.begin())
              .first -
          rec.bytes.begin());
      path.resize(shared + 1);  // shrinking never allocates
      for (std::size_t i = shared; i < rec.bytes.size(); ++i) {
        if (next_id == node_fuel) return limit("trie node count exceeds the build fuel");
        if (next_id == 4'294'967'295ULL) return limit("trie node count overflow");
        PathEntry& parent = path.back();
        const PathEntry child{static_cast<std::uint32_t>(next_id), 0,
                              parent.base + parent.children};
        parent.children += 1;
        max_stack = std::max(max_stack, child.base + 1);
        if (parents.size() == parents.capacity()) return limit("trie node count overflow");
        parents.push_back(parent.node);
        labels.push_back(rec.bytes[i]);
        if (path.size() == path.capacity() && !try_reserve(path, path.size() * 2)) {
          return alloc_failure("trie path");
        }
        path.push_back(child);
        ++next_id;
      }
      if (!rec.ids.empty()) {
        const auto total = checked_add<std::uint64_t>(leaf_total, rec.ids.size());
        if (!total) return limit("leaf token id total overflow");
        if (*total > leaf_limit) return limit("total leaf token ids exceed the trie build limit");
        leaf_total = *total;
        terminals.push_back({path.back().node, static_cast<std::uint32_t>(r)});
      }
      previous = rec.bytes;
    }
    const std::uint64_t node_count = next_id;
    const std::uint64_t edge_count = node_count - 1;

    ByteTrie trie;
    if (!try_resize(trie.node_edge_offsets_, node_count + 1) ||
        !try_resize(trie.node_leaf_offsets_, node_count + 1) ||
        !try_resize(trie.edge_labels_, edge_count) || !try_resize(trie.edge_targets_, edge_count)) {
      return alloc_failure("trie arrays");
    }
    if (!try_reserve(trie.leaf_token_ids_, leaf_total)) return alloc_failure("trie leaf ids");
    trie.leaf_ids_reserved_ = leaf_total;

    // Edge rows: count per parent, running sums, then place each edge at its parent's cursor.
    std::vector<std::uint32_t>& offsets = trie.node_edge_offsets_;
    for (const std::uint32_t p : parents) offsets[p + 1] += 1;
    std::uint64_t sum = 0;
    for (std::uint64_t n = 1; n <= node_count; ++n) {
      sum += offsets[n];
      if (sum > std::numeric_limits<std::uint32_t>::max())
        return limit("trie edge offset overflow");
      offsets[n] = static_cast<std::uint32_t>(sum);
    }
    {
      // The leaf offsets array serves as the cursor array until the leaves are laid out.
      std::vector<std::uint32_t>& cursor = trie.node_leaf_offsets_;
      std::copy(offsets.begin(), offsets.end() - 1, cursor.begin());
      for (std::uint64_t e = 0; e < edge_count; ++e) {
        const std::uint32_t p = parents[e];
        const std::uint32_t at = cursor[p];
        if (at == std::numeric_limits<std::uint32_t>::max()) {
          return limit("trie edge cursor overflow");
        }
        cursor[p] = at + 1;
        trie.edge_labels_[at] = labels[e];
        trie.edge_targets_[at] = static_cast<std::uint32_t>(e + 1);
      }
    }

    // Leaves, in node order, one terminal at a time in the order they were noted.
    std::size_t next_terminal = 0;
    std::vector<std::uint32_t>& leaves = trie.leaf_token_ids_;
    for (std::uint64_t n = 0; n < node_count; ++n) {
      trie.node_leaf_offsets_[n] = static_cast<std::uint32_t>(leaves.size());
      if (next_terminal < terminals.size() && terminals[next_terminal].node == n) {
        const std::span<const std::uint32_t> ids = records(terminals[next_terminal].record).ids;
        const std::size_t start = leaves.size();
        // Within the reservation: the ids appended so far never exceed the noted total.
        if (ids.size() == 1) {
          leaves.push_back(ids[0]);
        } else {
          leaves.insert(leaves.end(), ids.begin(), ids.end());
        }
        if (ids.size() > 1 && !std::ranges::is_sorted(ids, std::less_equal<>{})) {
          std::sort(leaves.begin() + static_cast<std::ptrdiff_t>(start), leaves.end());
          leaves.erase(
              std::unique(leaves.begin() + static_cast<std::ptrdiff_t>(start), leaves.end()),
              leaves.end());
        }
        if (leaves.size() > std::numeric_limits<std::uint32_t>::max()) {
          return limit("trie index exceeds the addressable range");
        }
        ++next_terminal;
      }
    }
    trie.node_leaf_offsets_[node_count] = static_cast<std::uint32_t>(leaves.size());
    if (next_terminal != terminals.size()) {
      return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                  "trie build left a terminal node unplaced");
    }

    trie.max_walk_stack_ = max_stack;
    trie.fingerprint_ = fingerprint;
    // Ids were handed out in creation order, and a node only gains children while it is on the
    // current path, so each subtree is one id range starting at its root, children in edge order.
    trie.builder_shaped_ = true;
    return trie;
  }
};

Result<ByteTrie> build_byte_trie(std::span<const TrieRecord> records, const Digest32& fingerprint,
                                 std::uint64_t node_fuel, std::uint64_t leaf_limit) {
  std::uint64_t byte_total = 0;
  for (const TrieRecord& r : records) {
    byte_total = saturating_add<std::uint64_t>(byte_total, r.bytes.size());
  }
  return ByteTrieBuilder::build([&](std::size_t i) { return records[i]; }, records.size(),
                                byte_total, fingerprint, node_fuel, leaf_limit);
}

Result<ByteTrie> build_vocabulary_trie(const PreparedVocabulary& vocabulary,
                                       const Digest32& fingerprint, const TrieBuildLimits& limits) {
  const std::size_t count = vocabulary.records.size();
  if (count > limits.max_entries) {
    return limit("vocabulary entry count exceeds the trie build limit");
  }
  std::uint64_t byte_total = 0;
  for (const TokenRecord& r : vocabulary.records) {
    assert(r.byte_start <= r.byte_end && r.byte_end <= vocabulary.blob.size());
    assert(r.id_start <= r.id_end && r.id_end <= vocabulary.ids.size());
    const auto sum = checked_add<std::uint64_t>(byte_total, r.byte_end - r.byte_start);
    if (!sum) return limit("token byte total overflow");
    byte_total = *sum;
  }
  if (byte_total > limits.max_token_bytes) {
    return limit("total token bytes exceed the trie build limit");
  }
  // A prepared vocabulary's records lie back to back inside its blob and id array (its
  // invariant 1), so the slices are taken without record_slices' call per record.
  const std::uint8_t* const blob = vocabulary.blob.data();
  const std::uint32_t* const ids = vocabulary.ids.data();
  const TokenRecord* const recs = vocabulary.records.data();
  return ByteTrieBuilder::build(
      [=](std::size_t i) {
        const TokenRecord& r = recs[i];
        return TrieRecord{{blob + r.byte_start, std::size_t{r.byte_end - r.byte_start}},
                          {ids + r.id_start, std::size_t{r.id_end - r.id_start}}};
      },
      count, byte_total, fingerprint, limits.node_fuel, limits.leaf_limit);
}

Result<TrieNodeEdges> trie_node_edges(const ByteTrie& trie, std::uint64_t node) {
  const auto offsets = trie.node_edge_offsets();
  if (node >= trie.node_count() || node + 1 >= offsets.size()) {
    return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind, "trie node id is out of range");
  }
  const std::uint32_t lo = offsets[node];
  const std::uint32_t hi = offsets[node + 1];
  return TrieNodeEdges{trie.edge_labels().subspan(lo, hi - lo),
                       trie.edge_targets().subspan(lo, hi - lo)};
}

}  // namespace velquarix
