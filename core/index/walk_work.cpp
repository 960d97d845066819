// The packed fill's walk-work estimate (see walk_work.hpp).

#include "core/index/walk_work.hpp"

#include <array>
#include <tuple>
#include <vector>

#include "core/index/joint_walk.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_add<std::uint64_t>(a, b);
}

// A subtree of `size` nodes: its nodes popped, the edges between them examined.
std::uint64_t subtree_units(std::uint64_t size) noexcept { return 2 * size - 1; }

}  // namespace

std::uint64_t packed_walk_unit_weight(const ByteDfa& automaton) noexcept {
  const std::uint64_t states = automaton.state_count();
  const std::uint64_t classes = automaton.class_count();
  constexpr std::uint64_t kUpFrontCells = std::tuple_size_v<decltype(JointWalkScratch::step_rows)>;
  if (states * classes <= kUpFrontCells) return 1;
  if (states <= kDenseFillMaxStates) return 3;
  return 3 + classes / 16;
}

std::uint64_t packed_walk_work(const ByteTrie& trie, const ByteDfa& automaton,
                               std::uint64_t stop_above) {
  const std::uint64_t state_count = automaton.state_count();
  const std::uint64_t node_count = trie.node_count();
  // Every state but the dead one is walked; the dead state's row stays empty.
  const std::uint64_t walked = state_count > 0 ? state_count - 1 : 0;
  if (walked == 0 || node_count == 0) return 0;
  if (!trie.builder_shaped()) {
    // No pre-order to read subtree sizes from: every walk may visit the whole trie.
    return saturating_mul<std::uint64_t>(
        saturating_mul<std::uint64_t>(walked, subtree_units(node_count)),
        packed_walk_unit_weight(automaton));
  }

  const std::uint32_t* const offsets = trie.node_edge_offsets().data();
  const std::uint16_t* const labels = trie.edge_labels().data();
  const std::uint32_t* const targets = trie.edge_targets().data();
  const std::uint16_t* const class_map = automaton.class_map().data();
  const std::uint64_t classes = automaton.class_count();

  // Per class k of a first byte: near[k], the first-level nodes of that class with their edges
  // (1 + deg(c1) each); whole[k], their whole subtrees. far[k1 * classes + k2]: the subtrees of
  // the second-level nodes reached by a byte of class k1 then one of class k2.
  std::array<std::uint64_t, 256> near{};
  std::array<std::uint64_t, 256> whole{};
  std::vector<std::uint64_t> far;
  const bool two_level = try_resize(far, static_cast<std::size_t>(classes * classes));
  const std::uint32_t root_first = offsets[0];
  const std::uint32_t root_last = offsets[1];
  const std::uint64_t root_units = 1 + (root_last - root_first);
  for (std::uint32_t e = root_first; e < root_last; ++e) {
    const std::uint32_t c1 = targets[e];
    // A subtree is the id range from its node to the next sibling (or the parent's end).
    const std::uint64_t c1_end = e + 1 < root_last ? targets[e + 1] : node_count;
    const std::uint16_t k1 = class_map[labels[e] & 0xFF];
    const std::uint32_t first = offsets[c1];
    const std::uint32_t last = offsets[c1 + 1];
    near[k1] = add(near[k1], 1 + (last - first));
    whole[k1] = add(whole[k1], subtree_units(c1_end - c1));
    if (!two_level) continue;
    for (std::uint32_t f = first; f < last; ++f) {
      const std::uint64_t c2_end = f + 1 < last ? targets[f + 1] : c1_end;
      std::uint64_t& cell = far[k1 * classes + class_map[labels[f] & 0xFF]];
      cell = add(cell, subtree_units(c2_end - targets[f]));
    }
  }

  const std::uint64_t weight = packed_walk_unit_weight(automaton);
  const std::uint64_t limit = stop_above / weight;
  std::uint64_t total = 0;
  std::uint64_t steps = 0;
  for (std::uint64_t s = 1; s < state_count && total <= limit; ++s) {
    std::uint64_t units = root_units;
    const auto row = automaton.row(static_cast<std::uint32_t>(s));
    if (two_level && steps <= kWalkWorkEstimateSteps) {
      for (const ByteDfaEdge& e : row) {
        units = add(units, near[e.class_id]);
        const auto next = automaton.row(e.target);
        steps += next.size() + 1;
        const std::uint64_t* const cells = far.data() + e.class_id * classes;
        for (const ByteDfaEdge& g : next) units = add(units, cells[g.class_id]);
      }
    } else {
      for (const ByteDfaEdge& e : row) units = add(units, whole[e.class_id]);
    }
    total = add(total, units);
  }
  return saturating_mul<std::uint64_t>(total, weight);
}

}  // namespace velquarix
