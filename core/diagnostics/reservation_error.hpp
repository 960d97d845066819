#pragma once
// Fallible reservation that reports a refused allocation as InternalLimitExceeded, with the
// allocation named in the observed text.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

// The error of a refused reservation: `message` is the caller's static text, `allocation` names
// what was being allocated.
[[nodiscard]] inline EngineError reservation_error(Stage stage, std::string_view message,
                                                   std::string_view allocation) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, stage, message)
      .with_observed(allocation);
}

template <class T, class A>
[[nodiscard]] Result<void> reserve_or_error(std::vector<T, A>& v, std::size_t n, Stage stage,
                                            std::string_view message, std::string_view allocation) {
  if (!try_reserve(v, n)) return std::unexpected(reservation_error(stage, message, allocation));
  return {};
}

template <class T, class A>
[[nodiscard]] Result<void> resize_or_error(std::vector<T, A>& v, std::size_t n, Stage stage,
                                           std::string_view message, std::string_view allocation) {
  if (!try_resize(v, n)) return std::unexpected(reservation_error(stage, message, allocation));
  return {};
}

}  // namespace velquarix
