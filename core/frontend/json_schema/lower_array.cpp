// The array branch of the typed keywords.

#include <array>

#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/ir/node.hpp"

namespace velquarix {
namespace {

constexpr std::array<std::string_view, 8> kArrayKeywords = {
    "minItems", "maxItems", "uniqueItems", "prefixItems",
    "items",    "contains", "minContains", "maxContains",
};

}  // namespace

// Without its keywords an array branch is the Array node of any items ("items" absent); the
// keywords themselves are not lowered yet and are recorded as unsupported.
Result<NodeId> lower_array_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                    std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  auto pending = detail::diagnose_unlowered_keyword(context, members, pointer, kArrayKeywords);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return **pending;
  return context.builder.push_node(node::Array{});
}

}  // namespace velquarix
