#pragma once
// Amortised fallible growth for the builders' working vectors: the capacity test is inlined into
// the hot loops, and only an actual reallocation (doubling, so appends stay amortised O(1)) goes
// through the fallible reservation.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/primitives/fallible_reserve.hpp"

namespace velquarix::detail {

template <class T>
[[gnu::noinline]] bool grow_slow(std::vector<T>& v, std::size_t n) noexcept {
  return try_reserve(v, std::max(n, 2 * v.capacity()));
}

// Makes room for `n` elements in all; false when the reservation is refused.
template <class T>
[[gnu::always_inline]] inline bool grow(std::vector<T>& v, std::size_t n) noexcept {
  return n <= v.capacity() || grow_slow(v, n);
}

}  // namespace velquarix::detail
