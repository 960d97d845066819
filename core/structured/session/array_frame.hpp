#pragma once
// Array frames: one JSON array checked against a `NodePlan::Array` (prefixItems, items, the
// length bounds and the contains bounds).
//
// The frame lexes the brackets and commas, chooses each item's schema (`array_item_schema`),
// pushes the item's frame (a schema node's, or an any-value frame under open items) and passes it
// the item's first byte; the closing bracket checks minItems and the contains bounds. The item
// count rises when an item starts. A comma is refused when no further item could start and be
// accepted (maxItems reached, the next position closed, the uniqueItems bound reached, every
// literal of a string enum item already held, maxContains reached by a contains every item
// matches), so a document never commits to a dead end there.
//
// uniqueItems and contains are kept per item by the item observers (canonical_values.hpp): the
// item state set up here when an item starts, judged when the item's value completes. A contains
// subschema is followed by a cursor; one that needs a nested state is not followed yet, and an
// array whose contains bounds depend on such a subschema takes no byte (never a wider language).
// Evaluated-item annotations are not tracked here yet.

#include <cstdint>

#include "core/structured/plan/node_plan.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// Phases of an array frame.
enum class ArrayFramePhase : std::uint8_t {
  BeforeOpen = 0,
  Open = 1,
  AfterItem = 2,
  AfterComma = 3,
};

[[nodiscard]] LimitResult<FrameStep> array_byte(SessionState& state, std::uint64_t frame,
                                                std::uint8_t byte);

// Steps of `array_byte`: the first byte of an item, and the closing bracket.
[[nodiscard]] LimitResult<FrameStep> start_array_item(SessionState& state, std::uint64_t frame,
                                                      std::uint8_t byte);
[[nodiscard]] LimitResult<FrameStep> close_array(SessionState& state, std::uint64_t frame);

// Stores the phase, journalled (`UndoEntry::ArrayPhase`).
[[nodiscard]] LimitResult<void> set_array_phase(SessionState& state, std::uint64_t frame,
                                                ArrayFramePhase phase);

// The array plan of the array frame at `frame`; a broken invariant when it is none.
[[nodiscard]] const ArrayPlan& array_plan_at(SessionState& state, std::uint64_t frame);

}  // namespace velquarix
