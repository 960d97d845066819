#pragma once
// Strict UTF-8: no overlong forms, no surrogate code points, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velquarix {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the well-formed sequence starting at `bytes[pos]`, or 0 when none starts there.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) noexcept;

}  // namespace velquarix
