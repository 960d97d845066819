#pragma once
// The escape road of the structured mask: a string body whose decoder is inside an escape (after
// a backslash, or within the hex digits of `\u`) or inside a UTF-8 character, where the string
// frame alone hears the bytes and has neither pattern nor maximum.
//
// There every plain token is judged by its first bytes alone. A plain token is whole plain
// characters; the bytes that finish the open escape or character are stepped through the session
// exactly, once per distinct first bytes (the root edges of the catalogue's plain trie and,
// while the escape is still open after them, their children). Where they are taken and leave the
// decoder between characters in a body the lexical checks clear for the longest plain token
// (`exact_walk_budget_check`: nothing else hears the bytes, no limit within reach), the rest of
// every plain token below them is plain content such a body takes: all of their ids are set at
// once, read as one range of the trie's leaves (a builder's trie numbers a subtree's nodes in
// one run). Where they are refused, no token below them is taken. The tokens that are not plain
// (escaped, closing, invalid) are walked exactly over the catalogue's other trie.
//
// Units: each byte stepped costs `byte_units` of the root, as the exact walk counts an edge; each
// id set costs one, as the exact walk counts a leaf. The road declines (nothing written, nothing
// charged) wherever one of its conditions fails, and the caller takes another road.

#include <cstdint>
#include <span>

#include "core/index/trie.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;

// Ok(true): the mask is written whole into `out` (zeroed first) and `work` counts the units
// spent; Ok(false): the road does not serve this position, `out` and `work` untouched. Errors as
// the exact walk's (trie_walk.hpp), MaskWork included.
[[nodiscard]] StructuredResult<bool> escape_road_mask(StructuredSession& session,
                                                      const VocabularyHandle& vocabulary,
                                                      const StructuredLimits& limits,
                                                      std::span<std::uint8_t> out,
                                                      std::uint64_t& work);

}  // namespace velquarix
