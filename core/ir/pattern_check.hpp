#pragma once
// The two regex checks that the IR builder, the IR validator and the front end share.

#include <string_view>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

// Refuses a regex the engine cannot accept, from the pre-scan's verdict (dot-all groups allowed):
// Unsupported "unsupported regex construct" with the scanner's text as observed (or "look-ahead"
// when leading look-aheads are not allowed), Malformed "malformed regex syntax" likewise. Stage L2.
[[nodiscard]] Result<void> check_pattern(std::string_view regex, bool allow_lookaheads);

// Refuses an unescaped "^" or "$" outside a character class: Unsupported, L2, "explicit anchors
// are not allowed".
[[nodiscard]] Result<void> scan_explicit_anchors(std::string_view regex);

}  // namespace velquarix
