#pragma once
// What a schema node says about whole classes of JSON values, read from the IR once per plan
// build: which classes it accepts entirely, whether it accepts nothing, and how many distinct
// values it can accept at most. The session uses the answers to refuse a byte as soon as the value
// it begins can no longer end valid (a value under `not` of a type, a member or position whose
// schema admits nothing, a uniqueItems array over a finite set of values).
//
// A value's class is fixed by its first byte: `n` null, `t` true, `f` false, `-` or a digit a
// number, `"` a string, `[` an array, `{` an object. Every answer is on the safe side: a class is
// reported covered, a node empty or a count finite only when that holds of every value the node
// can accept; a construct the analysis does not model answers "not covered", "not empty", "no
// count". The walk follows references and branches to a bounded depth and a bounded number of
// node visits (`kValueCoverVisits`), beyond which it gives the safe answer, so that a schema shaped
// to blow up the walk costs a fixed amount.

#include <cstdint>
#include <optional>

#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

enum ValueClass : std::uint8_t {
  kValueNull = 1,
  kValueTrue = 2,
  kValueFalse = 4,
  kValueNumber = 8,
  kValueString = 16,
  kValueArray = 32,
  kValueObject = 64,
};
inline constexpr std::uint8_t kAllValueClasses = 127;

// The most nodes one question visits, and how deep references and branches are followed.
inline constexpr std::uint32_t kValueCoverVisits = 4096;
inline constexpr std::uint32_t kValueCoverDepth = 48;

// The class of the value whose first (non-whitespace) byte is `byte`; 0 for a byte that begins
// no JSON value.
[[nodiscard]] constexpr std::uint8_t value_class_of_lead(std::uint8_t byte) noexcept {
  switch (byte) {
    case 'n':
      return kValueNull;
    case 't':
      return kValueTrue;
    case 'f':
      return kValueFalse;
    case '"':
      return kValueString;
    case '[':
      return kValueArray;
    case '{':
      return kValueObject;
    default:
      return byte == '-' || (byte >= '0' && byte <= '9') ? kValueNumber : 0;
  }
}

// The classes every value of which `node` accepts.
[[nodiscard]] std::uint8_t covered_value_classes(const SchemaIR& ir, NodeId node) noexcept;

// The classes in which `node` may accept some value: every class it accepts a value of is in it.
[[nodiscard]] std::uint8_t possible_value_classes(const SchemaIR& ir, NodeId node) noexcept;

// True when `node` surely accepts no value at all.
[[nodiscard]] bool node_accepts_nothing(const SchemaIR& ir, NodeId node) noexcept;

// An upper bound on the number of distinct values `node` accepts (values equal as JSON Schema
// compares them count once), when one is known and below 2^31.
[[nodiscard]] std::optional<std::uint32_t> finite_value_bound(const SchemaIR& ir,
                                                              NodeId node) noexcept;

}  // namespace velquarix
