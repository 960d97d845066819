#pragma once
// The joint walk of a ByteTrie and a ByteDfa, and the packed mask table it fills.
//
// A token may follow an automaton state when its whole byte string walks from that state without
// reaching the dead state. Instead of walking every token on its own, the joint walk goes down the
// trie and the automaton together, depth first with an explicit stack of (trie node, automaton
// state) pairs: each trie node is visited at most once per starting state, and a prefix that dies
// cuts off its whole subtree. Acceptance plays no part in a row.
//
// One walk from state s: push (node 0, s); pop (n, q); drop it when q is the dead state; mark the
// ids ending at n; start a new memo generation; for each edge of n in ascending label order whose
// class is live from q, push (child, target). Children are pushed in edge order, so the walk never
// holds more pairs than the whole-trie walk whose peak is the trie's `max_walk_stack`.
//
// `joint_walk_state` serves lazy rows one state at a time through a JointWalkScratch. It first
// tries the pre-order walk (detail/preorder_walk.hpp): the same tree, visited in the trie's stored
// order through a small state x class table built in the scratch (rows made on demand for a large
// automaton), which touches memory front to back and decides each node without a mispredicted
// branch. Whenever that walk does not apply or meets anything unusual (a broken trie, an id the
// mask cannot hold, a stack the fuel would not cover, more rows than its table can keep), the memo
// walk below decides the result and the error, so both give the same rows and the same errors. The
// memo turns the per-edge row scan into one scan per class and expansion. `fill_packed_mask_table`
// fills every row of a packed table, each first by the pre-order walk; for a row it declines, and
// an automaton of up to kDenseFillMaxStates states, it spreads the automaton into a dense state x
// byte table (at most 1 MiB, made once per fill), so the hot loop does one load per trie edge. All
// yield the same rows and the same errors, in the same order.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/index/trie.hpp"
#include "core/mask/bitmask.hpp"

namespace velquarix {

struct StructuredTokenCatalogue;

// One stack entry of a joint walk.
struct JointWalkEntry {
  std::uint32_t node = 0;   // trie node
  std::uint32_t state = 0;  // automaton state reached by the node's bytes
};

// The reusable state of joint walks: a walk stack and one fixed block of cells that the two walks
// take turns using (the memo walk runs only after the pre-order walk has finished with them).
//
// The memo walk's class memo lives in the first 1,024 cells: a class's stamp (cells 2k, 2k + 1)
// and target (cells 512 + 2k, 512 + 2k + 1), each a u32 kept as two halves. An entry is valid only
// while its stamp equals `generation`; a new generation invalidates all 256 entries without
// touching them, and the stamps are cleared only when the generation wraps or after a pre-order
// walk wrote over them (`memo_stale`).
//
// The pre-order walk keeps its state x class step table (row offsets, see
// detail/preorder_walk.hpp) in all of `step_rows`. The block is fixed in size so that the whole
// scratch object stays within the fixed part of a lazy walk's charge (6,144 bytes); the stack is
// the part that grows with the trie.
struct JointWalkScratch {
  // The walk's room: its length is the number of pairs a walk may hold (the walk keeps its own
  // top index), made once so a walk within it never allocates. The pre-order walk keeps its
  // pending edges here.
  std::vector<JointWalkEntry> stack;
  std::uint32_t generation = 0;
  bool memo_stale = false;
  std::array<std::uint16_t, 3056> step_rows{};

  [[nodiscard]] std::uint32_t class_stamp(std::uint32_t k) const noexcept {
    return cell_pair(2 * k);
  }
  [[nodiscard]] std::uint32_t class_target(std::uint32_t k) const noexcept {
    return cell_pair(512 + 2 * k);
  }
  void set_class_memo(std::uint32_t k, std::uint32_t stamp, std::uint32_t target) noexcept {
    set_cell_pair(2 * k, stamp);
    set_cell_pair(512 + 2 * k, target);
  }
  // Clears every stamp (no memo entry is valid for any generation above 0).
  void clear_class_stamps() noexcept { std::fill_n(step_rows.data(), 512, std::uint16_t{0}); }

 private:
  [[nodiscard]] std::uint32_t cell_pair(std::uint32_t i) const noexcept {
    return std::uint32_t{step_rows[i]} | (std::uint32_t{step_rows[i + 1]} << 16);
  }
  void set_cell_pair(std::uint32_t i, std::uint32_t v) noexcept {
    step_rows[i] = static_cast<std::uint16_t>(v);
    step_rows[i + 1] = static_cast<std::uint16_t>(v >> 16);
  }
};

// A scratch whose stack has room for `capacity` pairs (the trie's max_walk_stack). A capacity
// whose byte size does not fit, or a refused allocation, fails with "walk stack allocation failed"
// (InternalLimitExceeded, L4Bind). A capacity of 0 allocates nothing.
[[nodiscard]] Result<JointWalkScratch> new_joint_walk_scratch(std::uint64_t capacity);

// Sets in `mask` the bit of every token whose bytes, walked from `state`, never reach the dead
// state. The stack may hold as many pairs as the scratch has room for; one more fails with
// "joint-walk stack exceeds the build fuel" (InternalLimitExceeded, L4Bind). A popped node beyond
// the trie fails with "trie node id is out of range" (ArtifactOutOfBounds, L4Bind); an id the mask
// cannot hold fails as set_mask_bit does. On failure the mask keeps the bits set so far, each a
// bit of the row.
[[nodiscard]] Result<void> joint_walk_state(const ByteTrie& trie, const ByteDfa& automaton,
                                            std::uint32_t state, JointWalkScratch& scratch,
                                            TokenMask& mask);

// Automata of at most this many states get the dense per-fill table (256 words per state).
inline constexpr std::uint64_t kDenseFillMaxStates = 1024;

// Fills one row per automaton state into `table` (handed over zeroed; only bits are set).
// Checks, in order: words_per_row == ceil(mask_width / 32); state_count * words_per_row fits 64
// bits; the table holds exactly that many words; the scratch (room = the trie's max_walk_stack);
// state ids fit 32 bits. Then each state's walk, pushing at most `stack_fuel` pairs; an id at or
// above `mask_width` fails with "a token id exceeds the mask vocab size" (ArtifactOutOfBounds,
// L4Bind). A failed fill leaves the rows written so far. With the vocabulary's structured token
// catalogue, a row whose plain tokens the catalogue settles (core/index/catalogue_row.hpp) is
// those bitsets plus the walk of the tokens that are not plain; the rows and errors are the same.
[[nodiscard]] Result<void> fill_packed_mask_table(
    const ByteTrie& trie, const ByteDfa& automaton, std::span<std::uint32_t> table,
    std::uint64_t words_per_row, std::uint64_t mask_width, std::uint64_t stack_fuel,
    const StructuredTokenCatalogue* catalogue = nullptr);

namespace detail {
// fill_packed_mask_table, or (preorder_first false, no catalogue) the same fill without the
// pre-order walk: the reference the tests hold it to.
[[nodiscard]] Result<void> fill_packed_rows(const ByteTrie& trie, const ByteDfa& automaton,
                                            std::span<std::uint32_t> table,
                                            std::uint64_t words_per_row, std::uint64_t mask_width,
                                            std::uint64_t stack_fuel, bool preorder_first,
                                            const StructuredTokenCatalogue* catalogue = nullptr);

// The first three shape checks of fill_packed_mask_table, for a table of `state_count` rows.
[[nodiscard]] Result<void> check_packed_table_shape(std::uint64_t state_count,
                                                    std::uint64_t table_words,
                                                    std::uint64_t words_per_row,
                                                    std::uint64_t mask_width);
}  // namespace detail

}  // namespace velquarix
