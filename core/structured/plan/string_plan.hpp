#pragma once
// String plans: enumerations of strings followed byte by byte, and intersections of string
// schemas folded into one pattern automaton.
//
// An enumeration (NodePlan::StringEnum) keeps its literals sorted in one byte array, so that a
// session narrows a range of candidate literals by two binary searches per byte instead of
// running an automaton. A candidate range (lo, hi) names literals lo to hi - 1; every literal of
// a range built by `narrow_enum_range` agrees with the p bytes consumed so far. The narrowing
// queries never fail and never allocate; inconsistent input answers nothing or false.
//
// An Intersection whose branches are all strings, negated strings without length bounds or
// negated string constants becomes one NodePlan::String: the tightest length bounds and the
// product of the positive patterns minus every negated one. Beside a branch that admits only
// strings, a union whose one string member is the only one admitting strings (a "pattern" or
// "maxLength" without "type") counts as that member. `string_intersection_applies` keeps the
// product small (at most nine real patterns of 2,048 bytes together) and refuses a plan that
// would lose a branch.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/product.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {

struct EnumRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  friend bool operator==(const EnumRange&, const EnumRange&) = default;
};

// The enumeration plan of the `run_count` literals from `run_start` in the IR's literal table;
// charges their bytes plus 4 per literal and 4. Malformed details: "string enum literal run",
// "string enum is empty", "string enum contains a non-string literal", "string enum is not
// strictly sorted".
[[nodiscard]] Result<NodePlan::StringEnum> plan_string_enum(const SchemaIR& ir,
                                                            std::uint32_t run_start,
                                                            std::uint32_t run_count,
                                                            PlanBuildContext& context);

// The sub-range of (lo, hi) whose literals have byte `b` at position `p`; nothing when none has.
[[nodiscard]] std::optional<EnumRange> narrow_enum_range(const NodePlan::StringEnum& plan,
                                                         std::uint32_t lo, std::uint32_t hi,
                                                         std::uint64_t p, std::uint8_t b) noexcept;
// Literal lo has exactly `length` bytes: the consumed bytes are a whole literal.
[[nodiscard]] bool enum_literal_complete(const NodePlan::StringEnum& plan, std::uint32_t lo,
                                         std::uint32_t hi, std::uint64_t length) noexcept;
// Literal hi - 1 is longer than `length`: some candidate has more bytes to come.
[[nodiscard]] bool enum_literal_continues(const NodePlan::StringEnum& plan, std::uint32_t lo,
                                          std::uint32_t hi, std::uint64_t length) noexcept;

// Whether an Intersection of these branches becomes one string plan.
[[nodiscard]] bool string_intersection_applies(const SchemaIR& ir,
                                               std::span<const NodeId> branches) noexcept;

// The string plan of an Intersection of these branches. Its reservations stay in the context:
// the caller sets `reserved` back to its value before the call. Malformed details: "negative
// string const literal", "string pattern string reference"; Unsupported: "non-string
// intersection branch"; errors of the automaton builders are returned unchanged.
[[nodiscard]] Result<NodePlan::String> plan_string_intersection(const SchemaIR& ir,
                                                                std::span<const NodeId> branches,
                                                                PlanBuildContext& context);

// The pattern automaton of `text` (from_regex_unicode), compiled after reserving its estimate,
// 128 bytes per pattern byte + 648; the reservation stays. A text of 2^57 bytes or more is the
// allocation error.
[[nodiscard]] Result<ByteDfa> compile_pattern_automaton(std::string_view text,
                                                        PlanBuildContext& context);

// The product of `automata` in `mode` (nothing for an empty list, the automaton itself for one),
// after reserving 8 bytes per automaton, their retained bytes and 4 MiB of working room. The
// reservations stay; the inputs are consumed.
[[nodiscard]] Result<std::optional<ByteDfa>> combine_pattern_automata(std::vector<ByteDfa> automata,
                                                                      ProductMode mode,
                                                                      PlanBuildContext& context);

}  // namespace velquarix
