#pragma once
// DeltaIndex: for every automaton state, each token that can be walked from it together with the
// state its bytes lead to, so one row answers both the mask and the next state. It serves the two
// "internal" bind modes (TrieDelta over the byte trie, ClassTrieDelta over a byte-class trie);
// no caller of this system requests them, and since no trie here carries a class partition,
// ClassTrieDelta always fails with the alphabet error.
//
// Rows are built by the joint walk (core/index/joint_walk.hpp) with one change: instead of
// setting a bit, each id at a popped (node, state) pair is appended to the row as (id, state), in
// the order the walk meets it. The dead state's row is empty.
//
// Limits: at most kMaxDeltaStates states, kMaxDeltaRowPairs pairs in one row and
// kMaxDeltaTotalPairs pairs in all. Every failure is at stage L4Bind and leaves nothing behind.

#include <cstdint>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/index/bind_mode.hpp"
#include "core/index/trie.hpp"

namespace velquarix {

inline constexpr std::uint64_t kMaxDeltaStates = 4'194'304;
inline constexpr std::uint64_t kMaxDeltaRowPairs = 2'097'152;
inline constexpr std::uint64_t kMaxDeltaTotalPairs = 67'108'864;

struct DeltaPair {
  std::uint32_t token_id = 0;
  std::uint32_t next_state = 0;
  friend bool operator==(const DeltaPair&, const DeltaPair&) = default;
};

struct DeltaIndex {
  std::vector<std::vector<DeltaPair>> rows;  // one per automaton state, in state order
  ArtifactProvenance provenance;
  BindMode mode = BindMode::TrieDelta;
};

// The BLAKE3 digest of the automaton's 256 class-map entries, each 2 bytes little-endian, in byte
// order: what a byte-class trie's partition must equal.
[[nodiscard]] Digest32 class_partition_digest(const ByteDfa& automaton);

// Builds the index after the mode check ("bind mode does not match the trie alphabet",
// ArtifactOutOfBounds; a class trie of another partition: "class-trie partition does not match
// the engine byte-class partition", ArtifactMismatch) and the state-count check. A refused row or
// stack allocation fails with "delta index allocation failed" (InternalLimitExceeded, observed =
// the allocation).
[[nodiscard]] Result<DeltaIndex> build_delta_index(const ByteDfa& automaton, const ByteTrie& trie,
                                                   BindMode mode,
                                                   const ArtifactProvenance& provenance);

namespace detail {
// Step 2 of the build: "reachable state count exceeds the index build limit" above
// kMaxDeltaStates.
[[nodiscard]] Result<void> check_delta_state_count(std::uint64_t state_count);
}  // namespace detail

}  // namespace velquarix
