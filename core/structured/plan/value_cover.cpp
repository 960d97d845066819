// The three questions of value_cover.hpp, each a depth-first walk over the IR with a visit budget.
// A walk that runs out of depth or visits answers the safe way for the node it stands on, which
// keeps every answer safe for the nodes above it: covered classes only shrink, emptiness is only
// denied, a count is only dropped.
//
// A string pattern is counted from its automaton, which reads the UTF-8 of the decoded characters
// (the String plan steps it the same way): its accepted byte strings are the distinct string
// values, whatever escapes spell them. Only small patterns without unbounded repetition are
// compiled for it, within a byte budget per walk.

#include "core/structured/plan/value_cover.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/ir/run_range.hpp"

namespace velquarix {
namespace {

// How deep an array or object literal is read for its one spelling; a deeper literal counts apart.
constexpr std::uint32_t kLiteralSpellingDepth = 64;
// How many literal bytes one walk reads for spellings; past it, literals count apart, so that an
// enumeration reached through many references is not read again and again without bound.
constexpr std::uint64_t kLiteralSpellingBytes = std::uint64_t{1} << 20;

// The longest pattern text compiled to count its language, and the most pattern bytes one walk
// compiles: beyond either the string counts as unbounded.
constexpr std::size_t kCountedPatternBytes = 512;
constexpr std::uint64_t kCountedPatternBytesPerWalk = 4096;

using u128 = unsigned __int128;

// False when the text surely repeats something without bound (`*`, `+` or `{n,}` outside a class),
// so its language is infinite or the compile would only find that out. The search wrapper of a
// translated schema pattern is looked through: its anchors decide whether it adds anything.
// A wrong "true" costs only a compile; the count itself decides.
bool may_have_finite_language(std::string_view text) noexcept {
  constexpr std::string_view kOpen = "(?s:.)*?(?:";
  constexpr std::string_view kClose = ")(?s:.)*";
  if (text.starts_with(kOpen) && text.ends_with(kClose) &&
      text.size() >= kOpen.size() + kClose.size()) {
    text = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  }
  bool in_class = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '*' || c == '+' || (c == ',' && i + 1 < text.size() && text[i + 1] == '}')) {
      return false;
    }
  }
  return true;
}

// Reads one compact JSON literal (the form lowering stores: no whitespace, strings escaped one
// way) and writes its value in one spelling: a number as its exact decimal, members sorted by key.
// Two literals equal as JSON Schema compares them get the same spelling, so `[1,5]` and `[1.0,5]`
// count once. False when a number has no exact decimal or the nesting is too deep.
class LiteralSpelling {
 public:
  explicit LiteralSpelling(std::string_view text) : text_(text) {}

  bool write(std::string& out) { return value(out, 0) && at_ == text_.size(); }

 private:
  bool value(std::string& out, std::uint32_t depth) {
    if (at_ >= text_.size() || depth > kLiteralSpellingDepth) return false;
    const char c = text_[at_];
    if (c == '[') return array(out, depth);
    if (c == '{') return object(out, depth);
    if (c == '"') return string(out);
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    for (const std::string_view word : {"null", "true", "false"}) {
      if (text_.substr(at_).starts_with(word)) {
        at_ += word.size();
        out.append(word);
        return true;
      }
    }
    return false;
  }

  bool string(std::string& out) {
    const std::size_t from = at_++;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    if (at_ >= text_.size()) return false;
    ++at_;
    out.append(text_.substr(from, at_ - from));
    return true;
  }

  bool number(std::string& out) {
    const std::size_t from = at_;
    while (at_ < text_.size() && std::string_view("+-.0123456789eE").find(text_[at_]) !=
                                     std::string_view::npos) {
      ++at_;
    }
    const auto decimal = parse_decimal_number(text_.substr(from, at_ - from));
    if (!decimal) return false;
    // Mantissa digits, then the scale: one text per value.
    i128 m = decimal->mantissa;
    const bool negative = m < 0;
    u128 magnitude = negative ? static_cast<u128>(0) - static_cast<u128>(m) : static_cast<u128>(m);
    char digits[48];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) out.push_back('-');
    while (n > 0) out.push_back(digits[--n]);
    out.push_back('s');
    out.append(std::to_string(decimal->scale));
    return true;
  }

  bool array(std::string& out, std::uint32_t depth) {
    ++at_;
    out.push_back('[');
    bool first = true;
    while (at_ < text_.size() && text_[at_] != ']') {
      if (!first) {
        if (text_[at_] != ',') return false;
        ++at_;
        out.push_back(',');
      }
      first = false;
      if (!value(out, depth + 1)) return false;
    }
    if (at_ >= text_.size()) return false;
    ++at_;
    out.push_back(']');
    return true;
  }

  bool object(std::string& out, std::uint32_t depth) {
    ++at_;
    std::vector<std::pair<std::string, std::string>> members;
    while (at_ < text_.size() && text_[at_] != '}') {
      if (!members.empty()) {
        if (text_[at_] != ',') return false;
        ++at_;
      }
      std::string key;
      std::string member;
      if (at_ >= text_.size() || text_[at_] != '"' || !string(key)) return false;
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      if (!value(member, depth + 1)) return false;
      members.emplace_back(std::move(key), std::move(member));
    }
    if (at_ >= text_.size()) return false;
    ++at_;
    std::sort(members.begin(), members.end());
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(members[i].first).push_back(':');
      out.append(members[i].second);
    }
    out.push_back('}');
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The number of distinct values among an enum's literals. Lowering keeps each literal once by its
// text; array and object literals are compared again by value, since one value may be written in
// several texts. A literal without one spelling (or a failed allocation) counts apart, which only
// makes the count larger.
std::uint64_t distinct_literals(std::span<const ScalarLit> literals,
                                std::uint64_t& bytes_read) noexcept {
  std::uint64_t apart = 0;
  try {
    std::vector<std::string> spelled;
    for (const ScalarLit& l : literals) {
      if (l.kind != ScalarLitKind::Json || l.text.size() > kLiteralSpellingBytes - bytes_read) {
        ++apart;
        continue;
      }
      bytes_read += l.text.size();
      std::string one;
      if (LiteralSpelling(l.text).write(one)) {
        spelled.push_back(std::move(one));
      } else {
        ++apart;
      }
    }
    std::sort(spelled.begin(), spelled.end());
    return apart + static_cast<std::uint64_t>(
                       std::unique(spelled.begin(), spelled.end()) - spelled.begin());
  } catch (const std::bad_alloc&) {
    return literals.size();
  } catch (const std::length_error&) {
    return literals.size();
  }
}

struct Walk {
  const SchemaIR& ir;
  std::uint32_t visits = 0;
  std::uint64_t spelled_bytes = 0;  // literal bytes read for spellings (kLiteralSpellingBytes)
  std::uint64_t pattern_bytes = 0;  // pattern bytes compiled to count (kCountedPatternBytesPerWalk)

  // The node a visit may read, or null when the id is out of range or the budget is spent.
  const Node* enter(NodeId id, std::uint32_t depth) {
    if (depth > kValueCoverDepth || visits >= kValueCoverVisits || id >= ir.nodes.size()) {
      return nullptr;
    }
    ++visits;
    return &ir.nodes[id];
  }

  std::span<const NodeId> refs(Run run) const {
    if (!run_in_range(run, ir.node_refs.size())) return {};
    return std::span<const NodeId>(ir.node_refs).subspan(run.start, run.count);
  }

  std::span<const PropRecord> props(Run run) const {
    if (!run_in_range(run, ir.props.size())) return {};
    return std::span<const PropRecord>(ir.props).subspan(run.start, run.count);
  }

  bool any_required(RequiredBits bits) const {
    const std::uint64_t words = (std::uint64_t{bits.bit_count} + 63) / 64;
    for (std::uint64_t w = 0; w < words; ++w) {
      const std::uint64_t at = std::uint64_t{bits.first_word} + w;
      if (at >= ir.required_words.size()) return true;  // unreadable: assume some name required
      if (ir.required_words[at] != 0) return true;
    }
    return false;
  }

  std::optional<NodeId> ref_target(const node::Ref& ref) const {
    if (ref.slot >= ir.def_targets.size()) return std::nullopt;
    return ir.def_targets[ref.slot];
  }

  std::uint8_t covered(NodeId id, std::uint32_t depth) {
    const Node* node = enter(id, depth);
    if (node == nullptr) return 0;
    const auto all_covered = [&](NodeId child) {
      return covered(child, depth + 1) == kAllValueClasses;
    };
    switch (node->kind()) {
      case NodeKind::Null:
        return kValueNull;
      case NodeKind::Boolean:
        return kValueTrue | kValueFalse;
      case NodeKind::String: {
        const auto& s = *node->as<node::String>();
        const bool any =
            s.charset == Charset::Body && s.pattern.len == JSON_STRING_BODY_PATTERN.size() &&
            std::uint64_t{s.pattern.offset} + s.pattern.len <= ir.strings.size() &&
            std::string_view(ir.strings).substr(s.pattern.offset, s.pattern.len) ==
                JSON_STRING_BODY_PATTERN;
        return any && s.min_length.value_or(0) == 0 && !s.max_length ? kValueString : 0;
      }
      case NodeKind::Number: {
        const auto& n = *node->as<node::Number>();
        return !n.integer_only && !n.minimum && !n.maximum && !n.multiple_of ? kValueNumber : 0;
      }
      case NodeKind::Enum: {
        const Run run = node->as<node::Enum>()->literals;
        if (!run_in_range(run, ir.literals.size())) return 0;
        std::uint8_t out = 0;
        for (std::uint32_t i = run.start; i < run.start + run.count; ++i) {
          const ScalarLit& l = ir.literals[i];
          if (l.kind == ScalarLitKind::Null) out |= kValueNull;
          if (l.kind == ScalarLitKind::Bool) out |= l.bool_value ? kValueTrue : kValueFalse;
        }
        return out;
      }
      case NodeKind::Array: {
        const auto& a = *node->as<node::Array>();
        const bool items = a.items.policy != ItemsPolicy::Schema || all_covered(a.items.schema);
        return items && a.min_items == 0 && !a.max_items && !a.unique_items &&
                       (!a.contains || a.contains->min_contains == 0) &&
                       (!a.contains || !a.contains->max_contains)
                   ? kValueArray
                   : 0;
      }
      case NodeKind::OpenObject: {
        const auto& o = *node->as<node::OpenObject>();
        if (any_required(o.required) || o.property_names || o.min_properties.value_or(0) != 0 ||
            o.max_properties || o.dependent_schemas.count != 0 || o.dependent_required.count != 0) {
          return 0;
        }
        if (o.additional.policy == AdditionalPolicy::False) return 0;
        if (o.additional.policy == AdditionalPolicy::Schema && !all_covered(o.additional.schema)) {
          return 0;
        }
        const auto members = props(o.properties);
        const auto patterns = props(o.pattern_properties);
        if (members.size() != o.properties.count || patterns.size() != o.pattern_properties.count) {
          return 0;
        }
        for (const PropRecord& p : members) {
          if (!all_covered(p.value)) return 0;
        }
        for (const PropRecord& p : patterns) {
          if (!all_covered(p.value)) return 0;
        }
        return kValueObject;
      }
      case NodeKind::Union: {
        std::uint8_t out = 0;
        for (const NodeId b : refs(node->as<node::Union>()->branches)) out |= covered(b, depth + 1);
        return out;
      }
      case NodeKind::Intersection: {
        const Run run = node->as<node::Intersection>()->branches;
        const auto branches = refs(run);
        if (branches.size() != run.count || branches.empty()) return 0;
        std::uint8_t out = kAllValueClasses;
        for (const NodeId b : branches) out &= covered(b, depth + 1);
        return out;
      }
      case NodeKind::Ref: {
        const auto target = ref_target(*node->as<node::Ref>());
        return target ? covered(*target, depth + 1) : 0;
      }
      default:
        return 0;
    }
  }

  std::uint8_t possible(NodeId id, std::uint32_t depth) {
    const Node* node = enter(id, depth);
    if (node == nullptr) return kAllValueClasses;
    switch (node->kind()) {
      case NodeKind::Null:
        return kValueNull;
      case NodeKind::Boolean:
        return kValueTrue | kValueFalse;
      case NodeKind::Never:
        return 0;
      case NodeKind::StringConst:
      case NodeKind::String:
        return kValueString;
      case NodeKind::Integer:
      case NodeKind::Number:
      case NodeKind::NumberLexeme:
        return kValueNumber;
      case NodeKind::Enum: {
        const Run run = node->as<node::Enum>()->literals;
        if (!run_in_range(run, ir.literals.size())) return kAllValueClasses;
        std::uint8_t out = 0;
        for (std::uint32_t i = run.start; i < run.start + run.count; ++i) {
          const ScalarLit& l = ir.literals[i];
          switch (l.kind) {
            case ScalarLitKind::Null:
              out |= kValueNull;
              break;
            case ScalarLitKind::Bool:
              out |= l.bool_value ? kValueTrue : kValueFalse;
              break;
            case ScalarLitKind::Int:
              out |= kValueNumber;
              break;
            case ScalarLitKind::Str:
              out |= kValueString;
              break;
            case ScalarLitKind::Json:
              out |= l.text.starts_with('[')   ? std::uint8_t{kValueArray}
                     : l.text.starts_with('{') ? std::uint8_t{kValueObject}
                                               : kAllValueClasses;
              break;
          }
        }
        return out;
      }
      case NodeKind::Array:
      case NodeKind::Tuple:
        return kValueArray;
      case NodeKind::Object:
      case NodeKind::OpenObject:
        return kValueObject;
      case NodeKind::Union:
      case NodeKind::ExactlyOne: {
        const Run run = node->is<node::Union>() ? node->as<node::Union>()->branches
                                                : node->as<node::ExactlyOne>()->branches;
        const auto branches = refs(run);
        if (branches.size() != run.count) return kAllValueClasses;
        std::uint8_t out = 0;
        for (const NodeId b : branches) out |= possible(b, depth + 1);
        return out;
      }
      case NodeKind::Intersection: {
        std::uint8_t out = kAllValueClasses;
        for (const NodeId b : refs(node->as<node::Intersection>()->branches)) {
          out &= possible(b, depth + 1);
        }
        return out;
      }
      case NodeKind::Not:
        return kAllValueClasses & ~covered(node->as<node::Not>()->child, depth + 1);
      case NodeKind::Ref: {
        const auto target = ref_target(*node->as<node::Ref>());
        return target ? possible(*target, depth + 1) : kAllValueClasses;
      }
      case NodeKind::Unevaluated:
        return possible(node->as<node::Unevaluated>()->inner, depth + 1);
      default:
        return kAllValueClasses;
    }
  }

  bool empty(NodeId id, std::uint32_t depth) {
    const Node* node = enter(id, depth);
    if (node == nullptr) return false;
    switch (node->kind()) {
      case NodeKind::Never:
        return true;
      case NodeKind::Enum:
        return node->as<node::Enum>()->literals.count == 0;
      case NodeKind::Union:
      case NodeKind::ExactlyOne: {
        const Run run = node->is<node::Union>() ? node->as<node::Union>()->branches
                                                : node->as<node::ExactlyOne>()->branches;
        const auto branches = refs(run);
        if (branches.size() != run.count) return false;
        for (const NodeId b : branches) {
          if (!empty(b, depth + 1)) return false;
        }
        return true;
      }
      case NodeKind::Intersection: {
        for (const NodeId b : refs(node->as<node::Intersection>()->branches)) {
          if (empty(b, depth + 1)) return true;
        }
        return false;
      }
      case NodeKind::Not:
        return covered(node->as<node::Not>()->child, depth + 1) == kAllValueClasses;
      case NodeKind::Ref: {
        const auto target = ref_target(*node->as<node::Ref>());
        return target && empty(*target, depth + 1);
      }
      default:
        return false;
    }
  }

  // The number of distinct strings a String node admits, when its pattern's language is finite and
  // small: the byte strings its automaton accepts, one per decoded value. Length bounds only
  // shrink that set and are not counted, except a maximum of 0.
  std::optional<std::uint64_t> string_bound(const node::String& s) {
    if (s.max_length && *s.max_length == 0) return 1;
    if (s.charset != Charset::Body) return std::nullopt;
    const auto text = ir.str_at(s.pattern);
    if (!text || *text == JSON_STRING_BODY_PATTERN || text->size() > kCountedPatternBytes ||
        text->size() > kCountedPatternBytesPerWalk - pattern_bytes ||
        !may_have_finite_language(*text)) {
      return std::nullopt;
    }
    pattern_bytes += text->size();
    try {
      const auto dfa = from_regex_unicode(*text);
      if (!dfa) return std::nullopt;
      const std::uint64_t count = dfa->completion_count(dfa->start());
      if (count > 0x7FFFFFFF) return std::nullopt;
      return count;
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    } catch (const std::length_error&) {
      return std::nullopt;
    }
  }

  std::optional<std::uint64_t> bound(NodeId id, std::uint32_t depth) {
    const Node* node = enter(id, depth);
    if (node == nullptr) return std::nullopt;
    switch (node->kind()) {
      case NodeKind::Null:
      case NodeKind::StringConst:
        return 1;
      case NodeKind::Boolean:
        return 2;
      case NodeKind::Never:
        return 0;
      case NodeKind::String:
        return string_bound(*node->as<node::String>());
      case NodeKind::Enum: {
        const Run run = node->as<node::Enum>()->literals;
        if (!run_in_range(run, ir.literals.size())) return run.count;
        return distinct_literals(
            std::span<const ScalarLit>(ir.literals).subspan(run.start, run.count), spelled_bytes);
      }
      case NodeKind::Number: {
        // A number whose two bounds are one inclusive value: the form an enum's number takes.
        const auto& n = *node->as<node::Number>();
        if (n.minimum && n.maximum && !n.minimum->exclusive && !n.maximum->exclusive &&
            *n.minimum == *n.maximum) {
          return 1;
        }
        return std::nullopt;
      }
      case NodeKind::Integer: {
        const auto& n = *node->as<node::Integer>();
        if (!n.minimum || !n.maximum) return std::nullopt;
        if (*n.maximum < *n.minimum) return 0;
        const auto span = static_cast<unsigned __int128>(static_cast<__int128>(*n.maximum) -
                                                         static_cast<__int128>(*n.minimum)) + 1;
        if (span > 0x7FFFFFFF) return std::nullopt;
        return static_cast<std::uint64_t>(span);
      }
      case NodeKind::Union:
      case NodeKind::ExactlyOne: {
        const Run run = node->is<node::Union>() ? node->as<node::Union>()->branches
                                                : node->as<node::ExactlyOne>()->branches;
        const auto branches = refs(run);
        if (branches.size() != run.count) return std::nullopt;
        std::uint64_t sum = 0;
        for (const NodeId b : branches) {
          const auto each = bound(b, depth + 1);
          if (!each) return std::nullopt;
          sum += *each;
          if (sum > 0x7FFFFFFF) return std::nullopt;
        }
        return sum;
      }
      case NodeKind::Intersection: {
        std::optional<std::uint64_t> least;
        for (const NodeId b : refs(node->as<node::Intersection>()->branches)) {
          const auto each = bound(b, depth + 1);
          if (each && (!least || *each < *least)) least = each;
        }
        return least;
      }
      case NodeKind::Ref: {
        const auto target = ref_target(*node->as<node::Ref>());
        if (!target) return std::nullopt;
        return bound(*target, depth + 1);
      }
      default:
        return std::nullopt;
    }
  }
};

}  // namespace

std::uint8_t covered_value_classes(const SchemaIR& ir, NodeId node) noexcept {
  return Walk{ir}.covered(node, 0);
}

std::uint8_t possible_value_classes(const SchemaIR& ir, NodeId node) noexcept {
  return Walk{ir}.possible(node, 0);
}

bool node_accepts_nothing(const SchemaIR& ir, NodeId node) noexcept {
  return Walk{ir}.empty(node, 0);
}

std::optional<std::uint32_t> finite_value_bound(const SchemaIR& ir, NodeId node) noexcept {
  const auto b = Walk{ir}.bound(node, 0);
  if (!b || *b > 0x7FFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(*b);
}

}  // namespace velquarix
