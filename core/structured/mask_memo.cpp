/*
 * Keeps a bounded list of check verdicts: lookup scans every entry for an equal key, and insert
 * sizes the storage once from the byte budget, appends until it is full, then overwrites slots in
 * turn.
 */
#include "core/structured/mask_memo.hpp"

#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

std::uint8_t memo_lookup(const MaskMemo& memo, const MaskMemoKey& key) noexcept {
  for (const MaskMemoEntry& entry : memo.entries) {
    if (entry.key == key) return entry.verdict;
  }
  // 2 lies outside the stored 0/1 verdicts, so it marks a miss.
  return 2;
}

void memo_insert(MaskMemo& memo, const MaskMemoKey& key, std::uint8_t verdict,
                 std::uint64_t mask_memo_bytes) noexcept {
  if (mask_memo_bytes < kMaskMemoEntryBytes) return;
  if (memo.capacity == 0) {
    const std::uint64_t capacity = mask_memo_bytes / kMaskMemoEntryBytes;
    // On refusal the capacity stays 0, so the next insert tries the reservation again.
    if (!try_reserve(memo.entries, static_cast<std::size_t>(capacity))) return;
    memo.capacity = capacity;
    memo.next_replacement = 0;
  }
  if (memo.entries.size() < memo.capacity) {
    memo.entries.push_back(MaskMemoEntry{key, verdict});
    return;
  }
  memo.entries[memo.next_replacement] = MaskMemoEntry{key, verdict};
  memo.next_replacement =
      memo.next_replacement + 1 == memo.capacity ? 0 : memo.next_replacement + 1;
}

}  // namespace velquarix
