/*
 * Supports the JSON Schema lowering with exact number parsing, keyword readers and walks over the
 * parsed document. Number texts are split into a sign, digit runs and a saturated exponent, then
 * read as an exact int64, as a decimal mantissa with a scale, or as a yes/no integral test, with
 * no floating point anywhere. The document walks (location index, "$ref" collection, canonical
 * JSON text) keep their own heap stacks instead of recursing, and the AST clone lays out nodes
 * breadth first. The unchecked internals let allocation failures throw, and their public entries
 * catch bad_alloc and length_error and return InternalLimitExceeded at stage L1.
 */
#include "core/frontend/json_schema/lowering_helpers.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

using u128 = unsigned __int128;

// Shifting all 128 one bits right by one leaves 2^127 - 1, the largest signed 128-bit value; the
// decimal mantissa is kept at or below it so the final signed cast is exact.
constexpr i128 kI128Max = static_cast<i128>(~u128{0} >> 1);
// Significant digits a 128-bit mantissa may need at most (10^38 < 2^127 < 10^39).
constexpr std::size_t kMaxDecimalDigits = 39;
// Exponents of `parse_integer_number` beyond this magnitude give none.
constexpr std::uint64_t kMaxIntegerExponent = 1000;

// Allocation and size limits are reported as InternalLimitExceeded at stage L1, apart from the
// Malformed errors of the schema itself.
std::unexpected<EngineError> internal_limit(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, message);
}

constexpr std::string_view kLiteralAllocation = "schema literal text allocation";

// ---- number texts ------------------------------------------------------------------------------

// A number text taken apart: sign, integer and fraction digits, and the exponent.
struct NumberParts {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  bool exponent_negative = false;
  // The exponent's magnitude, saturated at the largest unsigned 64-bit value.
  std::uint64_t exponent_magnitude = 0;

  [[nodiscard]] std::size_t digit_count() const noexcept {
    return int_digits.size() + frac_digits.size();
  }
  [[nodiscard]] char digit(std::size_t i) const noexcept {
    // Indexes the integer and fraction digits as one run without the point: for "12.50",
    // digit_count() is 4 and digit(2) is '5'.
    return i < int_digits.size() ? int_digits[i] : frac_digits[i - int_digits.size()];
  }
  // Digits before the first non-zero one; equal to digit_count() for zero.
  [[nodiscard]] std::size_t leading_zeros() const noexcept {
    std::size_t i = 0;
    while (i < digit_count() && digit(i) == '0') ++i;
    return i;
  }
  // Position of the last non-zero digit; only for a non-zero mantissa.
  [[nodiscard]] std::size_t last_nonzero() const noexcept {
    // For "1.200" the digits are 1, 2, 0, 0 and the result is 1. With no non-zero digit the loop
    // would read before the first digit, so callers first test leading_zeros() == digit_count().
    std::size_t i = digit_count();
    while (digit(i - 1) == '0') --i;
    return i - 1;
  }
};

// The empty text counts as all digits; split_number rejects empty runs by itself, through the
// exponent emptiness test and digit_count().
bool all_digits(std::string_view s) noexcept {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "-"? digits ("." digits)? ([eE] [+-]? digits)?; none for any other text. The reader only
// hands over JSON numbers, but these functions stay total on any text.
std::optional<NumberParts> split_number(std::string_view text) noexcept {
  NumberParts p;
  // Only a leading '-' is taken; a leading '+' stays in the mantissa and fails the digit test, so
  // "+1" gives none.
  if (!text.empty() && text.front() == '-') {
    p.negative = true;
    text.remove_prefix(1);
  }
  std::string_view mantissa = text;
  // The first 'e' or 'E' ends the mantissa; a second one lands in the exponent and fails the digit
  // test, as in "1e2e3".
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
      p.exponent_negative = exponent.front() == '-';
      exponent.remove_prefix(1);
    }
    if (exponent.empty() || !all_digits(exponent)) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : exponent) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Saturates instead of wrapping: once the magnitude times ten plus the digit would pass 2^64
      // - 1, it is pinned there and stays pinned for the later digits, so a huge exponent still
      // reads as huge.
      p.exponent_magnitude =
          p.exponent_magnitude > (kMax - d) / 10 ? kMax : p.exponent_magnitude * 10 + d;
    }
  }
  const std::size_t dot = mantissa.find('.');
  // With no '.', the whole mantissa is the integer run. Either run may be empty as long as the
  // other has digits, so "1." and ".5" split too.
  p.int_digits = mantissa.substr(0, dot);
  if (dot != std::string_view::npos) p.frac_digits = mantissa.substr(dot + 1);
  if (p.digit_count() == 0 || !all_digits(p.int_digits) || !all_digits(p.frac_digits)) {
    return std::nullopt;
  }
  return p;
}

// The exponent as a signed 64-bit value; none when it does not fit.
std::optional<std::int64_t> exponent_i64(const NumberParts& p) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!p.exponent_negative) {
    if (p.exponent_magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(p.exponent_magnitude);
  }
  // The negative side allows one more, 2^63, since -2^63 is a valid int64; the negation goes
  // through i128 so that this value does not overflow.
  if (p.exponent_magnitude > kMax + 1) return std::nullopt;
  return static_cast<std::int64_t>(-static_cast<i128>(p.exponent_magnitude));
}

// ---- walks -------------------------------------------------------------------------------------

// Tells whether a text was met before within one group (the keys of one object, the names of one
// dependency entry). Small groups compare with the earlier texts directly; larger ones get a set
// of their own. A set shared between groups would not do: clearing a hash set costs its bucket
// count, so a large group followed by many small ones would take quadratic time.
class RepeatCheck {
 public:
  // Groups of up to 16 texts use the fixed array and linear comparisons. The array holds only 16
  // texts, so seen_before must not be called more often than group_size. Larger groups reserve a
  // set sized to the group.
  explicit RepeatCheck(std::size_t group_size) : small_(group_size <= kSmallGroup) {
    if (!small_) seen_.reserve(group_size);
  }
  [[nodiscard]] bool seen_before(std::string_view text) {
    // emplace reports false in .second when the text was already there, which is a repeat.
    if (!small_) return !seen_.emplace(text, true).second;
    for (std::size_t i = 0; i < count_; ++i) {
      if (earlier_[i] == text) return true;
    }
    earlier_[count_++] = text;
    return false;
  }

 private:
  static constexpr std::size_t kSmallGroup = 16;
  bool small_;
  std::size_t count_ = 0;
  std::array<std::string_view, kSmallGroup> earlier_{};
  // Keyed by the caller's member names: seeded hashing.
  FlatStringMap<std::string_view, bool> seen_;
};

// One open container of an explicit-stack walk.
struct WalkFrame {
  AstNode node;
  std::size_t next = 0;
  // Length of this container's own pointer text; the shared pointer string is cut back to it
  // before each child's token is appended.
  std::size_t pointer_length = 0;
};

// Runs on every object the walk meets, including values under const or enum, since the walk does
// not read keywords. Member keys must be unique within the object, while "$id" texts and "$anchor"
// names must be unique across the whole walk, because both sets persist in the index.
Result<void> index_object_checks(AstNode object, const std::string& pointer, LocationIndex& index) {
  RepeatCheck keys(object.size());
  for (const AstMember m : object.members()) {
    if (keys.seen_before(m.key)) {
      return fail(
          malformed_error(json_pointer_child(pointer, m.key), m.key, "duplicate schema keyword"));
    }
  }
  if (const auto id = find_member(object.members(), "$id")) {
    if (!id->is_string()) return fail(malformed_error("", "$id", "$id must be a string"));
    if (!index.identifiers.emplace(id->text()).second) {
      return fail(malformed_error("", "$id", "duplicate $id"));
    }
  }
  if (const auto anchor = find_member(object.members(), "$anchor")) {
    if (!anchor->is_string()) {
      return fail(malformed_error("", "$anchor", "$anchor must be a string"));
    }
    if (!index.anchors.emplace(anchor->text(), object).second) {
      return fail(malformed_error("", "$anchor", "duplicate $anchor"));
    }
  }
  return {};
}

Result<void> build_location_index_unchecked(AstNode root, std::string_view root_pointer,
                                            LocationIndex& index) {
  // Replaces any earlier pointer index with one over this root.
  index.pointers = DocumentPointerIndex(root);
  // The pointer of the node being entered, kept only for the errors: one text for the current
  // path, never one per node.
  std::string pointer(root_pointer);
  std::vector<WalkFrame> stack;
  // Enters one node whose pointer is `pointer`: checks an object's members and opens a non-empty
  // container.
  auto enter = [&](AstNode node) -> Result<void> {
    if (node.is_object()) {
      auto checked = index_object_checks(node, pointer, index);
      if (!checked) return checked;
    }
    // Empty containers get no frame, so only objects and arrays with children are revisited.
    if (node.size() > 0) stack.push_back({node, 0, pointer.size()});
    return {};
  };
  auto entered = enter(root);
  if (!entered) return entered;
  while (!stack.empty()) {
    // `top` must not be used after enter(child), since pushing a frame can reallocate the stack
    // and leave the reference dangling.
    WalkFrame& top = stack.back();
    if (top.next == top.node.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    // Cuts the path back to the parent's pointer and adds this child's token: under "/properties"
    // the member "a" gets "/properties/a", and an array child gets its index.
    pointer.resize(top.pointer_length);
    pointer.push_back('/');
    const AstNode child = top.node.child(i);
    if (top.node.is_array()) {
      pointer.append(std::to_string(i));
    } else if (!append_escaped_token(pointer, child.member_key())) {
      // A false return from the escaping append is thrown as bad_alloc, which build_location_index
      // reports as the location index allocation limit.
      throw std::bad_alloc();
    }
    entered = enter(child);
    if (!entered) return entered;
  }
  return {};
}

enum class RefSearch : std::uint8_t {
  Schema,   // a schema: keywords are recognised
  NameMap,  // the value of "properties" and its kin: every member value is a schema
};

struct RefFrame {
  AstNode node;
  std::size_t next = 0;
  RefSearch kind = RefSearch::Schema;
};

// Values of these keywords are instance data, so a "$ref" member inside them is not a reference.
bool is_data_keyword(std::string_view key) noexcept {
  return key == "const" || key == "enum" || key == "default" || key == "examples";
}
bool is_name_map_keyword(std::string_view key) noexcept {
  return key == "properties" || key == "patternProperties" || key == "dependentSchemas" ||
         key == "dependencies";
}

// Collects the string values of "$ref" members in document order. The members of a schema object
// are searched as schemas. "$ref" itself (a non-string value is skipped), "definitions", "$defs"
// and the data keywords are passed over entirely. The value of a name-map keyword is searched as a
// map whose member values are schemas again. Array elements and the values of other keywords are
// searched as schemas.
void collect_ref_strings_unchecked(AstNode root, std::vector<std::string>& out) {
  std::vector<RefFrame> stack;
  // A root without children adds nothing to `out`.
  if (root.size() > 0) stack.push_back({root, 0, RefSearch::Schema});
  while (!stack.empty()) {
    RefFrame& top = stack.back();
    if (top.next == top.node.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const AstNode child = top.node.child(i);
    RefSearch child_kind = RefSearch::Schema;
    // Key rules apply only in a schema object: inside a name map the keys are property names, so a
    // property called "$ref" is searched as a schema, not read as a reference.
    if (top.node.is_object() && top.kind == RefSearch::Schema) {
      const std::string_view key = child.member_key();
      if (key == "$ref") {
        if (child.is_string()) out.emplace_back(child.text());
        continue;
      }
      if (key == "definitions" || key == "$defs" || is_data_keyword(key)) continue;
      if (is_name_map_keyword(key)) child_kind = RefSearch::NameMap;
    }
    if (child.size() > 0) stack.push_back({child, 0, child_kind});
  }
}

// Writes the JSON text with no whitespace, members in their stored order, numbers in their source
// spelling and strings re-escaped through write_json_string; keys are not sorted.
void write_canonical_json_unchecked(AstNode root, std::string& out) {
  std::vector<WalkFrame> stack;
  auto emit = [&](AstNode node) {
    switch (node.tag()) {
      case AstTag::Null:
        out.append("null");
        break;
      case AstTag::Bool:
        out.append(node.bool_value() ? "true" : "false");
        break;
      case AstTag::Number:
        out.append(node.text());
        break;
      case AstTag::String:
        if (!write_json_string(node.text(), out)) throw std::bad_alloc();
        break;
      case AstTag::Array:
      case AstTag::Object:
        // Only the open bracket is written here; the close bracket comes when the frame runs out
        // of children, and this walk does not use the frame's pointer_length.
        out.push_back(node.is_array() ? '[' : '{');
        stack.push_back({node, 0, 0});
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    if (top.next == top.node.size()) {
      out.push_back(top.node.is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    // A comma goes before every child but the first.
    if (i > 0) out.push_back(',');
    const AstNode child = top.node.child(i);
    if (top.node.is_object()) {
      if (!write_json_string(child.member_key(), out)) throw std::bad_alloc();
      out.push_back(':');
    }
    emit(child);  // may push: `top` is not used after this
  }
}

}  // namespace

// Every Malformed error made here is stage L1 and carries both the pointer and the keyword.
EngineError malformed_error(std::string_view pointer, std::string_view keyword,
                            std::string_view message) {
  return EngineError::make(ErrorCode::Malformed, Stage::L1, message)
      .with_pointer(pointer)
      .with_keyword(keyword);
}

// The walk throws on allocation failure; both exception kinds become the same
// InternalLimitExceeded error.
Result<void> build_location_index(AstNode node, std::string_view pointer, LocationIndex& index) {
  try {
    return build_location_index_unchecked(node, pointer, index);
  } catch (const std::bad_alloc&) {
    return internal_limit("schema location index allocation");
  } catch (const std::length_error&) {
    return internal_limit("schema location index allocation");
  }
}

DocumentPointerIndex::DocumentPointerIndex(AstNode root)
    : root_(root), members_(std::make_unique<PointerNavigationIndex>()) {}

std::optional<AstNode> DocumentPointerIndex::find(std::string_view pointer) const {
  // The empty pointer and "/" give none, so the root itself is never returned here. When members_
  // is present it speeds up member lookup; when it is null, plain navigation is used.
  if (!root_ || pointer.empty() || pointer == "/") return std::nullopt;
  auto node = members_ ? navigate_document_pointer(*root_, pointer, *members_)
                       : navigate_document_pointer(*root_, pointer);
  if (!node) return std::nullopt;
  return *node;
}

std::optional<AstNode> find_member(const AstNode::MemberRange& members,
                                   std::string_view name) noexcept {
  // Linear scan that returns the first member with the name; an absent member gives none.
  for (const AstMember m : members) {
    if (m.key == name) return m.value;
  }
  return std::nullopt;
}

bool has_items_member(const AstNode::MemberRange& members) noexcept {
  return find_member(members, "items").has_value();
}

Result<DependencyPairs> read_dependent_required(const AstNode::MemberRange& members,
                                                std::string_view pointer) {
  const auto value = find_member(members, "dependentRequired");
  // An absent keyword gives no pairs rather than an error; a value that is not an object is
  // Malformed at pointer + "/dependentRequired".
  if (!value) return DependencyPairs{};
  const std::string keyword_pointer = json_pointer_child(pointer, "dependentRequired");
  if (!value->is_object()) {
    return fail(malformed_error(keyword_pointer, "dependentRequired",
                                "dependentRequired must be an object"));
  }
  return read_dependency_pairs("dependentRequired", value->members(), keyword_pointer);
}

namespace {

// Shared by both overloads. Triggers must be unique, and each must map to an array of unique
// strings; a trigger with an empty array adds no pair. The names of all triggers together may not
// exceed kMaxDependencyPairs, and allocation failures are reported with the same pair-cap error.
template <class Members>
Result<DependencyPairs> read_pairs(std::string_view keyword, const Members& members,
                                   std::string_view pointer) {
  const auto pair_cap = [] { return internal_limit("dependentRequired exceeds the pair cap"); };
  try {
    DependencyPairs out;
    RepeatCheck triggers(members.size());
    std::size_t pairs = 0;
    for (const AstMember m : members) {
      if (triggers.seen_before(m.key)) {
        // Errors point at the offending entry: pointer "/dependentRequired" and trigger "a" give
        // "/dependentRequired/a", and a bad third name gives "/dependentRequired/a/2".
        return fail(malformed_error(json_pointer_child(pointer, m.key), keyword,
                                    "duplicate dependency trigger"));
      }
      if (!m.value.is_array()) {
        return fail(malformed_error(json_pointer_child(pointer, m.key), keyword,
                                    "dependency entry must be an array"));
      }
      RepeatCheck names(m.value.size());
      DependencyPair pair;
      for (std::size_t i = 0; i < m.value.size(); ++i) {
        const AstNode name = m.value.child(i);
        if (!name.is_string()) {
          return fail(malformed_error(
              json_pointer_child(json_pointer_child(pointer, m.key), std::to_string(i)), keyword,
              "dependency names must be strings"));
        }
        if (names.seen_before(name.text())) {
          return fail(malformed_error(
              json_pointer_child(json_pointer_child(pointer, m.key), std::to_string(i)), keyword,
              "duplicate dependency name"));
        }
        // Counts names over every trigger, so two triggers of three names each count as six.
        if (++pairs > kMaxDependencyPairs) return pair_cap();
        pair.names.emplace_back(name.text());
      }
      if (!pair.names.empty()) {
        pair.trigger.assign(m.key);
        out.push_back(std::move(pair));
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return pair_cap();
  } catch (const std::length_error&) {
    return pair_cap();
  }
}

}  // namespace

Result<DependencyPairs> read_dependency_pairs(std::string_view keyword,
                                              const AstNode::MemberRange& members,
                                              std::string_view pointer) {
  return read_pairs(keyword, members, pointer);
}

Result<DependencyPairs> read_dependency_pairs(std::string_view keyword,
                                              std::span<const AstMember> members,
                                              std::string_view pointer) {
  return read_pairs(keyword, members, pointer);
}

// Absent gives the default CountValue. An exact int64 gives Count when it fits in 32 bits,
// TooLarge above that, and an error when negative. Other numbers are judged by their text: "-1e30"
// is a negative count, "1e30" is TooLarge and "2.5" is not an integer.
Result<CountValue> parse_count_keyword(const AstNode::MemberRange& members, std::string_view name,
                                       std::string_view pointer) {
  const auto value = find_member(members, name);
  if (!value) return CountValue{};
  const auto error = [&](std::string_view message) {
    return fail(malformed_error(json_pointer_child(pointer, name), name, message));
  };
  if (!value->is_number()) return error("count must be a number");
  const std::string_view text = value->text();
  if (const auto integer = parse_integer_number(text)) {
    if (*integer < 0) return error("count must be non-negative");
    if (*integer > std::numeric_limits<std::uint32_t>::max()) {
      return CountValue{CountValue::Kind::TooLarge, 0};
    }
    return CountValue{CountValue::Kind::Count, static_cast<std::uint32_t>(*integer)};
  }
  // A negative text whose mantissa has a non-zero digit is negative whatever its exponent; a
  // mantissa of only zeros would already have parsed as zero above.
  if (!text.empty() && text.front() == '-') {
    for (const char c : text.substr(1)) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return error("count must be non-negative");
    }
  }
  // An integral value outside int64, such as "1e30", is TooLarge rather than an error.
  if (is_integral_number(text)) return CountValue{CountValue::Kind::TooLarge, 0};
  return error("count must be an integer");
}

// Zero is integral at any exponent. Otherwise the value is integral when its last non-zero digit
// sits before the decimal point once the exponent has moved it. "1.50e1" has point 2 and last
// non-zero index 1, so 15 is integral; "1.25e1" has its last non-zero digit at index 2, equal to
// the point, so 12.5 is not.
bool is_integral_number(std::string_view text) noexcept {
  const auto p = split_number(text);
  if (!p) return false;
  if (p->leading_zeros() == p->digit_count()) return true;
  const auto exponent = exponent_i64(*p);
  // An exponent beyond 64 bits moves the point past every digit, one way or the other.
  if (!exponent) return !p->exponent_negative;
  // Computed in i128 so that the integer run's length plus an exponent near the int64 limits
  // cannot overflow.
  const i128 point = static_cast<i128>(p->int_digits.size()) + *exponent;
  return static_cast<i128>(p->last_nonzero()) < point;
}

// Accepts any spelling whose value is an integer within int64, so "2.0" and "5e3" give 2 and 5000;
// fractional or out-of-range values give none.
std::optional<std::int64_t> parse_integer_number(std::string_view text) noexcept {
  const auto p = split_number(text);
  if (!p) return std::nullopt;
  const std::size_t lead = p->leading_zeros();
  if (lead == p->digit_count()) return 0;  // zero at any exponent
  if (p->exponent_magnitude > kMaxIntegerExponent) return std::nullopt;
  const auto exponent = static_cast<std::int64_t>(p->exponent_magnitude);
  // The point's position among the significant digits (those from `lead` on).
  const std::int64_t point = (p->exponent_negative ? -exponent : exponent) +
                             static_cast<std::int64_t>(p->int_digits.size()) -
                             static_cast<std::int64_t>(lead);
  // The value is fractional when a non-zero digit lies at or past the point. For "0.0120e3": lead
  // is 2, point is 3 + 1 - 2 = 2, the last non-zero digit is at 3 - 2 = 1 < 2, and the digits 1, 2
  // give 12.
  if (static_cast<std::int64_t>(p->last_nonzero() - lead) >= point) return std::nullopt;
  // Twenty or more digits means at least 10^19, above the int64 maximum. Nineteen digits still fit
  // in 64 unsigned bits, so the loop cannot wrap, and the range tests below settle the rest.
  if (point >= 20) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (std::int64_t i = 0; i < point; ++i) {
    const std::size_t at = lead + static_cast<std::size_t>(i);
    // Positions past the written digits are zeros supplied by the exponent: "5e3" has point 4 and
    // reads 5, 0, 0, 0.
    const int d = at < p->digit_count() ? p->digit(at) - '0' : 0;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(d);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side accepts a magnitude of 2^63, which gives the int64 minimum; the negation
  // goes through i128.
  if (p->negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<i128>(magnitude));
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Gives the value as mantissa × 10^-scale with the sign on the mantissa, or none when it does not
// fit. Zero in any spelling, "-0" included, gives the default DecimalNumber. At most 39
// significant digits are kept, and the mantissa stays at or below 2^127 - 1.
std::optional<DecimalNumber> parse_decimal_number(std::string_view text) noexcept {
  const auto p = split_number(text);
  if (!p) return std::nullopt;
  const std::size_t lead = p->leading_zeros();
  if (lead == p->digit_count()) return DecimalNumber{};  // zero at any exponent
  const auto exponent = exponent_i64(*p);
  if (!exponent) return std::nullopt;
  // Significant digits run from the first non-zero digit to the end, trailing zeros included, so
  // "1.500" counts 4.
  const std::size_t significant = p->digit_count() - lead;
  if (significant > kMaxDecimalDigits) return std::nullopt;
  u128 mantissa = 0;
  // 39 digits may exceed even the unsigned range: test before each step.
  for (std::size_t i = lead; i < p->digit_count(); ++i) {
    const auto d = static_cast<u128>(p->digit(i) - '0');
    if (mantissa > (static_cast<u128>(kI128Max) - d) / 10) return std::nullopt;
    mantissa = mantissa * 10 + d;
  }
  // The scale is the number of fraction digits minus the exponent: "2.5e-3" has mantissa 25 and
  // scale 1 + 3 = 4, which is 0.0025.
  const i128 scale_wide = static_cast<i128>(p->frac_digits.size()) - *exponent;
  if (scale_wide < std::numeric_limits<std::int64_t>::min() ||
      scale_wide > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  std::uint32_t scale = 0;
  // A negative scale is folded into the mantissa: "12e2" has scale -2 and becomes 1200 at scale 0.
  // The test below refuses any result that would need more than 39 digits, such as "1e39".
  if (scale_wide < 0) {
    // The digit bound is tested before any scaling, so the loop below runs at most 38 times.
    if (static_cast<i128>(significant) - scale_wide > static_cast<i128>(kMaxDecimalDigits)) {
      return std::nullopt;
    }
    for (i128 k = scale_wide; k < 0; ++k) {
      if (mantissa > static_cast<u128>(kI128Max) / 10) return std::nullopt;
      mantissa *= 10;
    }
  } else {
    if (scale_wide > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    scale = static_cast<std::uint32_t>(scale_wide);
    // Trailing zeros are stripped only while the scale is positive, so "1.500" becomes 15 at scale
    // 1 while "1500" keeps 1500 at scale 0.
    while (scale > 0 && mantissa % 10 == 0) {
      mantissa /= 10;
      --scale;
    }
  }
  const auto signed_mantissa = static_cast<i128>(mantissa);
  return DecimalNumber{p->negative ? -signed_mantissa : signed_mantissa, scale};
}

// Scalars become typed literals. Null gives the default literal and booleans give Bool. Numbers
// give Integer when parse_integer_number accepts them (so "2.0" is Integer 2) and NotRepresentable
// otherwise. Strings give a copy of their text. Arrays and objects become Json literals holding
// their write_canonical_json text.
Result<AstLiteral> ast_to_literal(AstNode node) {
  AstLiteral out;
  switch (node.tag()) {
    case AstTag::Null:
      return out;
    case AstTag::Bool:
      out.tag = AstLiteralTag::Bool;
      out.value = ScalarLit::boolean(node.bool_value());
      return out;
    case AstTag::Number:
      if (const auto integer = parse_integer_number(node.text())) {
        out.tag = AstLiteralTag::Integer;
        out.value = ScalarLit::integer(*integer);
      } else {
        out.tag = AstLiteralTag::NotRepresentable;
      }
      return out;
    case AstTag::String: {
      std::string text;
      // A failed reserve is reported as the literal allocation limit instead of throwing.
      if (!try_reserve(text, node.text().size())) return internal_limit(kLiteralAllocation);
      text.append(node.text());
      out.tag = AstLiteralTag::String;
      out.value = ScalarLit::str(std::move(text));
      return out;
    }
    case AstTag::Array:
    case AstTag::Object:
      break;
  }
  std::string text;
  auto written = write_canonical_json(node, text);
  if (!written) return fail(std::move(written.error()));
  out.tag = AstLiteralTag::Json;
  out.value = ScalarLit::json(std::move(text));
  return out;
}

Result<void> write_canonical_json(AstNode node, std::string& out) {
  // The text is appended straight to `out`, so after a failure `out` may hold part of it.
  try {
    write_canonical_json_unchecked(node, out);
    return {};
  } catch (const std::bad_alloc&) {
    return internal_limit(kLiteralAllocation);
  } catch (const std::length_error&) {
    return internal_limit(kLiteralAllocation);
  }
}

Result<void> write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  try {
    out.push_back('"');
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      switch (b) {
        case 0x08:
          out.append("\\b");
          break;
        case 0x09:
          out.append("\\t");
          break;
        case 0x0A:
          out.append("\\n");
          break;
        case 0x0C:
          out.append("\\f");
          break;
        case 0x0D:
          out.append("\\r");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        default:
          if (b < 0x20) {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
            out.append(escape, sizeof escape);
          } else {
            out.push_back(c);
          }
      }
    }
    out.push_back('"');
    return {};
  } catch (const std::bad_alloc&) {
    return internal_limit(kLiteralAllocation);
  } catch (const std::length_error&) {
    return internal_limit(kLiteralAllocation);
  }
}

// Builds an optional non-capturing group of the prefix and a counted digit run: min 1 with no max
// ends in "[0-9]{1,})?", min and max both 2 in "[0-9]{2})?", and min 1 with max 3 in
// "[0-9]{1,3})?". The prefix is inserted as is, so any regex metacharacters in it must already be
// escaped.
std::string digit_group_regex(std::string_view prefix, DigitRange range) {
  std::string out = "(?:";
  out.append(prefix);
  out.append("[0-9]{");
  out.append(std::to_string(range.min));
  if (!range.max) {
    out.push_back(',');
  } else if (*range.max != range.min) {
    out.push_back(',');
    out.append(std::to_string(*range.max));
  }
  out.append("})?");
  return out;
}

Result<void> collect_ref_strings(AstNode node, std::vector<std::string>& out) {
  // Allocation failures become the reference list limit; `out` keeps any texts found before the
  // failure.
  try {
    collect_ref_strings_unchecked(node, out);
    return {};
  } catch (const std::bad_alloc&) {
    return internal_limit("schema reference list allocation");
  } catch (const std::length_error&) {
    return internal_limit("schema reference list allocation");
  }
}

// Each record's index is its position in the queue. A container stores in `a` the queue index of
// its first child and in `b` its child count, since its children are queued together when it is
// reached. A number or string stores the offset and length of its text in the blob. For a root
// with three children, record 0 has a = 1 and b = 3, and the children are records 1 to 3.
Result<SchemaAst> clone_ast_node(AstNode root) {
  // Breadth first: the children of every container land next to each other, as the reader lays
  // them out, and the queue needs no stack at all.
  try {
    std::vector<AstNode> queue{root};
    std::vector<detail::AstRecord> records;
    std::string blob;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const AstNode node = queue[i];
      detail::AstRecord rec;
      rec.tag = node.tag();
      rec.boolean = node.bool_value();
      // The root is the only node without a member key; every other record gets its member_key
      // text appended to the blob.
      if (i > 0) {
        const std::string_view key = node.member_key();
        rec.key_offset = static_cast<std::uint32_t>(blob.size());
        rec.key_length = static_cast<std::uint32_t>(key.size());
        blob.append(key);
      }
      if (node.is_number() || node.is_string()) {
        rec.a = static_cast<std::uint32_t>(blob.size());
        rec.b = static_cast<std::uint32_t>(node.text().size());
        blob.append(node.text());
      } else if (node.is_array() || node.is_object()) {
        rec.a = static_cast<std::uint32_t>(queue.size());
        rec.b = static_cast<std::uint32_t>(node.size());
        for (std::size_t c = 0; c < node.size(); ++c) queue.push_back(node.child(c));
      }
      records.push_back(rec);
    }
    // The copy holds no more nodes or text than its source, whose offsets are 32-bit.
    auto store = std::make_unique<detail::AstStore>();
    store->nodes =
        static_cast<detail::AstRecord*>(std::malloc(records.size() * sizeof(detail::AstRecord)));
    // At least one byte is requested so that an empty blob still gives a pointer the null test
    // below can tell apart from a failed allocation, since malloc(0) may return null.
    store->blob = static_cast<char*>(std::malloc(blob.size() > 0 ? blob.size() : 1));
    // Either failed allocation goes to the bad_alloc handler and is reported as the AST size
    // limit.
    if (store->nodes == nullptr || store->blob == nullptr) throw std::bad_alloc();
    std::memcpy(store->nodes, records.data(), records.size() * sizeof(detail::AstRecord));
    if (!blob.empty()) std::memcpy(store->blob, blob.data(), blob.size());
    store->node_count = static_cast<std::uint32_t>(records.size());
    store->root = 0;
    store->blob_size = blob.size();
    return SchemaAst(std::move(store));
  } catch (const std::bad_alloc&) {
    return internal_limit("schema AST size overflow");
  } catch (const std::length_error&) {
    return internal_limit("schema AST size overflow");
  }
}

}  // namespace velquarix
