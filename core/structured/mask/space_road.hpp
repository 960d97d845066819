#pragma once
// Tokens of whitespace alone, settled before an exact walk of the whole trie.
//
// A vocabulary holds a few hundred tokens of whitespace alone (runs of spaces, newlines and tabs,
// with their shared prefixes several hundred trie nodes), and most of them sit in subtrees that
// hold nothing else: the trie node of `\n\n`, say, leads only to more whitespace. Under a
// combinator or beside validators every byte of those chains is a full step of the session, so
// they are a large part of the exact walk after a value ends. Such a subtree, entered by its path
// (bytes stepped once), is refused whole when the path is, and taken whole when the states the
// path leaves stand unchanged under more whitespace but for counts and journals, with room for
// its longest token (`whitespace_keeps_session`): each token is taken exactly when its path is.
// Any other subtree is left to the walk. The subtrees are read from the caller's trie once per
// trie on each thread.

#include <cstdint>
#include <span>
#include <vector>

#include "core/index/trie.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;

// Settles the whitespace subtrees of `trie` (see above): the ids of the tokens taken are set in
// `out`, and the node of every subtree settled (taken or refused) is appended to `skip` (sorted
// on return), which the exact walk of `trie` is then to leave out; `depth` is the deepest such
// node's depth (0 when none). `work` counts what the exact walk would have spent on the subtrees
// settled (a unit a token, `byte_units` an edge), so that the road and the walk meet `mask_work`
// alike; each path is stepped once, a byte more than the walk steps to reach its parent. The
// session is left as it was. Errors: MaskWork, a token id past the mask's width.
[[nodiscard]] StructuredResult<void> settle_space_subtrees(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    std::vector<std::uint32_t>& skip, std::size_t& depth);

}  // namespace velquarix
