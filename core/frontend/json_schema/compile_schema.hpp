#pragma once
// The front end's entry for one JSON Schema text without caller-supplied documents.
//
// What goes in: the schema text and the lowering options. What comes out: the lowered IR with the
// nanoseconds spent reading the text and lowering it, or the first error.
//
// Steps: the text is read once without budgets; the dialect preflight runs over the tree; a walk
// over every node (data values under "const", "enum", "default" or unknown keywords included)
// decides whether the schema is self-contained. A document with an unrecognised "$schema" always
// takes the local path, which reports only that. Any "$id", "$anchor", "$dynamicRef" or
// "$dynamicAnchor" member, in a draft-04 document an "id" member with a string value, or a "$ref"
// whose value is a string that is empty or not a fragment, selects the resource path
// (`compile_schema_with_resources` with the text as the only document, no retrieval URI and the
// default budgets, reading the text again under them); everything else is lowered by
// `lower_local_schema`. The two paths may lower one text differently; the choice is part of the
// result.
//
// The choice walks the tree with an explicit stack that holds at most one entry per node, so a
// document nested up to the reader's cap needs no deep call stack. Durations come from a
// monotonic clock that callers (tests) may replace; a reading that goes backwards gives 0.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// A lowered schema and the time spent on it.
struct LoweredSchema {
  std::shared_ptr<const SchemaIR> ir;
  // Nanoseconds spent reading the text.
  std::uint64_t parse_nanos = 0;
  // Nanoseconds from the end of reading to the end of lowering, preflight and path choice included.
  std::uint64_t lower_nanos = 0;
};

// The source of instants for the two durations: any monotonic reading in nanoseconds.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual std::chrono::nanoseconds now() const noexcept = 0;
};

// std::chrono::steady_clock; the clock `compile_schema` uses unless given another.
[[nodiscard]] const MonotonicClock& steady_monotonic_clock() noexcept;

// The lowering path a parsed document takes when its dialects are known.
enum class LoweringPath : std::uint8_t {
  Local = 0,
  Resource = 1,
};

// The path choice over a whole tree (see above). Fails only when the walk stack cannot grow
// (InternalLimitExceeded, L1, "resource routing", nothing else attached).
[[nodiscard]] Result<LoweringPath> choose_lowering_path(AstNode root);

// Reads, checks, routes and lowers one schema text.
[[nodiscard]] Result<LoweredSchema> compile_schema(std::string_view text,
                                                   const LoweringOptions& options);
[[nodiscard]] Result<LoweredSchema> compile_schema(std::string_view text,
                                                   const LoweringOptions& options,
                                                   const MonotonicClock& clock);

}  // namespace velquarix
