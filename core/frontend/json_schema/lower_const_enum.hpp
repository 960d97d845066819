#pragma once
// "const" and "enum": JSON values of the schema as IR literals. Null, booleans, strings and the
// canonical JSON text of arrays and objects become `ScalarLit`s; numbers become exact one-value
// `Number` ranges, so that 1 and 1.0 denote one value. The schema's "type" names filter the
// values: a value of a kind the type excludes is dropped. The other keywords of the value's type
// branch filter them too: a literal never stands for its branch alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

// The distinct names of a schema's "type", in order of first appearance (borrowed from the
// document); empty when the schema has no "type", and then every value is admitted.
class TypeList {
 public:
  // Appends `name` unless it is present; at most `kCapacity` distinct names are kept (more exist
  // only for names outside the seven, which admit nothing).
  void add(std::string_view name) noexcept {
    if (contains(name) || size_ == kCapacity) return;
    names_[size_++] = name;
  }
  [[nodiscard]] bool contains(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      if (names_[i] == name) return true;
    }
    return false;
  }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept { return names_[i]; }

  static constexpr std::size_t kCapacity = 7;

 private:
  std::array<std::string_view, kCapacity> names_{};
  std::size_t size_ = 0;
};

// `value` is the "const" value of the schema at `pointer` (depth `depth`), whose members are
// `members`. The value stands for the type branch only where the other keywords of its branch
// admit it (literal_verdict.hpp): a value they refuse gives Never, and a value they cannot judge
// is intersected with the lowered branch. A number that no 128-bit decimal holds becomes a
// NumericRangeUnsupported diagnostic at pointer + "/const". Errors of the keyword readers pass
// through.
[[nodiscard]] Result<NodeId> lower_const(LoweringContext& context, AstNode value,
                                         const AstNode::MemberRange& members,
                                         std::string_view pointer, std::uint32_t depth,
                                         const TypeList& types);

// `value` is the "enum" value of the schema at `pointer`, each element treated as "const" treats
// its value. Malformed "enum must be an array" at pointer + "/enum"; InternalLimitExceeded "enum
// allocation" when the element lists cannot be reserved; an unrepresentable number is a
// NumericRangeUnsupported diagnostic at pointer + "/enum/" + index and the result of the whole
// keyword.
[[nodiscard]] Result<NodeId> lower_enum(LoweringContext& context, AstNode value,
                                        const AstNode::MemberRange& members,
                                        std::string_view pointer, std::uint32_t depth,
                                        const TypeList& types);

}  // namespace velquarix
