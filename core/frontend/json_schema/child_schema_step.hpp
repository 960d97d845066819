#pragma once
// The recursion step of the array and object branches.
//
// Those branches lower many sub-schemas between their keyword checks. To keep the native stack of
// one nesting level small (65 levels must fit a 512 KiB thread stack, also in sanitizer builds),
// each branch runs as a loop over a heap-held state: a non-recursive `advance` routine does every
// check and returns either the next sub-schema to lower or the finished node, and only the loop
// and `lower_child_step` stay on the stack while the sub-schema is lowered.

#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

struct ChildSchemaStep {
  enum class Kind : std::uint8_t {
    Schema,    // lower `value` at the child pointer
    AnyValue,  // lower the empty schema (the union of every JSON value kind)
    Finished,  // the branch's result is `node`
  };
  Kind kind = Kind::Finished;
  AstNode value;
  // Schema: lower with both unevaluated flags cleared, else with the flags in force.
  bool clear_flags = true;
  NodeId node = 0;
};

// Lowers the sub-schema of a Schema or AnyValue step at depth + 1; `pointer` is the child's
// pointer for Schema and the parent's for AnyValue. AnyValue always clears the flags.
[[nodiscard]] Result<NodeId> lower_child_step(LoweringContext& context, const ChildSchemaStep& step,
                                              std::string_view pointer, std::uint32_t depth);

// The same, with the branch's memo of the empty schema (lower_schema.hpp): the array and object
// branches keep one for all their steps.
[[nodiscard]] Result<NodeId> lower_child_step(LoweringContext& context, const ChildSchemaStep& step,
                                              std::string_view pointer, std::uint32_t depth,
                                              EmptySchemaMemo& memo);

}  // namespace velquarix
