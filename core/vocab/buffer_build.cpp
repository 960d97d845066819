#include "core/vocab/buffer_build.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/vocab/pre_key_sort.hpp"

namespace velquarix {
namespace {

[[nodiscard]] std::unexpected<EngineError> limit_error(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, message);
}
[[nodiscard]] std::unexpected<EngineError> shape_error(std::string_view message) {
  return fail(ErrorCode::Unsupported, Stage::VocabBuild, message);
}
[[nodiscard]] std::unexpected<EngineError> permit_error(const MemoryPermit& permit) {
  return fail(ErrorCode::InternalLimitExceeded, permit.stage(),
              "build permit does not cover the projected peak");
}

constexpr std::uint64_t kPeakFloor = 8'388'608;

// a + b + ... saturating at 2^64 - 1.
[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_add<std::uint64_t>(a, b);
}
[[nodiscard]] constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_mul<std::uint64_t>(a, b);
}

// B + 8 D + 32 N + max(24 D, 8 MiB). The build's arrays live in three phases, each within the
// estimate: the sort (entries and radix scratch, 16 N each); the store beside the entries (B +
// 4 D + 16 N + 16 N, the scratch freed); the id index (at most 24 D, or within the floor) with the
// store, the entries freed. The floor covers small vocabularies' fixed costs.
[[nodiscard]] constexpr std::uint64_t packed_build_peak(std::uint64_t b, std::uint64_t d,
                                                        std::uint64_t n) noexcept {
  return sat_add(sat_add(sat_add(b, sat_mul(8, d)), sat_mul(32, n)),
                 std::max(sat_mul(24, d), kPeakFloor));
}

// B + 40 P + max(24 P, 8 MiB) for P present entries, in the same phases as the packed build:
// 32 P for the sort, then B + 36 P for the store beside the entries, then the id index.
[[nodiscard]] constexpr std::uint64_t dense_build_peak(std::uint64_t b, std::uint64_t p) noexcept {
  return sat_add(sat_add(b, sat_mul(40, p)), std::max(sat_mul(24, p), kPeakFloor));
}

// The first failing check of one offset array against the length of the array it addresses.
[[nodiscard]] std::optional<std::string_view> offsets_fault(std::span<const std::uint32_t> offsets,
                                                            std::uint64_t addressed) noexcept {
  if (offsets.front() != 0) return "offsets must start at 0";
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return "offsets must be non-decreasing";
  }
  if (offsets.back() != addressed) return "offsets' final entry must equal the buffer length";
  return std::nullopt;
}

using SortEntry = detail::KeyedEntry<std::uint32_t>;  // payload: the token's index

[[nodiscard]] SortEntry token_entry(std::span<const std::uint8_t> token_bytes,
                                    std::span<const std::uint32_t> byte_offsets,
                                    std::uint32_t i) noexcept {
  const std::uint32_t begin = byte_offsets[i];
  const std::uint32_t length = byte_offsets[i + 1] - begin;
  return detail::keyed_entry(
      detail::pre_key(token_bytes.data() + begin, length, token_bytes.size() - begin), i, length);
}

// The bytes of token `index`, for the sort and the runs.
struct TokenText {
  std::span<const std::uint8_t> token_bytes;
  std::span<const std::uint32_t> byte_offsets;
  std::string_view operator()(std::uint32_t index) const noexcept {
    return as_text(csr_slice(token_bytes, byte_offsets, index));
  }
};

// The end of the run of entries, starting at `begin`, whose tokens hold equal bytes.
[[nodiscard]] std::size_t run_end(const std::vector<SortEntry>& entries, std::size_t begin,
                                  TokenText& text) noexcept {
  std::size_t end = begin + 1;
  while (end < entries.size() && detail::same_token(entries[begin], entries[end], text)) ++end;
  return end;
}

template <class T>
void release(std::vector<T>& v) noexcept {
  std::vector<T>().swap(v);
}

// Sorts and de-duplicates a merged id list in place.
void sort_unique(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Reserves the three arrays of the prepared vocabulary at their final bounds.
[[nodiscard]] Result<void> reserve_prepared(PreparedVocabulary& prepared, std::uint64_t bytes,
                                            std::uint64_t ids, std::uint64_t records) {
  if (!try_reserve(prepared.blob, bytes)) return limit_error("prepared vocabulary blob");
  if (!try_reserve(prepared.ids, ids)) return limit_error("prepared vocabulary id array");
  if (!try_reserve(prepared.records, records)) return limit_error("prepared vocabulary records");
  return {};
}

[[nodiscard]] Result<VocabularyHandle> finish_and_wrap(
    PreparedVocabulary prepared, std::uint32_t eos_token_id,
    std::optional<std::uint64_t> logits_vocab_size) {
  auto canonical =
      finish_canonical_vocabulary(std::move(prepared), eos_token_id, logits_vocab_size);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return make_vocabulary_handle(std::move(*canonical));
}

// Appends one prepared record per run of equal token bytes in the sorted `entries`, holding the
// ids `run_ids(begin, end)` gives for the run, then frees `entries` (before the id index is
// built, so the peak stays within the estimate) and wraps the vocabulary.
template <class RunIds>
[[nodiscard]] Result<VocabularyHandle> append_runs_and_finish(
    std::vector<SortEntry>& entries, TokenText& text, PreparedVocabulary prepared,
    std::uint32_t eos_token_id, std::optional<std::uint64_t> logits_vocab_size, RunIds run_ids) {
  for (std::size_t begin = 0; begin < entries.size();) {
    const std::size_t end = run_end(entries, begin, text);
    const auto bytes = csr_slice(text.token_bytes, text.byte_offsets, entries[begin].payload);
    auto ids = run_ids(begin, end);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (auto appended =
            append_prepared_record(prepared.blob, prepared.ids, prepared.records, bytes, *ids);
        !appended) {
      return std::unexpected(std::move(appended.error()));
    }
    begin = end;
  }
  release(entries);
  return finish_and_wrap(std::move(prepared), eos_token_id, logits_vocab_size);
}

}  // namespace

std::optional<std::uint64_t> packed_ingestion_peak(std::uint64_t token_bytes_len,
                                                   std::uint64_t byte_offsets_len,
                                                   std::uint64_t token_ids_len,
                                                   std::uint64_t id_offsets_len) noexcept {
  std::optional<std::uint64_t> inputs = checked_add(token_bytes_len, byte_offsets_len);
  if (inputs) inputs = checked_add(*inputs, token_ids_len);
  if (inputs) inputs = checked_add(*inputs, id_offsets_len);
  if (!inputs) return std::nullopt;
  const std::uint64_t n = byte_offsets_len / 4 == 0 ? 0 : byte_offsets_len / 4 - 1;
  const std::uint64_t d = token_ids_len / 4;
  return checked_add(*inputs, packed_build_peak(token_bytes_len, d, n));
}

Result<VocabularyHandle> build_vocabulary_from_packed(
    std::span<const std::uint8_t> token_bytes, std::span<const std::uint32_t> byte_offsets,
    std::span<const std::uint32_t> token_ids, std::span<const std::uint32_t> id_offsets,
    std::uint32_t eos_token_id, std::optional<std::uint64_t> logits_vocab_size,
    const MemoryPermit& permit) {
  const std::uint64_t b = token_bytes.size();
  const std::uint64_t d = token_ids.size();
  const std::uint64_t n = byte_offsets.empty() ? 0 : byte_offsets.size() - 1;
  const std::uint64_t estimate = packed_build_peak(b, d, n);
  if (estimate > permit.bytes()) return permit_error(permit);

  if (byte_offsets.size() != id_offsets.size()) {
    return shape_error("byte_offsets and id_offsets must have the same length");
  }
  if (byte_offsets.empty()) return shape_error("offsets must have at least one element");
  if (auto fault = offsets_fault(byte_offsets, b)) return shape_error(*fault);
  if (auto fault = offsets_fault(id_offsets, d)) return shape_error(*fault);
  if (n > MAX_PACKED_TOKENS) return shape_error("packed token count exceeds the cap");
  if (estimate > kBufferBuildPeakCap) {
    return shape_error("projected peak memory for this packed build exceeds the cap");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (byte_offsets[i] == byte_offsets[i + 1]) {
      return fail(ErrorCode::EmptyToken, Stage::VocabBuild, "vocabulary token has zero bytes");
    }
  }
  std::uint32_t largest_id = 0;
  for (const std::uint32_t id : token_ids) {
    if (id == eos_token_id) {
      return fail(ErrorCode::MalformedTokenizer, Stage::VocabBuild,
                  "EOS token id present in the token map");
    }
    largest_id = std::max(largest_id, id);
  }
  if (std::max(largest_id, eos_token_id) >= MAX_MASK_TOKENS) {
    return limit_error("mask width exceeds the token-id cap");
  }

  std::vector<SortEntry> entries;
  std::vector<SortEntry> scratch;
  if (!try_reserve(entries, n) || !try_reserve(scratch, n)) return limit_error("packed sort-order");
  for (std::uint32_t i = 0; i < n; ++i) {
    entries.push_back(token_entry(token_bytes, byte_offsets, i));
  }
  TokenText text{token_bytes, byte_offsets};
  detail::pre_key_sort(entries, scratch, text);
  release(scratch);

  PreparedVocabulary prepared;
  if (auto reserved = reserve_prepared(prepared, b, d, n); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  std::vector<std::uint32_t> group;  // the merged ids of one run, reused across runs
  return append_runs_and_finish(
      entries, text, std::move(prepared), eos_token_id, logits_vocab_size,
      [&](std::size_t begin, std::size_t end) -> Result<std::span<const std::uint32_t>> {
        const std::span<const std::uint32_t> ids =
            csr_slice(token_ids, id_offsets, entries[begin].payload);
        if (end - begin == 1 && ids.empty()) {
          return fail(ErrorCode::MalformedTokenizer, Stage::VocabBuild,
                      "token has an empty id list");
        }
        if (end - begin == 1 && ids.size() == 1) return ids;
        std::uint64_t total = 0;
        for (std::size_t k = begin; k < end; ++k) {
          total += csr_slice(token_ids, id_offsets, entries[k].payload).size();
        }
        group.clear();
        if (!try_reserve(group, total)) {
          return limit_error("packed group-id scratch allocation failed");
        }
        for (std::size_t k = begin; k < end; ++k) {
          // Element by element: members carry a handful of ids, where a bulk copy costs a call.
          for (const std::uint32_t id : csr_slice(token_ids, id_offsets, entries[k].payload)) {
            group.push_back(id);
          }
        }
        if (group.empty()) {
          return fail(ErrorCode::MalformedTokenizer, Stage::VocabBuild,
                      "token has an empty id list");
        }
        sort_unique(group);
        return std::span<const std::uint32_t>(group);
      });
}

Result<VocabularyHandle> build_vocabulary_from_id_ordered(
    std::span<const std::uint8_t> token_bytes, std::span<const std::uint32_t> byte_offsets,
    std::span<const std::uint8_t> present, std::uint32_t eos_token_id,
    std::optional<std::uint64_t> logits_vocab_size, const MemoryPermit& permit) {
  const std::uint64_t b = token_bytes.size();
  const std::uint64_t n = present.size();
  // A 64-bit count of at most 2^64 - 1 flags cannot overflow, so the present count needs no
  // overflow check of its own.
  const auto p = static_cast<std::uint64_t>(
      std::count_if(present.begin(), present.end(), [](std::uint8_t f) { return f != 0; }));
  const std::uint64_t estimate = dense_build_peak(b, p);
  if (estimate > permit.bytes()) return permit_error(permit);

  if (byte_offsets.size() != n + 1) {
    return shape_error("byte_offsets must have exactly one more entry than present");
  }
  if (auto fault = offsets_fault(byte_offsets, b)) return shape_error(*fault);
  if (n > MAX_PACKED_TOKENS) return shape_error("dense token count exceeds the cap");
  if (estimate > kBufferBuildPeakCap) {
    return shape_error("projected peak memory for this dense build exceeds the cap");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (present[i] != 0 && byte_offsets[i] == byte_offsets[i + 1]) {
      return fail(ErrorCode::EmptyToken, Stage::VocabBuild, "vocabulary token has zero bytes");
    }
  }
  if (eos_token_id < n && present[eos_token_id] != 0) {
    return fail(ErrorCode::MalformedTokenizer, Stage::VocabBuild,
                "EOS token id present in the token map");
  }

  std::vector<SortEntry> entries;
  std::vector<SortEntry> scratch;
  if (!try_reserve(entries, p) || !try_reserve(scratch, p)) return limit_error("dense sort-order");
  for (std::uint32_t i = 0; i < n; ++i) {
    if (present[i] != 0) {
      entries.push_back(token_entry(token_bytes, byte_offsets, i));
    }
  }
  TokenText text{token_bytes, byte_offsets};
  detail::pre_key_sort(entries, scratch, text);
  release(scratch);
  if (p > kMaxPreparedOffset) {
    return limit_error("prepared vocabulary id array exceeds the addressable range");
  }

  PreparedVocabulary prepared;
  if (auto reserved = reserve_prepared(prepared, b, p, p); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  std::vector<std::uint32_t> group;  // the merged ids of one run, reused across runs
  return append_runs_and_finish(
      entries, text, std::move(prepared), eos_token_id, logits_vocab_size,
      [&](std::size_t begin, std::size_t end) -> Result<std::span<const std::uint32_t>> {
        if (end - begin == 1) return std::span<const std::uint32_t>(&entries[begin].payload, 1);
        group.clear();
        if (!try_reserve(group, end - begin)) {
          return limit_error("dense group-id scratch allocation failed");
        }
        for (std::size_t k = begin; k < end; ++k) group.push_back(entries[k].payload);
        sort_unique(group);
        return std::span<const std::uint32_t>(group);
      });
}

}  // namespace velquarix
