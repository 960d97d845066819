#pragma once
// The count of live side validators of one session tree, against `active_validators`.
//
// Every state of a tree shares one budget by reference count. `active` equals the number of live
// cursor entries in all active slabs of the tree; it only changes by relaxed compare-and-swap
// loops, it refuses to pass `limit` and it never goes below zero.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/structured/session/charge_meter.hpp"

namespace velquarix {

struct ValidatorBudget {
  std::atomic<std::uint64_t> active{0};
  std::uint64_t limit = 0;
};

// One more live validator, or ActiveValidators (observed active + 1, saturating; limit `limit`).
[[nodiscard]] LimitResult<void> acquire_validator(ValidatorBudget& budget) noexcept;

// One validator back; false (nothing changed) when none is active.
bool release_validator(ValidatorBudget& budget) noexcept;

// Holds one acquired validator until `disarm`; dropping it armed gives the validator back.
class ValidatorGuard {
 public:
  ValidatorGuard(std::shared_ptr<ValidatorBudget> budget, bool armed) noexcept
      : budget_(std::move(budget)), armed_(armed) {}
  ValidatorGuard(ValidatorGuard&& other) noexcept
      : budget_(std::move(other.budget_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  ValidatorGuard(const ValidatorGuard&) = delete;
  ValidatorGuard& operator=(const ValidatorGuard&) = delete;
  ValidatorGuard& operator=(ValidatorGuard&&) = delete;
  ~ValidatorGuard() {
    if (armed_ && budget_ != nullptr) release_validator(*budget_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<ValidatorBudget> budget_;
  bool armed_ = false;
};

}  // namespace velquarix
