#pragma once
// The IR's stable 32-byte content address, computed once per IR through its once-only cell.

#include "core/ir/schema_ir.hpp"
#include "core/primitives/blake3_digest.hpp"

namespace velquarix {

[[nodiscard]] const Digest32& compute_canonical_hash(const SchemaIR& ir);

}  // namespace velquarix
