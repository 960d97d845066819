#pragma once
// What filling a packed mask table will cost, bounded from above before the fill starts.
//
// A packed fill runs one joint walk per automaton state, and a walk pays for every trie node it
// pops and every edge of that node it examines. The table's size says nothing of that: one string
// state of a large vocabulary lets almost every token through, so its walk visits almost the whole
// trie, and an automaton of thousands of such states (a long bounded string) costs thousands of
// whole-trie walks while its table still fits the memory cap. The estimate therefore counts, per
// state, the nodes and edges its walk can reach:
//
//   W(q) = 1 + deg(root)
//        + sum over root edges b1 live from q, to node c1:
//            1 + deg(c1) + sum over edges b2 of c1 live from q1 = step(q, b1), to node c2:
//                2 * size(c2) - 1
//
// where size(c2) is the number of nodes in c2's subtree (its nodes, and the edges between them,
// are at most what the walk below c2 visits and examines). Liveness is by the automaton's rows,
// so the two bytes after the root decide which subtrees count: a JSON structural state that takes
// a space but no letter after it is not charged the trie's whole " x..." part. The subtree sizes
// come from the trie's pre-order numbering (a subtree is one id range), so they are read, not
// walked; a trie not shaped by its builder is charged the whole trie for every state.
//
// The estimate's own work is bounded too: the two-level sum costs a state the product of its
// row's and its targets' rows' lengths, and once the estimate has spent kWalkWorkEstimateSteps on
// such products, the remaining states are charged the one-level bound (each live first byte's
// whole subtree), at one step per row edge. Either way the result is an upper bound on the units
// the fill pays (pops plus edge examinations, summed over every state but the dead one).
//
// What a unit costs depends on the road the fill takes (joint_walk.hpp), so each is weighted by
// the road's measured cost per unit (o200k_base, Release; bench/packed_walk_bench.cpp):
//  - the pre-order walk with every step row made up front (state_count x class_count within the
//    scratch's step table) never declines a row: weight 1, about 2 to 5 ns a unit;
//  - otherwise a row may be declined and walked again, with the dense table for an automaton of
//    at most kDenseFillMaxStates states (weight 3: up to 11 ns a unit, 256 classes), else with the
//    memo, whose row scans grow with the class count (weight 3 + class_count / 16: 12 ns a unit
//    at 5 classes, 70 ns at 256).
// So a weighted unit stands for about 4 ns of fill at most.
//
// Work: O(trie nodes at depth <= 2 + class_count^2 + automaton edges + kWalkWorkEstimateSteps);
// memory: 8 x class_count^2 bytes, made once per call (the one-level bound alone when that
// allocation is refused).

#include <cstdint>

#include "core/automaton/byte_dfa.hpp"
#include "core/index/trie.hpp"

namespace velquarix {

// The estimate's budget of two-level steps before it charges the remaining states one level.
inline constexpr std::uint64_t kWalkWorkEstimateSteps = 16'000'000;

// The weight of one unit of `automaton`'s fill (see above): 1, 3 or 3 + class_count / 16.
[[nodiscard]] std::uint64_t packed_walk_unit_weight(const ByteDfa& automaton) noexcept;

// The estimated walk work of filling every row of `automaton` over `trie`, in weighted units,
// saturating. The sum stops as soon as it passes `stop_above`: the result is then some value
// above it.
[[nodiscard]] std::uint64_t packed_walk_work(const ByteTrie& trie, const ByteDfa& automaton,
                                             std::uint64_t stop_above);

}  // namespace velquarix
