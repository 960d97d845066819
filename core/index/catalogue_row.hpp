#pragma once
// Catalogue rows: a token mask row of one automaton state that settles the vocabulary's plain
// string tokens in bulk, from the structured token catalogue (core/index/slice.hpp), and walks
// only the tokens that are not plain (other_trie: escaped, closing and invalid) jointly with the
// automaton. Inside a JSON string nearly every token is plain text that every string state takes
// alike, so this replaces a walk over the whole trie by one pass of 64-bit ORs and a walk over a
// small trie.
//
// What goes in: a ByteDfa state, the vocabulary's full ByteTrie and its catalogue. What comes out:
// the same row, the same errors, as joint_walk_state of the full trie, and which road answered.
//
// The judgment (judge_plain_row). Plain tokens are valid UTF-8 of bytes 0x20 and up, without the
// quote and the backslash, so each is a sequence of whole characters read through the positions
// of a UTF-8 decoder (at a boundary, or n continuation bytes to go, with the narrowed ranges after
// E0, ED, F0 and F4). Starting from {state}, level i is the set of automaton states reached at a
// character boundary after exactly i plain characters. For each level:
//   - every raw string byte that may start a character dies from every state of the level: plain
//     tokens of at most i characters live, all longer ones die (a character-counted chain, c = i);
//   - every raw string byte, and every continuation byte after it, stays live from every state of
//     the level: the boundary states reached form level i + 1. When it adds no state to the levels
//     seen so far, every plain token is live (the closure holds); when i + 1 reaches the
//     catalogue's longest plain token in characters, every plain token is live as well;
//   - anything else (some bytes live and some dead, a mix among the states, too many states or
//     pairs, work beyond the budget) leaves the state to the full walk.
// The answer is certain wherever it is given: no token's fate depends on anything but the byte
// positions walked here, and acceptance plays no part in a row.
//
// The row (catalogue_joint_walk_state). AllPlain: plain_ids, OR-ed 64 bits at a time. CharBound c:
// select_catalogue_slice's bitsets for a character budget c (plain tokens of at most c
// characters); when c exceeds 32 the slice covers those of at most 32 and long_plain_trie is walked
// for the rest. Then the joint walk of other_trie. Any doubt about the catalogue (another
// vocabulary's tries, bitsets of another width, a trie whose walk stack the scratch cannot hold)
// and any failure of the partial walks falls back to the full walk from a cleared row, which then
// decides the row and its error.
//
// Bounds: at most kPlainJudgeLevelStates states a level, kPlainJudgePairs (state, position) pairs a
// level, kPlainJudgeSeenStates states over all levels, and kPlainJudgeWork edge checks in all; the
// scratch is a fixed object on the caller's stack. No allocation.
//
// Verdicts are remembered per state in a PlainVerdictMemo (optional): a judgment records every
// state of its levels it has settled, so a later state on the same chain is answered at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/index/joint_walk.hpp"
#include "core/index/slice.hpp"
#include "core/index/trie.hpp"
#include "core/mask/bitmask.hpp"

namespace velquarix {

inline constexpr std::uint32_t kPlainJudgeLevelStates = 16;
inline constexpr std::uint32_t kPlainJudgePairs = 64;
inline constexpr std::uint32_t kPlainJudgeSeenStates = 512;
inline constexpr std::uint64_t kPlainJudgeWork = 1'048'576;

// How the plain tokens of a state's row are settled.
struct PlainRowVerdict {
  enum class Road : std::uint8_t {
    Walk,       // not settled: the full joint walk
    AllPlain,   // every plain token is live
    CharBound,  // exactly the plain tokens of at most `chars_left` characters are live
  };
  Road road = Road::Walk;
  std::uint32_t chars_left = 0;

  friend bool operator==(const PlainRowVerdict&, const PlainRowVerdict&) = default;
};

// The verdict cells of an automaton's states: a view of one std::atomic<std::uint32_t> per state,
// `stride` bytes apart (so the cells may sit inside larger per-state records), zero until judged.
// Every value written is exact for its state (Walk always is; a judgment that reaches a state
// through a settled chain may settle it where a judgment of its own would have stopped at a bound),
// so any thread may read and write the cells without further order, and a reader may take
// whichever verdict it finds. One memo serves one automaton with one catalogue.
class PlainVerdictMemo {
 public:
  PlainVerdictMemo(std::atomic<std::uint32_t>* first, std::size_t stride,
                   std::uint64_t count) noexcept
      : first_(reinterpret_cast<unsigned char*>(first)), stride_(stride), count_(count) {}

  // The remembered verdict, or nothing when the state was not judged (or lies beyond the cells).
  [[nodiscard]] std::optional<PlainRowVerdict> find(std::uint32_t state) const noexcept;
  void remember(std::uint32_t state, PlainRowVerdict verdict) const noexcept;

 private:
  [[nodiscard]] std::atomic<std::uint32_t>& cell(std::uint32_t state) const noexcept {
    return *reinterpret_cast<std::atomic<std::uint32_t>*>(first_ + std::size_t{state} * stride_);
  }
  unsigned char* first_;
  std::size_t stride_;
  std::uint64_t count_;
};

// Judges `state` (see above); the dead state and states beyond the automaton are left to the
// walk. `memo` may be null.
[[nodiscard]] PlainRowVerdict judge_plain_row(const ByteDfa& automaton, std::uint32_t state,
                                              const StructuredTokenCatalogue& catalogue,
                                              const PlainVerdictMemo* memo) noexcept;

// judge_plain_row with its checks counted: adds to `work` a unit per byte of the first look at
// the live classes, per (class, position) pair of the judge's tables and per entry its level scans
// merge, and stops (Walk, which is always exact) once the scans would pass `budget`, so that a
// caller holding a work bound is charged what the judgment does and never more than it allows.
[[nodiscard]] PlainRowVerdict judge_plain_row(const ByteDfa& automaton, std::uint32_t state,
                                              const StructuredTokenCatalogue& catalogue,
                                              const PlainVerdictMemo* memo, std::uint64_t budget,
                                              std::uint64_t& work) noexcept;

// Which road gave a row: the catalogue's bitsets with the small walks, or the full walk.
enum class CatalogueRowRoad : std::uint8_t { FullWalk, Catalogue };

// Sets the row of `state` into `mask`, as joint_walk_state(trie, ...) would, bit for bit and error
// for error. `catalogue` may be null (the full walk then answers); `memo` may be null.
[[nodiscard]] Result<CatalogueRowRoad> catalogue_joint_walk_state(
    const ByteTrie& trie, const ByteDfa& automaton, std::uint32_t state,
    const StructuredTokenCatalogue* catalogue, const PlainVerdictMemo* memo,
    JointWalkScratch& scratch, TokenMask& mask);

// The plain part of a settled row: ORs the plain tokens `verdict` admits into `row` (u32 words,
// `row_words` of them) and tells whether long_plain_trie must be walked too. False, with the row
// untouched, when the catalogue's bitsets do not fit the row's width.
[[nodiscard]] bool or_plain_row(const StructuredTokenCatalogue& catalogue,
                                PlainRowVerdict verdict, std::uint64_t mask_width,
                                std::uint32_t* row, std::uint64_t row_words,
                                bool& walk_long_plain) noexcept;

// Whether the catalogue may serve rows of `trie` with a scratch whose stack holds `stack_room`
// pairs: its tries come from the same vocabulary and fit the stack.
[[nodiscard]] bool catalogue_serves_trie(const StructuredTokenCatalogue& catalogue,
                                         const ByteTrie& trie, std::uint64_t stack_room) noexcept;

}  // namespace velquarix
