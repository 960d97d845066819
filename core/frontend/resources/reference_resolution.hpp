#pragma once
// The two passes over the reference occurrences that the location walk recorded.
//
// `discover_reference_targets` makes every JSON Pointer fragment a reference names findable as a
// schema location of its target resource: a pointer to a location the walk reached is entered
// into the resource's `fragment_index`; a pointer to an object or boolean the keywords never
// reached is walked, with its own subschemas, as a location of the innermost walked resource whose
// region holds it (the resource of its nearest ancestor location, with that location's base), and
// is then entered into the naming resource's `fragment_index` too. The occurrences are taken in
// rounds: the targets of one round are walked by document and pointer, an ancestor before its
// descendants, so the order of the references never changes the graph; occurrences whose URI only
// that round's walks registered are taken once more at its end; the occurrences the walks found
// form the next round. A URI that still names no resource is passed over here.
//
// `resolve_references` runs after the resources have been ordered and turns every occurrence into
// a `ResolvedReference` and a `reference_slots` entry. Its failures of a reference carry the error
// pointer (the location's pointer, "/" and the keyword) and the keyword. A dynamic reference is
// resolved exactly like a static one, to the target its URI names.
//
// Errors are stage L1 and end the build.

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/graph_builder.hpp"

namespace velquarix {

[[nodiscard]] Result<void> discover_reference_targets(GraphBuilder& builder);

// On success `resolved_references` holds one entry per occurrence, in occurrence order, and every
// occurrence's slot is set.
[[nodiscard]] Result<void> resolve_references(GraphBuilder& builder);

}  // namespace velquarix
