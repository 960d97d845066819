#pragma once
// The byte-sorted token store that every vocabulary build produces, and the token map that
// tokenizer intake hands to the token-map build.
//
// A vocabulary is keyed by distinct token byte strings, not by ids: one byte string may carry
// several ids, one id belongs to at most one byte string (checked when the store is finished into
// a canonical vocabulary). All token bytes live in one blob and all ids in one array, addressed by
// 32-bit offsets, so a record costs 16 bytes plus its data.
//
// Invariants of a PreparedVocabulary (kept by append_prepared_record, the one way records are
// added):
//  1. Records are back to back: record k's byte range starts where record k-1's ends, and likewise
//     its id range; the first starts at 0. The blob and the id array hold no gaps.
//  2. The blob and the id array each hold at most 4,294,967,295 elements.
//  3. Builders append records in ascending bytewise order (common prefix compared as unsigned
//     bytes, then shorter first), so no two records hold equal bytes, and each record's ids
//     ascend. append_prepared_record does not check this order; the builders guarantee it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

// The largest offset a record may hold: both the blob and the id array are addressed by u32.
inline constexpr std::uint64_t kMaxPreparedOffset = 4'294'967'295ULL;

// One distinct token byte string and its ids: half-open ranges into the blob and the id array.
struct TokenRecord {
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  std::uint32_t id_start = 0;
  std::uint32_t id_end = 0;
  friend bool operator==(const TokenRecord&, const TokenRecord&) = default;
};

struct PreparedVocabulary {
  std::vector<std::uint8_t> blob;    // every record's bytes, in record order
  std::vector<TokenRecord> records;  // ascending bytewise order, distinct bytes
  std::vector<std::uint32_t> ids;    // each record's ids, ascending within the record
};

// A tokenizer definition's tokens: non-empty byte string -> non-empty list of distinct ids, and
// the EOS id, which is never a key's id. Keys come from the caller, so the map hashes under the
// process key; its iteration order means nothing and never reaches a result.
struct TokenMap {
  using Map = std::unordered_map<std::string, std::vector<std::uint32_t>, SeededStringHash,
                                 std::equal_to<>>;
  Map tokens;
  std::uint32_t eos_token_id = 0;
};

// The bytes and the ids of one record.
struct RecordSlices {
  std::span<const std::uint8_t> bytes;
  std::span<const std::uint32_t> ids;
};

// The slices of record `index`. The index must be below the record count and the record must lie
// inside the arrays; callers pass only indices they iterate below the count, so a violation is a
// programming error (asserted in debug builds).
[[nodiscard]] RecordSlices record_slices(const PreparedVocabulary& prepared,
                                         std::size_t index) noexcept;

// Bytes of a slice as text, for comparisons and hashing.
[[nodiscard]] inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends one record at the end of the three arrays. The callers reserve the arrays at their final
// sizes beforehand, so this never reallocates. Fails (InternalLimitExceeded, L4Bind) when the blob
// or the id array would pass the 32-bit addressable range.
[[nodiscard]] Result<void> append_prepared_record(std::vector<std::uint8_t>& blob,
                                                  std::vector<std::uint32_t>& ids,
                                                  std::vector<TokenRecord>& records,
                                                  std::span<const std::uint8_t> token_bytes,
                                                  std::span<const std::uint32_t> token_ids);

// Lays a token map out as a prepared vocabulary: keys sorted bytewise, each record's ids sorted
// ascending (neither merged nor de-duplicated). The map is only read.
[[nodiscard]] Result<PreparedVocabulary> prepare_from_token_map(const TokenMap& map);

// Bytewise order of token byte strings: common prefix as unsigned bytes, then shorter first.
[[nodiscard]] inline bool token_bytes_less(std::string_view a, std::string_view b) noexcept {
  return a < b;  // char_traits<char>::compare is memcmp, which compares unsigned bytes
}

}  // namespace velquarix
