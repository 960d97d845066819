#pragma once
// Records of the IR's side arenas: properties, dependentRequired pairs, resources, anchors and
// diagnostics.

#include <cstdint>
#include <optional>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

// An object field, open-object property, pattern property (name = ECMA-262 regex text) or
// dependentSchemas entry (name = triggering property).
struct PropRecord {
  StrRef name;
  NodeId value = 0;
  friend bool operator==(const PropRecord&, const PropRecord&) = default;
};

struct DependentRequiredPair {
  StrRef trigger;
  StrRef required_name;
  friend bool operator==(const DependentRequiredPair&, const DependentRequiredPair&) = default;
};

struct IrResource {
  std::optional<StrRef> uri;  // canonical absolute URI without fragment
  NodeId root = 0;
  Run static_anchors;   // in anchors
  Run dynamic_anchors;  // in anchors
  friend bool operator==(const IrResource&, const IrResource&) = default;
};

struct IrAnchor {
  std::uint32_t resource = 0;
  StrRef name;
  NodeId target = 0;
  friend bool operator==(const IrAnchor&, const IrAnchor&) = default;
};

struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Diagnostic {
  NodeId node = 0;  // an Unsupported node
  StrRef keyword;
  StrRef pointer;  // JSON Pointer of the construct
  std::optional<Span> span;
  UnsupportedReason reason = UnsupportedReason::UnsupportedKeyword;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

}  // namespace velquarix
