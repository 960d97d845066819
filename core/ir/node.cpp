/*
 * Maps a NodeKind to its display name by indexing a constant table with the kind's numeric tag.
 */
#include "core/ir/node.hpp"

#include <array>

namespace velquarix {

std::string_view node_kind_name(NodeKind kind) noexcept {
  // Names sit in NodeKind tag order, so ExactlyOne (15) reads kNames[15].
  static constexpr std::array<std::string_view, kNodeKindCount> kNames = {
      "Null",       "Boolean",      "Never",        "StringConst", "String", "Integer",
      "Number",     "NumberLexeme", "Enum",         "Array",       "Tuple",  "Object",
      "OpenObject", "Union",        "Intersection", "ExactlyOne",  "Not",    "Ref",
      "DynamicRef", "Unevaluated",  "Unsupported",
  };
  const auto i = static_cast<std::size_t>(kind);
  // A tag past 20, such as 21 from a stray byte, yields an empty view instead of reading past the
  // table.
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

}  // namespace velquarix
