#pragma once
// The byte meter of a session state and the one growth rule of every charged session array.
//
// A `ChargeMeter` counts the bytes a state retains beyond its fixed record: `current` (charged and
// not yet credited), `peak` (the largest `current` ever) and `total` (every charge, credits
// ignored). Once `exhausted` is set it is never cleared by a charge or a credit, and every later
// charge fails: a state that overran its budget cannot creep back under it byte by byte. Only a
// rollback may clear it, to the value its checkpoint saw (see undo_log.hpp).
//
// Growth rule. An array charged to a meter holds `capacity` elements of a fixed accounting size
// (not sizeof: the sizes are the budget's constants, e.g. 296 per frame slot, 312 per undo entry).
// To hold `needed` = length + additional elements it grows to
//     max(needed, min(2 × capacity, capacity + (limit − current) / element size))
// so it doubles while the budget allows and creeps in small steps near the limit. Capacity, not
// length, is charged: from the growth until the storage is freed, when the same bytes are credited.

#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

// The result of a session operation that may meet a limit.
template <class T>
using LimitResult = std::expected<T, StructuredRuntimeError>;

inline constexpr std::uint64_t kNoCount = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] inline std::unexpected<StructuredRuntimeError> limit_error(LimitKind kind,
                                                                         std::uint64_t observed,
                                                                         std::uint64_t limit) {
  return std::unexpected(StructuredRuntimeError{kind, observed, limit});
}

struct ChargeMeter {
  std::uint64_t current = 0;
  std::uint64_t peak = 0;
  std::uint64_t total = 0;
  bool exhausted = false;

  // Charges `amount` against `limit`; failures carry `kind`. A charge that overshoots stays
  // recorded (current > limit) and exhausts the meter.
  [[nodiscard]] LimitResult<void> charge(std::uint64_t amount, std::uint64_t limit,
                                         LimitKind kind) noexcept;
  // Gives `amount` back. Crediting more than is charged is an accounting fault: the meter keeps
  // `current` and becomes exhausted, so the state fails its next charge instead of drifting.
  void credit(std::uint64_t amount) noexcept;
  // Puts back `amount` a credit took out for storage the journal kept alive, when that storage
  // is counted again (its owner back on the stack) or is about to be credited by its release:
  // no limit, no exhaustion, and not a new charge for `total`. Saturating.
  void restore(std::uint64_t amount) noexcept {
    current = current > UINT64_MAX - amount ? UINT64_MAX : current + amount;
    peak = current > peak ? current : peak;
  }

  friend bool operator==(const ChargeMeter&, const ChargeMeter&) = default;
};

// One growth request: an array of `length` used and `capacity` allocated elements that must take
// `additional` more, each costing `element_size` bytes.
struct GrowthRequest {
  std::uint64_t length = 0;
  std::uint64_t capacity = 0;
  std::uint64_t additional = 0;
  std::uint64_t element_size = 0;
};

struct GrowthVerdict {
  enum class Kind : std::uint8_t { Fits, OverBudget, Overflow };
  Kind kind = Kind::Fits;
  // Fits: elements to add beyond the length (new capacity − length, 0 when the capacity already
  // suffices). OverBudget: the bytes the minimal growth needs (the shortfall reported).
  std::uint64_t value = 0;
  friend bool operator==(const GrowthVerdict&, const GrowthVerdict&) = default;
};

[[nodiscard]] GrowthVerdict grown_capacity(const GrowthRequest& request, std::uint64_t current,
                                           std::uint64_t limit) noexcept;

// The largest allocation a charged array may ask for (the allocator's own bound).
inline constexpr std::uint64_t kMaxChargedAllocation = (std::uint64_t{1} << 63) - 8;

// Grows `array` by the growth rule so that `additional` more elements fit, and charges the
// capacity gained to `meter` against `limit`. Every budget failure leaves array and meter as they
// were: `kind` (SessionBytes by default; observed the shortfall, or u64 max on overflow or an
// exhausted meter's current), AllocationBytes when the allocator refuses.
template <class T>
[[nodiscard]] LimitResult<void> charged_reserve(ChargeMeter& meter, std::uint64_t limit,
                                                std::vector<T>& array, std::uint64_t additional,
                                                std::uint64_t element_size,
                                                LimitKind kind = LimitKind::SessionBytes) noexcept {
  const GrowthRequest request{array.size(), array.capacity(), additional, element_size};
  const GrowthVerdict verdict = grown_capacity(request, meter.current, limit);
  if (verdict.kind == GrowthVerdict::Kind::Overflow) {
    return limit_error(kind, kNoCount, limit);
  }
  if (verdict.kind == GrowthVerdict::Kind::OverBudget) {
    return limit_error(kind, verdict.value, limit);
  }
  if (request.length + verdict.value <= request.capacity) return {};
  // An exhausted meter refuses the charge; refuse before the storage grows, so the array never
  // holds capacity the meter did not take.
  if (meter.exhausted) return limit_error(kind, meter.current, limit);
  const std::uint64_t new_capacity = request.length + verdict.value;
  const std::uint64_t asked = saturating_mul(verdict.value, element_size);
  if (saturating_mul(new_capacity, std::uint64_t{sizeof(T)}) > kMaxChargedAllocation ||
      !try_reserve(array, static_cast<std::size_t>(new_capacity))) {
    return limit_error(LimitKind::AllocationBytes, asked, limit);
  }
  return meter.charge((new_capacity - request.capacity) * element_size, limit, kind);
}

}  // namespace velquarix
