#pragma once
// The borrow flag of a mutable handle: 0 when free, n > 0 while n shared borrowers use it, -1
// while one exclusive borrower does. Taking a borrow never waits: a clash is answered at once, so
// overlapping use of one handle (re-entrant, or from a thread running without the interpreter
// lock) fails instead of blocking or racing.

#include <atomic>
#include <cstdint>

namespace velquarix {

enum class BorrowOutcome : std::uint8_t {
  Taken,
  AlreadyBorrowed,         // an exclusive borrower met any borrow
  AlreadyMutablyBorrowed,  // a shared borrower met an exclusive borrow
};

class BorrowFlag {
 public:
  [[nodiscard]] BorrowOutcome borrow_shared() noexcept {
    std::int64_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == -1) return BorrowOutcome::AlreadyMutablyBorrowed;
      if (word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return BorrowOutcome::Taken;
      }
    }
  }
  void release_shared() noexcept { word_.fetch_sub(1, std::memory_order_release); }

  [[nodiscard]] BorrowOutcome borrow_exclusive() noexcept {
    std::int64_t expected = 0;
    return word_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                         std::memory_order_relaxed)
               ? BorrowOutcome::Taken
               : BorrowOutcome::AlreadyBorrowed;
  }
  void release_exclusive() noexcept { word_.store(0, std::memory_order_release); }

  [[nodiscard]] std::int64_t value() const noexcept {
    return word_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> word_{0};
};

}  // namespace velquarix
