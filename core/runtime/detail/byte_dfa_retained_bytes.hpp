#pragma once
// The bytes a ByteDfa kept by the runtime (a Regular backend, an index artifact's automaton)
// costs its retention budgets: the record itself and the capacity of its arrays
// (byte_dfa_retained_bytes in byte_dfa.hpp). The class member lists are part of the record.

#include <cstdint>

#include "core/automaton/byte_dfa.hpp"

namespace velquarix::detail {

[[nodiscard]] inline std::uint64_t byte_dfa_retained_bytes(const ByteDfa& dfa) noexcept {
  return velquarix::byte_dfa_retained_bytes(dfa);
}

}  // namespace velquarix::detail
