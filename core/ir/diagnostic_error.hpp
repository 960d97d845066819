#pragma once
// Turns a diagnostic recorded in an IR into the error a compile step fails with.

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// Unsupported at L2 with the reason's text as message; keyword and pointer copied when their
// ranges lie in the blob and are UTF-8, absent otherwise. Never fails.
[[nodiscard]] EngineError diagnostic_error(const SchemaIR& ir, const Diagnostic& diagnostic);

}  // namespace velquarix
