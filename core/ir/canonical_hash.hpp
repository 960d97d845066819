#pragma once
// The IR's stable 32-byte content address, computed once per IR through its once-only cell.

#include <cstdint>

#include "core/ir/schema_ir.hpp"
#include "core/primitives/blake3_digest.hpp"

namespace velquarix {

[[nodiscard]] const Digest32& compute_canonical_hash(const SchemaIR& ir);

namespace detail {

// The digest computed afresh, bypassing the cell (the cell's initialiser).
[[nodiscard]] Digest32 compute_canonical_hash_uncached(const SchemaIR& ir);

// How many times the cell's initialiser has run in this process; lets tests see that concurrent
// first readers compute once.
[[nodiscard]] std::uint64_t canonical_hash_computations() noexcept;

}  // namespace detail

}  // namespace velquarix
