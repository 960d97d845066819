#include "core/frontend/json_schema/lower_const_enum.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/literal_verdict.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"
#include "core/ir/scalar_lit.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// Whether `types` admits a number with this source text.
bool admits_number(const TypeList& types, std::string_view text) noexcept {
  return types.empty() || types.contains("number") ||
         (types.contains("integer") && is_integral_number(text));
}

// Whether `types` admits a (non-numeric) literal.
bool admits_literal(const TypeList& types, const ScalarLit& literal) noexcept {
  if (types.empty()) return true;
  switch (literal.kind) {
    case ScalarLitKind::Null:
      return types.contains("null");
    case ScalarLitKind::Bool:
      return types.contains("boolean");
    case ScalarLitKind::Str:
      return types.contains("string");
    case ScalarLitKind::Json:
      return types.contains(literal.text.starts_with('[') ? "array" : "object");
    case ScalarLitKind::Int:
      break;
  }
  return false;  // integers are read as numbers, never as literals
}

// The exact one-value range of a number.
Result<NodeId> push_number_value(IrBuilder& builder, const DecimalNumber& value,
                                 const TypeList& types) {
  const NumberBound bound{value.mantissa, value.scale, false};
  node::Number n;
  n.integer_only = types.contains("integer") && !types.contains("number");
  n.minimum = bound;
  n.maximum = bound;
  return builder.push_node(n);
}

// The groups a value can end in: admitted values, then the undecided values of each branch that
// can leave one undecided (null and boolean cannot).
constexpr std::array<std::string_view, 6> kGroupBranches = {"",       "string", "integer",
                                                            "number", "array",  "object"};

struct LiteralGroup {
  std::vector<ScalarLit> literals;
  std::vector<DecimalNumber> numbers;
  [[nodiscard]] bool empty() const noexcept { return literals.empty() && numbers.empty(); }
};

[[gnu::noinline]] std::unexpected<EngineError> enum_allocation_error() {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "enum allocation");
}

// Appends to a list that gets room for all `total` values of the keyword on first use, so that
// no later append allocates.
template <class T>
bool append(std::vector<T>& list, T value, std::size_t total) {
  if (list.capacity() == 0 && !try_reserve(list, total)) return false;
  list.push_back(std::move(value));
  return true;
}

// The values of "const" or "enum" that the type names admit, judged by the branch keywords and
// sorted into groups; then one node for all of them.
class LiteralCollector {
 public:
  LiteralCollector(LoweringContext& context, const AstNode::MemberRange& members,
                   std::string_view pointer, const TypeList& types, std::size_t total)
      : context_(context),
        members_(members),
        pointer_(pointer),
        types_(types),
        total_(total),
        judge_(context, members, pointer) {}

  // Adds one value. A number no 128-bit decimal holds gives a diagnostic at `where` (keyword
  // `keyword`), returned as the node of the whole keyword.
  Result<std::optional<NodeId>> add(AstNode value, std::string_view keyword,
                                    std::string_view where) {
    IrBuilder& b = context_.builder;
    const std::string_view branch = literal_branch(value, types_);
    std::optional<DecimalNumber> number;
    std::optional<ScalarLit> literal;
    if (value.is_number()) {
      if (!admits_number(types_, value.text())) return std::nullopt;
      number = parse_decimal_number(value.text());
      if (!number) {
        auto node = b.push_unsupported(keyword, UnsupportedReason::NumericRangeUnsupported,
                                       std::string(where));
        if (!node) return fail(std::move(node.error()));
        return *node;
      }
    } else {
      auto read = ast_to_literal(value);
      if (!read) return fail(std::move(read.error()));
      if (!admits_literal(types_, read->value)) return std::nullopt;
      literal = std::move(read->value);
    }
    auto verdict = judge_.judge(value, branch);
    if (!verdict) return fail(std::move(verdict.error()));
    if (*verdict == LiteralVerdict::Refused) return std::nullopt;
    std::size_t g = 0;
    if (*verdict == LiteralVerdict::Undecided) {
      g = static_cast<std::size_t>(
          std::find(kGroupBranches.begin(), kGroupBranches.end(), branch) -
          kGroupBranches.begin());
      if (g == kGroupBranches.size()) g = 0;  // a branch without keywords is never undecided
    }
    const bool ok = number ? append(groups_[g].numbers, *number, total_)
                           : append(groups_[g].literals, std::move(*literal), total_);
    if (!ok) return enum_allocation_error();
    return std::nullopt;
  }

  // Every element of the "enum" array `value`, each as `add` takes it.
  [[gnu::noinline]] Result<std::optional<NodeId>> add_elements(AstNode value) {
    const std::string enum_pointer = json_pointer_child(pointer_, "enum");
    for (std::size_t i = 0; i < value.size(); ++i) {
      // One number the IR cannot hold makes the whole keyword unsupported.
      auto diagnostic =
          add(value.child(i), "enum", json_pointer_child(enum_pointer, std::to_string(i)));
      if (!diagnostic || *diagnostic) return diagnostic;
    }
    return std::nullopt;
  }

  [[gnu::noinline]] Result<std::optional<NodeId>> add_const(AstNode value) {
    return add(value, "const", json_pointer_child(pointer_, "const"));
  }

  // The admitted values (one Enum for the literals, one one-value node per number) as branches,
  // and the node of the undecided values of each branch. `const_form`: a lone string is a
  // StringConst rather than an Enum. The result carries no node.
  [[gnu::noinline]] Result<NodeId> prepare(bool const_form) {
    if (!try_reserve(branches_, groups_[0].numbers.size() + groups_.size())) {
      return enum_allocation_error();
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (groups_[g].empty()) continue;
      const std::size_t first = branches_.size();
      if (auto r = push_group(groups_[g], const_form, branches_); !r) {
        return fail(std::move(r.error()));
      }
      if (g == 0) continue;
      auto values = context_.builder.push_union_node(
          std::span<const NodeId>(branches_).subspan(first));
      if (!values) return values;
      branches_.resize(first);
      undecided_[g] = *values;
    }
    return NodeId{0};
  }

  [[nodiscard]] bool undecided(std::size_t g) const noexcept { return undecided_[g].has_value(); }

  // The keywords of group g's branch, lowered as the type branch would lower them.
  Result<NodeId> lower_branch(std::size_t g, std::uint32_t depth) {
    return lower_typed_keywords(context_, kGroupBranches[g], members_, pointer_, depth);
  }

  // The undecided values of group g intersected with their lowered branch, as one more branch.
  // The result carries no node.
  [[gnu::noinline]] Result<NodeId> intersect(std::size_t g, NodeId keywords) {
    const NodeId both[] = {*undecided_[g], keywords};
    auto node = context_.builder.push_intersection_node(both);
    if (!node) return node;
    branches_.push_back(*node);  // room reserved by prepare
    return NodeId{0};
  }

  // The union of all branches; Never when no value is left.
  [[gnu::noinline]] Result<NodeId> join() {
    if (branches_.empty()) return context_.builder.push_node(node::Never{});
    return context_.builder.push_union_node(branches_);
  }

 private:
  // The nodes of one group's values, appended to `out` (room for them is reserved there).
  Result<void> push_group(LiteralGroup& group, bool const_form, std::vector<NodeId>& out) {
    IrBuilder& b = context_.builder;
    auto& literals = group.literals;
    std::sort(literals.begin(), literals.end(),
              [](const ScalarLit& x, const ScalarLit& y) { return scalar_lit_cmp(x, y) < 0; });
    literals.erase(std::unique(literals.begin(), literals.end()), literals.end());
    auto& numbers = group.numbers;
    std::sort(numbers.begin(), numbers.end(), [](const DecimalNumber& x, const DecimalNumber& y) {
      return x.mantissa != y.mantissa ? x.mantissa < y.mantissa : x.scale < y.scale;
    });
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (!try_reserve(out, out.size() + numbers.size() + 1)) return enum_allocation_error();
    if (const_form && literals.size() == 1 && literals[0].kind == ScalarLitKind::Str) {
      auto text = b.intern_str(literals[0].text);
      if (!text) return fail(std::move(text.error()));
      auto node = b.push_node(node::StringConst{*text});
      if (!node) return fail(std::move(node.error()));
      out.push_back(*node);
    } else if (!literals.empty()) {
      auto node = b.push_enum_node(std::move(literals));
      if (!node) return fail(std::move(node.error()));
      out.push_back(*node);
    }
    for (const DecimalNumber& n : numbers) {
      auto node = push_number_value(b, n, types_);
      if (!node) return fail(std::move(node.error()));
      out.push_back(*node);
    }
    return {};
  }

  LoweringContext& context_;
  AstNode::MemberRange members_;
  std::string_view pointer_;
  const TypeList& types_;
  std::size_t total_;
  LiteralJudge judge_;
  std::array<LiteralGroup, kGroupBranches.size()> groups_;
  std::vector<NodeId> branches_;
  std::array<std::optional<NodeId>, kGroupBranches.size()> undecided_;
};

// The collector lives on the heap: the branch it may lower recurses into sub-schemas, and every
// nesting level keeps its frame small.
[[gnu::noinline]] std::unique_ptr<LiteralCollector> new_collector(
    LoweringContext& context, const AstNode::MemberRange& members, std::string_view pointer,
    const TypeList& types, std::size_t total) noexcept {
  return std::unique_ptr<LiteralCollector>(
      new (std::nothrow) LiteralCollector(context, members, pointer, types, total));
}

// The node of the collected values. Each undecided group lowers its branch, which may recurse
// into sub-schemas: this frame holds one result and nothing else.
Result<NodeId> lower_collected(LiteralCollector& collector, bool const_form, std::uint32_t depth) {
  Result<NodeId> r = collector.prepare(const_form);
  if (!r) return r;
  for (std::size_t g = 1; g < kGroupBranches.size(); ++g) {
    if (!collector.undecided(g)) continue;
    r = collector.lower_branch(g, depth);
    if (!r) return r;
    r = collector.intersect(g, *r);
    if (!r) return r;
  }
  return collector.join();
}

[[gnu::noinline]] Result<NodeId> enum_not_array(std::string_view pointer) {
  return fail(
      malformed_error(json_pointer_child(pointer, "enum"), "enum", "enum must be an array"));
}

}  // namespace

Result<NodeId> lower_const(LoweringContext& context, AstNode value,
                           const AstNode::MemberRange& members, std::string_view pointer,
                           std::uint32_t depth, const TypeList& types) {
  const auto collector = new_collector(context, members, pointer, types, 1);
  if (!collector) return enum_allocation_error();
  auto diagnostic = collector->add_const(value);
  if (!diagnostic) return fail(std::move(diagnostic.error()));
  if (*diagnostic) return **diagnostic;
  return lower_collected(*collector, /*const_form=*/true, depth);
}

Result<NodeId> lower_enum(LoweringContext& context, AstNode value,
                          const AstNode::MemberRange& members, std::string_view pointer,
                          std::uint32_t depth, const TypeList& types) {
  if (!value.is_array()) return enum_not_array(pointer);
  const auto collector = new_collector(context, members, pointer, types, value.size());
  if (!collector) return enum_allocation_error();
  auto diagnostic = collector->add_elements(value);
  if (!diagnostic) return fail(std::move(diagnostic.error()));
  if (*diagnostic) return **diagnostic;
  return lower_collected(*collector, /*const_form=*/false, depth);
}

}  // namespace velquarix
