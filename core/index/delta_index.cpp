/*
 * Builds the delta index: one row per automaton state listing each token walkable from that state
 * with the state its bytes end in. The build first checks that the bind mode agrees with the
 * trie's alphabet (a byte trie has no class partition; a class trie's partition digest must equal
 * class_partition_digest of the automaton), then checks the state count. It then runs one
 * memo-step joint walk per state, whose sink DeltaRowSink appends (id, state) pairs to that
 * state's row while all rows share one running total. A walk fault or a refused pair ends the
 * build with its error and returns no index.
 */
#include "core/index/delta_index.hpp"

#include <limits>

#include "core/diagnostics/reservation_error.hpp"
#include "core/index/detail/joint_walk_core.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix {

namespace {

constexpr std::string_view kDeltaAllocationFailed = "delta index allocation failed";

std::unexpected<EngineError> limit(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, message);
}

// Appends (id, state) pairs to one row under the row and total limits.
struct DeltaRowSink {
  std::vector<DeltaPair>& row;
  std::uint64_t& total;
  std::optional<EngineError> error;

  // Called with the ids ending at one popped node and the automaton state `q` reached there. The
  // row limit is tested before the total limit, so a full row reports the row error even when the
  // total is full too.
  bool operator()(const std::uint32_t* first, const std::uint32_t* last, std::uint32_t q) {
    for (; first != last; ++first) {
      if (row.size() >= kMaxDeltaRowPairs) {
        error = limit("a state's row exceeds the index build row limit").error();
        return false;
      }
      if (total >= kMaxDeltaTotalPairs) {
        error = limit("delta pair count exceeds the index build limit").error();
        return false;
      }
      const auto row_count = checked_add<std::uint64_t>(row.size(), 1);
      if (!row_count) {
        error = limit("delta row pair count overflow").error();
        return false;
      }
      const auto total_count = checked_add<std::uint64_t>(total, 1);
      if (!total_count) {
        error = limit("delta pair count overflow").error();
        return false;
      }
      // Capacity grows by doubling from at least 16 (0 -> 16, 16 -> 32), capped at
      // kMaxDeltaRowPairs. try_reserve turns a refused allocation into this error rather than an
      // exception from push_back.
      if (row.size() == row.capacity()) {
        const std::size_t want =
            std::min<std::size_t>(kMaxDeltaRowPairs, std::max<std::size_t>(16, row.capacity() * 2));
        if (!try_reserve(row, want)) {
          error = reservation_error(Stage::L4Bind, kDeltaAllocationFailed, "delta row pairs");
          return false;
        }
      }
      row.push_back({*first, q});
      // The shared total advances only after the pair is stored, so it always counts stored pairs.
      total = *total_count;
    }
    return true;
  }
};

}  // namespace

Digest32 class_partition_digest(const ByteDfa& automaton) {
  // Each class id becomes two bytes, low byte first: class 0x0102 of byte b gives bytes[2b] = 0x02
  // and bytes[2b+1] = 0x01.
  std::array<std::uint8_t, 512> bytes{};
  for (std::size_t b = 0; b < 256; ++b) {
    const std::uint16_t c = automaton.class_map()[b];
    bytes[2 * b] = static_cast<std::uint8_t>(c & 0xFF);
    bytes[2 * b + 1] = static_cast<std::uint8_t>(c >> 8);
  }
  Blake3Hasher hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.finalize();
}

namespace detail {
Result<void> check_delta_state_count(std::uint64_t state_count) {
  if (state_count > kMaxDeltaStates) {
    return limit("reachable state count exceeds the index build limit");
  }
  return {};
}
}  // namespace detail

Result<DeltaIndex> build_delta_index(const ByteDfa& automaton, const ByteTrie& trie, BindMode mode,
                                     const ArtifactProvenance& provenance) {
  const auto alphabet_mismatch = [] {
    return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                "bind mode does not match the trie alphabet");
  };
  if (mode == BindMode::TrieDelta) {
    if (trie.class_partition().has_value()) return alphabet_mismatch();
  } else if (mode == BindMode::ClassTrieDelta) {
    if (!trie.class_partition().has_value()) return alphabet_mismatch();
    if (*trie.class_partition() != class_partition_digest(automaton)) {
      return fail(ErrorCode::ArtifactMismatch, Stage::L4Bind,
                  "class-trie partition does not match the engine byte-class partition");
    }
  } else {
    return alphabet_mismatch();
  }
  const std::uint64_t state_count = automaton.state_count();
  if (auto checked = detail::check_delta_state_count(state_count); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // Sized to the trie's max_walk_stack; with unlimited fuel the walk can still grow it.
  auto scratch = new_joint_walk_scratch(trie.max_walk_stack());
  if (!scratch) return std::unexpected(std::move(scratch.error()));

  DeltaIndex index;
  index.provenance = provenance;
  index.mode = mode;
  if (!try_resize(index.rows, static_cast<std::size_t>(state_count))) {
    return std::unexpected(
        reservation_error(Stage::L4Bind, kDeltaAllocationFailed, "delta index rows"));
  }
  std::uint64_t total = 0;
  // One MemoStep serves every state; its generation stamps keep one state's class targets from
  // leaking into the next.
  detail::MemoStep step(automaton, *scratch);
  for (std::uint64_t s = 0; s < state_count; ++s) {
    DeltaRowSink sink{index.rows[s], total, std::nullopt};
    // The stack has no fuel: it grows as needed (never past the trie's max_walk_stack).
    const detail::WalkFault fault =
        detail::joint_walk(trie, static_cast<std::uint32_t>(s), scratch->stack,
                           std::numeric_limits<std::uint64_t>::max(), step, sink);
    if (fault == detail::WalkFault::None) continue;
    // The sink sets its error before returning false, so it holds a value here.
    if (fault == detail::WalkFault::Sink) return std::unexpected(std::move(*sink.error));
    return std::unexpected(detail::walk_fault_error(fault));
  }
  return index;
}

}  // namespace velquarix
