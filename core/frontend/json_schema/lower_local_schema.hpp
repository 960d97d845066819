#pragma once
// The local lowering driver: one self-contained JSON Schema document (no identifiers, anchors,
// dynamic references or references to other documents) into a `SchemaIR`.
//
// Steps: the dialect preflight (an unrecognised "$schema" anywhere gives an IR that holds only
// that diagnostic, nothing else being lowered), the location index, the root's draft rules, one
// lowering context in local mode, the root lowered at depth 0, and `finish_ir` with a single
// resource record (no anchors, no canonical URI, the root). Errors of every step are returned
// unchanged; unsupported constructs are diagnostics inside the IR.

#include <memory>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> lower_local_schema(
    AstNode root, const LoweringOptions& options);

}  // namespace velquarix
