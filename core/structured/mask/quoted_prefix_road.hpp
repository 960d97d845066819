#pragma once
// The quoted-prefix road of the structured mask: a position where a value (or a key) may begin,
// whose string tokens are settled wholesale instead of stepped one trie node at a time.
//
// Where a value may begin, the exact walk steps every token that opens a string through the
// session, with every branch and side validator that hears it: `"abc`, ` "abc`, `["abc` and so
// on, one session step per trie node. The road cuts those tokens at their first quote: a prefix
// P is whitespace and `[` bytes and then a quote, and the tokens P + s whose rest s reads as
// string content (plain or escaped, core/vocab/token_class.hpp) are P's settled tokens. Per mask
// and prefix:
//   - P's bytes are stepped once; a byte refused (or a limit met) refuses every token below P,
//     as the walk would prune them there;
//   - from the state after P, the incremental walk's check in string mode over the longest rest
//     (lexical_context.hpp) must clear the position: every reader of the bytes is a string body
//     (or key) that takes any content, and no limit can refuse a rest of that length. Then every
//     settled token of P is taken, as the incremental walk's string mode takes every plain and
//     escaped token there, and they are OR-ed in as one bitset;
//   - a regular value's automaton (a string read as one lexeme) may read it too, where it stays
//     live through every settled rest; under a character bound (maxLength, joined by the
//     frames' rule) that leaves a character for each byte of the longest escaped rest, the
//     escaped rests are taken and the plain ones whose characters fit; under a shorter bound the
//     plain ones are chosen alike and the escaped tokens walked exactly, whole;
//   - a string whose pattern alone reads the rests (a string value with a pattern, or the one
//     live branch of a combinator on top that is such a string: the lone pattern road's check,
//     structured_mask.hpp, with room for the longest rest) takes exactly the plain rests that
//     keep the pattern's automaton live from its state after P, as that road takes a plain token
//     inside the string: the rests' trie is walked through the automaton, a subtree left where it
//     dies, one unit an edge; the escaped rests (the pattern reads their characters, not their
//     bytes) are walked exactly, whole;
//   - otherwise the prefix's tokens are left to the exact walk.
// The whole trie is then walked exactly but for the subtrees of the settled prefixes and of the
// refused ones (trie_walk.hpp's `WalkSkip`); below a settled prefix, its own token is walked
// exactly, and from the state after the prefix (stepped once more):
//   - the tokens whose rest breaks the string (a byte no JSON string takes, before any quote)
//     are refused where every reader of the string refuses that byte between characters (as the
//     string-body road refuses the catalogue's invalid tokens), else walked exactly;
//   - the tokens whose rest closes it (content, a quote, anything) are walked by the
//     string-closing walk (closing_walk.hpp) where the state after a closing quote does not
//     depend on the content before it but for its length: the quote is stepped once and the
//     tokens share the steps of what follows it; otherwise their rests are walked by the
//     string-closing walk from the state after the prefix, as inside a string just opened
//     (contents share their first bytes, and those that side checks read alike their quote);
//     where the prefix is refused or its rests cannot be built, they are walked exactly, whole.
// Where no prefix settles, the road declines and the caller walks the whole trie, but not at the
// document's start, where its refused prefixes still prune their tokens and the tokens led by
// whitespace are still settled as below, nor past it where the tokens led by whitespace settle from
// their rests as below (after a whole value, say): the whole trie is then walked exactly but for
// those tokens.
// The mask is the exact walk's.
//
// The tokens that begin a number are cut after their first byte (`-` or a digit) the same way:
// the byte is stepped once, and where the number road's readers' form judges the state it leaves
// (number_road.hpp), the tokens that go on with number bytes alone are taken by its judgement and
// the byte's other tokens (itself, and those that leave the number: `1,`, `2]`, `3 `) walked
// exactly; a byte refused refuses its tokens, and where the readers' form does not judge, the
// byte's tokens are left to the whole-trie walk. Each such byte settled counts as one served
// prefix (`numbers`).
//
// Where either kind settles, the tokens led by whitespace (JSON's four bytes) are settled from
// their rests, as the walk of their subtrees would find them. Each whitespace byte is stepped
// (twice, so branches that learn a byte answer it as they will from then on) and must leave the
// state as it was but for counts of bytes: its journal may only hold cursor marks that hold what
// the cursors hold now, Number frame snapshots and automaton states equal to the current ones,
// and branches kept at their bases. Then the state after any run of whitespace refuses what the
// state refuses (the rest's own verdicts, and limits only met later), and after one byte it is
// the same whichever byte it was. So:
//   - whitespace alone is taken up to the longest run the limits let through (stepped, unless
//     every state the byte touches is far from its document, journal and allowance limits);
//   - a rest after one whitespace byte is judged by one exact walk of the distinct rests from
//     the state after that byte, which leaves out every rest whose path is a token the mask
//     refuses before the whitespace; where the byte journals nothing and leaves the flags as
//     they were (the state is then the one before it but for the document's count of bytes,
//     with room for the longest rest), a rest that is a token itself is taken exactly when the
//     mask takes that token, and only the other rests are walked; the rests whose first byte
//     JSON never takes after whitespace are left out of that trie, refused with their first
//     byte's own token (where the mask takes that token, the whitespace subtrees are walked
//     exactly instead);
//   - a longer lead whose rest is taken after one byte is stepped whole.
// The settled, closing and breaking tokens of a prefix led by whitespace are that prefix's; its
// own token is settled with the whitespace-led tokens. Where such a prefix is left to the walk,
// or a whitespace byte changes the state, the whitespace subtrees and the prefixes' own tokens
// are walked as before, but where the first whitespace byte alone moves the state (a branch that
// dies on it, a conditional that learns it) and no subtree of whitespace alone settles by its
// path (where one does, the walk of the rest costs what the judgement below would): for each
// whitespace byte leading at least 32 tokens, the byte is stepped once (refused, all its tokens
// are), and where the state it leaves keeps every whitespace byte as above and no prefix the byte
// leads was left to the walk, its tokens are settled from that state as above from the state
// before: whitespace alone by the run after the byte, a rest after the one byte by one walk of the
// distinct rests of the byte's tokens from there, a longer lead stepped whole. That state is not
// the one the mask was asked for, so nothing refused before the byte counts as refused after it:
// the rests are walked whole, and the tokens that refuse the rests of the byte's tokens left out
// of their trie are walked from there too (one taken, the byte's subtree is walked instead). Each
// such byte costs what the whitespace judgement and the walks cost, counted as theirs.
//
// The prefixes (at most 64, each with at least 8 settled tokens) and their classes are read from
// the caller's trie once per trie on each thread, as the number road's split; a trie that is not
// consistent is left to the exact walk. Work: each byte of a prefix stepped costs what the walk
// charges per edge (`byte_units`), each settled token taken one unit, a regular value's check of
// the rests one unit per edge (its verdict kept in the memo and the plan's shared store), each
// whitespace byte or whole token stepped what the walk charges per edge for each of its bytes,
// each whitespace-led token set one unit; the exact walks count as theirs. The whitespace split
// (the rests' trie, a token id per node of it, the led tokens' bytes) is kept with the rest.

#include <cstdint>
#include <span>

#include "core/index/trie.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;

// Ok(true): the mask is written whole into `out` (zeroed first), `work` counts the units spent,
// `settled` the quoted prefixes settled wholesale (`by_pattern` of them by the rests a pattern
// read alone keeps live) and `numbers` the first bytes of numbers whose
// tokens were judged by the readers (at least one of the two), `whitespace` whether the tokens
// led by whitespace were settled from their rests, `after_space` whether, a first whitespace
// byte moving the state, the tokens led by a space were settled from the state after it,
// `space_subtrees` how many subtrees of whitespace alone were otherwise settled by their paths
// (space_road.hpp), `closing_by_suffix` whether the closing tokens of a settled prefix were
// walked by their split, `closing_walked` whether, the split not serving, they were walked by
// the string-closing walk from the state after the prefix, `rests_shared` whether the rests after
// one whitespace byte that are tokens took those tokens' bits (see above), `own_taken` how many
// settled prefixes and first bytes had their own tokens taken from their judgement (the tokens
// below them left to the walk being those alone: their bytes were stepped from this state then),
// `walked_paths` how many whitespace bytes settled after themselves while string prefixes they
// lead were left to the walk (which then went down the paths to those prefixes alone below them);
// Ok(false): the road
// does not serve this position (past the document's start, no prefix could be settled and the
// tokens led by whitespace alone do not settle, or the split cannot be had), `out`
// untouched and `work` counting what the prefixes' judgements spent. Errors as the exact walk's
// (trie_walk.hpp), MaskWork included.
[[nodiscard]] StructuredResult<bool> quoted_prefix_mask(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    std::uint32_t& settled, std::uint32_t& by_pattern, std::uint32_t& numbers, bool& whitespace,
    bool& after_space, std::uint32_t& space_subtrees, bool& closing_by_suffix, bool& closing_walked,
    bool& rests_shared, std::uint32_t& own_taken, std::uint32_t& walked_paths);

// Makes the calling thread's splits of `trie` for the road above and for the number road (each
// built once per trie on each thread), so that a bind pays for them rather than the first mask at
// a value start or a number. Never fails: a split that cannot be made is left to the masks,
// which then walk the trie exactly.
void prepare_value_start_splits(const VocabularyHandle& vocabulary, const ByteTrie& trie) noexcept;

}  // namespace velquarix
