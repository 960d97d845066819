#pragma once
// The bytes a ByteDfa keeps beyond its fixed-size part, as the runtime's retention budgets charge
// them: 4 per row offset, 8 per edge, per state its accepting flag (1), completion count (8) and
// live-class set (32), and each class's member list as a list of its own (24 per list plus its
// bytes, which are the 256 byte values in all). Reads lengths only; saturating.

#include <cstdint>

#include "core/automaton/byte_dfa.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix::detail {

[[nodiscard]] inline std::uint64_t byte_dfa_retained_bytes(const ByteDfa& dfa) noexcept {
  using U = std::uint64_t;
  const U states = dfa.state_count();
  U bytes = saturating_mul<U>(4, dfa.row_offsets().size());
  bytes = saturating_add<U>(bytes, saturating_mul<U>(8, dfa.edge_count()));
  bytes = saturating_add<U>(bytes, states);
  bytes = saturating_add<U>(bytes, saturating_mul<U>(8, states));
  bytes = saturating_add<U>(bytes, saturating_mul<U>(32, states));
  bytes = saturating_add<U>(bytes, saturating_mul<U>(24, dfa.class_count()));
  return saturating_add<U>(bytes, 256);
}

}  // namespace velquarix::detail
