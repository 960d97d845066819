#pragma once
// The routing verdict of one IR node: can the byte-DFA compiler fold it, or does it need the
// structured backend. Computed by the routing analysis; stored here because the IR holds them.

#include <cstdint>

namespace velquarix {

struct RouteRecord {
  bool too_large = false;             // the size estimate overflowed or exceeds its cap
  std::uint64_t estimate = 0;         // meaningful only when !too_large
  std::uint8_t needs_structured = 0;  // 0 foldable; 1 or 2 the structured backend is needed
  std::uint8_t route_class = 0;       // why it cannot be folded; 0 when foldable
  friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

}  // namespace velquarix
