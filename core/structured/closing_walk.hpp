#pragma once
// The string-closing walk of the structured mask: inside a string whose content tokens were
// settled wholesale, which closing tokens (content, then an unescaped quote, then anything) the
// session takes.
//
// Depth first over the catalogue's closing trie. Until the path's closing quote only the JSON
// string decoder reads the bytes (kept in the session's pending buffer, with the decoder state
// after each of them): a byte the decoder calls invalid prunes the path. At the quote the pending
// bytes and the quote are stepped through the session under a checkpoint; a refusal (or a limit a
// byte meets) prunes. After it the path is walked as the exact walk does: each byte stepped,
// refusals pruned, leaf tokens set, the session rolled back when a subtree is left. Every edge and
// every leaf costs one unit of the shared work counter (MaskWork past `mask_work`); the walk stack
// (40 bytes a slot) and the pending buffer share `mask_scratch_bytes`. The session is rolled back
// to where it started on every exit.

#include <cstdint>
#include <span>

#include "core/index/trie.hpp"
#include "core/structured/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

[[nodiscard]] StructuredResult<void> string_closing_walk(
    StructuredSession& session, const CanonicalVocabulary& vocabulary, const ByteTrie& closing_trie,
    std::uint64_t closing_max_bytes, std::span<std::uint8_t> out, std::uint64_t mask_work,
    std::uint64_t mask_scratch_bytes, std::uint64_t& work);

}  // namespace velquarix
