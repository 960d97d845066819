#pragma once
// The IR validator: every IR that enters the engine (finished from a builder or decoded from wire
// bytes) passes here. It fails closed at the first failed check and never reads out of bounds,
// whatever the arrays hold.

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

[[nodiscard]] Result<void> validate_ir(const SchemaIR& ir);

}  // namespace velquarix
