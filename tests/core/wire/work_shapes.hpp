#pragma once
// IRs whose small wire form makes the passes after decoding (validation, canonical hash, routing)
// do as much work as possible: many nodes that all name one long run or one long text. Each shape
// grows by its count of heavy nodes, so a search over that count finds the largest IR the decoder's
// reading-work bound still accepts. Every shape passes validation. Shared by the wire tests and the
// wire benchmark; no test framework needed.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ir/schema_ir.hpp"
#include "core/wire/payload_codec.hpp"

namespace velquarix::wire_test {

enum class WorkShape : std::uint8_t {
  UnionRun,           // Unions over one run of node references
  IntersectionRun,    // Intersections over one run
  ExactlyOneRun,      // ExactlyOnes over one run
  TuplePrefix,        // Tuples over one long prefix run
  ObjectFields,       // Objects over one run of fields with long names
  PatternProperties,  // OpenObjects over one run of long pattern-property regexes
  DependentRequired,  // Objects over one run of dependentRequired pairs with long names
  EnumLiterals,       // Enums over one run of long string literals with a shared prefix
  StringConstText,    // StringConsts naming one long text
  StringPattern,      // Strings naming distinct long patterns that overlap in the blob
};

struct WorkShapeInfo {
  WorkShape shape;
  std::string_view name;
};

inline constexpr std::array<WorkShapeInfo, 10> kWorkShapes = {{
    {WorkShape::UnionRun, "UnionRun"},
    {WorkShape::IntersectionRun, "IntersectionRun"},
    {WorkShape::ExactlyOneRun, "ExactlyOneRun"},
    {WorkShape::TuplePrefix, "TuplePrefix"},
    {WorkShape::ObjectFields, "ObjectFields"},
    {WorkShape::PatternProperties, "PatternProperties"},
    {WorkShape::DependentRequired, "DependentRequired"},
    {WorkShape::EnumLiterals, "EnumLiterals"},
    {WorkShape::StringConstText, "StringConstText"},
    {WorkShape::StringPattern, "StringPattern"},
}};

namespace work_shape_detail {

inline constexpr std::uint32_t kRunLength = 4'096;     // references, fields, regexes, pairs
inline constexpr std::uint32_t kNameLength = 256;      // field names, regexes, pair texts
inline constexpr std::uint32_t kLiteralCount = 1'024;  // enum literals
inline constexpr std::uint32_t kLiteralLength = 1'024;
inline constexpr std::uint32_t kTextLength = 1u << 20;  // the one long text or pattern

// Distinct-window text: every window of kNameLength bytes differs from every other, and all bytes
// are lower-case ASCII letters (valid UTF-8, and a regex of ordinary characters).
inline std::string window_blob(std::uint32_t windows) {
  std::string s;
  s.reserve(windows + kNameLength);
  std::uint64_t x = 0x9E37'79B9'7F4A'7C15ULL;
  for (std::uint32_t i = 0; i < windows + kNameLength; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s.push_back(static_cast<char>('a' + x % 26));
  }
  return s;
}

}  // namespace work_shape_detail

// The shape with `heavy` heavy nodes above one leaf (node 0, Null); the last node is the root.
inline SchemaIR make_work_shape(WorkShape shape, std::uint32_t heavy) {
  using namespace work_shape_detail;
  SchemaIR ir;
  ir.nodes.push_back(node::Null{});
  const Run refs{0, kRunLength};
  const Run props{0, kRunLength};
  switch (shape) {
    case WorkShape::UnionRun:
    case WorkShape::IntersectionRun:
    case WorkShape::ExactlyOneRun:
    case WorkShape::TuplePrefix:
      ir.node_refs.assign(kRunLength, 0);
      break;
    case WorkShape::ObjectFields:
    case WorkShape::PatternProperties:
      ir.strings = window_blob(kRunLength);
      for (std::uint32_t i = 0; i < kRunLength; ++i) {
        ir.props.push_back(PropRecord{StrRef{i, kNameLength}, 0});
      }
      ir.required_words.assign(kRunLength / 64, 0);
      break;
    case WorkShape::DependentRequired:
      ir.strings = window_blob(kRunLength);
      for (std::uint32_t i = 0; i < kRunLength; ++i) {
        ir.dependent_required.push_back(
            DependentRequiredPair{StrRef{0, kNameLength}, StrRef{i, kNameLength}});
      }
      break;
    case WorkShape::EnumLiterals:
      for (std::uint32_t i = 0; i < kLiteralCount; ++i) {
        std::string text(kLiteralLength - 8, 'a');
        const std::string digits = std::to_string(10'000'000 + i);
        text += digits;
        ir.literals.push_back(ScalarLit::str(std::move(text)));
      }
      break;
    case WorkShape::StringConstText:
      ir.strings.assign(kTextLength, 'a');
      break;
    case WorkShape::StringPattern:
      // Room for a distinct window per heavy node: every pattern is checked on its own.
      ir.strings.assign(kTextLength + heavy, 'a');
      break;
  }
  for (std::uint32_t i = 0; i < heavy; ++i) {
    switch (shape) {
      case WorkShape::UnionRun:
        ir.nodes.push_back(node::Union{refs});
        break;
      case WorkShape::IntersectionRun:
        ir.nodes.push_back(node::Intersection{refs});
        break;
      case WorkShape::ExactlyOneRun:
        ir.nodes.push_back(node::ExactlyOne{refs});
        break;
      case WorkShape::TuplePrefix: {
        node::Tuple t;
        t.prefix = refs;
        t.min_items = kRunLength;
        ir.nodes.push_back(t);
        break;
      }
      case WorkShape::ObjectFields: {
        node::Object o;
        o.fields = props;
        o.required = RequiredBits{0, kRunLength};
        ir.nodes.push_back(o);
        break;
      }
      case WorkShape::PatternProperties: {
        node::OpenObject o;
        o.pattern_properties = props;
        o.additional.policy = AdditionalPolicy::True;
        ir.nodes.push_back(o);
        break;
      }
      case WorkShape::DependentRequired: {
        node::Object o;
        o.dependent_required = Run{0, kRunLength};
        ir.nodes.push_back(o);
        break;
      }
      case WorkShape::EnumLiterals:
        ir.nodes.push_back(node::Enum{Run{0, kLiteralCount}});
        break;
      case WorkShape::StringConstText:
        ir.nodes.push_back(node::StringConst{StrRef{0, kTextLength}});
        break;
      case WorkShape::StringPattern: {
        node::String s;
        s.pattern = StrRef{i, kTextLength};
        s.charset = Charset::Body;
        ir.nodes.push_back(s);
        break;
      }
    }
  }
  ir.root = static_cast<NodeId>(ir.nodes.size() - 1);
  ir.resources.push_back(IrResource{std::nullopt, ir.root, Run{0, 0}, Run{0, 0}});
  ir.node_resources.assign(ir.nodes.size(), 0);
  return ir;
}

// The largest count of heavy nodes whose shape the reading-work bound accepts (the bound is met
// by every count up to it and by none above it: the work grows with each heavy node).
inline std::uint32_t largest_accepted_heavy_count(WorkShape shape) {
  std::uint32_t lo = 0;         // accepted
  std::uint32_t hi = 1u << 17;  // refused (far above any bound worth having)
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (decoded_reading_work(make_work_shape(shape, mid)) <= kMaxDecodedReadingWork) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace velquarix::wire_test
