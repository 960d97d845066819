#pragma once
// Vocabulary builds from caller buffers: four packed CSR arrays (token bytes, byte offsets, token
// ids, id offsets; also the form a list of (token bytes, token ids) pairs is copied into), and
// token byte strings in id order with one presence flag per id.
//
// Both builds check their projected peak against the caller's permit before looking at the
// input, validate the arrays in a fixed order (the first failing check decides the error), sort
// the tokens into bytewise order with an 8-byte big-endian pre-key, merge equal byte strings into
// one record with the union of their ids, and finish through finish_canonical_vocabulary.
// Every input-sized array is reserved once, fallibly, at its final size.
//
// The caller holds the memory permit for the whole build and releases it afterwards, whatever the
// outcome; the build only reads its granted bytes and its gate's stage.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/diagnostics/engine_error.hpp"
#include "core/gates/memory_permit.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

// The largest token count of either build (the id-ordered build counts absent entries too).
inline constexpr std::uint64_t MAX_PACKED_TOKENS = 16'777'216;

// The projected peak above which a buffer build is refused outright (exactly 2 GiB passes).
inline constexpr std::uint64_t kBufferBuildPeakCap = 2'147'483'648ULL;

// Estimate of a packed build's peak from the byte lengths of its four buffers, including the
// buffers themselves; nothing when the sum overflows. The binding sizes the build's permit with
// it.
[[nodiscard]] std::optional<std::uint64_t> packed_ingestion_peak(
    std::uint64_t token_bytes_len, std::uint64_t byte_offsets_len, std::uint64_t token_ids_len,
    std::uint64_t id_offsets_len) noexcept;

// data[offsets[i] .. offsets[i+1]]. Only called after the offsets were validated, so an index or
// range outside the arrays is a programming error (asserted in debug builds).
template <class T>
[[nodiscard]] std::span<const T> csr_slice(std::span<const T> data,
                                           std::span<const std::uint32_t> offsets,
                                           std::size_t i) noexcept {
  assert(i + 1 < offsets.size() && offsets[i] <= offsets[i + 1] && offsets[i + 1] <= data.size());
  return data.subspan(offsets[i], offsets[i + 1] - offsets[i]);
}

// The packed build. Token i is token_bytes[byte_offsets[i] .. byte_offsets[i+1]] carrying
// token_ids[id_offsets[i] .. id_offsets[i+1]]; the same bytes may appear as several tokens.
[[nodiscard]] Result<VocabularyHandle> build_vocabulary_from_packed(
    std::span<const std::uint8_t> token_bytes, std::span<const std::uint32_t> byte_offsets,
    std::span<const std::uint32_t> token_ids, std::span<const std::uint32_t> id_offsets,
    std::uint32_t eos_token_id, std::optional<std::uint64_t> logits_vocab_size,
    const MemoryPermit& permit);

// The id-ordered build. Entry i is present when present[i] is non-zero; a present entry is the
// token token_bytes[byte_offsets[i] .. byte_offsets[i+1]] whose only id is i. An absent entry's
// range is ignored (the binding gives it an empty one).
[[nodiscard]] Result<VocabularyHandle> build_vocabulary_from_id_ordered(
    std::span<const std::uint8_t> token_bytes, std::span<const std::uint32_t> byte_offsets,
    std::span<const std::uint8_t> present, std::uint32_t eos_token_id,
    std::optional<std::uint64_t> logits_vocab_size, const MemoryPermit& permit);

}  // namespace velquarix
