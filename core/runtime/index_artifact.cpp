// Artifact assembly, provenance checks, binding and the retained-size estimate.

#include "core/runtime/index_artifact.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "core/gates/process_gates.hpp"
#include "core/index/joint_walk.hpp"
#include "core/index/walk_work.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/runtime/detail/byte_dfa_retained_bytes.hpp"

namespace velquarix {

namespace {

std::unexpected<EngineError> provenance_error(std::string_view message) {
  return fail(ErrorCode::ProvenanceIncomplete, Stage::ArtifactValidate, message);
}

// Reports whether each of the digest's bytes is zero.
bool all_zero(const Digest32& d) noexcept {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

// The retained-size estimate adds with these helpers, so a sum or product past u64 stops at the
// maximum instead of wrapping. An estimate that overflows therefore reads as huge, not small.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_add<std::uint64_t>(a, b);
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_mul<std::uint64_t>(a, b);
}

}  // namespace

// The memo is a strided view. It starts at slot 0's verdict cell and steps by sizeof(RowSlot), so
// each state's verdict lives in that state's own slot. When there are no slots, the view is empty
// with a null base.
PlainVerdictMemo LazyRowCache::plain_verdicts() noexcept {
  if (slots == nullptr || slot_count == 0) return PlainVerdictMemo(nullptr, sizeof(RowSlot), 0);
  return PlainVerdictMemo(&slots[0].plain_verdict(), sizeof(RowSlot), slot_count);
}

// The all-zero test runs before the presence test, so a record that has no source_input_hash but
// does have an all-zero ir_hash reports the zero hash. ReferenceBuild is the only kind that may
// omit the ir_hash.
Result<void> validate_provenance(const ArtifactProvenance& p) {
  if ((p.source_input_hash && all_zero(*p.source_input_hash)) ||
      (p.ir_hash && all_zero(*p.ir_hash))) {
    return provenance_error("an all-zero hash is never a valid fingerprint");
  }
  if (!p.source_input_hash) {
    return provenance_error("every provenance record requires a source_input_hash");
  }
  switch (p.kind) {
    case ProvenanceKind::CachedArtifact:
      if (!p.ir_hash) return provenance_error("a cached artifact requires an ir_hash");
      if (!p.cache_valid) return provenance_error("a cached artifact must be cache-valid");
      break;
    case ProvenanceKind::IrProfile:
      if (!p.ir_hash) return provenance_error("an IR-profile artifact requires an ir_hash");
      if (p.cache_valid) return provenance_error("an IR-profile artifact is never cache-valid");
      break;
    case ProvenanceKind::ReferenceBuild:
      if (p.cache_valid) return provenance_error("a reference-build artifact is never cache-valid");
      break;
  }
  return {};
}

Result<IndexArtifact> assemble_artifact(std::shared_ptr<const ByteDfa> dfa,
                                        std::shared_ptr<const CanonicalVocabulary> vocabulary,
                                        const ArtifactProvenance& provenance, BindMode mode,
                                        std::shared_ptr<const DeltaIndex> delta_index,
                                        std::shared_ptr<const ByteTrie> trie,
                                        std::optional<PackedMaskTable> packed) {
  // Every handle is a parameter by value, so each is released on every failure path.
  if (dfa == nullptr || vocabulary == nullptr) {
    return fail(ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate,
                "artifact start state is out of range");
  }
  // An out-of-range start also reads as dead here. It never reaches the artifact, because the
  // bounds check further down refuses it before the flag is stored.
  const std::uint64_t state_count = dfa->state_count();
  const bool start_is_dead = dfa->start() == ByteDfa::kDead || dfa->start() >= state_count;

  IndexArtifact artifact;
  if (mode != BindMode::Packed) {
    // A failed multiplication counts as over the cap. For example, 1,000,000 states charge
    // 24,000,000 bytes, which is well under 268,435,456. The cap is passed from 11,184,811 states
    // on.
    const auto slot_bytes = checked_mul<std::uint64_t>(kRowSlotChargeBytes, state_count);
    if (!slot_bytes || *slot_bytes > kRowSlotArrayCap) {
      return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                  "lazy row slot array exceeds the size cap");
    }
    // The nothrow form of new turns an allocation failure into an InternalLimitExceeded result
    // rather than an exception. With zero states, the cache keeps a null slot array and a
    // slot_count of 0, and plain_verdicts answers that with an empty memo.
    auto cache = std::unique_ptr<LazyRowCache>(new (std::nothrow) LazyRowCache);
    if (cache != nullptr && state_count > 0) {
      cache->slots.reset(new (std::nothrow) RowSlot[static_cast<std::size_t>(state_count)]);
    }
    if (cache == nullptr || (state_count > 0 && cache->slots == nullptr)) {
      return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                  "lazy row slot array allocation failed");
    }
    // slot_count is set only after the array exists, so it never names more slots than were
    // allocated.
    cache->slot_count = state_count;
    artifact.row_cache = std::move(cache);
  }

  if (auto valid = validate_provenance(provenance); !valid) return fail(std::move(valid.error()));
  if (dfa->start() >= state_count) {
    return fail(ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate,
                "artifact start state is out of range");
  }
  // With a dead start the language is empty, so no accepting state is required. Otherwise the scan
  // stops at the first accepting state: with 3 states where only state 2 accepts, it makes three
  // is_accepting calls.
  if (!start_is_dead) {
    bool any_accepting = false;
    for (std::uint64_t s = 0; s < state_count && !any_accepting; ++s) {
      any_accepting = dfa->is_accepting(static_cast<std::uint32_t>(s));
    }
    if (!any_accepting) {
      return fail(ErrorCode::Malformed, Stage::ArtifactValidate,
                  "a non-empty-language artifact has no accepting state");
    }
  }

  // Exactly the parts of the mode; anything else handed in is released here.
  if (mode == BindMode::TrieDelta || mode == BindMode::ClassTrieDelta) {
    artifact.delta_index = std::move(delta_index);
  }
  if (mode == BindMode::Lazy) artifact.trie = std::move(trie);
  if (mode == BindMode::Packed) artifact.packed = std::move(packed);
  artifact.dfa = std::move(dfa);
  artifact.vocabulary = std::move(vocabulary);
  artifact.bind_mode = mode;
  // The provenance is copied, so the caller's record stays its own.
  artifact.provenance = provenance;
  artifact.start_is_dead = start_is_dead;
  return artifact;
}

Result<IndexArtifact> new_naive_artifact(ByteDfa dfa,
                                         std::shared_ptr<const CanonicalVocabulary> vocabulary,
                                         const ArtifactProvenance& provenance) {
  // The automaton moves into a shared handle. No delta index, trie or table is passed, because
  // Naive keeps none of them.
  auto shared = std::make_shared<const ByteDfa>(std::move(dfa));
  return assemble_artifact(std::move(shared), std::move(vocabulary), provenance, BindMode::Naive,
                           nullptr, nullptr, std::nullopt);
}

std::optional<PackedBindEstimate> packed_bind_estimate(std::uint64_t state_count,
                                                      std::uint64_t mask_width,
                                                      std::uint64_t max_walk_stack) noexcept {
  // Each step yields nothing once an earlier step has overflowed. For example, 1,000 states and a
  // mask width of 50,000 give 1,563 words per row and 1,563,000 words. The table is then 6,252,000
  // bytes, plus 71,680 fixed, plus 800 for a walk stack of 100, for 6,324,480 bytes in all.
  const auto words = checked_mul<std::uint64_t>(state_count, mask_words_for_width(mask_width));
  const auto table = words ? checked_mul<std::uint64_t>(4, *words) : std::nullopt;
  const auto with_fixed = table ? checked_add(*table, kPackedBindFixedBytes) : std::nullopt;
  const auto scratch = checked_mul<std::uint64_t>(8, max_walk_stack);
  const auto bytes =
      (with_fixed && scratch) ? checked_add<std::uint64_t>(*with_fixed, *scratch) : std::nullopt;
  if (!bytes) return std::nullopt;
  return PackedBindEstimate{*words, *bytes};
}

namespace {

// Lazy rows share the trie and the vocabulary's catalogue, which settles plain string text in bulk.
Result<IndexArtifact> bind_lazy(const VocabularyHandle& handle, std::shared_ptr<const ByteDfa> dfa,
                                const ArtifactProvenance& provenance, const BoundTrie& bound) {
  auto artifact = assemble_artifact(std::move(dfa), handle.canonical, provenance, BindMode::Lazy,
                                    nullptr, bound.trie, std::nullopt);
  // The catalogue is attached only when assembly succeeded; a failed assembly returns its error
  // unchanged.
  if (artifact) artifact->catalogue = get_or_build_structured_token_catalogue(handle);
  return artifact;
}

Result<IndexArtifact> bind_packed(const VocabularyHandle& handle,
                                  std::shared_ptr<const ByteDfa> dfa,
                                  const ArtifactProvenance& provenance, const BoundTrie& bound) {
  // bound.trie is non-null here, because bind_executable refuses a null trie before it dispatches
  // to this function.
  const ByteTrie& trie = *bound.trie;
  const std::uint64_t mask_width = handle.canonical->mask_width();
  const std::uint64_t words_per_row = mask_words_for_width(mask_width);
  const auto estimate = packed_bind_estimate(dfa->state_count(), mask_width, trie.max_walk_stack());
  if (!estimate) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                "packed mask matrix size overflows");
  }
  // The size cap is checked before the walk-work test, so an oversized table is refused outright
  // rather than declined to lazy rows.
  if (estimate->bytes > kPackedBindCapBytes) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                "packed mask table plus walk scratch exceeds the memory budget; select "
                "byte_trie_lazy");
  }
  // The table fits, but its fill would walk too long: every row is walked at bind time, and a
  // state that lets most tokens through walks most of the trie. Such a table is declined to
  // lazy rows, which walk only the states asked for.
  if (packed_walk_work(trie, *dfa, kPackedWalkWorkCap) > kPackedWalkWorkCap) {
    // No permit is held yet. The result is a Lazy artifact with the caller's provenance, even
    // though Packed was requested.
    return bind_lazy(handle, std::move(dfa), provenance, bound);
  }
  // The catalogue is fetched (built on the vocabulary's first use) before this bind holds a permit
  // of the gate its build takes one from.
  const auto catalogue = get_or_build_structured_token_catalogue(handle);
  // From here the permit is given back on every path: explicitly after assembly, or by its
  // destructor when a step fails.
  auto permit = acquire_memory_permit(vocab_build_gate(), estimate->bytes);
  if (!permit) return fail(std::move(permit.error()));

  PackedMaskTable table;
  table.words_per_row = words_per_row;
  // A resize failure is reported as an error rather than thrown. The permit already covers these
  // words, because the estimate counts them.
  if (!try_resize(table.words, static_cast<std::size_t>(estimate->words))) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                "packed mask matrix allocation failed");
  }
  if (auto filled = fill_packed_mask_table(trie, *dfa, table.words, words_per_row, mask_width,
                                           trie.max_walk_stack(), catalogue.get());
      !filled) {
    return fail(std::move(filled.error()));
  }
  // The table moves into the artifact. If assembly fails, the table is freed with the failed
  // result.
  auto artifact = assemble_artifact(std::move(dfa), handle.canonical, provenance, BindMode::Packed,
                                    nullptr, nullptr, std::move(table));
  // This release is reached whether assembly succeeded or failed, and the result carries either
  // outcome.
  release_memory_permit(std::move(*permit));
  return artifact;
}

}  // namespace

Result<IndexArtifact> bind_executable(const VocabularyHandle& handle,
                                      std::shared_ptr<const ByteDfa> dfa,
                                      const ArtifactProvenance& provenance, BindMode mode,
                                      const BoundTrie& bound) {
  // Both fingerprints must equal the handle's: the one the trie was fetched under, and the one
  // stamped inside the trie. A null trie is refused here, before any mode dispatch, so the packed
  // and lazy binds may dereference it.
  if (bound.fingerprint != handle.fingerprint) {
    return fail(ErrorCode::ArtifactMismatch, Stage::L4Bind,
                "bound trie does not match this vocabulary handle");
  }
  if (bound.trie == nullptr || bound.trie->fingerprint() != handle.fingerprint) {
    return fail(ErrorCode::ArtifactMismatch, Stage::L4Bind,
                "trie was built from a different vocabulary than the one being bound");
  }
  switch (mode) {
    case BindMode::Lazy:
      return bind_lazy(handle, std::move(dfa), provenance, bound);
    case BindMode::Packed:
      return bind_packed(handle, std::move(dfa), provenance, bound);
    default:
      break;
  }
  // Every other mode reaches the delta-index build, and that build's error is passed through
  // unchanged.
  auto index = build_delta_index(*dfa, *bound.trie, mode, provenance);
  if (!index) return fail(std::move(index.error()));
  // The index moves into a shared handle so that assembly can keep it for the delta modes and
  // release it for any other mode.
  auto shared = std::make_shared<const DeltaIndex>(std::move(*index));
  return assemble_artifact(std::move(dfa), handle.canonical, provenance, mode, std::move(shared),
                           nullptr, std::nullopt);
}

std::uint64_t artifact_retained_bytes(const IndexArtifact& a) noexcept {
  std::uint64_t total = 0;
  if (a.row_cache != nullptr) {
    // The row cache is charged its whole current budget (byte_limit), not the bytes its rows hold
    // now. So the charge is the ceiling the cache may grow to. For example, with 1,000 states and
    // the default budget, the charge is 24,000 bytes plus the stripes plus 67,108,864.
    total = sat_add(total, sat_mul(kRowSlotChargeBytes, a.row_cache->slot_count));
    total = sat_add(total, kRowSlotStripeBytes);  // the fill locks, a fixed part of every cache
    total = sat_add(total, a.row_cache->byte_limit.load(std::memory_order_relaxed));
  }
  if (a.trie != nullptr) {
    const ByteTrie& t = *a.trie;
    // The trie's four u32 arrays are charged 4 bytes per element, and its edge labels 2 bytes
    // each. Leaf token ids are counted by their reserved size rather than their used size.
    const std::uint64_t u32s =
        sat_add(sat_add(t.node_edge_offsets().size(), t.node_leaf_offsets().size()),
                sat_add(t.edge_targets().size(), t.leaf_token_ids_reserved()));
    total = sat_add(total, sat_add(sat_mul(4, u32s), sat_mul(2, t.edge_labels().size())));
  }
  if (a.dfa != nullptr) total = sat_add(total, detail::byte_dfa_retained_bytes(*a.dfa));
  // Each packed word is charged 4 bytes.
  if (a.packed) total = sat_add(total, sat_mul(4, a.packed->words.size()));
  if (a.delta_index != nullptr) {
    std::uint64_t pairs = 0;
    for (const auto& row : a.delta_index->rows) pairs = sat_add(pairs, row.size());
    // Each delta row is charged 24 bytes, plus 8 bytes per pair. For example, 10 rows holding 50
    // pairs in all charge 240 + 400 = 640 bytes.
    total = sat_add(total, sat_add(sat_mul(24, a.delta_index->rows.size()), sat_mul(8, pairs)));
  }
  return total;
}

}  // namespace velquarix
