#pragma once
// Checked and saturating arithmetic on unsigned sizes. Size estimates saturate (a huge estimate
// still fails its budget check); exact counts are checked and fail on overflow.

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace velquarix {

template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) noexcept {
  return a > b ? a - b : T{0};
}

}  // namespace velquarix
