#pragma once
// Whether a run lies within its arena: the one test every reader of runs (validator, canonical
// hash, routing) makes before it touches an arena.

#include <cstddef>
#include <cstdint>

#include "core/ir/ids.hpp"

namespace velquarix {

// True when [start, start + count) lies within an arena of `arena_len` entries. The sum is taken
// in 64 bits, so start + count of two u32 values cannot wrap.
[[nodiscard]] constexpr bool run_in_range(Run run, std::size_t arena_len) noexcept {
  return static_cast<std::uint64_t>(run.start) + run.count <= arena_len;
}

}  // namespace velquarix
