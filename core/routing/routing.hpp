#pragma once
// Backend routing: for every node of an IR, can the byte-DFA compiler fold the node and everything
// below it into one byte automaton within the automaton limits, or does the node need the
// structured backend?
//
// In: a SchemaIR (validated in production; any IR is answered without reading outside its
// arenas). Out: one RouteRecord per node, index = NodeId, computed once per IR into its routes
// cell. Entry points: `compute_routes` (the table) and `requires_structured_backend` (the root's
// answer). The analysis never fails.
//
// The verdict rests on size estimates of our own: the general cap 65,536 and the closed-object cap
// 4,096 mirror the state limits of the product and shuffle builders. The compiler applies its own
// limits and may still refuse a node routed as foldable; a node routed to the structured backend
// is never tried.
//
// Cost: every node is visited once, every child id of a node is looked at a bounded number of
// times, and the object field estimates share one memo; the work stack and visit states are sized
// by the node count, so the nesting depth of an IR never bears on the call stack.

#include <cstdint>
#include <vector>

#include "core/ir/route_record.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/routing/route_cost.hpp"

namespace velquarix {

// Why a node cannot be folded (RouteRecord::route_class). A node whose own construct folds but one
// of whose children does not inherits the class of its first such child.
enum class RouteClass : std::uint8_t {
  Foldable = 0,
  // Ref or DynamicRef, or a node with a child that had no record when the node was decided (a
  // recursion back into a node still being analysed, or a child id outside the arena).
  Reference = 1,
  // Unevaluated, or an Object with dependentSchemas or dependentRequired.
  Deferred = 2,
  OpenObject = 3,
  // A whole-body String pattern other than the canonical JSON string body.
  BodyPattern = 4,
  // An Object with more than 4 fields or whose shuffle estimate is too large.
  WideObject = 5,
  // An Intersection or ExactlyOne that the product construction cannot take.
  Product = 6,
  // An Array or Tuple with item bounds above 64 or too large an estimate; a String of canonical
  // JSON characters with a length bound above 256.
  Repetition = 7,
  // Any other node whose estimate is too large.
  Oversize = 8,
  // Constructs only the structured backend handles: a constrained Number, an Array with
  // uniqueItems, contains or no item schema, a Tuple with uniqueItems or contains, Not,
  // Unsupported.
  StructuredOnly = 9,
};

// The route table of `ir`, one record per node, computed on first use through the IR's once-only
// routes cell; concurrent first callers wait for the one computation and all receive the same
// table, which lives as long as the IR.
[[nodiscard]] const std::vector<RouteRecord>& compute_routes(const SchemaIR& ir);

// True when the root id is not below the number of nodes or the root's record needs the
// structured backend.
[[nodiscard]] bool requires_structured_backend(const SchemaIR& ir);

// Whether a node of the node-reference run (start, count) has a feature the product construction
// refuses: an Integer or Number with multipleOf, an Array or Tuple without max_items or with
// max_items >= 6, an Object with >= 2 fields or an OpenObject with >= 2 properties, or a large
// string enum. False for an empty run or one outside the arena; ids outside the node arena are
// skipped.
[[nodiscard]] bool any_needs_structured(const SchemaIR& ir, std::uint32_t start,
                                        std::uint32_t count) noexcept;

// Whether an automaton of the node reads its value and not the way it is spelled, accepting every
// spelling of every value it accepts: null, booleans, Never, plain numbers, number lexemes (whose
// text is the constraint) and enumerations of null and booleans only. A oneOf whose branches read
// spellings, and do not all take canonical spellings only, needs the structured backend: one
// automaton would decide exactly-one on the text, where it must decide on the value.
[[nodiscard]] bool automaton_reads_value(const SchemaIR& ir, const Node& node) noexcept;

namespace detail {

// One routing pass over `ir`, without the cell. Should a working allocation be refused, every
// record is the conservative one (too large, estimate 1, structured 1, class StructuredOnly).
[[nodiscard]] std::vector<RouteRecord> analyse_routes(const SchemaIR& ir);

}  // namespace detail

}  // namespace velquarix
