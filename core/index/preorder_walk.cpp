// The pre-order joint walk (see detail/preorder_walk.hpp).

#include "core/index/detail/preorder_walk.hpp"

#include <algorithm>
#include <limits>

namespace velquarix::detail {

namespace {

// The walk's helpers are lambdas over its locals; inlined, those locals stay in registers (a
// helper left out of line would keep the loop's accumulators in memory).
#if defined(__GNUC__)
#define VQ_INLINE __attribute__((always_inline))
#else
#define VQ_INLINE
#endif

// The largest stack count a pending edge carries; a count this high declines.
constexpr std::uint32_t kCountCap = 0xFFFF;

// Sets a, b and c to their `_true` values when `cond` is non-zero. Whether a node's next edge is
// its own or a pending one follows the trie's shape, which no branch predictor learns; these are
// conditional moves (the compiler turns plain ternaries here back into a branch).
inline void select3(std::uint32_t cond, std::uint32_t& a, std::uint32_t a_true, std::uint32_t& b,
                    std::uint32_t b_true, std::uint32_t& c, std::uint32_t c_true) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  __asm__(
      "testl %3, %3\n\t"
      "cmovnel %4, %0\n\t"
      "cmovnel %5, %1\n\t"
      "cmovnel %6, %2"
      : "+r"(a), "+r"(b), "+r"(c)
      : "r"(cond), "rm"(a_true), "rm"(b_true), "rm"(c_true)
      : "cc");
#else
  const std::uint32_t m = 0u - static_cast<std::uint32_t>(cond != 0);
  a = (a_true & m) | (a & ~m);
  b = (b_true & m) | (b & ~m);
  c = (c_true & m) | (c & ~m);
#endif
}

// The walk proper. `kExact`: the trie is as its builder made it (pre-order ids, byte labels,
// targets in range) and the fuel covers its max_walk_stack, so the checks that only a broken trie
// or a short stack could trip are left out; otherwise every one of them is made.
template <bool kExact>
PreorderWalk walk_rows(const ByteTrie& trie, const ByteDfa& automaton, std::uint32_t state,
                       JointWalkScratch& scratch, std::uint32_t* const words,
                       const std::uint64_t width, const std::uint64_t fuel) {
  const std::uint64_t node_count = trie.node_count();
  const auto classes = static_cast<std::uint32_t>(automaton.class_count());
  const std::uint16_t* const steps = scratch.step_rows.data();
  const std::uint32_t* const edge_offsets = trie.node_edge_offsets().data();
  const std::uint32_t* const leaf_offsets = trie.node_leaf_offsets().data();
  const std::uint16_t* const labels = trie.edge_labels().data();
  const std::uint32_t* const targets = trie.edge_targets().data();
  const std::uint32_t* const leaves = trie.leaf_token_ids().data();
  const std::uint16_t* const class_map = automaton.class_map().data();
  JointWalkEntry* const pending = scratch.stack.data();
  const auto room =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(scratch.stack.size(), 0xFFFF'FFFEu));
  // A count at the stack's length would make the memo walk grow its stack (or fail, at the fuel).
  const auto count_limit =
      static_cast<std::uint32_t>(std::min<std::uint64_t>({fuel, scratch.stack.size(), kCountCap}));
  const auto last_node = static_cast<std::uint32_t>(node_count - 1);

  // Non-zero once a label above 255 was read or a target was not the expected next id (the high
  // byte of every label and the XOR of target and expected id, ORed in): no bits are set then.
  std::uint32_t unusual = 0;

  // Sets the ids of the nodes first ..= last, after checking that every node so far was reached
  // as the memo walk reaches it.
  const auto set_run = [&](std::uint32_t first, std::uint32_t last) VQ_INLINE -> bool {
    if (unusual != 0) return false;
    const std::uint32_t* p = leaves + leaf_offsets[first];
    const std::uint32_t* const end = leaves + leaf_offsets[last + 1];
    for (; p < end; ++p) {
      const std::uint32_t id = *p;
      if (id >= width) return false;
      words[id >> 5] |= std::uint32_t{1} << (id & 31);
    }
    return true;
  };
  // A label's class; only a broken trie has labels above 255 (they count as unusual).
  const auto class_of = [&](std::uint32_t label) VQ_INLINE -> std::uint32_t {
    if constexpr (kExact) {
      return class_map[label];
    } else {
      unusual |= label >> 8;
      return class_map[label & 0xFF];
    }
  };

  // The pending stack: entry 0 is a sentinel (edge 0 from the dead row, always dead; the main loop
  // only runs after a live edge, so the trie has an edge 0 when it is read); an entry's `node` is
  // an edge, its `state` the parent's row offset (low half) and, unless exact, the stack count of
  // the edge's child (high half).
  pending[0] = {0, 0};
  std::uint32_t depth = 1;
  std::uint32_t root_edge = edge_offsets[0];
  const std::uint32_t root_end = edge_offsets[1];
  std::uint32_t root_count = 0;
  const std::uint32_t start_row = state * classes;

  // The next live edge after a dead one or a finished subtree, from the pending stack, then from
  // the root's cursor; false when none is left. Sets e, t (the child's row) and count.
  std::uint32_t e = 0;
  std::uint32_t t = 0;
  std::uint32_t count = 0;
  const auto next_live_edge = [&]() VQ_INLINE -> bool {
    for (;;) {
      std::uint32_t from = 0;
      if (depth > 1) {
        const JointWalkEntry p = pending[--depth];
        e = p.node;
        from = p.state & 0xFFFF;
        count = p.state >> 16;
      } else {
        if (root_edge == root_end) return false;
        e = root_edge++;
        from = start_row;
        count = root_count;
        root_count += root_count < kCountCap ? 1 : 0;
        depth = 1;
      }
      t = steps[from + class_of(labels[e])];
      if (t != 0) return true;
    }
  };

  // The node being visited, its row offset and stack count, and the first node of the current
  // run of consecutive visited nodes. The root is visited first; its ids open the first run.
  std::uint32_t n = 0;
  std::uint32_t row = 0;
  std::uint32_t run = 0;
  // Moves to the child of edge e found by next_live_edge; false when the walk must decline.
  const auto jump = [&]() VQ_INLINE -> bool {
    const std::uint32_t c = targets[e];
    if constexpr (!kExact) {
      if (c <= n || c >= node_count || count >= count_limit) return false;
    }
    if (c != n + 1) {
      if (!set_run(run, n)) return false;
      run = c;
    }
    n = c;
    row = t;
    return true;
  };
  if (!next_live_edge()) return set_run(run, n) ? PreorderWalk::Done : PreorderWalk::Declined;
  if (!jump()) return PreorderWalk::Declined;

  for (;;) {
    const std::uint32_t e0 = edge_offsets[n];
    const std::uint32_t e1 = edge_offsets[n + 1];
    const std::uint32_t k = e1 - e0;
    // Push the edges after the first, the last deepest (entries depth .. depth + k - 2); for one
    // or two children the single store is made whatever k is, and the depth decides its use.
    if ((k > 2) | (depth >= room)) [[unlikely]] {
      if (std::uint64_t{depth} + k > std::uint64_t{room} + 1) return PreorderWalk::Declined;
      for (std::uint32_t j = 1; j < k; ++j) {
        const auto c = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{count} + j, kCountCap));
        pending[depth + k - 1 - j] = {e0 + j, kExact ? row : row | (c << 16)};
      }
    } else {
      pending[depth] = {e0 + 1, kExact ? row : row | ((count + 1) << 16)};
    }
    // The next edge: the node's first, or (no children) the pending top.
    e = pending[depth - 1].node;
    std::uint32_t from = pending[depth - 1].state & 0xFFFF;
    std::uint32_t next_count = 0;
    if constexpr (kExact) {
      select3(k, e, e0, from, row, next_count, 0);
    } else {
      next_count = pending[depth - 1].state >> 16;
      select3(k, e, e0, from, row, next_count, count);
    }
    depth = depth + k - 1;
    t = steps[from + class_of(labels[e])];
    bool off_course = t == 0;
    if constexpr (!kExact) off_course |= (n >= last_node) | (next_count >= count_limit);
    if (off_course) [[unlikely]] {
      // Unless exact: a live child past the last node, or one the memo walk might have no room
      // for.
      if (t != 0) return PreorderWalk::Declined;
      if (!next_live_edge()) {
        return set_run(run, n) ? PreorderWalk::Done : PreorderWalk::Declined;
      }
      if (!jump()) return PreorderWalk::Declined;
      continue;
    }
    if constexpr (!kExact) unusual |= targets[e] ^ (n + 1);
    n += 1;
    row = t;
    count = next_count;
  }
}

}  // namespace

PreorderWalk preorder_walk_row(const ByteTrie& trie, const ByteDfa& automaton, std::uint32_t state,
                               JointWalkScratch& scratch, std::uint32_t* row, std::uint64_t width,
                               std::uint64_t fuel) {
  const std::uint64_t state_count = automaton.state_count();
  const std::uint64_t class_count = automaton.class_count();
  // The pending stack needs room for its sentinel; the table must fit, and its row offsets
  // (below state_count x class_count) then fit 16 bits.
  if (state == ByteDfa::kDead || state >= state_count || trie.node_count() == 0 ||
      scratch.stack.empty() || state_count * class_count > scratch.step_rows.size()) {
    return PreorderWalk::Declined;
  }
  // Entry q * classes + k: the row offset (target * classes) of class k from q; 0, the dead
  // state's all-zero row, where q has no edge of class k.
  const auto classes = static_cast<std::uint32_t>(class_count);
  std::uint16_t* const steps = scratch.step_rows.data();
  std::fill_n(steps, state_count * class_count, std::uint16_t{0});
  for (std::uint32_t q = 1; q < state_count; ++q) {
    for (const ByteDfaEdge& e : automaton.row(q)) {
      steps[q * classes + e.class_id] = static_cast<std::uint16_t>(e.target * classes);
    }
  }
  // With the builder's shape, fuel and stack of max_walk_stack pairs or more, no node's count can
  // reach either: the count is at most max_walk_stack - 1 (the whole-trie walk pushes every
  // child).
  const std::uint64_t bound = trie.max_walk_stack();
  if (trie.builder_shaped() && fuel >= bound && scratch.stack.size() >= bound) {
    return walk_rows<true>(trie, automaton, state, scratch, row, width, fuel);
  }
  return walk_rows<false>(trie, automaton, state, scratch, row, width, fuel);
}

PreorderWalk preorder_joint_walk(const ByteTrie& trie, const ByteDfa& automaton,
                                 std::uint32_t state, JointWalkScratch& scratch, TokenMask& mask) {
  return preorder_walk_row(trie, automaton, state, scratch, mask.words.data(),
                           std::min<std::uint64_t>(mask.mask_width, mask.words.size() * 32),
                           scratch.stack.size());
}

}  // namespace velquarix::detail
