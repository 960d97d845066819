// The string branch of the typed keywords.

#include <array>

#include "core/frontend/json_schema/lower_typed_keywords.hpp"

namespace velquarix {
namespace {

constexpr std::array<std::string_view, 4> kStringKeywords = {"minLength", "maxLength", "format",
                                                             "pattern"};

}  // namespace

// Without its keywords a string branch is the plain body node; the keywords themselves are not
// lowered yet and are recorded as unsupported.
Result<NodeId> lower_string_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                     std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  auto pending = detail::diagnose_unlowered_keyword(context, members, pointer, kStringKeywords);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return **pending;
  return push_any_string(context.builder);
}

}  // namespace velquarix
