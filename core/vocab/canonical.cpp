/*
 * Turns a prepared vocabulary into its canonical form. A buffered BLAKE3 hash over every record's
 * byte length, bytes, id count and ids, then the EOS id, gives the fingerprint. The mask width
 * follows from the largest id, the EOS id and an optional logits size. An id index, either a dense
 * table or an open-addressed map chosen by memory cost, records which record holds each id and
 * rejects an id held by two records. make_vocabulary_handle wraps the result in shared pointers
 * beside its fingerprint.
 */
#include "core/vocab/canonical.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {
namespace {

[[nodiscard]] std::unexpected<EngineError> limit_error(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, message);
}

// Feeds the hasher through a small buffer: a vocabulary has hundreds of thousands of short
// records, and one hasher call per field would cost more than the hashing itself.
class BufferedHasher {
 public:
  void put_u64(std::uint64_t v) noexcept {
    std::uint8_t le[8];
    // Fields go in little-endian order, so the fingerprint does not depend on the host's byte
    // order.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put(le, 8);
  }
  void put_u32(std::uint32_t v) noexcept {
    std::uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put(le, 4);
  }
  void put(const std::uint8_t* data, std::size_t len) noexcept {
    // With 4090 bytes buffered, an 8-byte field flushes first and then lands at the buffer's
    // start; data longer than the whole buffer bypasses it after the flush.
    if (len > kSize - used_) {
      flush();
      if (len > kSize) {
        hasher_.update(data, len);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, len);
    used_ += len;
  }
  [[nodiscard]] Digest32 finish() noexcept {
    flush();
    return hasher_.finalize();
  }

 private:
  static constexpr std::size_t kSize = 4096;
  void flush() noexcept {
    if (used_ > 0) hasher_.update(buffer_, used_);
    used_ = 0;
  }
  Blake3Hasher hasher_;
  std::uint8_t buffer_[kSize];
  std::size_t used_ = 0;
};

// Slot of `id` in a table of `slot_count` slots: the keyed hash scaled into range by a
// multiply-high, so the table need not be a power of two.
[[nodiscard]] std::size_t home_slot(std::uint32_t id, std::size_t slot_count) noexcept {
  const std::uint64_t h = seeded_mix(0x766f6361625f6964ULL, id);
  // The top 64 bits of h * slot_count fall in [0, slot_count): h = 2^63 with 10 slots gives slot
  // 5.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slot_count) >> 64);
}

// A slot packs its record in the high 32 bits and its id in the low 32; a free slot has kNone as
// its record and id 0.
constexpr std::uint64_t kFreeSlot = std::uint64_t{IdIndex::kNone} << 32;

}  // namespace

std::uint32_t IdIndex::sparse_record_of(std::uint32_t id) const noexcept {
  const std::size_t n = slots_.size();
  if (n == 0) return kNone;
  // At most half the slots are taken, so the probe always meets a free slot.
  for (std::size_t i = home_slot(id, n);; i = (i + 1 == n) ? 0 : i + 1) {
    const std::uint64_t slot = slots_[i];
    const auto record = static_cast<std::uint32_t>(slot >> 32);
    // Reaching a free slot ends the probe chain, so the id was never assigned.
    if (record == kNone) return kNone;
    if (static_cast<std::uint32_t>(slot) == id) return record;
  }
}

// Linear probing with wrap-around; true when the id is newly placed or already holds this same
// record, false when it holds another. Expects slots_ to be sized, which build_id_index does
// before any call.
bool IdIndex::sparse_assign(std::uint32_t id, std::uint32_t record) noexcept {
  const std::size_t n = slots_.size();
  for (std::size_t i = home_slot(id, n);; i = (i + 1 == n) ? 0 : i + 1) {
    const std::uint64_t slot = slots_[i];
    const auto held = static_cast<std::uint32_t>(slot >> 32);
    if (held == kNone) {
      slots_[i] = (std::uint64_t{record} << 32) | id;
      return true;
    }
    if (static_cast<std::uint32_t>(slot) == id) return held == record;
  }
}

Result<IdIndex> build_id_index(const PreparedVocabulary& prepared, std::uint32_t largest_id) {
  IdIndex index;
  const std::uint64_t d = prepared.ids.size();
  if (d == 0) return index;  // no record holds an id: dense and empty

  const auto cost_of_map = checked_mul<std::uint64_t>(24, d);
  const std::uint64_t cost_of_table = 4 * (std::uint64_t{largest_id} + 1);
  // Dense when the map would cost at least the table, or its cost overflows: 1000 ids up to id
  // 5000 cost 24000 against 20004, so dense; up to id 100000 the table costs 400004, so a
  // 2000-slot map is used.
  index.dense_ = !cost_of_map || *cost_of_map >= cost_of_table;
  if (index.dense_) {
    if (!try_resize(index.table_, std::size_t{largest_id} + 1, IdIndex::kNone)) {
      return limit_error("id-index dense table");
    }
  } else {
    // Two slots per id: never more than half full, 16 bytes per id against a map's 24.
    if (!try_resize(index.slots_, static_cast<std::size_t>(2 * d), kFreeSlot)) {
      return limit_error("id-index sparse map allocation failed");
    }
  }

  const std::size_t record_count = prepared.records.size();
  for (std::size_t r = 0; r < record_count; ++r) {
    if (r > kMaxPreparedOffset) return limit_error("record index exceeds u32");
    const auto record = static_cast<std::uint32_t>(r);
    const TokenRecord& rec = prepared.records[r];
    for (std::uint32_t k = rec.id_start; k < rec.id_end; ++k) {
      const std::uint32_t id = prepared.ids[k];
      bool consistent;
      if (index.dense_) {
        std::uint32_t& slot = index.table_[id];
        // An id seen again in the same record is accepted; the table is indexed by id, which the
        // caller's largest_id bounds.
        consistent = slot == IdIndex::kNone || slot == record;
        slot = record;
      } else {
        consistent = index.sparse_assign(id, record);
      }
      if (!consistent) {
        return fail(ErrorCode::MalformedTokenizer, Stage::ArtifactValidate,
                    "one token id maps to two different byte sequences");
      }
    }
  }
  return index;
}

Result<CanonicalVocabulary> finish_canonical_vocabulary(
    PreparedVocabulary prepared, std::uint32_t eos_token_id,
    std::optional<std::uint64_t> logits_vocab_size) {
  BufferedHasher hasher;
  std::uint32_t largest_id = 0;
  const std::size_t record_count = prepared.records.size();
  for (std::size_t r = 0; r < record_count; ++r) {
    const auto [bytes, ids] = record_slices(prepared, r);
    // Lengths are hashed before contents, so splitting the same bytes between records in another
    // way changes the digest.
    hasher.put_u64(bytes.size());
    hasher.put(bytes.data(), bytes.size());
    hasher.put_u64(ids.size());
    for (const std::uint32_t id : ids) {
      hasher.put_u32(id);
      largest_id = std::max(largest_id, id);
    }
  }
  hasher.put_u32(eos_token_id);
  const Digest32 fingerprint = hasher.finish();

  const bool has_ids = !prepared.ids.empty();
  // With largest id 49999 and EOS 50000, s is 50000 and width 50001; a logits size of 50257 widens
  // it, while 50000 or less is refused. The logits size is not hashed into the fingerprint.
  const std::uint64_t s = has_ids ? std::max(largest_id, eos_token_id) : eos_token_id;
  std::uint64_t width = s + 1;
  if (logits_vocab_size) {
    if (*logits_vocab_size <= s) {
      return limit_error("explicit logits vocab size is smaller than the largest token/EOS id");
    }
    width = *logits_vocab_size;
  }
  if (width > MAX_MASK_TOKENS) return limit_error("mask width exceeds the token-id cap");

  auto index = build_id_index(prepared, largest_id);
  if (!index) return std::unexpected(std::move(index.error()));
  return CanonicalVocabulary(std::move(prepared), std::move(*index), width, fingerprint,
                             eos_token_id);
}

VocabularyHandle make_vocabulary_handle(CanonicalVocabulary vocabulary) {
  VocabularyHandle handle;
  // Read before the move below empties vocabulary.
  handle.fingerprint = vocabulary.fingerprint();
  handle.canonical = std::make_shared<const CanonicalVocabulary>(std::move(vocabulary));
  handle.catalogue_cell = std::make_shared<const CatalogueCell>();
  return handle;
}

}  // namespace velquarix
