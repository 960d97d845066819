/*
 * Builds a vocabulary handle from a token map. token_map_build_peak walks the map once to estimate
 * the transient memory. build_under_permit checks that estimate against a held permit, lays the
 * map out with prepare_from_token_map and finishes it into a canonical vocabulary.
 * build_vocabulary_from_token_map takes and returns the permit itself, while
 * build_token_map_vocabulary uses one the caller holds.
 */
#include "core/vocab/vocabulary.hpp"

#include <algorithm>
#include <utility>

#include "core/gates/build_memory_gate.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix {

std::uint64_t token_map_build_peak(const TokenMap& map) noexcept {
  constexpr auto add = saturating_add<std::uint64_t>;
  constexpr auto mul = saturating_mul<std::uint64_t>;
  std::uint64_t bytes = 0;
  std::uint64_t ids = 0;
  for (const auto& [key, list] : map.tokens) {
    bytes = add(bytes, key.size());
    ids = add(ids, list.size());
  }
  // Example: two keys "ab" and "c" holding three ids give 256 + 6 + 36 + max(72, 8,388,608) =
  // 8,388,906 bytes. The 8 MiB floor dominates until 24 D passes it.
  return add(add(add(mul(128, map.tokens.size()), mul(2, bytes)), mul(12, ids)),
             std::max<std::uint64_t>(mul(24, ids), 8'388'608));
}

namespace {

// The build proper, with the estimate already computed: walking a large map costs as much as
// laying it out, so the permit-taking road computes it once.
Result<VocabularyHandle> build_under_permit(const TokenMap& map,
                                            std::optional<std::uint64_t> logits_vocab_size,
                                            const MemoryPermit& permit, std::uint64_t estimate) {
  // Checked before anything is allocated, because a caller-held permit may be smaller than this
  // map needs; the failure carries the permit's stage.
  if (estimate > permit.bytes()) {
    return fail(ErrorCode::InternalLimitExceeded, permit.stage(),
                "build permit does not cover the projected peak");
  }
  auto prepared = prepare_from_token_map(map);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto canonical =
      finish_canonical_vocabulary(std::move(*prepared), map.eos_token_id, logits_vocab_size);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return make_vocabulary_handle(std::move(*canonical));
}

}  // namespace

Result<VocabularyHandle> build_vocabulary_from_token_map(
    const TokenMap& map, std::optional<std::uint64_t> logits_vocab_size) {
  const std::uint64_t estimate = token_map_build_peak(map);
  auto permit = acquire_vocab_build_permit(estimate);
  if (!permit) return std::unexpected(std::move(permit.error()));
  auto built = build_under_permit(map, logits_vocab_size, *permit, estimate);
  // The result stays in `built` until after the release, so the permit goes back whether the build
  // succeeded or failed.
  release_memory_permit(std::move(*permit));
  return built;
}

Result<VocabularyHandle> build_token_map_vocabulary(const TokenMap& map,
                                                    std::optional<std::uint64_t> logits_vocab_size,
                                                    const MemoryPermit& permit) {
  return build_under_permit(map, logits_vocab_size, permit, token_map_build_peak(map));
}

}  // namespace velquarix
