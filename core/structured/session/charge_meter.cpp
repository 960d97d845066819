/*
 * Meters that charge and credit counts against a limit, and a growth rule that sizes a buffer's
 * next capacity within what the limit leaves. A charge that overflows or passes the limit latches
 * `exhausted`, and every later charge then fails at once; crediting more than is held latches it
 * too.
 */
#include "core/structured/session/charge_meter.hpp"

#include <algorithm>

namespace velquarix {

LimitResult<void> ChargeMeter::charge(std::uint64_t amount, std::uint64_t limit,
                                      LimitKind kind) noexcept {
  if (exhausted) return limit_error(kind, current, limit);
  if (amount == 0) return {};
  const auto next = checked_add(current, amount);
  const auto next_total = checked_add(total, amount);
  if (!next || !next_total) {
    exhausted = true;
    return limit_error(kind, kNoCount, limit);
  }
  // The charge is recorded before the limit test, so `current` and `peak` keep the overshoot that
  // the error reports.
  current = *next;
  peak = std::max(peak, current);
  total = *next_total;
  if (current > limit) {
    exhausted = true;
    return limit_error(kind, current, limit);
  }
  return {};
}

void ChargeMeter::credit(std::uint64_t amount) noexcept {
  if (amount > current) {
    exhausted = true;
    return;
  }
  current -= amount;
}

GrowthVerdict grown_capacity(const GrowthRequest& request, std::uint64_t current,
                             std::uint64_t limit) noexcept {
  using Kind = GrowthVerdict::Kind;
  const auto needed = checked_add(request.length, request.additional);
  if (!needed) return {Kind::Overflow, 0};
  if (*needed <= request.capacity) return {Kind::Fits, 0};
  const auto extra = checked_mul(*needed - request.capacity, request.element_size);
  if (!extra) return {Kind::Overflow, 0};
  const auto after = checked_add(current, *extra);
  if (!after) return {Kind::Overflow, 0};
  if (*after > limit) return {Kind::OverBudget, *extra};
  // limit ≥ current here, since limit ≥ current + extra.
  const std::uint64_t affordable = saturating_add(
      request.capacity, (limit - current) / std::max<std::uint64_t>(request.element_size, 1));
  const std::uint64_t doubled = saturating_mul(request.capacity, std::uint64_t{2});
  // Capacity 8, length 8, one more element of size 4, current 100, limit 120: extra 4, affordable
  // 8+20/4=13, doubled 16, so capacity 13 and 5 more slots.
  const std::uint64_t capacity = std::max(*needed, std::min(doubled, affordable));
  return {Kind::Fits, capacity - request.length};
}

}  // namespace velquarix
