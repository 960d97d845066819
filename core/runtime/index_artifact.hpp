#pragma once
// IndexArtifact: one ByteDfa bound to one vocabulary in one BindMode, the immutable object behind
// every index handle and every byte-DFA session. It answers, for any automaton state, which token
// ids may come next (core/runtime/mask_serving.hpp).
//
// Which optional parts an artifact holds follows from its mode, and from nothing else:
//
//   mode            row_cache  delta_index  trie  packed
//   Naive               x
//   TrieDelta           x           x
//   Lazy                x                     x
//   Packed                                           x
//   ClassTrieDelta      x           x
//
// `assemble_artifact`, the one way an artifact is made, keeps exactly those parts: a piece handed
// to it that its mode does not use is released, and a missing piece the mode needs is answered at
// serving time by that mode's error (or, for a missing packed table, by all-zero rows).
// `bind_executable` adds one more part to a Lazy artifact after assembly: the vocabulary's
// structured token catalogue (null when the vocabulary has none), which settles the plain tokens
// of string rows in bulk (core/index/catalogue_row.hpp); an artifact without it serves the same
// rows by the full walk.
//
// Invariants of every assembled artifact:
//  1. The start state is below `state_count`.
//  2. `start_is_dead` is true exactly when the start state is the dead state (the empty language).
//  3. An artifact whose language is not empty has at least one accepting state.
//  4. The provenance passes `validate_provenance`.
//  5. The optional parts are exactly those of the table above.
//
// Only the row cache changes after assembly (atomics and once-filled slots), so an artifact is
// shared freely between threads as std::shared_ptr<const IndexArtifact>. The row cache is held
// through a pointer so that serving through a const artifact may fill it.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/index/bind_mode.hpp"
#include "core/index/catalogue_row.hpp"
#include "core/index/delta_index.hpp"
#include "core/index/trie.hpp"
#include "core/mask/bitmask.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

// The row budget of a fresh row cache (64 MiB).
inline constexpr std::uint64_t kLazyRowByteLimit = 67'108'864;
// The bytes each row slot is charged, and the cap on the whole slot array (256 MiB).
inline constexpr std::uint64_t kRowSlotChargeBytes = 24;
inline constexpr std::uint64_t kRowSlotArrayCap = 268'435'456;
// The fixed cap on a packed bind's estimate (table + walk scratch); it does not follow the
// configured vocabulary-build gate.
inline constexpr std::uint64_t kPackedBindCapBytes = 268'435'456;
// The fixed part of a packed bind's estimate: the walk scratch's memo and bookkeeping.
inline constexpr std::uint64_t kPackedBindFixedBytes = 71'680;
// The most walk work a packed bind's fill may cost, in the weighted units of packed_walk_work
// (core/index/walk_work.hpp, about 4 ns each at most): some 0.4 s. A table whose fill would cost
// more is not filled; the bind declines to lazy rows, computed on request.
inline constexpr std::uint64_t kPackedWalkWorkCap = 100'000'000;

// What a filled slot owns: the cached row (Cached) or the stored failure (Failed). Failures are
// rare, so the error sits behind a pointer of its own and a cached row's payload stays small.
struct RowSlotPayload {
  std::shared_ptr<const TokenMask> row;      // Cached
  std::unique_ptr<const EngineError> error;  // Failed
};

// The once-filled cell of one state's lazy row. A slot is empty until its initialiser finishes,
// then holds for the artifact's lifetime one of: a cached row, a failure, or "uncached" (the row
// budget had no room; the row is computed again on every request).
//
// One outcome of the initialiser is no outcome: a refused serving permit hands the refusal to the
// caller that ran it and leaves the slot empty, and the callers that were waiting then find it
// empty and run the initialiser themselves. So filling is a mutex and condition variable protocol
// rather than a once-flag; the mutex and condition variable are not the slot's own but one of the
// row cache's lock stripes (LazyRowCache::stripe_of), which keeps the slot at the bytes the slot
// array is charged. `fill_` is written under the stripe's mutex and published with release order,
// so a reader that finds a filled slot reads `words_` and `payload_` without taking the lock.
class RowSlot {
 public:
  enum class Fill : std::uint8_t { Empty, Building, Cached, Failed, Uncached };

  RowSlot() = default;
  RowSlot(const RowSlot&) = delete;
  RowSlot& operator=(const RowSlot&) = delete;

  // The fill state as last published (acquire order).
  [[nodiscard]] Fill fill() const noexcept { return fill_.load(std::memory_order_acquire); }
  // The cached row; non-null once fill() is Cached, for the artifact's lifetime.
  [[nodiscard]] const std::shared_ptr<const TokenMask>* row() const noexcept {
    return payload_ != nullptr && payload_->row != nullptr ? &payload_->row : nullptr;
  }
  // The cached row's words (row()->words.data()), kept beside the fill state so that serving a
  // cached row reads the slot and then the words; valid once fill() is Cached.
  [[nodiscard]] const std::uint32_t* cached_words() const noexcept { return words_; }
  // The state's plain-row verdict cell (core/index/catalogue_row.hpp): judged once, kept in the
  // slot's otherwise unused bytes, so it costs nothing beyond the slot's charge.
  [[nodiscard]] std::atomic<std::uint32_t>& plain_verdict() noexcept { return plain_verdict_; }
  // The stored failure; non-null once fill() is Failed.
  [[nodiscard]] const EngineError* error() const noexcept {
    return payload_ != nullptr ? payload_->error.get() : nullptr;
  }

 private:
  friend struct RowSlotAccess;
  std::atomic<Fill> fill_{Fill::Empty};
  std::atomic<std::uint32_t> plain_verdict_{0};
  const std::uint32_t* words_ = nullptr;
  std::unique_ptr<const RowSlotPayload> payload_;
};

static_assert(sizeof(RowSlot) <= kRowSlotChargeBytes, "a row slot outgrew its charged bytes");

// A mutex and condition variable shared by the slots of one stripe: a slot's initialiser takes it
// only to mark the slot Building and to publish the outcome, never while it computes, so slots of
// one stripe fill concurrently; their waiters share the condition variable and each waits on its
// own slot's fill state.
struct RowSlotStripe {
  std::mutex mutex;
  std::condition_variable filled;
};

// The number of lock stripes of a row cache, and what they occupy: a fixed part of every row
// cache, charged with it (artifact_retained_bytes).
inline constexpr std::size_t kRowSlotStripeCount = 64;
inline constexpr std::uint64_t kRowSlotStripeBytes = sizeof(RowSlotStripe) * kRowSlotStripeCount;

// The per-state row cache of every non-packed artifact.
struct LazyRowCache {
  std::unique_ptr<RowSlot[]> slots;  // one per automaton state
  std::uint64_t slot_count = 0;
  // Bytes reserved by cached rows; a row costs 4 x words_per_row + 64.
  std::atomic<std::uint64_t> cached_bytes{0};
  std::atomic<std::uint64_t> byte_limit{kLazyRowByteLimit};
  std::array<RowSlotStripe, kRowSlotStripeCount> stripes;

  // The plain-row verdicts kept in the slots (see RowSlot).
  [[nodiscard]] PlainVerdictMemo plain_verdicts() noexcept;

  // The stripe that guards the fill of `state`'s slot.
  [[nodiscard]] RowSlotStripe& stripe_of(std::uint64_t state) noexcept {
    return stripes[state % kRowSlotStripeCount];
  }
};

// A trie with the vocabulary fingerprint under which it was fetched from a trie cache.
struct BoundTrie {
  std::shared_ptr<const ByteTrie> trie;
  Digest32 fingerprint{};
};

struct IndexArtifact {
  std::unique_ptr<LazyRowCache> row_cache;                // every mode but Packed
  std::shared_ptr<const DeltaIndex> delta_index;          // TrieDelta, ClassTrieDelta
  std::shared_ptr<const ByteTrie> trie;                   // Lazy
  // Lazy: the vocabulary's structured token catalogue, which settles the plain tokens of string
  // rows in bulk; null when the vocabulary has none (every row is then the full walk).
  std::shared_ptr<const StructuredTokenCatalogue> catalogue;
  std::optional<PackedMaskTable> packed;                  // Packed
  std::shared_ptr<const ByteDfa> dfa;                     // never null
  std::shared_ptr<const CanonicalVocabulary> vocabulary;  // never null: width and token bytes
  BindMode bind_mode = BindMode::Naive;
  ArtifactProvenance provenance;
  bool start_is_dead = false;

  // ceil(mask width / 32): the words of every row this artifact serves.
  [[nodiscard]] std::uint64_t words_per_row() const noexcept {
    return mask_words_for_width(vocabulary->mask_width());
  }
  [[nodiscard]] std::uint64_t state_count() const noexcept { return dfa->state_count(); }
};

// The size of a packed bind: the table's words (state_count x ceil(mask_width / 32)) and the bytes
// it is checked against and charges, 4 x words + kPackedBindFixedBytes + 8 x max_walk_stack.
struct PackedBindEstimate {
  std::uint64_t words = 0;
  std::uint64_t bytes = 0;
};

// The estimate of a packed bind; none when a step overflows u64. The one rule shared by the packed
// bind's refusal and by every choice between Packed and Lazy made before binding.
[[nodiscard]] std::optional<PackedBindEstimate> packed_bind_estimate(
    std::uint64_t state_count, std::uint64_t mask_width, std::uint64_t max_walk_stack) noexcept;

// The seven provenance checks, in order; the first failure is returned (ProvenanceIncomplete,
// ArtifactValidate).
[[nodiscard]] Result<void> validate_provenance(const ArtifactProvenance& provenance);

// Assembles an artifact from the given pieces, keeping those of `mode` (see the table above);
// on failure every piece is released. Checks, in order: the row slot array (size cap, then a
// fallible allocation; not in Packed mode), the provenance, the start state, an accepting state
// unless the start is dead. A null automaton or vocabulary fails as an out-of-range start.
[[nodiscard]] Result<IndexArtifact> assemble_artifact(
    std::shared_ptr<const ByteDfa> dfa, std::shared_ptr<const CanonicalVocabulary> vocabulary,
    const ArtifactProvenance& provenance, BindMode mode,
    std::shared_ptr<const DeltaIndex> delta_index, std::shared_ptr<const ByteTrie> trie,
    std::optional<PackedMaskTable> packed);

// A Naive artifact of `dfa`, which moves into a new shared handle.
[[nodiscard]] Result<IndexArtifact> new_naive_artifact(
    ByteDfa dfa, std::shared_ptr<const CanonicalVocabulary> vocabulary,
    const ArtifactProvenance& provenance);

// Binds `dfa` to the handle's vocabulary in `mode`. The fingerprint checks come first, whatever
// the mode: the bound trie's fingerprint, then the fingerprint stamped in the trie (a null trie
// fails as the latter). Lazy shares the trie and the vocabulary's catalogue (built on the
// vocabulary's first use, under a vocab_build_gate permit of its own). Packed estimates table +
// scratch and refuses an estimate above kPackedBindCapBytes before taking any permit; a fill whose
// walk work passes kPackedWalkWorkCap is declined, and the artifact is assembled Lazy instead (as
// the adaptive rule declines a table past its budget). Otherwise it fetches the catalogue the same
// way, then holds a vocab_build_gate permit of exactly the estimate (released on every path) while
// it allocates a zeroed table fallibly and fills it with the catalogue's help. TrieDelta and
// ClassTrieDelta build a delta index; Naive is refused by that build.
[[nodiscard]] Result<IndexArtifact> bind_executable(const VocabularyHandle& handle,
                                                    std::shared_ptr<const ByteDfa> dfa,
                                                    const ArtifactProvenance& provenance,
                                                    BindMode mode, const BoundTrie& trie);

// What the artifact cache charges for `artifact`, saturating: the row cache at 24 bytes a slot
// plus its lock stripes (kRowSlotStripeBytes) plus its whole current row budget, the trie's arrays,
// the automaton's tables, the packed words and the delta rows, each by the element counts as
// allocated.
[[nodiscard]] std::uint64_t artifact_retained_bytes(const IndexArtifact& artifact) noexcept;

}  // namespace velquarix
