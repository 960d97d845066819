#include "core/frontend/json_schema/lower_ref.hpp"

#include "core/frontend/json_pointer.hpp"

namespace velquarix {

// References are not lowered yet: a "$ref" is recorded as unsupported at pointer + "/$ref", so the
// IR never admits more than the schema.
Result<NodeId> lower_ref(LoweringContext& context, AstNode value, std::string_view pointer,
                         std::uint32_t depth) {
  (void)value;
  (void)depth;
  return context.builder.push_unsupported("$ref", UnsupportedReason::UnsupportedKeyword,
                                          json_pointer_child(pointer, "$ref"));
}

}  // namespace velquarix
