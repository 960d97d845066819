#pragma once
// The exact trie walk of the structured matcher: which tokens of a byte trie the session can step
// through, found by probing the session itself.
//
// In: a session at some position, a vocabulary's `ByteTrie`, an output mask. Out: the bit of every
// token of the trie whose bytes the session steps without a refusal (the token need not complete
// a value), and the session exactly as it was. Entry point: `exact_trie_walk`.
//
// The walk is depth first over an explicit stack held in the session's walk stack, so that a
// trie's depth never reaches the thread stack. It is accounted as a stack of two frame kinds:
//   step frame     a trie node to enter and, except for the root, the edge byte that enters it;
//   restore frame  a checkpoint to roll the session back to once the node's subtree is done.
// A popped step frame steps its byte (`step_byte` without the accepting test), sets the node's
// leaf ids, and is replaced by a restore frame under one step frame per edge (children are
// visited in ascending byte order). A leaf without edges rolls back at once instead of leaving a
// restore frame. Refused bytes prune the subtree: `step_byte` has already undone its own byte.
// The stack itself holds one entry per node being expanded (the next edge, the last, and the
// checkpoint its children start from) while the walk counts the frames above, so that its
// limits and growth are those of the frame stack. Where the frame on top refuses most bytes
// before changing anything (an object's punctuation, a key that must continue a known name, a
// scalar's automaton in a state that cannot complete), the bytes it cannot take are counted as
// refused without being stepped: the same answer for a fraction of the steps. And where a byte
// (whitespace between values) leaves the state as it was but for the count of bytes consumed,
// the bytes below it are answered from what they did above it, refused or taken without a change,
// instead of being stepped again; the document limit, which reads that count, is still asked.
//
// Bounds. Every leaf id set costs one unit of the caller's work counter, and every edge examined
// `byte_units` of the state it is examined from: one, and for every validator alive in the
// session (branches of combinators, side cursors), which its byte may have to step, what that
// step costs: one for an automaton, `nested_step_units` for a nested state (a whole session state
// stepped and rolled back). The counter may reach `mask_work`; a unit past it fails with MaskWork
// (observed mask_work + 1), so that a position whose bytes reach dozens of branch states fails
// within about a second instead of running for many.
// Every slot of the walk stack's capacity counts 40 bytes against `mask_scratch_bytes`
// (`reserve_walk_frames`); the stack holds at most the whole-trie walk's peak plus one restore
// frame per level, and its capacity is kept between calls so only the first walks allocate.
//
// A limit met by `step_byte` while a token's bytes are probed (a number longer than
// `number_bytes`, the undo log or the document budget full) means that token could not be
// committed either: the token and its subtree are left out of the mask, as for a refusal. Only the
// walk's own limits (MaskWork, MaskScratchBytes, the opening SessionBytes check) and a broken trie
// fail the walk. On every exit the session is rolled back to the walk's first checkpoint.

#include <cstdint>
#include <span>

#include "core/automaton/byte_dfa.hpp"
#include "core/index/trie.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

// Scratch bytes counted per slot of the walk stack's capacity.
inline constexpr std::uint64_t kWalkFrameBytes = 40;

// The units one byte examined from `state` costs the walks: one, and for every validator alive
// in its session, each of which the byte may step, what its step costs (one for an automaton,
// `kNestedStepUnits` for a nested state).
[[nodiscard]] inline std::uint64_t byte_units(const SessionState& state) noexcept {
  if (state.budget == nullptr) return 1;
  return saturating_add(std::uint64_t{1}, validator_step_units(*state.budget));
}

// Whitespace after a whole value that the validators alive only count (branches, negations and
// other side cursors that each count it and journal at most a mark of their cursor) leaves the
// state as it was but for those counts and marks: a class of states, as the exact walk keeps
// them, here for the other walks that step bytes one by one. Each of `kCountedClassSlots` slots
// of the thread holds one class's memory.
inline constexpr std::size_t kCountedClassSlots = 8;

// Joins `byte`, just taken from `before` (`retained`: the bytes the state retained then), to the
// class in `slot`, or begins that class with it where `fresh`: true when the byte changed nothing
// but counts and such marks. Where false, the slot is as it was (or empty, where `fresh`).
[[nodiscard]] bool join_counted_class(std::size_t slot, bool fresh, const SessionState& state,
                                      const Checkpoint& before, std::uint64_t retained,
                                      std::uint8_t byte);

// Whether `byte` is a byte of the class in `slot`.
[[nodiscard]] bool counted_class_holds(std::size_t slot, std::uint8_t byte) noexcept;

// Whether `state`, of the class in `slot`, takes `bytes` more bytes of the class in a row
// without meeting a limit, each as it took the class's first: then each is taken, and leaves a
// state of the class, with no step.
[[nodiscard]] bool counted_class_has_room(std::size_t slot, const SessionState& state,
                                          std::uint64_t bytes);

// The bytes a live automaton cursor of `state` may take next: those its automaton has an edge
// for from the cursor's state and, where that state accepts (a whole value or key), whitespace and
// `,` `]` `}` `:`. False for a cursor that is no live automaton cursor.
[[nodiscard]] bool automaton_cursor_bytes(const SessionState& state, CursorRef cursor,
                                          ByteSet& bytes) noexcept;

// Sets `bytes` to the bytes worth stepping from `state`: every byte outside them is refused by
// the state's frames as they stand (JSON's grammar, an object's or array's phase, an automaton's
// row, a pattern's row, the branches of a combinator, the applicator of an unevaluated frame, the
// value of a negation). False when every byte must be stepped, and, with fewer than 16 `edges` to
// judge, where a scalar or a string is on top (its look costs more than the steps it saves).
[[nodiscard]] bool walk_bytes_worth_stepping(const SessionState& state, ByteSet& bytes,
                                             std::uint64_t edges);

// Under a combinator on top of `state` whose live branches alone hear the bytes (each a nested
// state) and none of which is pending, a byte every branch refuses is refused, so the bytes worth
// stepping are the union of what `each(nested, one)` sets for every live branch. False when there
// is no such combinator, no live branch, or `each` is false for some branch.
//
// With `kAutomata`, a live branch run by an automaton cursor joins the union too: the bytes its
// automaton has an edge for from the cursor's state and, where that state accepts (the branch's
// value or key may be complete), what may follow it (the frames below take only whitespace, a
// container's punctuation or a key's colon then).
template <bool kAutomata = false, class Each>
[[nodiscard]] bool live_branch_bytes_union(const SessionState& state, ByteSet& bytes, Each&& each) {
  if (state.frames.empty()) return false;
  const auto* combinator = std::get_if<Frame::Combinator>(&state.frames.back().value);
  if (combinator == nullptr || !combinator->record.pending.empty() ||
      !own_cursors_alone_watch_top_value(state)) {
    return false;
  }
  const CombinatorRecord& record = combinator->record;
  ByteSet all;
  bool any = false;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    const SessionState* nested = nested_state_of(state.slab, record.branches[i]);
    ByteSet one;
    if constexpr (kAutomata) {
      if (nested == nullptr) {
        if (!automaton_cursor_bytes(state, record.branches[i], one)) return false;
        all = all | one;
        any = true;
        continue;
      }
    }
    if (nested == nullptr || !each(*nested, one)) return false;
    all = all | one;
    any = true;
  }
  if (!any) return false;
  bytes = all;
  return true;
}

// `MaskWalkFrame::edge` of a step frame without a byte (the root) and of a restore frame; a step
// frame with a byte holds the byte.
inline constexpr std::uint32_t kWalkFrameRoot = 0x100;
inline constexpr std::uint32_t kWalkFrameRestore = 0xFFFF'FFFF;

// Room for `additional` more frames on the walk stack while `extra_bytes` more scratch are held:
// (length + additional) × 40 + extra_bytes above `limit` fails with MaskScratchBytes, observed that
// sum (u64 max on overflow); a short capacity grows to max(needed, min(2 × capacity, the frames
// the limit leaves beside extra_bytes)) (refused: the same error); the capacity's bytes must then
// again stay within `limit`.
[[nodiscard]] LimitResult<void> reserve_walk_frames(StructuredSession& session,
                                                    std::uint64_t additional,
                                                    std::uint64_t extra_bytes, std::uint64_t limit);

// Subtrees of a trie the walk leaves out, as if their first byte were refused: `nodes` ascending,
// each at most `depth` edges below the root; and, where `node_tokens` is given, every node whose
// entry there is a token id (not kNoWalkToken) clear in `refused_if_clear`: the caller knows that
// token refused from a state whose refusals the walk's state shares, and a refused prefix refuses
// every longer path.
inline constexpr std::uint32_t kNoWalkToken = 0xFFFF'FFFF;
struct WalkSkip {
  std::span<const std::uint32_t> nodes;
  std::size_t depth = 0;
  std::span<const std::uint32_t> node_tokens;
  std::span<const std::uint8_t> refused_if_clear;
};

// Sets in `out` (bit t = bit t mod 8 of byte t / 8) the id of every token of `trie` whose bytes
// the session accepts from its position, but those below `skip`'s nodes, adding the units spent
// to `work`. Errors: SessionBytes
// (the root state already retains more than `session_bytes`), MaskScratchBytes, MaskWork; Engine
// errors at L4Bind for a broken trie: a node beyond the count ("trie node id is out of range",
// ArtifactOutOfBounds), a label above 255 ("incremental structured matcher requires its bound byte
// trie", ArtifactMismatch), an id at or above the vocabulary's mask width or beyond `out`
// ("structured mask output length does not match vocabulary width", ArtifactOutOfBounds). On
// failure `out` keeps the bits set so far.
[[nodiscard]] StructuredResult<void> exact_trie_walk(
    StructuredSession& session, const CanonicalVocabulary& vocabulary, const ByteTrie& trie,
    std::span<std::uint8_t> out, std::uint64_t mask_work, std::uint64_t mask_scratch_bytes,
    std::uint64_t& work, const WalkSkip& skip = {});

}  // namespace velquarix
