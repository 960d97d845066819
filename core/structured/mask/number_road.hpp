#pragma once
// The number road of the structured mask: a position where every live cursor reads a number (or
// can only begin one). The root's top frame is a Number frame, or an anyOf/oneOf whose live
// branches are each a nested state holding one Number frame, and nothing else hears the bytes.
//
// The vocabulary splits in two: the number tokens, every byte of which a JSON number may hold
// (digits, `.`, `e`, `E`, `+`, `-`), and the rest. A number token never ends the number it
// continues (no such byte may follow a finished value), so it is taken exactly when some live
// cursor's lexeme automaton and bound check (number_check.hpp) keep every one of its bytes: the
// number tokens are judged on copies of the cursors, over a small trie of their own, one judgement
// per cursor and trie node, without stepping the session. The rest (a delimiter, whitespace,
// anything that leaves the number) is walked exactly over the trie of the tokens that are not
// number tokens. The union over the branches is the combinator's own rule for a byte that no
// branch ends on: a branch that refuses it dies, and the frame lives while one branch does.
//
// Both tries are read from the caller's trie, once per trie on each thread; one that is not
// consistent is left to the exact walk, which reports it. The road declines (nothing written)
// where its conditions do not hold, and the caller takes another.

#include <cstdint>
#include <span>
#include <vector>

#include "core/index/trie.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;

// Where that does not hold, a second form of the road serves a number that several cursors read
// at once: the tops of a tree of nested states under combinators, negations, unevaluated frames
// and containers that hear nothing of its bytes (a typeless member or item, a union of types, a
// oneOf of objects). Every reader there is a Number frame, a scalar any-value frame inside a
// number or an automaton, and a token of number bytes alone is taken exactly when the tree's rule
// over what each reader does with its bytes keeps the root alive (number_road.cpp states the
// rule and what it leaves out); every other token is walked exactly, the number tokens that end
// in whitespace included. Where no reader is a number frame or a scalar any-value frame (an
// integer or a constant read by its automaton alone), each automaton must itself refuse every
// token JSON refuses after a number's bytes, which the walk leaves out.
//
// Ok(true): the mask is written whole into `out` (zeroed first) and `work` counts the units
// spent, with `*by_readers` (when given) set for the second form and `*space_leads` (when given)
// counting the whitespace bytes whose tokens of whitespace alone it settled without a walk;
// Ok(false): the road does not
// serve this position, `work` untouched (`out` may be partly written; the caller writes it
// whole). Errors as the exact walk's (trie_walk.hpp), MaskWork included. Asked only where
// `number_road_may_serve` (below) holds: the road does not ask it again.
[[nodiscard]] StructuredResult<bool> number_road_mask(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    bool* by_readers = nullptr, std::uint32_t* space_leads = nullptr);

// Whether the number road may serve the session's position (a false is a false of both forms):
// read only, and cheap beside the road itself.
[[nodiscard]] bool number_road_may_serve(const StructuredSession& session);

// How many judgements of number tokens this thread's masks have kept: a mask whose computation
// kept one spent units that a later computation, finding it, may spend otherwise.
[[nodiscard]] std::uint64_t number_judgements_kept() noexcept;

// Where the root's frames refuse every first byte but whitespace, a comma and a closing bracket
// (after a whole value, and perhaps whitespace), the tokens that JSON lets follow a value there,
// those of the split's rest (see above) and those of whitespace alone, are all a token can be:
// they are walked exactly (the whitespace settled as after a number), every other token refused.
// Ok(true): the mask is written whole into `out` (zeroed first), `work` counts the units spent
// and `space_leads` the whitespace bytes whose tokens of whitespace alone it settled without a
// walk; Ok(false): not such a position, `work` untouched (`out` may be partly written). Errors as
// the exact walk's, MaskWork included.
[[nodiscard]] StructuredResult<bool> after_value_road_mask(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    std::uint32_t& space_leads);

// Where a value may begin, after its first number byte `first` (stepped by the caller, who rolls
// it back): the readers' judgement of the tokens that begin with `first` and go on with number
// bytes alone (two bytes at least), their ids appended to `taken` when every such token the tree
// keeps fits the room it checked. Ok(false): not judged here (the tree is not one the readers'
// form models), `taken` as it was. `work` counts the units spent either way. Errors: MaskWork,
// and a token id past the mask's width.
[[nodiscard]] StructuredResult<bool> number_rests_taken(StructuredSession& session,
                                                        const VocabularyHandle& vocabulary,
                                                        const ByteTrie& trie,
                                                        const StructuredLimits& limits,
                                                        std::uint8_t first,
                                                        std::vector<std::uint32_t>& taken,
                                                        std::uint64_t& work);

// Whether, after a whitespace byte just stepped, `more` further whitespace bytes leave every state
// of the session's tree as it stands but for the bytes consumed and the journals: a container
// between its members or items, a number ended by whitespace, an automaton that loops on it, a
// whole value, and the cursor frames above such states (asking the same questions of the same
// states). The journals' room for them is reserved (given back with the mask's footprint), and
// the document leaves room for them. `looked` counts the states looked at. A token of whitespace
// alone that begins with the bytes stepped is then taken exactly when they were.
[[nodiscard]] bool whitespace_keeps_session(SessionState& root, std::uint64_t more,
                                            std::uint64_t& looked);

// Makes the calling thread's split of `trie` into number tokens and the rest (built once per trie
// on each thread), so that a bind pays for it rather than the first mask at a number. Never
// fails: a split that cannot be made is left to the masks, which then walk the trie exactly.
void prepare_number_token_split(const VocabularyHandle& vocabulary, const ByteTrie& trie) noexcept;

}  // namespace velquarix
