#pragma once
// The two failures that every step of the resource road shares: a budget exceeded, and a size
// that overflows or an allocation that is refused. Both are stage L1.

#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

inline constexpr std::string_view kResourceLimitMessage = "schema resource limit exceeded";
inline constexpr std::string_view kResourceSizeMessage =
    "schema resource size overflow or allocation failure";

// InternalLimitExceeded with the budget's kind, the value that would result and the budget.
[[nodiscard]] inline std::unexpected<EngineError> resource_limit_error(LimitKind kind,
                                                                       std::uint64_t observed,
                                                                       std::uint64_t maximum) {
  return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1, kResourceLimitMessage)
                  .with_limit(kind, observed, maximum));
}

// InternalLimitExceeded without a limit: a sum past 64 bits, an id past 32 bits, or a refused
// allocation.
[[nodiscard]] inline std::unexpected<EngineError> resource_size_error() {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, kResourceSizeMessage);
}

// Malformed without a limit: a broken invariant of the graph reported instead of trusted.
[[nodiscard]] inline std::unexpected<EngineError> resource_invariant_error(
    std::string_view message) {
  return fail(ErrorCode::Malformed, Stage::L1, message);
}

}  // namespace velquarix
