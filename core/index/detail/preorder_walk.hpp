#pragma once
// The pre-order joint walk: a lazy row of an automaton over a whole trie, in one pass over
// the trie's arrays from front to back. Internal to the index layer; joint_walk_state and the
// packed fill run it first and fall back to their memo or dense-table walk whenever it declines.
//
// Every trie the builder makes numbers its nodes in depth-first pre-order: a node's first child is
// the next id, and its children's subtrees follow one another in edge order. A walk that visits
// children in edge order therefore meets the nodes in ascending id order, and while no dead
// subtree is skipped, the node after n is n + 1. The walk is built around that:
//  - node ids advance by one without waiting for the edge target to load; the target is compared
//    with n + 1 on the side, and a mismatch declines the walk before another bit is written;
//  - ids are not set node by node: the nodes visited since the last skipped subtree form one id
//    range, whose ids are one range of leaf_token_ids, set in a tight loop when the range ends;
//  - a node's next edge is its own first edge, or, for a node without children, the top of a
//    stack of pending sibling edges; conditional moves pick it, and every node changes the stack
//    depth by (children - 1) (it pushes its other edges, the last deepest; a leaf node pops one),
//    so the trie's shape costs no mispredicted branch;
//  - a step is one load from a state x class table of row offsets, built per walk in the
//    scratch's fixed `step_rows` (3,056 cells): every row up front when state_count x
//    class_count fits, else rows made on demand for the states the walk reaches, freed when the
//    table is full (preorder_walk.cpp says how).
// The root's edges come from a cursor rather than the stack, so the stack only holds pending edges
// below the root; it lives in the scratch's walk stack, and a walk that needs more declines.
//
// Exactness. The walk visits exactly the nodes the memo walk pops (the same live edges from the
// same states), so a finished walk has set exactly the memo walk's bits. It declines, having set
// only bits of the row, wherever the memo walk could fail or a shortcut could be wrong: no room
// for the pending edges or for a row the walk needs, a dead start or a state beyond the automaton,
// an empty trie, a target other than the expected next id or beyond the trie, a label above 255, an
// id at or above the mask width, or a node that the memo walk might push onto a full stack. When
// the memo walk pops a node, the pairs below it are, for each proper ancestor, its live siblings
// before the path in edge order (children are pushed in edge order and the last is popped first).
// This walk carries the same count with every sibling counted, an upper bound, and declines when a
// live node's count reaches the fuel or the scratch's stack length (capped at 65,535). On a
// builder-shaped trie with fuel and stack of at least max_walk_stack, where no count can get
// there, the checks are left out.

#include <cstdint>

#include "core/automaton/byte_dfa.hpp"
#include "core/index/joint_walk.hpp"
#include "core/index/trie.hpp"
#include "core/mask/bitmask.hpp"

namespace velquarix::detail {

enum class PreorderWalk : std::uint8_t {
  Done,      // the row's bits are all set
  Declined,  // the memo walk must decide; the mask holds some of the row's bits, no others
};

// The walk of joint_walk_state: into `mask`, with the scratch's stack length as the fuel.
[[nodiscard]] PreorderWalk preorder_joint_walk(const ByteTrie& trie, const ByteDfa& automaton,
                                               std::uint32_t state, JointWalkScratch& scratch,
                                               TokenMask& mask);

// The walk of one packed row: ids below `width` into `row`, pushing at most `fuel` pairs as the
// memo walk counts them (a memo walk needing more stack than the scratch holds is declined too).
[[nodiscard]] PreorderWalk preorder_walk_row(const ByteTrie& trie, const ByteDfa& automaton,
                                             std::uint32_t state, JointWalkScratch& scratch,
                                             std::uint32_t* row, std::uint64_t width,
                                             std::uint64_t fuel);

// The memo walk alone: joint_walk_state's result and errors without the pre-order walk.
[[nodiscard]] Result<void> memo_joint_walk_state(const ByteTrie& trie, const ByteDfa& automaton,
                                                 std::uint32_t state, JointWalkScratch& scratch,
                                                 TokenMask& mask);

}  // namespace velquarix::detail
