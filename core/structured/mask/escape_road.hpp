#pragma once
// The escape road of the structured mask: a string read inside an escape (after a backslash, or
// within the hex digits of `\u`) or inside a UTF-8 character, by the top frame of the root or by
// every live branch of a combinator on top: a string body whose decoder is not between
// characters, or a regular value not accepting whose automaton takes no ASCII byte but escape
// letters or but hex digits (`0` to `7` among them).
//
// There no reader takes an ASCII byte an escape cannot go on with, and every plain token is
// judged by its first bytes. A plain token is whole plain characters; the bytes that close the
// open escape are stepped through the session exactly, once per distinct first bytes (the root
// edges of the catalogue's plain trie and, while the escape is still open after them, their
// children), the other ASCII bytes counted as refused unstepped. Where they are taken and the
// incremental walk in plain mode then settles every plain token with no filter and no character
// bound (its checks cover the longest plain token), the rest of every plain token below them is
// content the session takes: all of their ids are set at once, read as one range of the trie's
// leaves (a builder's trie numbers a subtree's nodes in one run). Where they are refused, no
// token below them is taken. Where the content after them is not all taken (a pattern's one
// character, a maximum, a literal to spell), the tokens below are stepped byte by byte from the
// state after the closing bytes, as the exact walk steps them (at most 48 bytes below). Anything
// else (a byte of 0x80 and up taken inside the escape, a limit met, the escape still open after
// six bytes, a deeper path) declines. The tokens that are not plain (escaped, closing, invalid)
// are walked exactly over the catalogue's other trie.
//
// Where a String frame on top of the root reads the escape, nothing hears its bytes and the
// document's and the journal's limits have room for the whole escape, a byte that leaves the
// character partly read is judged by the frame's own rule (`detail::partial_char_taken`) from the
// decoder after it instead of stepped; the bytes judged above a node are stepped only for the
// bytes there that end the character or leave the escape. The same bytes are examined in the
// same order, with the same units and ids.
//
// Units: each byte examined costs `byte_units` of the root, as the exact walk counts an edge;
// each id set costs one, as the exact walk counts a leaf; the incremental walk's checks add
// theirs. The road declines (nothing written, nothing charged) wherever it does not serve, and
// the caller takes another road.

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

// The first-bytes road: a key read between characters under a scope of unevaluated names that
// are finitely many and without patterns (by the scope's value cursor, the scope on top of the
// root or of every live branch of a combinator on top), where no shortcut settles. The plain
// tokens are judged by their first byte, stepped once: refused, none below it is taken; an ASCII
// byte taken, after which the incremental walk in plain mode settles every plain token with no
// filter and no character bound, every token below it is taken (the rest of each is content the
// session takes); otherwise the tokens below it are stepped byte by byte as the exact walk steps
// them (the bytes the frames refuse as they stand unstepped, at most 48 bytes below). The other
// tokens are walked exactly over the catalogue's other trie. Units, results and errors as
// `escape_road_mask`'s.
[[nodiscard]] StructuredResult<bool> key_first_bytes_mask(StructuredSession& session,
                                                          const VocabularyHandle& vocabulary,
                                                          const StructuredLimits& limits,
                                                          std::span<std::uint8_t> out,
                                                          std::uint64_t& work);

}  // namespace velquarix
