#pragma once
// CanonicalVocabulary: the immutable vocabulary that tries, mask tables, catalogues and sessions
// read, and VocabularyHandle, the form in which every vocabulary-taking operation receives it.
//
// A canonical vocabulary is made once, by finish_canonical_vocabulary, from a prepared vocabulary
// (core/vocab/prepared.hpp) and never changes; it is shared read-only through
// std::shared_ptr<const CanonicalVocabulary>.
//
// Invariants (established by finish_canonical_vocabulary):
//  1. The token store keeps the invariants of PreparedVocabulary: distinct byte strings in
//     ascending bytewise order, ids ascending within a record.
//  2. Every id maps to exactly one record, and the id index maps each id to that record.
//  3. The EOS id is in no record and not in the index.
//  4. mask_width > max(largest id, EOS id) and mask_width <= MAX_MASK_TOKENS.
//  5. fingerprint = BLAKE3 over the records in order, each fed as (byte length u64 LE, bytes,
//     id count u64 LE, ids u32 LE each), then the EOS id u32 LE. The mask width is not part of
//     it, and since the order is canonical, the same tokens in any order or grouping give the
//     same fingerprint.
//
// The id index is a dense table (4 bytes per slot up to the largest id) or an open-addressing
// hash map keyed under the process key (two 8-byte slots per id, so at most half full: 16 bytes
// per id), whichever the cost rule picks: the table whenever 24 bytes per id cost at least as much
// as 4 bytes per slot.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/once_cell.hpp"
#include "core/vocab/prepared.hpp"

namespace velquarix {

// The largest mask width: token ids stay below it.
inline constexpr std::uint64_t MAX_MASK_TOKENS = 2'097'152;

// Token id -> record index, dense or sparse.
class IdIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  IdIndex() = default;  // dense and empty

  [[nodiscard]] bool is_dense() const noexcept { return dense_; }
  // The record holding `id`, or kNone. The dense form is inline: a session step asks once per
  // token, and a plain index load must not turn into a call that returns through memory.
  [[nodiscard]] std::uint32_t record_of(std::uint32_t id) const noexcept {
    if (dense_) return id < table_.size() ? table_[id] : kNone;
    return sparse_record_of(id);
  }
  // The record holding `id`, or nothing.
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint32_t id) const noexcept {
    const std::uint32_t record = record_of(id);
    if (record == kNone) return std::nullopt;
    return record;
  }
  // Dense form: one slot per id up to the largest, kNone where no record holds the id. Empty in
  // the sparse form.
  [[nodiscard]] std::span<const std::uint32_t> dense_table() const noexcept { return table_; }

 private:
  friend Result<IdIndex> build_id_index(const PreparedVocabulary& prepared,
                                        std::uint32_t largest_id);
  [[nodiscard]] std::uint32_t sparse_record_of(std::uint32_t id) const noexcept;
  // Sparse insert of a new id or the same mapping again; false when the id already maps
  // elsewhere. Requires a free slot, which the sizing guarantees.
  [[nodiscard]] bool sparse_assign(std::uint32_t id, std::uint32_t record) noexcept;

  bool dense_ = true;
  std::vector<std::uint32_t> table_;
  // Sparse slots: id in the low 32 bits, record in the high 32 bits; record kNone marks a free
  // slot (record indices stay below 2^32 - 1 because the record count does).
  std::vector<std::uint64_t> slots_;
};

// Builds the id index of `prepared` (every id at most `largest_id`) by the cost rule, and checks
// that no id sits on two records. Exposed for finish_canonical_vocabulary; nothing else calls it.
[[nodiscard]] Result<IdIndex> build_id_index(const PreparedVocabulary& prepared,
                                             std::uint32_t largest_id);

class CanonicalVocabulary {
 public:
  CanonicalVocabulary(CanonicalVocabulary&&) noexcept = default;
  CanonicalVocabulary& operator=(CanonicalVocabulary&&) noexcept = default;
  CanonicalVocabulary(const CanonicalVocabulary&) = delete;
  CanonicalVocabulary& operator=(const CanonicalVocabulary&) = delete;

  [[nodiscard]] const PreparedVocabulary& prepared() const noexcept { return prepared_; }
  [[nodiscard]] const IdIndex& id_index() const noexcept { return id_index_; }
  [[nodiscard]] std::size_t record_count() const noexcept { return prepared_.records.size(); }
  // The number of ordinary token ids (the length of the id array).
  [[nodiscard]] std::size_t id_count() const noexcept { return prepared_.ids.size(); }
  // The number of token-id slots in a mask row.
  [[nodiscard]] std::uint64_t mask_width() const noexcept { return mask_width_; }
  [[nodiscard]] std::uint32_t eos_token_id() const noexcept { return eos_token_id_; }
  [[nodiscard]] const Digest32& fingerprint() const noexcept { return fingerprint_; }

 private:
  friend Result<CanonicalVocabulary> finish_canonical_vocabulary(
      PreparedVocabulary prepared, std::uint32_t eos_token_id,
      std::optional<std::uint64_t> logits_vocab_size);
  CanonicalVocabulary(PreparedVocabulary prepared, IdIndex id_index, std::uint64_t mask_width,
                      const Digest32& fingerprint, std::uint32_t eos_token_id) noexcept
      : prepared_(std::move(prepared)),
        id_index_(std::move(id_index)),
        mask_width_(mask_width),
        fingerprint_(fingerprint),
        eos_token_id_(eos_token_id) {}

  PreparedVocabulary prepared_;
  IdIndex id_index_;
  std::uint64_t mask_width_ = 0;
  Digest32 fingerprint_{};
  std::uint32_t eos_token_id_ = 0;
};

// Fingerprint and largest id in one pass, the mask width, the id index. On failure the prepared
// vocabulary is released. Errors are InternalLimitExceeded at L4Bind, except an id on two byte
// strings: MalformedTokenizer at ArtifactValidate.
[[nodiscard]] Result<CanonicalVocabulary> finish_canonical_vocabulary(
    PreparedVocabulary prepared, std::uint32_t eos_token_id,
    std::optional<std::uint64_t> logits_vocab_size);

// The bytes of token `id`, or nothing when no record holds it (always nothing for the EOS id).
// Inline, as every session step asks it once.
[[nodiscard]] inline std::optional<std::span<const std::uint8_t>> lookup_token_bytes(
    const CanonicalVocabulary& vocabulary, std::uint32_t id) noexcept {
  // The builds keep the EOS id out of every record; the test makes that hold even for a token map
  // whose producer broke its promise.
  if (id == vocabulary.eos_token_id()) return std::nullopt;
  const std::uint32_t record = vocabulary.id_index().record_of(id);
  if (record == IdIndex::kNone) return std::nullopt;
  const PreparedVocabulary& prepared = vocabulary.prepared();
  const TokenRecord& r = prepared.records[record];
  return std::span<const std::uint8_t>(prepared.blob.data() + r.byte_start,
                                       r.byte_end - r.byte_start);
}

// The structured token catalogue is built on first structured use, elsewhere; a handle only
// carries the cell that will hold it.
struct StructuredTokenCatalogue;

// Filled at most once; a null pointer in a filled cell means the catalogue's build failed and the
// vocabulary has none, for good.
using CatalogueCell = OnceCell<std::shared_ptr<const StructuredTokenCatalogue>>;

// What every vocabulary-taking operation receives. Copies share both referents.
struct VocabularyHandle {
  std::shared_ptr<const CanonicalVocabulary> canonical;
  std::shared_ptr<const CatalogueCell> catalogue_cell;
  Digest32 fingerprint{};  // a copy of canonical->fingerprint(), the trie cache's key
};

// Wraps a freshly finished vocabulary in a new shared reference with an empty catalogue cell.
// The two small allocations are ordinary ones.
[[nodiscard]] VocabularyHandle make_vocabulary_handle(CanonicalVocabulary vocabulary);

}  // namespace velquarix
