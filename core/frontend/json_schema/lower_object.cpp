// The object branch of the typed keywords.

#include "core/frontend/json_schema/lower_type.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/ir/node.hpp"

namespace velquarix {

// Without its keywords an object branch is decided by the object closure: closed (closure 1), the
// OpenAdditionalProperties diagnostic at the schema's pointer, or the open object with
// "additionalProperties" absent; inside a schema with "unevaluatedProperties" always the open
// object. The keywords themselves are not lowered yet and are recorded as unsupported.
Result<NodeId> lower_object_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                     std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  auto pending = detail::diagnose_unlowered_keyword(context, members, pointer, kObjectKeywords);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return **pending;
  IrBuilder& b = context.builder;
  if (!context.in_unevaluated_properties) {
    if (context.object_closure == ObjectClosure::Closed) {
      return b.push_object_node({}, {}, ObjectClosure::Closed, {}, {});
    }
    if (context.object_closure == ObjectClosure::Diagnostic) {
      return b.push_unsupported("additionalProperties", UnsupportedReason::OpenAdditionalProperties,
                                pointer);
    }
  }
  return b.push_open_object_node({}, {}, {}, AdditionalSpec{}, std::nullopt, std::nullopt,
                                 std::nullopt, {}, {});
}

}  // namespace velquarix
