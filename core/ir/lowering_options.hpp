#pragma once
// The options a lowering ran with; the IR keeps them and they take part in its identity.

#include <cstdint>

#include "core/ir/node.hpp"

namespace velquarix {

enum class UnsupportedPolicy : std::uint8_t { Diagnose = 0 };

struct LoweringOptions {
  ObjectClosure object_closure = ObjectClosure::Open;
  bool format_assertion = false;
  UnsupportedPolicy unsupported = UnsupportedPolicy::Diagnose;
  std::uint32_t max_diagnostics = 8192;  // at least 1
  friend bool operator==(const LoweringOptions&, const LoweringOptions&) = default;
};

}  // namespace velquarix
