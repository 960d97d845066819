#pragma once
// The vocabulary build from a token map (the tokenizer-definition road): estimate the transient
// memory from the map, take a permit for it from the process-wide vocabulary-build gate, lay the
// map out as a prepared vocabulary and finish it.
//
// Unlike the buffer builds this one applies no token-count cap and no 2 GiB peak cap of its own:
// the gate's byte budget is its only bound, and the map's producer has already refused empty
// tokens, empty id lists and the EOS id among the ids.

#include <cstdint>
#include <optional>

#include "core/diagnostics/engine_error.hpp"
#include "core/gates/memory_permit.hpp"
#include "core/vocab/canonical.hpp"
#include "core/vocab/prepared.hpp"

namespace velquarix {

// 128 N + 2 B + 12 D + max(24 D, 8 MiB) for N entries, B key bytes and D ids, all saturating: the
// map itself and every array the build creates.
[[nodiscard]] std::uint64_t token_map_build_peak(const TokenMap& map) noexcept;

// Takes a permit for the estimate from the vocabulary-build gate (waiting as that gate waits),
// runs build_token_map_vocabulary and gives the permit back on every path.
[[nodiscard]] Result<VocabularyHandle> build_vocabulary_from_token_map(
    const TokenMap& map, std::optional<std::uint64_t> logits_vocab_size);

// The build proper under a permit the caller holds and releases.
[[nodiscard]] Result<VocabularyHandle> build_token_map_vocabulary(
    const TokenMap& map, std::optional<std::uint64_t> logits_vocab_size,
    const MemoryPermit& permit);

}  // namespace velquarix
