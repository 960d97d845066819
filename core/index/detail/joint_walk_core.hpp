#pragma once
// The one joint-walk loop shared by lazy rows, the packed fill and the delta index, with two ways
// of finding an edge's target (the scratch's class memo, or a dense per-fill table) and three
// sinks for the ids met at a node (a TokenMask, a packed row, a delta row). Internal to the index
// layer.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/index/joint_walk.hpp"
#include "core/index/trie.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix::detail {

enum class WalkFault : std::uint8_t {
  None,
  NodeOutOfRange,  // "trie node id is out of range"
  StackFuel,       // "joint-walk stack exceeds the build fuel"
  StackAlloc,      // "walk stack allocation failed"
  Sink,            // the sink refused an id; it holds its own error
};

[[nodiscard]] EngineError walk_fault_error(WalkFault fault);

// Targets through the scratch's memo: one row scan per class and expansion.
class MemoStep {
 public:
  MemoStep(const ByteDfa& dfa, JointWalkScratch& scratch) noexcept
      : dfa_(dfa), scratch_(scratch), class_map_(dfa.class_map().data()) {
    // A pre-order walk used the memo's cells for its table: no stamp there means anything.
    if (scratch_.memo_stale) {
      scratch_.clear_class_stamps();
      scratch_.memo_stale = false;
    }
  }

  void begin(std::uint32_t q) noexcept {
    live_ = &dfa_.live_classes(q);
    row_ = dfa_.row(q);
    if (scratch_.generation == 0xFFFF'FFFFu) {
      scratch_.clear_class_stamps();
      scratch_.generation = 1;
    } else {
      scratch_.generation += 1;
    }
  }

  [[nodiscard]] std::uint32_t target(std::uint16_t label) noexcept {
    // Every trie of this system carries bytes; a larger label is a broken invariant and dead.
    if (label >= 256) return ByteDfa::kDead;
    const std::uint16_t k = class_map_[label];
    if (!live_->contains(k)) return ByteDfa::kDead;
    if (scratch_.class_stamp(k) == scratch_.generation) return scratch_.class_target(k);
    std::uint32_t t = ByteDfa::kDead;
    for (const ByteDfaEdge& e : row_) {
      if (e.class_id >= k) {
        if (e.class_id == k) t = e.target;
        break;
      }
    }
    scratch_.set_class_memo(k, scratch_.generation, t);
    return t;
  }

 private:
  const ByteDfa& dfa_;
  JointWalkScratch& scratch_;
  const std::uint16_t* class_map_;
  const ByteSet* live_ = nullptr;
  std::span<const ByteDfaEdge> row_;
};

// Targets from a dense state x byte table: entry q * 256 + b is the target of byte b from q, the
// dead state where q has no live edge for b's class. The same answers as MemoStep.
class DenseStep {
 public:
  explicit DenseStep(const std::uint32_t* table) noexcept : table_(table) {}
  void begin(std::uint32_t q) noexcept { row_ = table_ + std::size_t{q} * 256; }
  [[nodiscard]] std::uint32_t target(std::uint16_t label) const noexcept {
    return label < 256 ? row_[label] : ByteDfa::kDead;
  }

 private:
  const std::uint32_t* table_;
  const std::uint32_t* row_ = nullptr;
};

// The dense table of `dfa`, or an empty vector when the automaton is too large for it or the
// allocation is refused (the caller then walks with the memo).
[[nodiscard]] std::vector<std::uint32_t> dense_step_table(const ByteDfa& dfa);

// One walk from `start`. `fuel` bounds the pairs the stack may hold when a child is pushed; the
// stack vector is the room, grown (fallibly) only when the fuel allows more than it holds.
// `sink(first, last, q)` receives the ids ending at each popped node and returns false to stop.
template <class Step, class Sink>
[[nodiscard]] WalkFault joint_walk(const ByteTrie& trie, std::uint32_t start,
                                   std::vector<JointWalkEntry>& stack, std::uint64_t fuel,
                                   Step& step, Sink& sink) {
  const std::uint32_t* const edge_offsets = trie.node_edge_offsets().data();
  const std::uint32_t* const leaf_offsets = trie.node_leaf_offsets().data();
  const std::uint16_t* const labels = trie.edge_labels().data();
  const std::uint32_t* const targets = trie.edge_targets().data();
  const std::uint32_t* const leaves = trie.leaf_token_ids().data();
  const std::uint64_t node_count = trie.node_count();

  // A dead start is dropped at its first pop; no later pair is dead, as no target pushed is.
  if (start == ByteDfa::kDead) return WalkFault::None;
  if (stack.empty() && !try_resize(stack, 1)) return WalkFault::StackAlloc;
  JointWalkEntry* stk = stack.data();
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(stack.size(), fuel));
  std::size_t sp = 0;
  stk[sp++] = {0, start};  // the first push is not charged to the fuel

  while (sp != 0) {
    const JointWalkEntry top = stk[--sp];
    const std::uint32_t n = top.node;
    if (n >= node_count) return WalkFault::NodeOutOfRange;
    const std::uint32_t leaf_first = leaf_offsets[n];
    const std::uint32_t leaf_last = leaf_offsets[n + 1];
    if (leaf_first != leaf_last && !sink(leaves + leaf_first, leaves + leaf_last, top.state)) {
      return WalkFault::Sink;
    }
    step.begin(top.state);
    std::uint32_t e = edge_offsets[n];
    const std::uint32_t edge_end = edge_offsets[n + 1];
    if (edge_end - e <= room - sp) {
      // Room for every child: write each pair and keep it only when its target is live, without
      // a branch per edge.
      for (; e != edge_end; ++e) {
        const std::uint32_t t = step.target(labels[e]);
        const std::uint32_t c = targets[e];
        // The child's offsets are read when it is popped; start the loads now.
        __builtin_prefetch(edge_offsets + c);
        __builtin_prefetch(leaf_offsets + c);
        stk[sp] = {c, t};
        sp += t != ByteDfa::kDead ? 1 : 0;
      }
      // The pair below the top is popped soon (at once when the top has no live child); its
      // offsets were prefetched when it was pushed, so start loading its edges and ids too.
      if (sp >= 2) {
        const std::uint32_t m = stk[sp - 2].node;
        if (m < node_count) {
          __builtin_prefetch(labels + edge_offsets[m]);
          __builtin_prefetch(targets + edge_offsets[m]);
          __builtin_prefetch(leaves + leaf_offsets[m]);
        }
      }
      continue;
    }
    for (; e != edge_end; ++e) {
      const std::uint32_t t = step.target(labels[e]);
      if (t == ByteDfa::kDead) continue;
      if (sp == room) {
        if (sp >= fuel) return WalkFault::StackFuel;
        // More fuel than room: grow the room (never needed with a room of max_walk_stack).
        const std::uint64_t want = std::min<std::uint64_t>(fuel, std::uint64_t{sp} * 2 + 16);
        if (!try_resize(stack, static_cast<std::size_t>(want))) return WalkFault::StackAlloc;
        stk = stack.data();
        room = stack.size();
      }
      stk[sp++] = {targets[e], t};
    }
  }
  return WalkFault::None;
}

}  // namespace velquarix::detail
