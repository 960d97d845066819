#pragma once
// The errors the structured mask's walks report, shared by the exact, closing and suffix walks.

#include <cstdint>
#include <expected>
#include <new>
#include <stdexcept>
#include <string_view>

#include "core/structured/session/structured_session.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix::detail {

inline constexpr std::string_view kTrieNodeOutOfRange = "trie node id is out of range";
inline constexpr std::string_view kTrieMismatch =
    "incremental structured matcher requires its bound byte trie";
inline constexpr std::string_view kMaskWidthMismatch =
    "structured mask output length does not match vocabulary width";

[[nodiscard]] inline std::unexpected<StructuredError> mask_engine_failure(
    ErrorCode code, std::string_view message) {
  return std::unexpected(StructuredError{EngineError::make(code, Stage::L4Bind, message)});
}

[[nodiscard]] inline std::unexpected<StructuredError> mask_limit_failure(LimitKind kind,
                                                                         std::uint64_t observed,
                                                                         std::uint64_t limit) {
  return std::unexpected(StructuredError{StructuredRuntimeError{kind, observed, limit}});
}

// The mask's answer to a growth the allocator refuses (a throwing append, insert, assign or
// reserve of its scratch).
[[nodiscard]] inline std::unexpected<StructuredError> mask_allocation_failure(
    const SessionState& root) {
  return mask_limit_failure(LimitKind::AllocationBytes, kNoCount, root.limits.mask_scratch_bytes);
}

// `grow()` (growth of a mask's scratch), or the allocation failure when the allocator refuses it.
template <class Grow>
[[nodiscard]] StructuredResult<void> grow_mask_scratch(const SessionState& root, Grow&& grow) {
  try {
    grow();
    return {};
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return mask_allocation_failure(root);
}

// `road()`, a road that grows its scratch by throwing appends between the probes it rolls back;
// a refused growth rolls the session back to where the road found it and fails the mask.
template <class Road>
[[nodiscard]] auto guarded_mask_road(SessionState& root, Road&& road) -> decltype(road()) {
  const Checkpoint entry = take_checkpoint(root);
  try {
    return road();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  rollback_to_checkpoint(root, entry);
  return mask_allocation_failure(root);
}

}  // namespace velquarix::detail
