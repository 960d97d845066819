/*
 * Takes and gives back live-validator slots on a shared budget through relaxed compare-and-swap
 * retry loops, so racing callers never push the count past its limit or below zero.
 */
#include "core/structured/session/validator_budget.hpp"

namespace velquarix {

LimitResult<void> acquire_validator(ValidatorBudget& budget) noexcept {
  std::uint64_t active = budget.active.load(std::memory_order_relaxed);
  do {
    // A count already at kNoCount is refused too, and the reported count saturates instead of
    // wrapping.
    if (active == kNoCount || active >= budget.limit) {
      return limit_error(LimitKind::ActiveValidators, saturating_add(active, std::uint64_t{1}),
                         budget.limit);
    }
  } while (!budget.active.compare_exchange_weak(active, active + 1, std::memory_order_relaxed));
  return {};
}

bool release_validator(ValidatorBudget& budget) noexcept {
  std::uint64_t active = budget.active.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `active`, so this zero check runs again on the fresh value.
    if (active == 0) return false;
  } while (!budget.active.compare_exchange_weak(active, active - 1, std::memory_order_relaxed));
  return true;
}

}  // namespace velquarix
