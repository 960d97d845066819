// The pre-order joint walk (see detail/preorder_walk.hpp).

#include "core/index/detail/preorder_walk.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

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

// The step table. Entry `from + k` is the row offset of the state that class k leads to from the
// state whose row starts at `from`; 0 is the dead state's all-zero row.
//
// An automaton whose state_count x class_count cells fit gets every row up front, row q at
// q x class_count. A larger one gets rows on demand, for the states the walk reaches: the table
// then holds the dead row, a sequence of slots (two cells of state id, then the row) and, at its
// end, a small open-addressing map from state id to row offset. A new row marks every live class
// whose target has no row yet as kUnresolved; the walk resolves such an entry when it first takes
// it (finding or adding the target's row and writing its offset into the entry).
//
// When no slot is left, the walk frees every row that nothing it still holds refers to: the rows
// of the pending edges' parents, the row being expanded and the start row stay where they are
// (their offsets are in the pending stack and the walk's registers); their entries that pointed to
// a freed row become kUnresolved again. A child without edges needs no row of its own (its row is
// never read): when no slot is free it is entered with kUnresolved as its row, freeing nothing.
// The walk declines when freeing would gain less than a quarter of the slots, or after kMaxFlushes
// frees (or with a pending stack too deep to scan cheaply): the memo walk is then the cheaper road.
constexpr std::uint32_t kUnresolved = 0xFFFF;
// What resolve() returns when the table has no room for a needed row (fits no entry).
constexpr std::uint32_t kNoRoom = 0x1'0000;
// The map's size (a power of two) and the most rows it takes (three quarters full).
constexpr std::uint32_t kMapCells = 128;
constexpr std::uint32_t kMapShift = 32 - 7;
constexpr std::uint32_t kMaxLazyRows = 96;
static_assert(kMapCells == std::uint32_t{1} << (32 - kMapShift));
// The most times one walk frees rows before it declines, and the deepest pending stack a free
// scans: together they bound the work all frees of one walk add.
constexpr std::uint32_t kMaxFlushes = 256;
constexpr std::uint32_t kMaxFlushDepth = 4'096;

struct StepTable {
  std::uint16_t* cells = nullptr;
  const ByteDfa* automaton = nullptr;
  std::uint32_t classes = 0;
  std::uint32_t stride = 0;     // cells per slot: two of state id, then the row
  std::uint32_t limit = 0;      // the end of the slots (the map's first cell)
  std::uint32_t slots = 0;      // slots the table holds (at most kMaxLazyRows)
  std::uint32_t made = 0;       // slots handed out so far, from the first on
  std::uint32_t free_list = 0;  // a freed slot's row offset (chained through its first cell), or 0
  std::uint32_t flushes = 0;

  [[nodiscard]] std::uint32_t offset_of(std::uint32_t slot) const noexcept {
    return classes + slot * stride + 2;
  }
  [[nodiscard]] std::uint32_t slot_of(std::uint32_t offset) const noexcept {
    return (offset - classes - 2) / stride;
  }
  [[nodiscard]] std::uint32_t state_of(std::uint32_t offset) const noexcept {
    return std::uint32_t{cells[offset - 2]} | (std::uint32_t{cells[offset - 1]} << 16);
  }
  [[nodiscard]] static std::uint32_t home(std::uint32_t state) noexcept {
    return (state * 0x9E37'79B1u) >> kMapShift;
  }
  void map_insert(std::uint32_t state, std::uint32_t offset) noexcept {
    std::uint16_t* const map = cells + limit;
    std::uint32_t i = home(state);
    while (map[i] != 0) i = (i + 1) & (kMapCells - 1);
    map[i] = static_cast<std::uint16_t>(offset);
  }
  // The row offset of `state`, or 0 when it has no row.
  [[nodiscard]] std::uint32_t find(std::uint32_t state) const noexcept {
    const std::uint16_t* const map = cells + limit;
    for (std::uint32_t i = home(state);; i = (i + 1) & (kMapCells - 1)) {
      const std::uint32_t offset = map[i];
      if (offset == 0 || state_of(offset) == state) return offset;
    }
  }
  // Adds the row of `state` (which has none); 0 when no slot is free.
  [[nodiscard]] std::uint32_t add(std::uint32_t state) noexcept {
    std::uint32_t offset = 0;
    if (free_list != 0) {
      offset = free_list;
      free_list = cells[offset - 2];
    } else if (made < slots) {
      offset = offset_of(made++);
    } else {
      return 0;
    }
    cells[offset - 2] = static_cast<std::uint16_t>(state);
    cells[offset - 1] = static_cast<std::uint16_t>(state >> 16);
    std::fill_n(cells + offset, classes, std::uint16_t{0});
    map_insert(state, offset);
    for (const ByteDfaEdge& e : automaton->row(state)) {
      if (e.target == ByteDfa::kDead) continue;
      const std::uint32_t known = find(e.target);
      cells[offset + e.class_id] = static_cast<std::uint16_t>(known != 0 ? known : kUnresolved);
    }
    return offset;
  }
  // Frees every row but the pinned ones (the parents of pending[1 .. depth), `from` and `start`);
  // false, freeing nothing, when that would free fewer than a quarter of the slots, the walk has
  // freed rows kMaxFlushes times already, or the pending stack is deeper than kMaxFlushDepth.
  [[nodiscard]] bool flush(const JointWalkEntry* pending, std::uint32_t depth, std::uint32_t from,
                           std::uint32_t start) noexcept {
    if (flushes == kMaxFlushes || depth > kMaxFlushDepth) return false;
    std::array<bool, kMaxLazyRows> pinned{};
    const auto pin = [&](std::uint32_t offset) {
      // The dead row and a childless node's kUnresolved row are no slot.
      if (offset > classes && offset != kUnresolved) pinned[slot_of(offset)] = true;
    };
    pin(from);
    pin(start);
    for (std::uint32_t i = 1; i < depth; ++i) pin(pending[i].state & 0xFFFF);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < made; ++i) kept += pinned[i] ? 1 : 0;
    if ((made - kept) * 4 < slots) return false;
    flushes += 1;
    std::fill_n(cells + limit, kMapCells, std::uint16_t{0});
    free_list = 0;
    for (std::uint32_t i = made; i-- > 0;) {
      const std::uint32_t offset = offset_of(i);
      if (!pinned[i]) {
        cells[offset - 2] = static_cast<std::uint16_t>(free_list);
        free_list = offset;
        continue;
      }
      map_insert(state_of(offset), offset);
      for (std::uint32_t k = 0; k < classes; ++k) {
        const std::uint32_t to = cells[offset + k];
        if (to != 0 && to != kUnresolved && !pinned[slot_of(to)]) cells[offset + k] = kUnresolved;
      }
    }
    return true;
  }
  // Resolves the kUnresolved entry of class k in the row at `from`: the target's row offset
  // (written into the entry); kUnresolved when the child has no edges and no slot is free; or
  // kNoRoom when the walk must decline. `pending`, `depth` and `start` name the rows the walk
  // still holds.
  [[nodiscard]] std::uint32_t resolve(std::uint32_t from, std::uint32_t k, bool childless,
                                      const JointWalkEntry* pending, std::uint32_t depth,
                                      std::uint32_t start) noexcept {
    std::uint32_t target = ByteDfa::kDead;
    for (const ByteDfaEdge& e : automaton->row(state_of(from))) {
      if (e.class_id == k) {
        target = e.target;
        break;
      }
    }
    if (target == ByteDfa::kDead) return 0;  // never: only live classes are marked
    std::uint32_t offset = find(target);
    if (offset == 0) offset = add(target);
    if (offset == 0) {
      if (childless) return kUnresolved;
      if (!flush(pending, depth, from, start)) return kNoRoom;
      offset = add(target);
    }
    cells[from + k] = static_cast<std::uint16_t>(offset);
    return offset;
  }
};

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
PreorderWalk walk_rows(const ByteTrie& trie, const ByteDfa& automaton, StepTable& table,
                       const std::uint32_t start_row, JointWalkScratch& scratch,
                       std::uint32_t* const words, const std::uint64_t width,
                       const std::uint64_t fuel) {
  const std::uint64_t node_count = trie.node_count();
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

  // Whether node c (possibly beyond the trie, unless exact) exists and has no edges.
  const auto childless = [&](std::uint32_t c) VQ_INLINE -> bool {
    if constexpr (!kExact) {
      if (c >= node_count) return false;
    }
    return edge_offsets[c] == edge_offsets[c + 1];
  };

  // The next live edge after a dead one or a finished subtree, from the pending stack, then from
  // the root's cursor; false when none is left. Sets e, t (the child's row, kNoRoom when the
  // table has no room for it) and count.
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
      const std::uint32_t k = class_of(labels[e]);
      t = steps[from + k];
      if (t == kUnresolved) [[unlikely]] {
        t = table.resolve(from, k, childless(targets[e]), pending, depth, start_row);
      }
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
    if (t == kNoRoom) return false;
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
    // Dead or unresolved in one comparison.
    bool off_course = t - 1 >= kUnresolved - 1;
    if constexpr (!kExact) off_course |= (n >= last_node) | (next_count >= count_limit);
    if (off_course) [[unlikely]] {
      if (t == kUnresolved) {
        // The child is node n + 1 (unless the trie is broken, which the run check declines).
        const bool leaf = (n + 1 < node_count) && childless(n + 1);
        t = table.resolve(from, class_of(labels[e]), leaf, pending, depth, start_row);
        if (t == kNoRoom) return PreorderWalk::Declined;
      }
      if (t == 0) {
        if (!next_live_edge()) {
          return set_run(run, n) ? PreorderWalk::Done : PreorderWalk::Declined;
        }
        if (!jump()) return PreorderWalk::Declined;
        continue;
      }
      // Unless exact: a live child past the last node, or one the memo walk might have no room
      // for.
      if constexpr (!kExact) {
        if ((n >= last_node) | (next_count >= count_limit)) return PreorderWalk::Declined;
      }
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
  // The pending stack needs room for its sentinel. Every row offset is below the table's size,
  // so it fits 16 bits and never equals kUnresolved; the table holds the dead row, at least one
  // slot of the widest row and the map.
  constexpr std::uint64_t kCells = std::tuple_size_v<decltype(scratch.step_rows)>;
  static_assert(kCells < kUnresolved && 256 + 2 * (256 + 2) + kMapCells <= kCells);
  if (state == ByteDfa::kDead || state >= state_count || trie.node_count() == 0 ||
      scratch.stack.empty()) {
    return PreorderWalk::Declined;
  }
  const auto classes = static_cast<std::uint32_t>(class_count);
  std::uint16_t* const steps = scratch.step_rows.data();
  scratch.memo_stale = true;
  StepTable table;
  table.cells = steps;
  table.automaton = &automaton;
  table.classes = classes;
  std::uint32_t start_row = 0;
  if (state_count * class_count <= kCells) {
    // Every row up front. Entry q * classes + k: the row offset (target * classes) of class k
    // from q; 0, the dead state's all-zero row, where q has no edge of class k. No entry is
    // kUnresolved, so the walk never consults the (empty) map.
    std::fill_n(steps, state_count * class_count, std::uint16_t{0});
    for (std::uint32_t q = 1; q < state_count; ++q) {
      for (const ByteDfaEdge& e : automaton.row(q)) {
        steps[q * classes + e.class_id] = static_cast<std::uint16_t>(e.target * classes);
      }
    }
    start_row = state * classes;
  } else {
    // Rows on demand: the dead row, slots from `classes` on, the map in the last kMapCells.
    table.limit = static_cast<std::uint32_t>(kCells - kMapCells);
    table.stride = classes + 2;
    table.slots = std::min((table.limit - classes) / table.stride, kMaxLazyRows);
    std::fill_n(steps, classes, std::uint16_t{0});
    std::fill_n(steps + table.limit, kMapCells, std::uint16_t{0});
    start_row = table.add(state);
  }
  // With the builder's shape, fuel and stack of max_walk_stack pairs or more, no node's count can
  // reach either: the count is at most max_walk_stack - 1 (the whole-trie walk pushes every
  // child).
  const std::uint64_t bound = trie.max_walk_stack();
  if (trie.builder_shaped() && fuel >= bound && scratch.stack.size() >= bound) {
    return walk_rows<true>(trie, automaton, table, start_row, scratch, row, width, fuel);
  }
  return walk_rows<false>(trie, automaton, table, start_row, scratch, row, width, fuel);
}

PreorderWalk preorder_joint_walk(const ByteTrie& trie, const ByteDfa& automaton,
                                 std::uint32_t state, JointWalkScratch& scratch, TokenMask& mask) {
  return preorder_walk_row(trie, automaton, state, scratch, mask.words.data(),
                           std::min<std::uint64_t>(mask.mask_width, mask.words.size() * 32),
                           scratch.stack.size());
}

}  // namespace velquarix::detail
