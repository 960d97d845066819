#pragma once
// The lone-automaton road of the structured mask: the document's value read by one automaton
// alone. The root holds one frame, an anyOf or oneOf (or an allOf of one branch) whose one live
// branch is an automaton cursor: a union over the types whose other branches died, a value of one
// regular type (an array of integers, an enumeration, a string of a format). Nothing else hears
// the bytes (no observed array, no dependent schema), so what the session does with a byte is
// the combinator's rule over that one cursor:
//   - the automaton takes the byte: the frame keeps it when the state it leads to can still take
//     a byte other than whitespace (`automaton_continues_past_whitespace`) or accepts, else the
//     byte is refused;
//   - the automaton refuses it: where its state accepts, the frame completes before the byte
//     and the document, now whole, takes whitespace alone; else the byte is refused.
// A token is taken exactly when that rule keeps every one of its bytes, so the mask is one walk
// of the trie through the automaton, a subtree left at the byte the rule refuses, without
// stepping the session. What the walk finds (the ids taken, the edges it looked at, its deepest
// byte) depends on the automaton, its state and the vocabulary alone: it is kept in the plan's
// shared store under the cursor's node and state, and across plans under the automaton's content
// (incremental_walk.hpp), and a later mask from the same state takes it from there; the limits
// below are asked of every mask, remembered or not. A walk that would look at more than some
// twelve thousand edges declines, and is remembered as declined.
//
// Limits. Each byte the walk looks at must be within the document limit, else the road declines
// (the exact walk meets the limit as the session does); the root's journal is reserved for the
// deepest byte looked at, with room for every branch, the popped frame and the value's end, as
// the frame reserves before each byte, and a reservation that fails declines; the root must be
// within its session bytes (the cursor's step checks it). The road only serves where the
// automaton's state takes at most a few bytes (a structural position, a number, an escape): inside
// a string's content, where it takes almost every byte, the string roads serve better.
//
// Units: each edge looked at costs `byte_units` of the root, as the exact walk counts an edge, and
// each id set one, as it counts a leaf (a remembered walk costs what it cost, plus the units of
// finding the automaton's digest). Ok(true): the mask is written whole into `out`; Ok(false):
// the road does not serve (`out` may be partly written, the caller writes it whole; `work`
// untouched). Errors: MaskWork, and a token id past the mask's width.

#include <cstdint>
#include <span>

#include "core/index/trie.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;

[[nodiscard]] StructuredResult<bool> lone_automaton_mask(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work);

// The tokens of `trie` (a part of the vocabulary: the tokens that are not plain content, say)
// that the document's lone automaton takes, by the same rule, ORed into `out`: the exact walk's
// answer over that trie, at its units (each edge looked at `byte_units` of the root, each id
// set one), from any state of the automaton, inside a string's content too. Nothing is kept in
// the stores. Ok(false): no lone automaton reads the document, a limit may refuse a token within
// its bytes, the exact walk's stack might not fit the scratch bytes, or the walk would look at
// more than some sixty thousand edges; `out` and `work` untouched, and the caller walks the trie
// exactly. Errors: MaskWork, and a token id past the
// mask's width.
[[nodiscard]] StructuredResult<bool> lone_automaton_tokens(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work);

}  // namespace velquarix
