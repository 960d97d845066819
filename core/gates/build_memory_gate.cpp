/*
 * Admits, refuses and returns build-memory charges on one gate. acquire_memory_permit and
 * try_acquire_memory_permit test has_room and call grant while holding the gate's mutex. grant
 * updates the counters and hands back a MemoryPermit that points at the gate. The permit's
 * give_back calls release, which restores the counters under the mutex and wakes all waiters, so a
 * charge is returned through its permit rather than by the acquirer.
 */
#include "core/gates/build_memory_gate.hpp"

#include <algorithm>

namespace velquarix {
namespace {

constexpr std::string_view kOverBudgetMessage =
    "estimated transient memory exceeds the configured build-memory budget";
constexpr std::string_view kTimedOutMessage = "timed out waiting for a build-memory permit";

// now + timeout, saturated at the clock's end so a huge time-out means "wait indefinitely"
// instead of a deadline that has wrapped into the past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A zero or negative time-out yields a deadline of now, so acquire_memory_permit makes a single
  // admission test and then gives up.
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto headroom = Clock::time_point::max() - now;
  if (timeout >= headroom) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

// With max_concurrent 0, has_room is never true, so every acquire times out and every try misses.
BuildMemoryGate::BuildMemoryGate(std::chrono::nanoseconds wait_timeout,
                                 std::uint64_t max_concurrent, std::uint64_t byte_budget,
                                 Stage stage) noexcept
    : wait_timeout_(wait_timeout),
      free_slots_(max_concurrent),
      free_bytes_(byte_budget),
      byte_budget_(byte_budget),
      stage_(stage) {}

GateStats BuildMemoryGate::stats() const {
  GateStats s;
  {
    std::lock_guard lock(mutex_);
    s.active_bytes = active_bytes_;
  }
  {
    std::lock_guard lock(mutex_);
    s.peak_bytes = peak_bytes_;
  }
  {
    std::lock_guard lock(mutex_);
    s.peak_concurrent = peak_concurrent_;
  }
  {
    std::lock_guard lock(mutex_);
    s.rejected = rejected_;
  }
  return s;
}

// Called with mutex_ held and only after has_room passed, so neither subtraction can wrap; the
// peaks are raised only here, after each grant.
MemoryPermit BuildMemoryGate::grant(std::uint64_t bytes) noexcept {
  free_slots_ -= 1;
  free_bytes_ -= bytes;
  active_permits_ += 1;
  active_bytes_ += bytes;
  peak_concurrent_ = std::max(peak_concurrent_, active_permits_);
  peak_bytes_ = std::max(peak_bytes_, active_bytes_);
  return MemoryPermit(this, bytes, stage_);
}

void BuildMemoryGate::release(std::uint64_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    free_slots_ += 1;
    free_bytes_ += bytes;
    active_permits_ -= 1;
    active_bytes_ -= bytes;
  }
  // Every waiter re-tests its own request: a small one may fit where a large one does not.
  wake_up_.notify_all();
}

void MemoryPermit::give_back() noexcept {
  if (gate_ == nullptr) return;
  // Nulling gate_ before release makes a second call, or the destructor after an explicit
  // give-back, return at the first test.
  BuildMemoryGate* gate = std::exchange(gate_, nullptr);
  gate->release(std::exchange(bytes_, 0));
}

Result<MemoryPermit> acquire_memory_permit(BuildMemoryGate& gate, std::uint64_t bytes) {
  // byte_budget_ is const, so this test needs no lock; a request that can never fit fails without
  // waiting.
  if (bytes > gate.byte_budget_) {
    {
      std::lock_guard lock(gate.mutex_);
      gate.rejected_ += 1;
    }
    return fail(ErrorCode::InternalLimitExceeded, gate.stage_, kOverBudgetMessage);
  }
  const auto deadline = deadline_after(gate.wait_timeout_);
  std::unique_lock lock(gate.mutex_);
  while (true) {
    if (gate.has_room(bytes)) return gate.grant(bytes);
    // Checked on every pass, so a spurious wake-up after the deadline also ends the loop.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (gate.wake_up_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A release may have made room just as the wait expired; the request still gets it.
      if (gate.has_room(bytes)) return gate.grant(bytes);
      break;
    }
  }
  // The unique_lock is still held here, so the rejection count is updated under mutex_.
  gate.rejected_ += 1;
  return fail(ErrorCode::InternalLimitExceeded, gate.stage_, kTimedOutMessage);
}

std::optional<MemoryPermit> try_acquire_memory_permit(BuildMemoryGate& gate, std::uint64_t bytes) {
  std::lock_guard lock(gate.mutex_);
  if (bytes <= gate.byte_budget_ && gate.has_room(bytes)) return gate.grant(bytes);
  gate.rejected_ += 1;
  return std::nullopt;
}

// The permit is taken by value, so its destructor runs at return and gives the charge back.
void release_memory_permit(MemoryPermit permit) noexcept {
  (void)permit;
}

}  // namespace velquarix
