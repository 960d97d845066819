#pragma once
// The quoted-prefix road of the structured mask: a position where a value (or a key) may begin,
// whose string tokens are settled wholesale instead of stepped one trie node at a time.
//
// Where a value may begin, the exact walk steps every token that opens a string through the
// session, with every branch and side validator that hears it: `"abc`, ` "abc`, and so on, one
// session step per trie node. The road cuts those tokens at their first quote: a prefix P is
// whitespace and then a quote, and the tokens P + s whose rest s reads as string content
// (plain or escaped, core/vocab/token_class.hpp) are P's settled tokens. Per mask and prefix:
//   - P's bytes are stepped once; a byte refused (or a limit met) refuses every token below P,
//     as the walk would prune them there;
//   - from the state after P, the incremental walk's check in string mode over the longest rest
//     (lexical_context.hpp) must find no lexical cursor and no character bound: every reader of
//     the bytes is a string body (or key) that takes any content, and no limit can refuse a rest
//     of that length. Then every settled token of P is taken, as the incremental walk's string
//     mode takes every plain and escaped token there, and they are OR-ed in as one bitset;
//   - otherwise the settled tokens of P are walked exactly, over a trie of their own.
// Every other token (the rest of the vocabulary: closing and invalid rests under a prefix
// included) is walked exactly over one trie. The mask is the exact walk's.
//
// The split is read from the caller's trie once per trie on each thread, as the number road's;
// a trie that is not consistent, or one without a prefix worth settling, is left to the exact
// walk. Work: each byte of a prefix stepped costs what the walk charges per edge (`byte_units`),
// each settled token taken one unit; the exact walks count as theirs.

#include <cstdint>
#include <span>

#include "core/index/trie.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;

// Ok(true): the mask is written whole into `out` (zeroed first), `work` counts the units spent
// and `settled` the prefixes settled wholesale (at least one); Ok(false): the road does not
// serve this position (no prefix could be settled, or the split cannot be had), `out` and
// `work` untouched. Errors as the exact walk's (trie_walk.hpp), MaskWork included.
[[nodiscard]] StructuredResult<bool> quoted_prefix_mask(StructuredSession& session,
                                                        const VocabularyHandle& vocabulary,
                                                        const ByteTrie& trie,
                                                        const StructuredLimits& limits,
                                                        std::span<std::uint8_t> out,
                                                        std::uint64_t& work,
                                                        std::uint32_t& settled);

}  // namespace velquarix
