#pragma once
// ByteDfa: the immutable, anchored, deterministic automaton over bytes that every byte-level road
// ends in. States are numbered densely from 0; state 0 is the dead state.
//
// Layout. The 256 byte values are partitioned into classes that every state treats alike; a
// 256-entry map gives each byte its class. Each state owns one contiguous run of edges, sorted by
// class, with at most one edge per class and no edge to the dead state (a missing edge means
// "dead"). Rows are addressed by `row_offsets` (state_count + 1 entries) into one flat edge array,
// so a lookup is one map read and a short linear scan that stops at the first larger class.
// Two derived tables answer without a search which classes can continue from a state
// (`live_classes`) and how many byte strings are still accepted from it (`completion_counts`).
//
// Invariants (checked by `ByteDfa::from_tables`; `from_built_rows` checks all but the rows, which
// its builder writes in the checked form by construction):
//  1. Classes partition 0..255 and are numbered in ascending order of their smallest byte, so
//     class 0 holds byte 0x00. There are 1 to 256 classes.
//  2. State 0 is not accepting and has an empty row; no edge targets it.
//  3. Rows hold strictly ascending classes below class_count and targets in 1..state_count-1.
//  4. At most 65,536 states besides the dead one, and state_count * class_count <= 4,194,304, so
//     the edge count and every edge index fit 32 bits.
// Builders also guarantee that every state other than 0 can reach an accepting state and that
// `start` is 0 exactly when nothing is accepted; `from_tables` relies on that but does not check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

// A set of 256 bits, bit b in word b / 64 at position b % 64. Bits 256 and above do not exist:
// inserting one does nothing and testing one answers false.
struct ByteSet {
  std::array<std::uint64_t, 4> words{};

  constexpr void insert(std::uint32_t bit) noexcept {
    if (bit < 256) words[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  [[nodiscard]] constexpr bool contains(std::uint32_t bit) const noexcept {
    return bit < 256 && ((words[bit >> 6] >> (bit & 63)) & 1) != 0;
  }
  [[nodiscard]] constexpr bool empty() const noexcept {
    return (words[0] | words[1] | words[2] | words[3]) == 0;
  }
  [[nodiscard]] constexpr std::uint32_t count() const noexcept {
    std::uint32_t total = 0;
    for (const std::uint64_t w : words) {
      if (w != 0) total += popcount64(w);
    }
    return total;
  }
  friend constexpr bool operator==(const ByteSet&, const ByteSet&) = default;
  [[nodiscard]] friend constexpr ByteSet operator|(ByteSet a, const ByteSet& b) noexcept {
    for (std::size_t i = 0; i < a.words.size(); ++i) a.words[i] |= b.words[i];
    return a;
  }
  // The set of the bytes of `members`.
  [[nodiscard]] static constexpr ByteSet of(std::string_view members) noexcept {
    ByteSet set;
    for (const char c : members) set.insert(static_cast<std::uint8_t>(c));
    return set;
  }

 private:
  // Inline bit count: without a target flag for the instruction, std::popcount becomes a
  // library call, and graph construction counts one set per edge.
  static constexpr std::uint32_t popcount64(std::uint64_t w) noexcept {
    w = w - ((w >> 1) & 0x5555555555555555ULL);
    w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::uint32_t>((w * 0x0101010101010101ULL) >> 56);
  }
};

// One stored transition.
struct ByteDfaEdge {
  std::uint16_t class_id = 0;
  std::uint32_t target = 0;  // never 0
  friend constexpr bool operator==(const ByteDfaEdge&, const ByteDfaEdge&) = default;
};

// An inclusive range of byte values that a scan consumes, as an iterator would: each byte looked
// at is taken from the front, and the range is exhausted once its last byte has been taken.
struct ByteRange {
  std::uint8_t next = 0;
  std::uint8_t last = 0xFF;
  bool exhausted = false;
};

// Caps shared by both ByteDfa builders.
inline constexpr std::uint64_t kMaxDfaStates = 65'536;    // besides the dead state
inline constexpr std::uint64_t kMaxDfaCells = 4'194'304;  // state_count * class_count

// The one error of every internal overflow of the ByteDfa builders: InternalLimitExceeded at L3,
// "reference DFA state count exceeds the materialization limit", limit StateCount with the fixed
// values 65537 / 65536 whatever the actual count.
[[nodiscard]] EngineError materialization_limit_error();

// The raw tables a builder hands to `ByteDfa::from_tables`.
struct ByteDfaTables {
  // Class id of every byte value; classes numbered by their smallest byte (invariant 1).
  std::array<std::uint16_t, 256> class_map{};
  // state_count + 1 offsets into `edges`; rows in state order, row 0 (the dead state) empty.
  std::vector<std::uint32_t> row_offsets;
  std::vector<ByteDfaEdge> edges;
  // One flag per state (non-zero = accepting); its length is the state count.
  std::vector<std::uint8_t> accepting;
  std::uint32_t start = 0;
};

class ByteDfa {
 public:
  static constexpr std::uint32_t kDead = 0;

  // The one constructor of both builders: checks the structural invariants above (any violation
  // is the materialisation-limit error), derives the class member lists, the live-class sets and
  // the completion counts. The tables are moved into the record.
  [[nodiscard]] static Result<ByteDfa> from_tables(ByteDfaTables tables);
  // from_tables for a builder that writes its rows in the checked form by construction (strictly
  // ascending classes below the count, targets in 1..n-1, accepting flags 0 or 1) and gathers
  // each state's live set while it writes them, one set per state: the rows are not read again.
  // Everything else is checked as by from_tables, and builds with assertions check the rows and
  // live sets too.
  [[nodiscard]] static Result<ByteDfa> from_built_rows(ByteDfaTables tables,
                                                       std::vector<ByteSet> live_classes);

  [[nodiscard]] std::uint32_t start() const noexcept { return start_; }
  [[nodiscard]] std::uint32_t dead() const noexcept { return kDead; }
  [[nodiscard]] std::uint64_t state_count() const noexcept { return accepting_.size(); }
  [[nodiscard]] std::uint64_t class_count() const noexcept { return class_count_; }
  [[nodiscard]] std::uint64_t edge_count() const noexcept { return edges_.size(); }

  [[nodiscard]] const std::array<std::uint16_t, 256>& class_map() const noexcept {
    return class_map_;
  }
  // The bytes of class `c`, ascending; empty for a class id beyond the count.
  [[nodiscard]] std::span<const std::uint8_t> class_members(std::uint32_t c) const noexcept {
    if (c >= class_count_) return {};
    return {class_bytes_.data() + class_offsets_[c],
            static_cast<std::size_t>(class_offsets_[c + 1] - class_offsets_[c])};
  }
  [[nodiscard]] std::span<const std::uint32_t> row_offsets() const noexcept { return row_offsets_; }
  // The bytes the record keeps outside itself: the reserved capacity of its row offsets, edges,
  // accepting flags, completion counts and live-class sets. The class map and member lists are
  // part of the record (sizeof(ByteDfa)).
  [[nodiscard]] std::uint64_t heap_bytes() const noexcept;
  [[nodiscard]] std::span<const ByteDfaEdge> edges() const noexcept { return edges_; }
  // The edges of `state`, ascending by class; empty for the dead state and ids beyond the count.
  [[nodiscard]] std::span<const ByteDfaEdge> row(std::uint32_t state) const noexcept {
    if (state >= accepting_.size()) return {};
    return {edges_.data() + row_offsets_[state],
            static_cast<std::size_t>(row_offsets_[state + 1] - row_offsets_[state])};
  }
  [[nodiscard]] bool is_accepting(std::uint32_t state) const noexcept {
    return state < accepting_.size() && accepting_[state] != 0;
  }
  // Number of byte strings still accepted from `state`, saturated at 2^64 - 1; 0 beyond the count.
  [[nodiscard]] std::uint64_t completion_count(std::uint32_t state) const noexcept {
    return state < completion_counts_.size() ? completion_counts_[state] : 0;
  }
  // Classes with an edge from `state`; the empty set beyond the count.
  [[nodiscard]] const ByteSet& live_classes(std::uint32_t state) const noexcept {
    static constexpr ByteSet kEmpty{};
    return state < live_classes_.size() ? live_classes_[state] : kEmpty;
  }

  // The target of `byte` from `state`, or nothing (the dead state, or an id beyond the count).
  [[nodiscard]] std::optional<std::uint32_t> step(std::uint32_t state,
                                                  std::uint8_t byte) const noexcept {
    const std::uint32_t next = step_or_dead(state, byte);
    if (next == kDead) return std::nullopt;
    return next;
  }

  // Steps through `bytes`; nothing as soon as the dead state is reached. Empty input returns
  // `state` unchanged, whatever it is.
  [[nodiscard]] std::optional<std::uint32_t> walk(std::uint32_t state,
                                                  std::string_view bytes) const noexcept {
    for (const char ch : bytes) {
      state = step_or_dead(state, static_cast<std::uint8_t>(ch));
      if (state == kDead) return std::nullopt;
    }
    return state;
  }
  [[nodiscard]] std::optional<std::uint32_t> walk(
      std::uint32_t state, std::span<const std::uint8_t> bytes) const noexcept {
    for (const std::uint8_t b : bytes) {
      state = step_or_dead(state, b);
      if (state == kDead) return std::nullopt;
    }
    return state;
  }

  // Whether the automaton accepts exactly `bytes`.
  [[nodiscard]] bool matches(std::string_view bytes) const noexcept {
    const auto end = walk(start_, bytes);
    return end.has_value() && is_accepting(*end);
  }
  [[nodiscard]] bool matches(std::span<const std::uint8_t> bytes) const noexcept {
    const auto end = walk(start_, bytes);
    return end.has_value() && is_accepting(*end);
  }

  // True when some byte of `range`, scanned in ascending order, is not JSON whitespace (0x09,
  // 0x0A, 0x0D, 0x20) and its class is live from `state`. The scan stops just after the first
  // such byte or exhausts the range.
  [[nodiscard]] bool any_live_byte_in_range(ByteRange& range, std::uint32_t state) const noexcept;

  // Whether some code point of lo..=hi, encoded in UTF-8, can be read from `state` without
  // reaching the dead state: 1 yes, 0 no, 2 unanswered (lo or hi a surrogate, encodings of
  // different lengths, or a refused allocation of the working sets). Callers split their
  // intervals at the UTF-8 length boundaries and around the surrogate block.
  [[nodiscard]] std::uint8_t any_code_point_live(std::uint32_t state, std::uint32_t lo,
                                                 std::uint32_t hi) const noexcept;

 private:
  ByteDfa() = default;

  // from_tables, or from_built_rows when `built_live` holds the builder's live sets.
  [[nodiscard]] static Result<ByteDfa> assemble(ByteDfaTables tables,
                                                std::vector<ByteSet>* built_live);

  // The step with the dead state standing for "no transition". `from_tables` guarantees every
  // offset, class and target read here is in range, so only the state id needs a check.
  [[nodiscard]] std::uint32_t step_or_dead(std::uint32_t state, std::uint8_t byte) const noexcept {
    if (state == kDead || state >= accepting_.size()) return kDead;
    const std::uint16_t cls = class_map_[byte];
    const ByteDfaEdge* e = edges_.data() + row_offsets_[state];
    const ByteDfaEdge* const end = edges_.data() + row_offsets_[state + 1];
    for (; e != end; ++e) {
      if (e->class_id >= cls) return e->class_id == cls ? e->target : kDead;
    }
    return kDead;
  }

  std::array<std::uint16_t, 256> class_map_{};
  // Class c owns class_bytes_[class_offsets_[c] .. class_offsets_[c + 1]).
  std::array<std::uint8_t, 256> class_bytes_{};
  std::array<std::uint16_t, 257> class_offsets_{};
  std::uint32_t class_count_ = 0;
  std::uint32_t start_ = 0;
  std::vector<std::uint32_t> row_offsets_;
  std::vector<ByteDfaEdge> edges_;
  std::vector<std::uint8_t> accepting_;
  std::vector<std::uint64_t> completion_counts_;
  std::vector<ByteSet> live_classes_;
};

// What one automaton kept as its own allocation costs: its record and heap_bytes(), saturating.
[[nodiscard]] std::uint64_t byte_dfa_retained_bytes(const ByteDfa& dfa) noexcept;

// For every state, the number of distinct byte strings w such that walking w from the state ends
// in an accepting state, saturated at 2^64 - 1 (so every state that can reach a cycle holds
// 2^64 - 1). `class_sizes[c]` is the number of bytes of class c. Counts each state after its
// successors (a depth-first search in post-order); states on or before a cycle, or before an
// edge into state 0, keep the saturated count, as a reverse topological visit from the states
// without edges would leave them. Any inconsistency of the input, and any refused allocation, is
// the materialisation-limit error.
[[nodiscard]] Result<std::vector<std::uint64_t>> compute_completion_counts(
    std::span<const std::uint32_t> row_offsets, std::span<const ByteDfaEdge> edges,
    std::span<const std::uint8_t> accepting, std::span<const std::uint16_t> class_sizes);

}  // namespace velquarix
