#pragma once
// Small views of IR records that the planners and the frame code share. Callers check a run
// against its array (`run_in_range`) before they take a view of it.

#include <cstdint>
#include <span>

#include "core/ir/schema_ir.hpp"

namespace velquarix::detail {

// 64-bit words needed for `bits` bits; no overflow for any bit count.
inline std::uint64_t bit_words(std::uint64_t bits) noexcept {
  return bits / 64 + (bits % 64 != 0 ? 1 : 0);
}

inline bool is_never(const SchemaIR& ir, NodeId id) noexcept {
  return id < ir.nodes.size() && ir.nodes[id].is<node::Never>();
}

// The property records of a run already checked against `ir.props`.
inline std::span<const PropRecord> prop_run(const SchemaIR& ir, Run run) noexcept {
  return std::span<const PropRecord>(ir.props).subspan(run.start, run.count);
}

}  // namespace velquarix::detail
