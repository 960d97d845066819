#pragma once
// IR nodes: 21 kinds, each a plain record of fixed-size fields. Children are NodeIds into the same
// arena (always smaller than the parent, except through Ref slots and DynamicRef targets); lists
// are runs into the IR's shared arenas.

#include <cstdint>
#include <optional>
#include <variant>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

using i128 = __int128;

enum class NodeKind : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Never = 2,
  StringConst = 3,
  String = 4,
  Integer = 5,
  Number = 6,
  NumberLexeme = 7,
  Enum = 8,
  Array = 9,
  Tuple = 10,
  Object = 11,
  OpenObject = 12,
  Union = 13,
  Intersection = 14,
  ExactlyOne = 15,
  Not = 16,
  Ref = 17,
  DynamicRef = 18,
  Unevaluated = 19,
  Unsupported = 20,
};
inline constexpr int kNodeKindCount = 21;

// How a String node's pattern relates to the string body.
enum class Charset : std::uint8_t {
  Body = 0,      // the pattern describes the whole JSON-escaped body
  Repeated = 1,  // treated like PerChar; never produced by the front end
  PerChar = 2,   // the pattern matches one JSON string character, repeated by the length bounds
};

enum class ItemsPolicy : std::uint8_t { Schema = 0, None = 1 };
enum class ContainsPolicy : std::uint8_t { False = 0, True = 1, Schema = 2 };
// In LoweringOptions: treatment of objects without "additionalProperties" (0 diagnostic, 1 closed,
// 2 and 3 open). In an Object node: why it is closed (1 by option, 2 by additionalProperties
// false).
enum class ObjectClosure : std::uint8_t {
  Diagnostic = 0,
  Closed = 1,
  ClosedByKeyword = 2,
  Open = 3
};
enum class AdditionalPolicy : std::uint8_t { False = 0, True = 1, Schema = 2, Absent = 3 };
enum class UnevaluatedKind : std::uint8_t { Properties = 0, Items = 1 };

// mantissa × 10^(−scale); `exclusive` for exclusiveMinimum/exclusiveMaximum.
struct NumberBound {
  i128 mantissa = 0;
  std::uint32_t scale = 0;
  bool exclusive = false;
  friend bool operator==(const NumberBound&, const NumberBound&) = default;
};

// mantissa × 10^(−scale), mantissa never 0.
struct DecimalMultiple {
  std::uint64_t mantissa = 1;
  std::uint32_t scale = 0;
  friend bool operator==(const DecimalMultiple&, const DecimalMultiple&) = default;
};

struct ItemsSpec {
  ItemsPolicy policy = ItemsPolicy::None;
  NodeId schema = 0;  // meaningful only with ItemsPolicy::Schema
  friend bool operator==(const ItemsSpec& a, const ItemsSpec& b) {
    return a.policy == b.policy && (a.policy != ItemsPolicy::Schema || a.schema == b.schema);
  }
};

struct ContainsConstraint {
  ContainsPolicy policy = ContainsPolicy::False;
  NodeId schema = 0;  // meaningful only with ContainsPolicy::Schema
  std::uint32_t min_contains = 1;
  std::optional<std::uint32_t> max_contains;
  friend bool operator==(const ContainsConstraint& a, const ContainsConstraint& b) {
    return a.policy == b.policy && (a.policy != ContainsPolicy::Schema || a.schema == b.schema) &&
           a.min_contains == b.min_contains && a.max_contains == b.max_contains;
  }
};

struct AdditionalSpec {
  AdditionalPolicy policy = AdditionalPolicy::Absent;
  NodeId schema = 0;  // meaningful only with AdditionalPolicy::Schema
  friend bool operator==(const AdditionalSpec& a, const AdditionalSpec& b) {
    return a.policy == b.policy && (a.policy != AdditionalPolicy::Schema || a.schema == b.schema);
  }
};

namespace node {

#define VQ_NODE_EQ(T) friend bool operator==(const T&, const T&) = default

struct Null {
  VQ_NODE_EQ(Null);
};
struct Boolean {
  VQ_NODE_EQ(Boolean);
};
struct Never {
  VQ_NODE_EQ(Never);
};
struct StringConst {
  StrRef value;
  VQ_NODE_EQ(StringConst);
};
struct String {
  StrRef pattern;
  std::optional<std::uint32_t> min_length;
  std::optional<std::uint32_t> max_length;
  Charset charset = Charset::Body;
  VQ_NODE_EQ(String);
};
struct Integer {
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<std::uint64_t> multiple_of;
  VQ_NODE_EQ(Integer);
};
struct Number {
  bool integer_only = false;
  std::optional<NumberBound> minimum;
  std::optional<NumberBound> maximum;
  std::optional<DecimalMultiple> multiple_of;
  VQ_NODE_EQ(Number);
};
struct NumberLexeme {
  StrRef pattern;
  VQ_NODE_EQ(NumberLexeme);
};
struct Enum {
  Run literals;
  VQ_NODE_EQ(Enum);
};
struct Array {
  ItemsSpec items;
  std::uint32_t min_items = 0;
  std::optional<std::uint32_t> max_items;
  bool unique_items = false;
  std::optional<ContainsConstraint> contains;
  bool items_keyword = false;
  VQ_NODE_EQ(Array);
};
struct Tuple {
  Run prefix;  // in node_refs
  std::optional<NodeId> tail;
  std::uint32_t min_items = 0;
  std::optional<std::uint32_t> max_items;
  bool unique_items = false;
  bool items_keyword = false;
  std::optional<ContainsConstraint> contains;
  VQ_NODE_EQ(Tuple);
};
struct Object {
  Run fields;  // in props
  RequiredBits required;
  ObjectClosure closure = ObjectClosure::Closed;
  Run dependent_schemas;   // in props
  Run dependent_required;  // in dependent_required
  VQ_NODE_EQ(Object);
};
struct OpenObject {
  Run properties;  // in props
  RequiredBits required;
  Run pattern_properties;  // in props; names are ECMA-262 regex texts
  AdditionalSpec additional;
  std::optional<NodeId> property_names;
  std::optional<std::uint32_t> min_properties;
  std::optional<std::uint32_t> max_properties;
  Run dependent_schemas;   // in props
  Run dependent_required;  // in dependent_required
  VQ_NODE_EQ(OpenObject);
};
struct Union {
  Run branches;  // in node_refs
  VQ_NODE_EQ(Union);
};
struct Intersection {
  Run branches;
  VQ_NODE_EQ(Intersection);
};
struct ExactlyOne {
  Run branches;
  VQ_NODE_EQ(ExactlyOne);
};
struct Not {
  NodeId child = 0;
  VQ_NODE_EQ(Not);
};
struct Ref {
  std::uint32_t slot = 0;
  VQ_NODE_EQ(Ref);
};
struct DynamicRef {
  NodeId target = 0;
  std::uint32_t anchor = 0;
  VQ_NODE_EQ(DynamicRef);
};
struct Unevaluated {
  UnevaluatedKind kind = UnevaluatedKind::Properties;
  NodeId inner = 0;
  NodeId schema = 0;
  VQ_NODE_EQ(Unevaluated);
};
struct Unsupported {
  StrRef keyword;
  UnsupportedReason reason = UnsupportedReason::UnsupportedKeyword;
  VQ_NODE_EQ(Unsupported);
};

#undef VQ_NODE_EQ

}  // namespace node

// The alternatives are in tag order, so the variant index is the node kind.
using NodePayload =
    std::variant<node::Null, node::Boolean, node::Never, node::StringConst, node::String,
                 node::Integer, node::Number, node::NumberLexeme, node::Enum, node::Array,
                 node::Tuple, node::Object, node::OpenObject, node::Union, node::Intersection,
                 node::ExactlyOne, node::Not, node::Ref, node::DynamicRef, node::Unevaluated,
                 node::Unsupported>;
static_assert(std::variant_size_v<NodePayload> == kNodeKindCount);

struct Node {
  NodePayload payload;

  Node() = default;
  template <class T>
  requires std::is_constructible_v<NodePayload, T&&> &&
      (!std::is_same_v<std::decay_t<T>, Node>)Node(T&& value)
      : payload(std::forward<T>(value)) {}  // NOLINT: implicit by design

  [[nodiscard]] NodeKind kind() const noexcept { return static_cast<NodeKind>(payload.index()); }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(&payload);
  }
  template <class T>
  [[nodiscard]] T* as() noexcept {
    return std::get_if<T>(&payload);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(payload);
  }

  // Kind first, then every field of the kind.
  friend bool operator==(const Node&, const Node&) = default;
};

[[nodiscard]] std::string_view node_kind_name(NodeKind kind) noexcept;

}  // namespace velquarix
