#pragma once
// Growth points whose size follows from the input reserve through these helpers, so a refused
// allocation becomes a reported failure instead of an exception or an abort. The caller turns
// `false` into its own InternalLimitExceeded error naming the allocation
// (see core/diagnostics/reservation_error.hpp).

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace velquarix {

template <class T, class A>
[[nodiscard]] bool try_reserve(std::vector<T, A>& v, std::size_t n) noexcept {
  try {
    v.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

template <class T, class A>
[[nodiscard]] bool try_resize(std::vector<T, A>& v,
                              std::size_t n) noexcept(std::is_nothrow_default_constructible_v<T>) {
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

template <class T, class A>
[[nodiscard]] bool try_resize(std::vector<T, A>& v, std::size_t n,
                              const T& fill) noexcept(std::is_nothrow_copy_constructible_v<T>) {
  try {
    v.resize(n, fill);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

[[nodiscard]] inline bool try_reserve(std::string& s, std::size_t n) noexcept {
  try {
    s.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace velquarix
