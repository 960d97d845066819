// The string branch of the typed keywords: "minLength", "maxLength", "format" and "pattern", each
// turned into a part that describes the allowed string bodies, joined by one intersection.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/json_schema/string_formats.hpp"
#include "core/frontend/pattern/ecma_translate.hpp"
#include "core/frontend/regex/regex_ir.hpp"
#include "core/ir/ecma_regex_scan.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/ir/node.hpp"
#include "core/ir/pattern_check.hpp"

namespace velquarix {
namespace {

// The parts of one string branch, in creation order: format, pattern, length. Never more than
// three, so they live on the stack.
class StringParts {
 public:
  void add(NodeId id) noexcept { ids_[size_++] = id; }
  [[nodiscard]] std::span<const NodeId> view() const noexcept { return {ids_.data(), size_}; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

 private:
  std::array<NodeId, 3> ids_{};
  std::size_t size_ = 0;
};

// The regex of an asserted format, matched against the whole string body; empty for a name whose
// format adds nothing to the language.
std::string_view format_regex(std::string_view name) noexcept {
  if (name == "date-time") return kDateTimeFormatRegex;
  if (name == "date") return kDateFormatRegex;
  if (name == "time") return kTimeFormatRegex;
  if (name == "uuid") return kUuidFormatRegex;
  if (name == "ipv4") return kIpv4FormatRegex;
  return {};
}

// The format part, or an error for a value that is not a string.
Result<NodeId> lower_format(LoweringContext& context, AstNode value, std::string_view pointer) {
  if (!value.is_string()) {
    return fail(malformed_error(json_pointer_child(pointer, "format"), "format",
                                "format must be a string"));
  }
  if (!context.format_assertion) return push_any_string(context.builder);
  const std::string_view name = value.text();
  if (name == "ipv6" || name == "duration") {
    return context.builder.push_unsupported("format", UnsupportedReason::FormatUnsupported,
                                            json_pointer_child(pointer, "format"));
  }
  const std::string_view regex = format_regex(name);
  if (regex.empty()) return push_any_string(context.builder);
  return context.builder.push_string_node(regex, std::nullopt, std::nullopt, Charset::Body);
}

// The outcome of "pattern": the part, and whether it ends the branch (a diagnostic, after which
// the length bounds are not lowered).
struct PatternPart {
  NodeId node = 0;
  bool ends_branch = false;
};

Result<PatternPart> lower_pattern(LoweringContext& context, AstNode value,
                                  std::string_view pointer) {
  if (!value.is_string()) {
    return fail(malformed_error(json_pointer_child(pointer, "pattern"), "pattern",
                                "pattern must be a string"));
  }
  const std::string_view pattern = value.text();
  if (auto checked = check_pattern(pattern, /*allow_lookaheads=*/true); !checked) {
    // A malformed pattern is an error of its own, without a pointer; only what the engine cannot
    // take becomes a diagnostic.
    if (checked.error().code == ErrorCode::Malformed) return fail(std::move(checked.error()));
    auto node = context.builder.push_unsupported("pattern", classify_pattern_error(pattern),
                                                 json_pointer_child(pointer, "pattern"));
    if (!node) return fail(std::move(node.error()));
    return PatternPart{*node, true};
  }
  // The check admits "(?s:" groups (the builder's own patterns use them); a schema's pattern may
  // not, so the second scan decides the road.
  const EcmaRegexScan scan = scan_ecma_regex(pattern, /*allow_dotall_group=*/false);
  switch (scan.kind) {
    case EcmaScanKind::SupportedWithLookaheads: {
      auto node = lower_lookahead_regex(context.builder, scan.split, [pointer](EngineError error) {
        return pattern_error_at(pointer, std::move(error));
      });
      if (!node) return fail(std::move(node.error()));
      return PatternPart{*node, false};
    }
    case EcmaScanKind::Supported: {
      auto text = translate_ecma_body(pattern);
      if (!text) return fail(pattern_error_at(pointer, std::move(text.error())));
      auto node =
          context.builder.push_string_node(*text, std::nullopt, std::nullopt, Charset::Body);
      if (!node) return fail(std::move(node.error()));
      return PatternPart{*node, false};
    }
    case EcmaScanKind::UnsupportedConstruct:
    case EcmaScanKind::MalformedSyntax:
      break;
  }
  return fail(malformed_error(json_pointer_child(pointer, "pattern"), "pattern",
                              "pattern analysis disagrees with validation"));
}

}  // namespace

UnsupportedReason classify_pattern_error(std::string_view pattern) noexcept {
  const EcmaRegexScan scan = scan_ecma_regex(pattern, /*allow_dotall_group=*/false);
  if (scan.kind != EcmaScanKind::UnsupportedConstruct) return UnsupportedReason::InvalidPattern;
  if (scan.text == "look-behind" || scan.text == "non-leading or nested look-ahead") {
    return UnsupportedReason::RegexAssertionUnsupported;
  }
  if (scan.text == "numeric backreference" || scan.text == "named backreference") {
    return UnsupportedReason::RegexBackreferenceUnsupported;
  }
  return UnsupportedReason::InvalidPattern;
}

EngineError pattern_error_at(std::string_view pointer, EngineError error) {
  error.pointer = json_pointer_child(pointer, "pattern");
  error.keyword = std::string("pattern");
  return error;
}

Result<NodeId> lower_string_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                     std::string_view pointer, std::uint32_t depth) {
  (void)depth;
  auto min_length = parse_count_keyword(members, "minLength", pointer);
  if (!min_length) return fail(std::move(min_length.error()));
  if (min_length->kind == CountValue::Kind::TooLarge) {
    return context.builder.push_node(node::Never{});
  }
  auto max_length = parse_count_keyword(members, "maxLength", pointer);
  if (!max_length) return fail(std::move(max_length.error()));
  // A minimum above the maximum admits no string: the branch is Never at once, like an
  // unsatisfiable item or property count.
  if (min_length->kind == CountValue::Kind::Count && max_length->kind == CountValue::Kind::Count &&
      max_length->count < min_length->count) {
    return context.builder.push_node(node::Never{});
  }

  StringParts parts;
  if (const auto format = find_member(members, "format")) {
    auto node = lower_format(context, *format, pointer);
    if (!node) return node;
    parts.add(*node);
  }
  if (const auto pattern = find_member(members, "pattern")) {
    auto part = lower_pattern(context, *pattern, pointer);
    if (!part) return fail(std::move(part.error()));
    parts.add(part->node);
    if (part->ends_branch) return context.builder.push_intersection_node(parts.view());
  }

  // A maximum above the 32-bit range is no bound.
  std::optional<std::uint32_t> minimum;
  std::optional<std::uint32_t> maximum;
  if (min_length->kind == CountValue::Kind::Count) minimum = min_length->count;
  if (max_length->kind == CountValue::Kind::Count) maximum = max_length->count;
  if (!minimum && !maximum) {
    if (parts.empty()) return push_any_string(context.builder);
    return context.builder.push_intersection_node(parts.view());
  }
  auto length = context.builder.push_string_node(JSON_STRING_CHAR_PATTERN, minimum, maximum,
                                                 Charset::PerChar);
  if (!length) return length;
  parts.add(*length);
  return context.builder.push_intersection_node(parts.view());
}

}  // namespace velquarix
