#pragma once
// The private cell of a RowSlot, for the fill protocol of the row cache (mask_serving.cpp) and for
// tests that hold a slot in a chosen fill state. Writes follow the protocol: under the slot's
// stripe mutex, `fill` last, with release order.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/runtime/index_artifact.hpp"

namespace velquarix {

// Test hook: lets `allowed` more allocations of a slot's fill through on the calling thread, then
// refuses the next one with std::bad_alloc (and disarms). The allocations, in order: the row's
// computation (standing for any allocation inside it), the row's shared handle, the slot's
// payload. -1 disarms the hook.
void refuse_row_allocation_after(int allowed) noexcept;

struct RowSlotAccess {
  static std::atomic<RowSlot::Fill>& fill(RowSlot& s) noexcept { return s.fill_; }
  static const std::uint32_t*& words(RowSlot& s) noexcept { return s.words_; }
  static std::unique_ptr<const RowSlotPayload>& payload(RowSlot& s) noexcept { return s.payload_; }
};

}  // namespace velquarix
