#pragma once
// Build-memory gates. Every heavy build charges its estimated transient memory to a gate before
// it allocates. A gate bounds two things at once: the number of permits held at the same time and
// the sum of their byte estimates. A request larger than the whole byte budget is refused at once;
// any other request waits, up to the gate's wait time-out, until a slot and enough free bytes are
// available. There is no queue: whichever waiter re-tests first after a release takes the room.
//
// One mutex guards the counters and is held only for a handful of counter updates and during the
// timed wait on the condition variable; nothing allocates under it. Deadlines use the steady
// clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/diagnostics/engine_error.hpp"
#include "core/gates/memory_permit.hpp"

namespace velquarix {

// The four statistics of a gate, in this order.
struct GateStats {
  std::uint64_t active_bytes = 0;     // bytes held by live permits
  std::uint64_t peak_bytes = 0;       // largest active_bytes after any grant
  std::uint64_t peak_concurrent = 0;  // largest number of live permits after any grant
  std::uint64_t rejected = 0;         // requests refused: too large, timed out, or try-only misses
  friend bool operator==(const GateStats&, const GateStats&) = default;
};

class BuildMemoryGate {
 public:
  static constexpr std::chrono::nanoseconds kDefaultWaitTimeout = std::chrono::seconds(30);

  // A gate with all counters zero. `max_concurrent` is the initial number of free slots.
  BuildMemoryGate(std::chrono::nanoseconds wait_timeout, std::uint64_t max_concurrent,
                  std::uint64_t byte_budget, Stage stage) noexcept;
  BuildMemoryGate(const BuildMemoryGate&) = delete;
  BuildMemoryGate& operator=(const BuildMemoryGate&) = delete;

  [[nodiscard]] std::chrono::nanoseconds wait_timeout() const noexcept { return wait_timeout_; }
  [[nodiscard]] std::uint64_t byte_budget() const noexcept { return byte_budget_; }
  [[nodiscard]] Stage stage() const noexcept { return stage_; }

  // Each value is read in a locked section of its own, so the four need not come from one
  // instant.
  [[nodiscard]] GateStats stats() const;

 private:
  friend class MemoryPermit;
  friend Result<MemoryPermit> acquire_memory_permit(BuildMemoryGate& gate, std::uint64_t bytes);
  friend std::optional<MemoryPermit> try_acquire_memory_permit(BuildMemoryGate& gate,
                                                               std::uint64_t bytes);

  // Both require `mutex_` to be held.
  [[nodiscard]] bool has_room(std::uint64_t bytes) const noexcept {
    return free_slots_ > 0 && free_bytes_ >= bytes;
  }
  MemoryPermit grant(std::uint64_t bytes) noexcept;

  void release(std::uint64_t bytes) noexcept;

  const std::chrono::nanoseconds wait_timeout_;
  mutable std::mutex mutex_;
  // Invariants outside the lock: free_slots_ + active_permits_ = max_concurrent and
  // free_bytes_ + active_bytes_ = byte_budget_.
  std::uint64_t free_slots_;
  std::uint64_t free_bytes_;
  std::uint64_t active_permits_ = 0;
  std::uint64_t active_bytes_ = 0;
  std::uint64_t peak_concurrent_ = 0;
  std::uint64_t peak_bytes_ = 0;
  std::uint64_t rejected_ = 0;
  std::condition_variable wake_up_;
  const std::uint64_t byte_budget_;
  const Stage stage_;
};

// Waits at most the gate's time-out for a free slot and `bytes` free bytes. A request above the
// byte budget fails at once; a request of exactly the budget is admissible, and a request of 0
// bytes still needs a slot. Both refusals count one rejection and carry InternalLimitExceeded at
// the gate's stage, with no pointer, keyword, observed text or limit.
[[nodiscard]] Result<MemoryPermit> acquire_memory_permit(BuildMemoryGate& gate,
                                                         std::uint64_t bytes);

// One admission test under the lock, without waiting: grants exactly as acquire_memory_permit
// does, or counts one rejection and returns nothing. The caller reports its own error.
[[nodiscard]] std::optional<MemoryPermit> try_acquire_memory_permit(BuildMemoryGate& gate,
                                                                    std::uint64_t bytes);

// Gives the slot and the bytes back and wakes every waiter. Destroying the permit does the same.
void release_memory_permit(MemoryPermit permit) noexcept;

}  // namespace velquarix
