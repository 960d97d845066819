// Joint walks: lazy rows (joint_walk_state) and the packed table fill. The memo walk's loop is in
// detail/joint_walk_core.hpp, the pre-order walk in preorder_walk.cpp; this file holds the sinks,
// the dense table and the checks.

#include "core/index/joint_walk.hpp"

#include <limits>
#include <new>
#include <string>

#include "core/index/catalogue_row.hpp"
#include "core/index/detail/joint_walk_core.hpp"
#include "core/index/detail/preorder_walk.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix {

namespace detail {

EngineError walk_fault_error(WalkFault fault) {
  switch (fault) {
    case WalkFault::NodeOutOfRange:
      return EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                               "trie node id is out of range");
    case WalkFault::StackFuel:
      return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                               "joint-walk stack exceeds the build fuel");
    case WalkFault::StackAlloc:
    case WalkFault::None:
    case WalkFault::Sink:
      break;
  }
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                           "walk stack allocation failed");
}

std::vector<std::uint32_t> dense_step_table(const ByteDfa& dfa) {
  std::vector<std::uint32_t> table;
  const std::uint64_t states = dfa.state_count();
  if (states > kDenseFillMaxStates || !try_resize(table, states * 256)) return {};
  for (std::uint32_t q = 0; q < states; ++q) {
    std::uint32_t* row = table.data() + std::size_t{q} * 256;
    for (const ByteDfaEdge& e : dfa.row(q)) {
      for (const std::uint8_t b : dfa.class_members(e.class_id)) row[b] = e.target;
    }
  }
  return table;
}

Result<void> check_packed_table_shape(std::uint64_t state_count, std::uint64_t table_words,
                                      std::uint64_t words_per_row, std::uint64_t mask_width) {
  if (words_per_row != mask_words_for_width(mask_width)) {
    return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                "packed words_per_row does not match ceil(vocab_size / 32)");
  }
  const auto total = checked_mul<std::uint64_t>(state_count, words_per_row);
  if (!total) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "packed rows length overflows");
  }
  if (table_words != *total) {
    return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                "packed rows length does not match state_count * words_per_row");
  }
  return {};
}

}  // namespace detail

namespace {

// Sets bits of one TokenMask; an id it cannot hold is set_mask_bit's error.
struct MaskSink {
  TokenMask& mask;
  std::uint32_t refused = 0;
  bool operator()(const std::uint32_t* first, const std::uint32_t* last, std::uint32_t) {
    std::uint32_t* const words = mask.words.data();
    const std::uint64_t width = std::min<std::uint64_t>(mask.mask_width, mask.words.size() * 32);
    for (; first != last; ++first) {
      const std::uint32_t id = *first;
      if (id >= width) {
        refused = id;
        return false;
      }
      words[id >> 5] |= std::uint32_t{1} << (id & 31);
    }
    return true;
  }
};

// Sets bits of one packed row; the width was checked against words_per_row.
struct PackedRowSink {
  std::uint32_t* row;
  std::uint64_t width;
  bool operator()(const std::uint32_t* first, const std::uint32_t* last, std::uint32_t) const {
    for (; first != last; ++first) {
      const std::uint32_t id = *first;
      if (id >= width) return false;
      row[id >> 5] |= std::uint32_t{1} << (id & 31);
    }
    return true;
  }
};

}  // namespace

Result<JointWalkScratch> new_joint_walk_scratch(std::uint64_t capacity) {
  JointWalkScratch scratch;
  if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(JointWalkEntry) ||
      !try_resize(scratch.stack, static_cast<std::size_t>(capacity))) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "walk stack allocation failed");
  }
  return scratch;
}

Result<void> joint_walk_state(const ByteTrie& trie, const ByteDfa& automaton, std::uint32_t state,
                              JointWalkScratch& scratch, TokenMask& mask) {
  if (detail::preorder_joint_walk(trie, automaton, state, scratch, mask) ==
      detail::PreorderWalk::Done) {
    return {};
  }
  return detail::memo_joint_walk_state(trie, automaton, state, scratch, mask);
}

Result<void> detail::memo_joint_walk_state(const ByteTrie& trie, const ByteDfa& automaton,
                                           std::uint32_t state, JointWalkScratch& scratch,
                                           TokenMask& mask) {
  detail::MemoStep step(automaton, scratch);
  MaskSink sink{mask};
  const detail::WalkFault fault =
      detail::joint_walk(trie, state, scratch.stack, scratch.stack.size(), step, sink);
  if (fault == detail::WalkFault::None) return {};
  if (fault == detail::WalkFault::Sink) {
    return std::unexpected(EngineError::make(ErrorCode::ArtifactOutOfBounds,
                                             Stage::ArtifactValidate,
                                             "token id is outside the mask vocab size")
                               .with_observed(std::to_string(sink.refused)));
  }
  return std::unexpected(detail::walk_fault_error(fault));
}

Result<void> fill_packed_mask_table(const ByteTrie& trie, const ByteDfa& automaton,
                                    std::span<std::uint32_t> table, std::uint64_t words_per_row,
                                    std::uint64_t mask_width, std::uint64_t stack_fuel,
                                    const StructuredTokenCatalogue* catalogue) {
  return detail::fill_packed_rows(trie, automaton, table, words_per_row, mask_width, stack_fuel,
                                  true, catalogue);
}

Result<void> detail::fill_packed_rows(const ByteTrie& trie, const ByteDfa& automaton,
                                      std::span<std::uint32_t> table, std::uint64_t words_per_row,
                                      std::uint64_t mask_width, std::uint64_t stack_fuel,
                                      bool preorder_first,
                                      const StructuredTokenCatalogue* catalogue) {
  const std::uint64_t state_count = automaton.state_count();
  if (auto shape =
          detail::check_packed_table_shape(state_count, table.size(), words_per_row, mask_width);
      !shape) {
    return shape;
  }
  auto scratch = new_joint_walk_scratch(trie.max_walk_stack());
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  if (state_count > 4'294'967'296ULL) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                "reference state count exceeds the StateId width");
  }
  // The catalogue road, where the catalogue fits this trie and the fill's stack; its verdicts are
  // kept for the fill (a chain judged once settles every state along it).
  if (catalogue != nullptr &&
      !catalogue_serves_trie(*catalogue, trie,
                             std::min<std::uint64_t>(stack_fuel, scratch->stack.size()))) {
    catalogue = nullptr;
  }
  // Four bytes a state beside the table's 4 x words_per_row; without them every state is judged
  // on its own.
  using Cell = std::atomic<std::uint32_t>;
  std::unique_ptr<Cell[]> cells;
  if (catalogue != nullptr) {
    cells.reset(new (std::nothrow) Cell[static_cast<std::size_t>(state_count)]{});
  }
  const PlainVerdictMemo verdicts(cells.get(), sizeof(Cell), cells != nullptr ? state_count : 0);

  // Each walk is first the pre-order walk's; a walk it declines is made again with the dense
  // table (made at the first such walk) or the memo, which decide the row and its error.
  std::vector<std::uint32_t> dense;
  bool dense_made = false;
  const auto walk = [&](const ByteTrie& t, std::uint32_t state, std::uint32_t* row) {
    if (preorder_first &&
        detail::preorder_walk_row(t, automaton, state, *scratch, row, mask_width, stack_fuel) ==
            detail::PreorderWalk::Done) {
      return detail::WalkFault::None;
    }
    if (!dense_made) {
      dense = detail::dense_step_table(automaton);
      dense_made = true;
    }
    PackedRowSink sink{row, mask_width};
    if (!dense.empty()) {
      detail::DenseStep step(dense.data());
      return detail::joint_walk(t, state, scratch->stack, stack_fuel, step, sink);
    }
    detail::MemoStep step(automaton, *scratch);
    return detail::joint_walk(t, state, scratch->stack, stack_fuel, step, sink);
  };
  // The plain tokens from the catalogue's bitsets and the rest by small walks; false (the row
  // cleared again) when the catalogue leaves the row to the full walk.
  const auto catalogue_row = [&](std::uint32_t state, std::uint32_t* row) {
    if (catalogue == nullptr) return false;
    const PlainRowVerdict verdict = judge_plain_row(automaton, state, *catalogue, &verdicts);
    if (verdict.road == PlainRowVerdict::Road::Walk) return false;
    bool walk_long = false;
    bool settled = or_plain_row(*catalogue, verdict, mask_width, row, words_per_row, walk_long);
    settled = settled && walk(catalogue->other_trie, state, row) == detail::WalkFault::None;
    settled = settled && (!walk_long || walk(catalogue->long_plain_trie, state, row) ==
                                            detail::WalkFault::None);
    if (!settled) std::fill_n(row, words_per_row, 0u);
    return settled;
  };

  for (std::uint64_t s = 0; s < state_count; ++s) {
    const auto state = static_cast<std::uint32_t>(s);
    std::uint32_t* const row = table.data() + s * words_per_row;
    // The dead state's row stays zero; every walk drops a dead start at once.
    if (state == ByteDfa::kDead) continue;
    if (catalogue_row(state, row)) continue;
    const detail::WalkFault fault = walk(trie, state, row);
    if (fault == detail::WalkFault::None) continue;
    if (fault == detail::WalkFault::Sink) {
      return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                  "a token id exceeds the mask vocab size");
    }
    return std::unexpected(detail::walk_fault_error(fault));
  }
  return {};
}

}  // namespace velquarix
