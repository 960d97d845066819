#pragma once
// Whether one "const" or "enum" value satisfies the other keywords of its type branch.
//
// A literal never stands for its branch alone: {"enum": ["a", "ab"], "maxLength": 1} admits "a"
// only. Every keyword that can be judged exactly on the value is judged here: string lengths (in
// code points) and the pattern (through its compiled automaton), numeric bounds and "multipleOf"
// (exact decimals), item counts, required names and property counts. A value that fails one of
// them is refused. A keyword that cannot be judged exactly on a value (sub-schemas, an asserted
// format, uniqueness, digit counts, a pattern or bound the engine cannot read) leaves the value
// undecided, and the caller intersects it with the lowered branch: no keyword is ever dropped.
//
// Keywords are read by their first member, as the branch lowering reads them; a count keyword
// that the branch lowering would refuse fails here with the same error. Numeric keywords are read
// only under the validation vocabulary, like the numeric branches.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_const_enum.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"

namespace velquarix {

enum class LiteralVerdict : std::uint8_t { Admitted, Refused, Undecided };

// The type branch whose keywords judge `value`: "null", "boolean", "string", "array", "object",
// and for a number "integer" when `types` names "integer" but not "number", "number" otherwise.
[[nodiscard]] std::string_view literal_branch(AstNode value, const TypeList& types) noexcept;

class LiteralJudge {
 public:
  LiteralJudge(const LoweringContext& context, const AstNode::MemberRange& members,
               std::string_view pointer) noexcept
      : context_(context), members_(members), pointer_(pointer) {}

  // The verdict of the keywords of `branch` (as `literal_branch` names it) on `value`.
  [[nodiscard]] Result<LiteralVerdict> judge(AstNode value, std::string_view branch);

 private:
  [[nodiscard]] Result<LiteralVerdict> judge_string(std::string_view text);
  [[nodiscard]] LiteralVerdict judge_number(std::string_view text, std::string_view branch) const;
  [[nodiscard]] Result<LiteralVerdict> judge_array(AstNode value) const;
  [[nodiscard]] Result<LiteralVerdict> judge_object(AstNode value) const;
  // The automaton of "pattern", built on first use; none when it cannot be judged.
  [[nodiscard]] const ByteDfa* pattern_automaton(std::string_view pattern);

  const LoweringContext& context_;
  AstNode::MemberRange members_;
  std::string_view pointer_;
  bool pattern_tried_ = false;
  std::optional<ByteDfa> pattern_;
};

}  // namespace velquarix
