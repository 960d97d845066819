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

// Appends to a vector by writing into room made ahead (doubling), without push_back: an
// out-of-line copy of push_back would also serve the builders' hot loops. `finish` trims the
// vector to what was written.
template <class T>
class Appender {
 public:
  explicit Appender(std::vector<T>& v) noexcept : v_(v), count_(v.size()) {}
  [[nodiscard]] bool add(const T& value) noexcept {
    if (count_ == v_.size() && !try_resize(v_, std::max<std::size_t>(2 * count_, 64))) {
      return false;
    }
    v_[count_++] = value;
    return true;
  }
  // Room for `n` more values at once, so that a size known ahead costs one growth.
  [[nodiscard]] bool make_room(std::size_t n) noexcept {
    return count_ + n <= v_.size() || try_resize(v_, count_ + n);
  }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] T* data() noexcept { return v_.data(); }
  void finish() noexcept { v_.resize(count_); }  // shrinks: never allocates

 private:
  std::vector<T>& v_;
  std::size_t count_;
};

}  // namespace velquarix::detail
