#pragma once
// The fixed caps of the IR; a count equal to its cap is allowed. The builder, the wire decoder and
// the validator each enforce them with their own messages.

#include <cstdint>

namespace velquarix {

inline constexpr std::uint16_t IR_VERSION = 6;

inline constexpr std::uint32_t kMaxNodes = 262'144;
inline constexpr std::uint32_t kMaxLiterals = 262'144;
inline constexpr std::uint32_t kMaxProps = 262'144;
inline constexpr std::uint32_t kMaxDependentRequired = 262'144;
inline constexpr std::uint32_t kMaxRequiredWords = 262'144;
inline constexpr std::uint32_t kMaxNodeRefs = 262'144;
inline constexpr std::uint32_t kMaxDefSlots = 262'144;
inline constexpr std::uint32_t kMaxAnchors = 262'144;
inline constexpr std::uint32_t kMinResources = 1;
inline constexpr std::uint32_t kMaxResources = 65'536;
inline constexpr std::uint32_t kMaxDiagnostics = 65'536;
inline constexpr std::uint32_t kMaxStringBlobBytes = 8'388'608;
inline constexpr std::uint64_t kMaxLiteralTextBytes = 8'388'608;  // all Str and Json literals

}  // namespace velquarix
