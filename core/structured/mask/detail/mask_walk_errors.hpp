#pragma once
// The errors the structured mask's walks report, shared by the exact, closing and suffix walks.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/structured/session/structured_session.hpp"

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

}  // namespace velquarix::detail
