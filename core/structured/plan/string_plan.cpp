// String plans: the enumeration plan with its narrowing queries, and the pattern product of a
// string Intersection.
//
// Enumerations. `plan_string_enum` checks the literal run once (strings only, strictly sorted)
// and stores the literals in one byte array; the budget test for the exact bytes it keeps comes
// before any allocation. The queries trust nothing: an offset pair that decreases or leaves the
// byte array makes that literal "too short", so a hand-built payload answers nothing rather than
// reading out of bounds.
//
// Intersections. Each branch contributes its length bounds and a pattern automaton: a positive
// pattern to the "all of" list, a negated pattern or a negated constant (its characters written
// as \x{h} escapes) to the "none of" list. A negated branch that means every string contributes
// "(?s:.)*", so that the plan admits no string, as the schema does. The result is the product of
// the positive automata (or any string) minus every negative one. Every automaton is compiled
// only after its estimate is reserved; the reservations stay for the caller to restore.

#include "core/structured/plan/string_plan.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/ir/run_range.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Reserved per branch while an intersection is planned: the fixed part of a pattern automaton's
// estimate.
constexpr std::uint64_t kPatternAutomatonBase = kPatternAutomatonBaseBytes;
// The estimate of the any-string automaton, "(?s:.)*".
constexpr std::uint64_t kAnyStringReserve = 1'544;
constexpr std::string_view kAnyStringPattern = "(?s:.)*";
// Working room of one product.
constexpr std::uint64_t kProductWorkingRoom = 4'194'304;
constexpr std::uint64_t kPerAutomatonInList = 8;
// Bounds of `string_intersection_applies`.
constexpr std::uint64_t kMaxPatterns = 9;
constexpr std::uint64_t kMaxPatternWeight = 2'048;
constexpr std::uint64_t kSmallPatternCount = 3;
constexpr std::uint64_t kSmallPatternWeight = 128;
constexpr std::uint64_t kConstWeightFactor = 10;

// ---- enumerations ----

struct LiteralView {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  bool consistent = false;
};

std::uint64_t literal_count(const NodePlan::StringEnum& plan) noexcept {
  return plan.literal_offsets.empty() ? 0 : plan.literal_offsets.size() - 1;
}

// Literal i; an inconsistent one is empty and marked so. `i` is below the literal count.
LiteralView literal_at(const NodePlan::StringEnum& plan, std::uint64_t i) noexcept {
  const std::uint32_t start = plan.literal_offsets[i];
  const std::uint32_t end = plan.literal_offsets[i + 1];
  if (start > end || end > plan.literal_bytes.size()) return {};
  return {plan.literal_bytes.data() + start, std::uint64_t{end} - start, true};
}

// Literal i's byte at p as 0..255, or -1 when the literal is too short (the key that sorts
// before every byte).
int byte_key(const NodePlan::StringEnum& plan, std::uint64_t i, std::uint64_t p) noexcept {
  const LiteralView lit = literal_at(plan, i);
  return lit.size > p ? lit.data[p] : -1;
}

// The first index of [first, last) for which `before(key)` is false; the keys are ascending.
template <class Before>
std::uint32_t first_not_before(const NodePlan::StringEnum& plan, std::uint32_t first,
                               std::uint32_t last, std::uint64_t p, Before before) noexcept {
  while (first < last) {
    const std::uint32_t mid = first + (last - first) / 2;
    if (before(byte_key(plan, mid, p))) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  return first;
}

// ---- intersections ----

// What a String branch brings to the plan.
enum class PatternRole : std::uint8_t {
  None,        // no pattern: any string body (within its bounds)
  Pattern,     // a real pattern over the body
  Unreadable,  // the text is outside the blob or not UTF-8
  Unplannable  // a per-character pattern that would have to be dropped
};

struct BranchPattern {
  PatternRole role = PatternRole::None;
  std::string_view text;
};

BranchPattern branch_pattern(const SchemaIR& ir, const node::String& s) noexcept {
  const auto text = ir.str_at(s.pattern);
  if (!text) return {PatternRole::Unreadable, {}};
  if (s.charset == Charset::Body) {
    if (*text == JSON_STRING_BODY_PATTERN) return {PatternRole::None, {}};
    return {PatternRole::Pattern, *text};
  }
  // A per-character pattern is only ever the canonical any-character one here; any other would
  // have to be dropped, which widens the plan.
  if (*text == JSON_STRING_CHAR_PATTERN) return {PatternRole::None, {}};
  return {PatternRole::Unplannable, {}};
}

// The branch's String node, and whether it is negated; null when the branch is neither a String
// node nor a Not of one without length bounds.
//
// A Union whose one String member is the only one that admits strings (a keyword such as
// "pattern" without "type" admits every other kind as it is) stands for that member
// (`from_union`): beside a branch that admits only strings the others drop out exactly.
struct StringBranch {
  const node::String* string = nullptr;
  const node::StringConst* negated_const = nullptr;
  bool negated = false;
  bool from_union = false;
};

// Kinds that admit no string at all.
bool admits_no_string(NodeKind kind) noexcept {
  switch (kind) {
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
    case NodeKind::Integer:
    case NodeKind::Number:
    case NodeKind::NumberLexeme:
    case NodeKind::Array:
    case NodeKind::Tuple:
    case NodeKind::Object:
    case NodeKind::OpenObject:
      return true;
    default:
      return false;
  }
}

const node::String* sole_string_member(const SchemaIR& ir, const node::Union& u) noexcept {
  if (!run_in_range(u.branches, ir.node_refs.size())) return nullptr;
  const node::String* found = nullptr;
  for (std::uint32_t k = 0; k < u.branches.count; ++k) {
    const NodeId member = ir.node_refs[std::size_t{u.branches.start} + k];
    if (member >= ir.nodes.size()) return nullptr;
    const Node& m = ir.nodes[member];
    if (const auto* s = m.as<node::String>()) {
      if (found != nullptr) return nullptr;
      found = s;
    } else if (!admits_no_string(m.kind())) {
      return nullptr;
    }
  }
  return found;
}

StringBranch classify_branch(const SchemaIR& ir, NodeId id) noexcept {
  if (id >= ir.nodes.size()) return {};
  const Node& n = ir.nodes[id];
  if (const auto* s = n.as<node::String>()) return {s, nullptr, false};
  if (const auto* u = n.as<node::Union>()) {
    if (const node::String* s = sole_string_member(ir, *u)) return {s, nullptr, false, true};
    return {};
  }
  const auto* neg = n.as<node::Not>();
  if (neg == nullptr || neg->child >= ir.nodes.size()) return {};
  const Node& child = ir.nodes[neg->child];
  if (const auto* s = child.as<node::String>()) {
    if (s->min_length || s->max_length) return {};
    return {s, nullptr, true};
  }
  if (const auto* c = child.as<node::StringConst>()) return {nullptr, c, true};
  return {};
}

// The pattern of a literal: every character as \x{h}, h lower-case hexadecimal without leading
// zeros. `text` is valid UTF-8.
Result<std::string> literal_pattern(std::string_view text) {
  std::string out;
  // At most 11 bytes per character ("\x{10ffff}"), a character at least one byte.
  const auto room = checked_mul<std::uint64_t>(text.size(), 11);
  if (!room || !try_reserve(out, *room)) return fail(plan_allocation_error());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 < 0xE0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if (b0 < 0xF0) {
      cp = b0 & 0x0F;
      len = 3;
    } else {
      cp = b0 & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    }
    i += len;
    std::array<char, 8> digits{};
    std::size_t n = 0;
    do {
      digits[n++] = kHex[cp & 0xF];
      cp >>= 4;
    } while (cp != 0);
    out += "\\x{";
    while (n > 0) out += digits[--n];
    out += '}';
  }
  return out;
}

Result<ByteDfa> compile_any_string(PlanBuildContext& context) {
  if (auto r = reserve_plan_bytes(context, kAnyStringReserve); !r) {
    return fail(std::move(r.error()));
  }
  return from_regex_unicode(kAnyStringPattern);
}

// Appends to a list reserved for one automaton per branch (at most one per branch is added).
void append(std::vector<ByteDfa>& list, ByteDfa dfa) {
  list.push_back(std::move(dfa));
}

}  // namespace

Result<NodePlan::StringEnum> plan_string_enum(const SchemaIR& ir, std::uint32_t run_start,
                                              std::uint32_t run_count, PlanBuildContext& context) {
  if (!run_in_range(Run{run_start, run_count}, ir.literals.size())) {
    return fail(malformed_structured_ir("string enum literal run"));
  }
  if (run_count == 0) return fail(malformed_structured_ir("string enum is empty"));
  std::uint64_t total = 0;
  const ScalarLit* previous = nullptr;
  for (std::uint32_t i = 0; i < run_count; ++i) {
    const ScalarLit& lit = ir.literals[std::size_t{run_start} + i];
    if (lit.kind != ScalarLitKind::Str) {
      return fail(malformed_structured_ir("string enum contains a non-string literal"));
    }
    // char_traits<char> compares as unsigned char, a proper prefix first.
    if (previous != nullptr && !(std::string_view(previous->text) < std::string_view(lit.text))) {
      return fail(malformed_structured_ir("string enum is not strictly sorted"));
    }
    previous = &lit;
    const auto sum = checked_add<std::uint64_t>(total, lit.text.size());
    if (!sum || *sum > kU32Max) return fail(plan_allocation_error());
    total = *sum;
  }
  // T + 4C + 4 cannot overflow: T and C are below 2^32.
  const std::uint64_t bytes = total + 4 * std::uint64_t{run_count} + 4;
  if (auto r = test_plan_bytes(context, bytes); !r) return fail(std::move(r.error()));

  NodePlan::StringEnum plan;
  if (!try_reserve(plan.literal_bytes, total) ||
      !try_reserve(plan.literal_offsets, std::size_t{run_count} + 1)) {
    return fail(plan_allocation_error());
  }
  plan.literal_offsets.push_back(0);
  for (std::uint32_t i = 0; i < run_count; ++i) {
    const std::string& text = ir.literals[std::size_t{run_start} + i].text;
    plan.literal_bytes.insert(plan.literal_bytes.end(), text.begin(), text.end());
    plan.literal_offsets.push_back(static_cast<std::uint32_t>(plan.literal_bytes.size()));
  }
  if (auto r = charge_plan_bytes(context, bytes); !r) return fail(std::move(r.error()));
  return plan;
}

std::optional<EnumRange> narrow_enum_range(const NodePlan::StringEnum& plan, std::uint32_t lo,
                                           std::uint32_t hi, std::uint64_t p,
                                           std::uint8_t b) noexcept {
  if (lo >= hi || hi > literal_count(plan)) return std::nullopt;
  const int want = b;
  if (hi - lo == 1) {
    if (byte_key(plan, lo, p) == want) return EnumRange{lo, hi};
    return std::nullopt;
  }
  // Within a range the literals share their first p bytes, so their bytes at p ascend, a
  // literal that ends at p first.
  const std::uint32_t lower =
      first_not_before(plan, lo, hi, p, [want](int key) { return key < want; });
  const std::uint32_t upper =
      first_not_before(plan, lower, hi, p, [want](int key) { return key <= want; });
  if (lower < upper) return EnumRange{lower, upper};
  return std::nullopt;
}

bool enum_literal_complete(const NodePlan::StringEnum& plan, std::uint32_t lo, std::uint32_t hi,
                           std::uint64_t length) noexcept {
  if (lo >= hi || hi > literal_count(plan)) return false;
  const LiteralView lit = literal_at(plan, lo);
  return lit.consistent && lit.size == length;
}

bool enum_literal_continues(const NodePlan::StringEnum& plan, std::uint32_t lo, std::uint32_t hi,
                            std::uint64_t length) noexcept {
  if (lo >= hi || hi > literal_count(plan)) return false;
  const LiteralView lit = literal_at(plan, hi - 1);
  return lit.consistent && lit.size > length;
}

bool string_intersection_applies(const SchemaIR& ir, std::span<const NodeId> branches) noexcept {
  std::uint64_t weight = 0;
  std::uint64_t patterns = 0;
  bool any_negation = false;
  // The plan admits strings only: without a positive String branch the Intersection admits
  // other values too (an empty allOf, or one of negations only, admits 5).
  bool any_positive = false;
  // Length bounds beside patterns: apart, a prefix that fits each but no completion fits all
  // would be taken, so they are folded into one plan whose pattern the bounds join.
  bool any_length = false;
  for (const NodeId id : branches) {
    const StringBranch branch = classify_branch(ir, id);
    if (branch.negated_const != nullptr) {
      const auto text = ir.str_at(branch.negated_const->value);
      if (!text) return false;
      const auto scaled = checked_mul<std::uint64_t>(kConstWeightFactor, text->size());
      const auto sum = scaled ? checked_add(weight, *scaled) : std::nullopt;
      if (!sum) return false;
      weight = *sum;
      any_negation = true;
      continue;
    }
    if (branch.string == nullptr) return false;
    if (branch.negated) {
      any_negation = true;
    } else {
      if (!branch.from_union) any_positive = true;
      any_length = any_length || branch.string->min_length || branch.string->max_length;
    }
    const BranchPattern pattern = branch_pattern(ir, *branch.string);
    if (pattern.role == PatternRole::Unreadable || pattern.role == PatternRole::Unplannable) {
      return false;
    }
    if (pattern.role == PatternRole::None) continue;
    ++patterns;
    const auto sum = checked_add<std::uint64_t>(weight, pattern.text.size());
    if (!sum) return false;
    weight = *sum;
    if (patterns > kMaxPatterns || weight > kMaxPatternWeight) return false;
  }
  if (!any_positive) return false;
  return any_negation || (any_length && patterns > 0) ||
         (patterns < kSmallPatternCount && weight <= kSmallPatternWeight);
}

Result<NodePlan::String> plan_string_intersection(const SchemaIR& ir,
                                                  std::span<const NodeId> branches,
                                                  PlanBuildContext& context) {
  const auto per_branch = checked_mul<std::uint64_t>(kPatternAutomatonBase, branches.size());
  if (!per_branch) return fail(plan_allocation_error());
  if (auto r = reserve_plan_bytes(context, *per_branch); !r) return fail(std::move(r.error()));
  std::vector<ByteDfa> positive;
  std::vector<ByteDfa> negative;
  if (!try_reserve(positive, branches.size()) || !try_reserve(negative, branches.size())) {
    return fail(plan_allocation_error());
  }

  NodePlan::String result;
  for (const NodeId id : branches) {
    const StringBranch branch = classify_branch(ir, id);
    if (branch.negated_const != nullptr) {
      const auto text = ir.str_at(branch.negated_const->value);
      if (!text) return fail(malformed_structured_ir("negative string const literal"));
      auto pattern = literal_pattern(*text);
      if (!pattern) return fail(std::move(pattern.error()));
      auto dfa = compile_pattern_automaton(*pattern, context);
      if (!dfa) return fail(std::move(dfa.error()));
      append(negative, std::move(*dfa));
      continue;
    }
    if (branch.string == nullptr) {
      return fail(unsupported_structured("non-string intersection branch"));
    }
    const node::String& s = *branch.string;
    const BranchPattern pattern = branch_pattern(ir, s);
    if (pattern.role == PatternRole::Unreadable) {
      return fail(malformed_structured_ir("string pattern string reference"));
    }
    if (pattern.role == PatternRole::Unplannable) {
      // Never dropped: `string_intersection_applies` keeps such branches out.
      return fail(unsupported_structured("non-string intersection branch"));
    }
    if (!branch.negated) {
      result.min_length = std::max(result.min_length, s.min_length.value_or(0));
      if (s.max_length) {
        result.max_length =
            result.max_length ? std::min(*result.max_length, *s.max_length) : *s.max_length;
      }
      if (pattern.role == PatternRole::Pattern) {
        auto dfa = compile_pattern_automaton(pattern.text, context);
        if (!dfa) return fail(std::move(dfa.error()));
        append(positive, std::move(*dfa));
      }
      continue;
    }
    // A negated branch: its pattern is excluded; without one it excludes every string.
    auto dfa = pattern.role == PatternRole::Pattern ? compile_pattern_automaton(pattern.text, context)
                                                    : compile_any_string(context);
    if (!dfa) return fail(std::move(dfa.error()));
    append(negative, std::move(*dfa));
  }

  auto combined = combine_pattern_automata(std::move(positive), ProductMode::All, context);
  if (!combined) return fail(std::move(combined.error()));
  if (negative.empty()) {
    result.pattern = std::move(*combined);
    return result;
  }
  if (!combined->has_value()) {
    auto any = compile_any_string(context);
    if (!any) return fail(std::move(any.error()));
    combined->emplace(std::move(*any));
  }
  std::vector<ByteDfa> operands;
  if (!try_reserve(operands, negative.size() + 1)) return fail(plan_allocation_error());
  operands.push_back(std::move(**combined));
  for (ByteDfa& dfa : negative) operands.push_back(std::move(dfa));
  auto difference = combine_pattern_automata(std::move(operands), ProductMode::Difference, context);
  if (!difference) return fail(std::move(difference.error()));
  result.pattern = std::move(*difference);
  return result;
}

Result<ByteDfa> compile_pattern_automaton(std::string_view text, PlanBuildContext& context) {
  const auto estimate = pattern_automaton_reserve(text.size());
  if (!estimate) return fail(std::move(estimate.error()));
  if (auto r = reserve_plan_bytes(context, *estimate); !r) return fail(std::move(r.error()));
  return from_regex_unicode(text);
}

Result<std::optional<ByteDfa>> combine_pattern_automata(std::vector<ByteDfa> automata,
                                                        ProductMode mode,
                                                        PlanBuildContext& context) {
  if (automata.empty()) return std::optional<ByteDfa>();
  if (automata.size() == 1) return std::optional<ByteDfa>(std::move(automata.front()));
  const auto list_bytes = checked_mul<std::uint64_t>(kPerAutomatonInList, automata.size());
  if (!list_bytes) return fail(plan_allocation_error());
  if (auto r = reserve_plan_bytes(context, *list_bytes); !r) return fail(std::move(r.error()));
  std::uint64_t retained = 0;
  for (const ByteDfa& dfa : automata) {
    const auto sum = checked_add(retained, dfa_retained_bytes(dfa));
    if (!sum) return fail(plan_allocation_error());
    retained = *sum;
  }
  if (auto r = reserve_plan_bytes(context, retained); !r) return fail(std::move(r.error()));
  if (auto r = reserve_plan_bytes(context, kProductWorkingRoom); !r) {
    return fail(std::move(r.error()));
  }
  std::vector<const ByteDfa*> members;
  if (!try_reserve(members, automata.size())) return fail(plan_allocation_error());
  for (const ByteDfa& dfa : automata) members.push_back(&dfa);
  auto graph = product_automaton(members, mode, /*eager=*/false);
  if (!graph) return fail(std::move(graph.error()));
  auto dfa = from_graph_spec(std::move(*graph));
  if (!dfa) return fail(std::move(dfa.error()));
  return std::optional<ByteDfa>(std::move(*dfa));
}

}  // namespace velquarix
