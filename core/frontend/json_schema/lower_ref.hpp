#pragma once
// Static references ("$ref") of the lowering.

#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

// Lowers the "$ref" member `value` of the schema at `pointer` (depth of that schema).
[[nodiscard]] Result<NodeId> lower_ref(LoweringContext& context, AstNode value,
                                       std::string_view pointer, std::uint32_t depth);

}  // namespace velquarix
