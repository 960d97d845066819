#pragma once
// The dependentSchemas obligations of an object frame.
//
// An object whose plan has dependent schemas carries an obligations record: one cursor per
// dependent schema, installed with the frame, that sees every byte of the object from its opening
// brace (fed by `canonical_feed_byte`). A cursor that refuses a byte is put back and loses its
// alive bit (journalled). A key that triggers an obligation sets its triggered bit; from then on
// the object must end with that cursor alive and accepting. A triggered obligation that dies makes
// the state dead, so the byte is refused at once; a key that triggers one already dead is refused
// at its closing quote. Commit releases every held cursor that is no longer alive.
//
// The record is charged W = 128 + 8n + 8 × (its three bitsets' words) + 56 × the mark list's
// capacity for n obligations; such frames are never pooled.

#include <cstdint>
#include <optional>

#include "core/ir/ids.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// The frame of an object node with dependent schemas: the plain frame with its obligations
// record attached, its cursors installed one level deeper than the frame. The validators, the
// record's storage and the budget are checked before any cursor is built; a failed install
// releases the ones before it, newest first, and credits what was charged.
[[nodiscard]] LimitResult<std::optional<BuiltFrame>> object_frame_with_obligations(
    SessionState& state, NodeId node, std::uint32_t arena_text_len,
    std::uint32_t arena_span_count);

// Steps the live obligations of every object frame from 0 up to and including `frame` with a
// consumed byte; sets the state's dead flag when a triggered obligation has died.
[[nodiscard]] LimitResult<void> feed_dependent_obligations(SessionState& state,
                                                           std::uint64_t frame, std::uint8_t byte);

// The current key of the object at `frame` triggers its obligations, if any (journalled). False:
// an obligation it triggers is already dead, and the key is refused.
[[nodiscard]] LimitResult<bool> note_dependent_trigger(SessionState& state, std::uint64_t frame);

// Whether some triggered obligation is dead, stale or not accepting.
[[nodiscard]] bool dependent_obligations_unmet(const CursorSlab& slab,
                                               const ObligationsRecord& record) noexcept;

// Merges the evaluated members of every triggered, alive obligation into the object's own set.
[[nodiscard]] LimitResult<void> merge_dependent_annotations(SessionState& state,
                                                            std::uint64_t frame);

}  // namespace velquarix
