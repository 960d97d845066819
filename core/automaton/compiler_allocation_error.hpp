#pragma once
// The error of a refused allocation in the compiler's own bookkeeping (as opposed to the caps and
// allocations of an automaton builder, which are the graph cap error): InternalLimitExceeded at
// L3, "compiler allocation limit", with the allocation named in the observed text.

#include <string_view>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

[[nodiscard]] inline EngineError compiler_allocation_error(std::string_view observed) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, "compiler allocation limit")
      .with_observed(observed);
}

}  // namespace velquarix
