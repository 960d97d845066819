#pragma once
// Static references ("$ref") of the lowering.
//
// Local mode (a self-contained document) resolves fragment references only: "#" (the document
// root), "#" and a JSON Pointer, or "#" and a plain "$anchor" name, after percent-decoding. A
// reference that lies on no reference cycle is lowered in place, once per target schema and pair
// of unevaluated flags (whatever the spelling of the reference text), at the pointer of the schema
// that holds the first such reference; its node is reused. A reference on a cycle gets a
// definition slot: every use becomes a `Ref` node to the slot, and the slot's target is the node of
// the referenced schema, so recursive schemas lower to a finite IR. Any other reference text
// becomes an Unsupported node with reason NonRegularRef (a diagnostic, not an error).
//
// Resource mode (a resource graph is present) resolves nothing itself: the graph has resolved
// every reference already, so a "$ref" becomes a `Ref` node to the definition slot standing for
// its target location, and that location is queued to be lowered once, on its own
// (resource_lowering.hpp). No target is lowered inside `lower_ref` in this mode.
//
// Cycle detection follows the reference graph whose vertices are reference texts and whose edges
// lead from a text to the "$ref" texts inside its target (`collect_ref_strings`: schemas, not
// data, and not into "$defs"/"definitions" keywords). The walk keeps its own stack, so a chain of
// any length costs heap, not native stack; the in-place expansion that may follow is bounded by
// the nesting depth cap and the expansion budget of the lowering.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/ids.hpp"

namespace velquarix {

// Lowers the "$ref" member `value` of the schema at `pointer` (depth of that schema). In resource
// mode: the errors of `find_reference_target` and `slot_for_location`.
// Errors (Malformed, L1, keyword "$ref"): "$ref must be a string" and "$ref target not found" at
// pointer + "/$ref"; the fragment errors of `resolve_local_ref`; InternalLimitExceeded "lowered
// reference memo" when a memo cannot grow; the builder's slot and node errors. Errors of the
// target's lowering pass through.
[[nodiscard]] Result<NodeId> lower_ref(LoweringContext& context, AstNode value,
                                       std::string_view pointer, std::uint32_t depth);

// Resource mode: what the reference occurrence of the schema at `pointer` resolved to. `kind` is
// the graph's target kind (0 and 1 name a location, 2 and above an anchor); `anchor` is set for an
// anchor target, and `location` is always the target schema location.
struct ReferenceTarget {
  std::uint32_t kind = 0;
  std::optional<std::uint32_t> anchor;
  std::uint32_t location = 0;
};

// Resource mode: the static ("$ref", `dynamic` false) or dynamic ("$dynamicRef") occurrence at the
// schema's location, checked against the graph. Errors (Malformed, L1): "reference location is not
// indexed" at `pointer` with `keyword` when the pointer is not a schema location of the current
// document; without pointer or keyword "reference location index is invalid", "resolved
// reference occurrence is not indexed", "resolved reference occurrence is inconsistent" (another
// location's occurrence, or of the other kind) and "anchor ID is invalid".
[[nodiscard]] Result<ReferenceTarget> find_reference_target(const LoweringContext& context,
                                                            std::string_view pointer,
                                                            std::string_view keyword, bool dynamic);

// Resource mode: a `Ref` node to the definition slot standing for `location`. The first request
// for a location takes a new slot and queues the location in `pending_locations`; its lowering
// assigns the slot later. Errors: the builder's "def slot cap" (L2); InternalLimitExceeded (L1)
// "reference location slot" / "pending reference location" when a table cannot grow.
[[nodiscard]] Result<NodeId> slot_for_location(LoweringContext& context, std::uint32_t location);

// The node a local reference text names, or none. Errors (Malformed, L1, keyword "$ref", the empty
// pointer whatever the reference's position): "local reference must begin with a fragment
// marker", "invalid percent-encoded fragment" (a "%" not followed by two hexadecimal digits),
// "reference fragment is not valid UTF-8"; InternalLimitExceeded "reference fragment allocation"
// (no pointer). A JSON Pointer fragment is looked up in its escaped form ("~0", "~1") after
// percent-decoding; "#/" names nothing.
[[nodiscard]] Result<std::optional<AstNode>> resolve_local_ref(const LoweringContext& context,
                                                               std::string_view text);

// Whether the reference text lies on a reference cycle; analyses it first when not yet known.
[[nodiscard]] Result<bool> is_recursive_ref(LoweringContext& context, std::string_view text);

// Records in `context.ref_recursion` whether `text`, and every text reachable from it that is not
// recorded yet, lies on a cycle: a text met again while it is still on the walk's stack marks
// every text from that position to the top; a text leaving the stack unmarked is recorded false.
// The first resolving error is returned; InternalLimitExceeded "lowered reference memo" when the
// walk's tables cannot grow.
[[nodiscard]] Result<void> analyse_ref_recursion(LoweringContext& context, std::string_view text);

}  // namespace velquarix
