#include "core/structured/plan/mask_memo.hpp"

#include <cstring>
#include <new>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

std::uint8_t memo_lookup(const MaskMemo& memo, const MaskMemoKey& key) noexcept {
  for (const MaskMemoEntry& entry : memo.entries) {
    if (entry.key == key) return entry.verdict;
  }
  return 2;
}

void memo_insert(MaskMemo& memo, const MaskMemoKey& key, std::uint8_t verdict,
                 std::uint64_t mask_memo_bytes) noexcept {
  if (mask_memo_bytes < kMaskMemoEntryBytes) return;
  if (memo.capacity == 0) {
    const std::uint64_t capacity = mask_memo_bytes / kMaskMemoEntryBytes;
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

std::size_t SharedMaskKeyHash::operator()(const SharedMaskKey& key) const noexcept {
  // The fingerprint is a digest: any eight of its bytes are as good as a hash of it.
  std::uint64_t h = 0;
  std::memcpy(&h, key.memo.fingerprint.data(), sizeof h);
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  };
  mix((std::uint64_t{key.memo.node} << 32) | key.memo.state);
  mix((std::uint64_t{key.memo.string_mode} << 8) | key.memo.check);
  mix(key.work_budget);
  mix(key.scratch_limit);
  return static_cast<std::size_t>(h);
}

SharedMaskStore::SharedMaskStore(std::weak_ptr<const StructuredPlan> plan,
                                 std::uint64_t byte_cap) noexcept
    : plan_(std::move(plan)), byte_cap_(byte_cap) {}

bool SharedMaskStore::serves(const std::shared_ptr<const StructuredPlan>& plan) const noexcept {
  // Owner order, not addresses: the weak reference keeps the plan's control block, so a later
  // plan at the same address is never taken for it.
  return plan != nullptr && !plan_.owner_before(plan) && !plan.owner_before(plan_);
}

std::uint8_t SharedMaskStore::find_verdict(const SharedMaskKey& key) const noexcept {
  const std::lock_guard lock(mutex_);
  const auto it = verdicts_.find(key);
  return it == verdicts_.end() ? 2 : it->second;
}

void SharedMaskStore::keep_verdict(const SharedMaskKey& key, std::uint8_t verdict) noexcept {
  const std::lock_guard lock(mutex_);
  if (saturating_add(bytes_, kSharedVerdictBytes) > byte_cap_) return;
  try {
    if (verdicts_.emplace(key, verdict).second) bytes_ += kSharedVerdictBytes;
  } catch (const std::bad_alloc&) {
    // Not kept: the next session runs the check again.
  }
}

std::shared_ptr<const std::vector<std::uint64_t>> SharedMaskStore::find_bitset(
    const SharedMaskKey& key) const noexcept {
  const std::lock_guard lock(mutex_);
  const auto it = bitsets_.find(key);
  return it == bitsets_.end() ? nullptr : it->second;
}

std::optional<SharedMaskStore::ContentDigest> SharedMaskStore::find_content_digest(
    const Digest32& inputs) const noexcept {
  const std::lock_guard lock(mutex_);
  if (!content_digest_ || content_digest_->inputs != inputs) return std::nullopt;
  return content_digest_;
}

void SharedMaskStore::keep_content_digest(const ContentDigest& digest) noexcept {
  const std::lock_guard lock(mutex_);
  content_digest_ = digest;
}

void SharedMaskStore::keep_bitset(
    const SharedMaskKey& key,
    const std::shared_ptr<const std::vector<std::uint64_t>>& words) noexcept {
  if (words == nullptr) return;
  const std::lock_guard lock(mutex_);
  // Words the store already holds under another key (one image kept for several keys, as plans
  // of one first mask share it) take no more memory: the new key counts its overhead alone.
  if (bitsets_.contains(key)) return;
  const bool held = images_.contains(words.get());
  const std::uint64_t cost =
      saturating_add(held ? 0 : saturating_mul(std::uint64_t{words->size()}, std::uint64_t{8}),
                     kSharedBitsetOverheadBytes);
  if (saturating_add(bytes_, cost) > byte_cap_) return;
  try {
    const auto image = images_.insert(words.get());
    try {
      bitsets_.emplace(key, words);
    } catch (const std::bad_alloc&) {
      if (image.second) images_.erase(image.first);
      return;
    }
  } catch (const std::bad_alloc&) {
    return;  // not kept: the next session computes it again
  }
  bytes_ += cost;
}

std::uint64_t SharedMaskStore::bytes_held() const noexcept {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace velquarix
