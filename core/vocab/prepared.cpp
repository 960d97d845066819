/*
 * Builds a prepared vocabulary from a token map. It sorts the map's entries into bytewise order
 * with the pre-key sort, sums the byte and id totals with overflow checks, and reserves the blob,
 * id and record arrays at their final sizes. It then appends one record per token in sorted order
 * and sorts that record's ids ascending. record_slices reads a record back as spans into the blob
 * and the id array. Every error this file returns is InternalLimitExceeded at L4Bind.
 */
#include "core/vocab/prepared.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/vocab/pre_key_sort.hpp"

namespace velquarix {
namespace {

[[nodiscard]] std::unexpected<EngineError> limit_error(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, message);
}

constexpr std::string_view kBlobRange = "prepared vocabulary blob exceeds the addressable range";
constexpr std::string_view kIdRange = "prepared vocabulary id array exceeds the addressable range";

}  // namespace

// The asserts check that the index and both ranges lie inside the arrays; with assertions compiled
// out an out-of-range record is not caught here.
RecordSlices record_slices(const PreparedVocabulary& prepared, std::size_t index) noexcept {
  assert(index < prepared.records.size());
  const TokenRecord& r = prepared.records[index];
  assert(r.byte_start <= r.byte_end && r.byte_end <= prepared.blob.size());
  assert(r.id_start <= r.id_end && r.id_end <= prepared.ids.size());
  return {
      std::span<const std::uint8_t>(prepared.blob).subspan(r.byte_start, r.byte_end - r.byte_start),
      std::span<const std::uint32_t>(prepared.ids).subspan(r.id_start, r.id_end - r.id_start)};
}

Result<void> append_prepared_record(std::vector<std::uint8_t>& blob,
                                    std::vector<std::uint32_t>& ids,
                                    std::vector<TokenRecord>& records,
                                    std::span<const std::uint8_t> token_bytes,
                                    std::span<const std::uint32_t> token_ids) {
  const std::uint64_t s = blob.size();
  // The sum is tested as size > limit - s rather than s + size > limit, so it cannot wrap. Testing
  // s first keeps the subtraction from going below zero.
  if (s > kMaxPreparedOffset || token_bytes.size() > kMaxPreparedOffset - s) {
    return limit_error(kBlobRange);
  }
  const std::uint64_t t = ids.size();
  if (t > kMaxPreparedOffset || token_ids.size() > kMaxPreparedOffset - t) {
    return limit_error(kIdRange);
  }
  // The callers reserved every array at its final size, so none of these reallocates; a record
  // beyond the reservation would be a builder's fault, and the vector still grows correctly.
  blob.insert(blob.end(), token_bytes.begin(), token_bytes.end());
  ids.insert(ids.end(), token_ids.begin(), token_ids.end());
  // Each record covers [s, new size) in the blob and [t, new size) in the ids. A record's ranges
  // therefore begin where the previous record's end, in append order.
  records.push_back(
      TokenRecord{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(blob.size()),
                  static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(ids.size())});
  return {};
}

Result<PreparedVocabulary> prepare_from_token_map(const TokenMap& map) {
  using Entry = TokenMap::Map::value_type;
  using SortEntry = detail::KeyedEntry<const Entry*>;
  const std::size_t n = map.tokens.size();
  std::vector<SortEntry> order;
  std::vector<SortEntry> scratch;  // the radix sort's second buffer
  // An empty map skips the sort buffers, and pre_key_sort returns at once below two entries. The
  // later steps then yield an empty prepared vocabulary.
  if (n > 0 && (!try_reserve(order, n) || !try_reserve(scratch, n))) {
    return limit_error("sort-pair scratch");
  }
  for (const Entry& entry : map.tokens) {
    const std::string& key = entry.first;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    // Readable is set to the key's own length, so keys under eight bytes take the byte loop and
    // never read past the string.
    order.push_back(
        detail::keyed_entry(detail::pre_key(bytes, key.size(), key.size()), &entry, key.size()));
  }
  // Keys are distinct, so the order is total and the hash order cannot leak into the result.
  auto text = [](const Entry* e) { return std::string_view(e->first); };
  detail::pre_key_sort(order, scratch, text);
  // Swapping with an empty vector frees the scratch buffer's memory before the large reservations
  // that follow.
  std::vector<SortEntry>().swap(scratch);

  std::uint64_t byte_total = 0;
  for (const SortEntry& e : order) {
    const auto sum = checked_add<std::uint64_t>(byte_total, e.payload->first.size());
    if (!sum) return limit_error("prepared vocabulary byte total overflows");
    byte_total = *sum;
  }
  std::uint64_t id_total = 0;
  for (const SortEntry& e : order) {
    const auto sum = checked_add<std::uint64_t>(id_total, e.payload->second.size());
    if (!sum) return limit_error("prepared vocabulary id total overflows");
    id_total = *sum;
  }
  // Each total is first summed in 64 bits with overflow checks, then held to the offset limit. So
  // append_prepared_record's own range checks cannot fail in the loop below.
  if (byte_total > kMaxPreparedOffset) return limit_error(kBlobRange);
  if (id_total > kMaxPreparedOffset) return limit_error(kIdRange);

  PreparedVocabulary prepared;
  if (!try_reserve(prepared.blob, byte_total)) return limit_error("prepared vocabulary blob");
  if (!try_reserve(prepared.ids, id_total)) return limit_error("prepared vocabulary id array");
  if (!try_reserve(prepared.records, n)) return limit_error("prepared vocabulary records");

  for (const SortEntry& e : order) {
    const std::string& key = e.payload->first;
    auto appended = append_prepared_record(
        prepared.blob, prepared.ids, prepared.records,
        std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        e.payload->second);
    if (!appended) return std::unexpected(std::move(appended.error()));
    const TokenRecord& r = prepared.records.back();
    // The map's id list for a token may come in any order. Sorting each record's slice keeps the
    // invariant that ids ascend within a record.
    std::sort(prepared.ids.begin() + r.id_start, prepared.ids.begin() + r.id_end);
  }
  return prepared;
}

}  // namespace velquarix
