/*
 * Picks the type branch of a "const" or "enum" value and folds that branch's keywords into one
 * verdict. `literal_branch` names the branch, and `LiteralJudge::judge` sends the value to the
 * judge for that branch. Each branch judge feeds its keyword results into a `Verdicts`
 * accumulator. Count keywords go through `parse_count_keyword`, and its errors are passed up
 * unchanged. The judge keeps the pattern automaton it builds, so a judge reused over the values of
 * one "enum" compiles "pattern" at most once.
 */
#include "core/frontend/json_schema/literal_verdict.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_schema/lower_numeric.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/pattern/ecma_pattern_dfa.hpp"
#include "core/ir/decimal.hpp"
#include "core/ir/ecma_regex_scan.hpp"
#include "core/ir/pattern_check.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// The verdicts of several keywords on one value: a refusal is final, an undecided keyword
// leaves the value undecided unless another refuses it.
class Verdicts {
 public:
  // Refused absorbs everything, Undecided overrides only Admitted, and Admitted changes nothing;
  // e.g. Admitted, Undecided, Admitted gives Undecided, and a Refused anywhere gives Refused.
  void add(LiteralVerdict v) noexcept {
    if (v == LiteralVerdict::Refused || verdict_ == LiteralVerdict::Refused) {
      verdict_ = LiteralVerdict::Refused;
    } else if (v == LiteralVerdict::Undecided) {
      verdict_ = LiteralVerdict::Undecided;
    }
  }
  void refuse_unless(bool holds) noexcept {
    add(holds ? LiteralVerdict::Admitted : LiteralVerdict::Refused);
  }
  [[nodiscard]] LiteralVerdict get() const noexcept { return verdict_; }

 private:
  LiteralVerdict verdict_ = LiteralVerdict::Admitted;
};

bool has_member(const AstNode::MemberRange& members, std::string_view key) noexcept {
  return find_member(members, key).has_value();
}

// Code points of valid UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t code_points(std::string_view text) noexcept {
  // A byte of the form 10xxxxxx continues a sequence; e.g. "é" is the bytes C3 A9, and only C3 is
  // counted, giving 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Holds `count` against the count keywords `min_key` and `max_key`. A minimum above the 32-bit
// range admits nothing; a maximum above it is no bound.
Result<void> judge_counts(const AstNode::MemberRange& members, std::string_view pointer,
                          std::string_view min_key, std::string_view max_key, std::size_t count,
                          Verdicts& verdicts) {
  // Both keywords are read before any verdict is added, so an error in either leaves `verdicts`
  // untouched.
  auto min = parse_count_keyword(members, min_key, pointer);
  if (!min) return fail(std::move(min.error()));
  auto max = parse_count_keyword(members, max_key, pointer);
  if (!max) return fail(std::move(max.error()));
  // No count reaches a minimum of kind TooLarge, so it refuses outright; a maximum of that kind,
  // like any other non-Count kind, adds nothing.
  if (min->kind == CountValue::Kind::TooLarge) verdicts.add(LiteralVerdict::Refused);
  if (min->kind == CountValue::Kind::Count) verdicts.refuse_unless(count >= min->count);
  if (max->kind == CountValue::Kind::Count) verdicts.refuse_unless(count <= max->count);
  return {};
}

// The bound of `key` as an exact decimal; none when it cannot be read here (the branch lowering
// then reports or diagnoses it).
std::optional<DecimalNumber> numeric_keyword(const AstNode::MemberRange& members,
                                             std::string_view key) noexcept {
  const auto value = find_member(members, key);
  // A present but non-number bound gives none, and the caller then records Undecided.
  if (!value || !value->is_number()) return std::nullopt;
  return parse_decimal_number(value->text());
}

using u128 = unsigned __int128;

u128 magnitude(i128 v) noexcept {
  // Negating -(v + 1) avoids negating the lowest i128, which has no positive counterpart; e.g. v =
  // -5 gives 4 + 1 = 5.
  return v < 0 ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
}

// `value` times 10^`exponent`, none on overflow.
std::optional<u128> scaled(u128 value, std::uint64_t exponent) noexcept {
  // Any value of at least 1 overflows u128 within about 39 multiplications, so a huge exponent
  // still ends the loop early.
  for (std::uint64_t k = 0; k < exponent; ++k) {
    if (value == 0) return value;
    if (__builtin_mul_overflow(value, u128{10}, &value)) return std::nullopt;
  }
  return value;
}

// Whether `value` is an integral multiple of `step` (> 0); none when the exact test overflows.
// value = a × 10^-s and step = b × 10^-t: value / step = a × 10^t / (b × 10^s).
std::optional<bool> is_multiple(const DecimalNumber& value, const DecimalNumber& step) noexcept {
  // Signs are ignored, and zero is a multiple of every step. E.g. 7.5 (75, s=1) over 2 (2, t=0):
  // 75 % 20 = 15, so false. 6 (6, s=0) over 1.5 (15, t=1): 60 % 15 = 0, so true.
  const u128 a = magnitude(value.mantissa);
  if (a == 0) return true;
  const u128 b = magnitude(step.mantissa);
  const std::optional<u128> numerator =
      value.scale <= step.scale ? scaled(a, step.scale - value.scale) : a;
  const std::optional<u128> denominator =
      value.scale <= step.scale ? b : scaled(b, value.scale - step.scale);
  if (!numerator || !denominator) return std::nullopt;
  return *numerator % *denominator == 0;
}

// Formats whose assertion narrows the string; any other name adds nothing to the language.
constexpr std::array<std::string_view, 7> kAssertedFormats = {
    "date-time", "date", "time", "uuid", "ipv4", "ipv6", "duration",
};

// The keys of the array and object branches that only the lowered branch can honour.
constexpr std::array<std::string_view, 3> kArraySchemaKeys = {"prefixItems", "contains",
                                                              "uniqueItems"};
// Any of these keys makes an object literal Undecided in `judge_object`, whatever its value.
constexpr std::array<std::string_view, 7> kObjectSchemaKeys = {
    "properties",       "patternProperties", "additionalProperties", "propertyNames",
    "dependentSchemas", "dependencies",      "dependentRequired",
};

template <std::size_t N>
bool has_any(const AstNode::MemberRange& members,
             const std::array<std::string_view, N>& keys) noexcept {
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return has_member(members, key); });
}

}  // namespace

std::string_view literal_branch(AstNode value, const TypeList& types) noexcept {
  switch (value.tag()) {
    case AstTag::Null:
      return "null";
    case AstTag::Bool:
      return "boolean";
    case AstTag::String:
      return "string";
    case AstTag::Array:
      return "array";
    case AstTag::Object:
      return "object";
    case AstTag::Number:
      break;
  }
  // Every non-number tag returns inside the switch, so only Number reaches this test. E.g. types
  // ["integer"] gives "integer", while ["integer", "number"] or no types gives "number".
  return types.contains("integer") && !types.contains("number") ? "integer" : "number";
}

// Matches on the branch names that `literal_branch` returns; any other name admits the value.
Result<LiteralVerdict> LiteralJudge::judge(AstNode value, std::string_view branch) {
  if (branch == "string") return judge_string(value.text());
  if (branch == "integer" || branch == "number") return judge_number(value.text(), branch);
  if (branch == "array") return judge_array(value);
  if (branch == "object") return judge_object(value);
  return LiteralVerdict::Admitted;  // null and boolean branches have no keywords
}

const ByteDfa* LiteralJudge::pattern_automaton(std::string_view pattern) {
  // The flag is set before the attempt, so a pattern that fails to compile is not tried again.
  // Later calls return the cached result whatever `pattern` they pass, and the judge only ever
  // passes its one "pattern" member.
  if (!pattern_tried_) {
    pattern_tried_ = true;
    // Only a pattern the string branch itself would lower is judged here; any other is left to
    // that lowering, which reports or diagnoses it.
    const EcmaScanKind scan = scan_ecma_regex(pattern, /*allow_dotall_group=*/false).kind;
    // The pattern must pass `check_pattern` and the scan must accept it, with or without
    // lookaheads. Even then, compilation may fail and leave no automaton.
    const bool lowered_as_is =
        check_pattern(pattern, /*allow_lookaheads=*/true).has_value() &&
        (scan == EcmaScanKind::Supported || scan == EcmaScanKind::SupportedWithLookaheads);
    if (lowered_as_is) {
      if (auto dfa = compile_ecma_pattern_dfa(pattern)) pattern_ = std::move(*dfa);
    }
  }
  // The pointer refers into `pattern_` and stays valid as long as the judge lives.
  return pattern_ ? &*pattern_ : nullptr;
}

Result<LiteralVerdict> LiteralJudge::judge_string(std::string_view text) {
  Verdicts verdicts;
  if (auto r = judge_counts(members_, pointer_, "minLength", "maxLength", code_points(text),
                            verdicts);
      !r) {
    return fail(std::move(r.error()));
  }
  if (const auto format = find_member(members_, "format")) {
    // A non-string "format" is treated as asserted. A string format counts as asserted only when
    // assertion is on and the name is listed. An asserted format cannot be checked here, so it
    // leaves the value Undecided.
    const bool asserted =
        !format->is_string() ||
        (context_.format_assertion &&
         std::find(kAssertedFormats.begin(), kAssertedFormats.end(), format->text()) !=
             kAssertedFormats.end());
    if (asserted) verdicts.add(LiteralVerdict::Undecided);
  }
  if (const auto pattern = find_member(members_, "pattern")) {
    // The automaton runs over the literal's raw bytes. A non-string pattern, or one with no
    // automaton, leaves the value Undecided instead of admitting it.
    const ByteDfa* dfa = pattern->is_string() ? pattern_automaton(pattern->text()) : nullptr;
    if (dfa == nullptr) {
      verdicts.add(LiteralVerdict::Undecided);
    } else {
      verdicts.refuse_unless(dfa->matches(text));
    }
  }
  return verdicts.get();
}

LiteralVerdict LiteralJudge::judge_number(std::string_view text, std::string_view branch) const {
  // Without the validation vocabulary, no numeric keyword is read, so every number is admitted.
  if (!context_.validation_vocabulary) return LiteralVerdict::Admitted;
  Verdicts verdicts;
  const auto value = parse_decimal_number(text);
  if (!value) return LiteralVerdict::Undecided;  // callers pass representable numbers only
  struct Bound {
    std::string_view key;
    bool holds_when_greater;
    bool holds_when_equal;
  };
  constexpr Bound kBounds[] = {
      {"minimum", true, true},
      {"exclusiveMinimum", true, false},
      {"maximum", false, true},
      {"exclusiveMaximum", false, false},
  };
  // E.g. 5 against "exclusiveMaximum" 5 compares equal, and holds_when_equal is false, so it is
  // refused. 3 against "minimum" 5 compares less, so (greater == true) is false and it is refused.
  // 7 against "maximum" 5 gives true == false, so it is refused.
  for (const Bound& b : kBounds) {
    // An absent keyword adds nothing; a present one that cannot be read as a decimal makes the
    // value Undecided.
    if (!has_member(members_, b.key)) continue;
    const auto bound = numeric_keyword(members_, b.key);
    if (!bound) {
      verdicts.add(LiteralVerdict::Undecided);
      continue;
    }
    const auto order = compare_decimals(value->mantissa, value->scale, bound->mantissa,
                                        bound->scale);
    verdicts.refuse_unless(order == std::strong_ordering::equal
                               ? b.holds_when_equal
                               : (order == std::strong_ordering::greater) == b.holds_when_greater);
  }
  if (has_member(members_, "multipleOf")) {
    const auto step = numeric_keyword(members_, "multipleOf");
    // The step must read as a decimal with a positive mantissa. A zero or negative step, an
    // unreadable one, or an overflowing test gives none and so Undecided.
    const auto multiple =
        step && step->mantissa > 0 ? is_multiple(*value, *step) : std::optional<bool>();
    if (multiple) {
      verdicts.refuse_unless(*multiple);
    } else {
      verdicts.add(LiteralVerdict::Undecided);
    }
  }
  // Digit counts constrain the lexeme a model writes, not the value.
  const bool lexeme = branch == "integer" ? has_any(members_, kIntegerDigitKeys)
                                          : has_any(members_, kNumberDigitKeys);
  if (lexeme) verdicts.add(LiteralVerdict::Undecided);
  return verdicts.get();
}

Result<LiteralVerdict> LiteralJudge::judge_array(AstNode value) const {
  Verdicts verdicts;
  // Judges the number of elements against "minItems" and "maxItems".
  if (auto r = judge_counts(members_, pointer_, "minItems", "maxItems", value.size(), verdicts);
      !r) {
    return fail(std::move(r.error()));
  }
  const auto items = find_member(members_, "items");
  const bool items_true = items && items->is_bool() && items->bool_value();
  const auto unique = find_member(members_, "uniqueItems");
  const bool unique_false = unique && unique->is_bool() && !unique->bool_value();
  const bool only_unique_false = unique_false && !has_member(members_, "prefixItems") &&
                                 !has_member(members_, "contains");
  // "items": true alone adds nothing, and neither does "uniqueItems": false alone. Any other
  // "items" value (false included), "prefixItems", "contains" or "uniqueItems": true makes the
  // value Undecided. "uniqueItems": false next to "prefixItems" or "contains" does as well.
  if ((items && !items_true) || (has_any(members_, kArraySchemaKeys) && !only_unique_false)) {
    verdicts.add(LiteralVerdict::Undecided);
  }
  return verdicts.get();
}

Result<LiteralVerdict> LiteralJudge::judge_object(AstNode value) const {
  Verdicts verdicts;
  std::vector<std::string_view> keys;
  // Reserving space up front lets an allocation failure surface as an InternalLimitExceeded error
  // rather than an exception.
  if (!try_reserve(keys, value.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "enum allocation");
  }
  for (const AstMember m : value.members()) keys.push_back(m.key);
  // Sorting and removing duplicates counts each repeated member key once; e.g. {"a":1,"a":2} has 1
  // property. The sorted order also serves the `binary_search` over "required".
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (const auto required = find_member(members_, "required")) {
    // A "required" value that is not an array, or a non-string entry in it, leaves the value
    // Undecided. Each string name missing from the keys refuses the value.
    if (!required->is_array()) {
      verdicts.add(LiteralVerdict::Undecided);
    } else {
      for (const AstNode name : required->elements()) {
        if (!name.is_string()) {
          verdicts.add(LiteralVerdict::Undecided);
          continue;
        }
        verdicts.refuse_unless(std::binary_search(keys.begin(), keys.end(), name.text()));
      }
    }
  }
  if (auto r = judge_counts(members_, pointer_, "minProperties", "maxProperties", keys.size(),
                            verdicts);
      !r) {
    return fail(std::move(r.error()));
  }
  // Sub-schema keywords here cannot be judged on the literal, so the lowered branch must decide.
  if (has_any(members_, kObjectSchemaKeys)) verdicts.add(LiteralVerdict::Undecided);
  return verdicts.get();
}

}  // namespace velquarix
