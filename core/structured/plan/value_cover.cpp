// The three questions of value_cover.hpp, each a depth-first walk over the IR with a visit budget.
// A walk that runs out of depth or visits answers the safe way for the node it stands on, which
// keeps every answer safe for the nodes above it: covered classes only shrink, emptiness is only
// denied, a count is only dropped.

#include "core/structured/plan/value_cover.hpp"

#include <algorithm>
#include <span>

#include "core/ir/json_string_patterns.hpp"
#include "core/ir/run_range.hpp"

namespace velquarix {
namespace {

struct Walk {
  const SchemaIR& ir;
  std::uint32_t visits = 0;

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
      case NodeKind::Enum:
        return node->as<node::Enum>()->literals.count;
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
