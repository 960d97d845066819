#pragma once
// Evaluated sets: which members of an object or items of an array some subschema evaluated, and
// the root annotation target a state's outermost value hands its set to when it closes.
//
// A set is none, one inline word (positions below 64), a heap array of words, or all. It only
// grows; every change is journalled (`UndoEntry::EvaluatedWord` for a bit in an existing word,
// `UndoEntry::EvaluatedRepresentation` for a new representation), so rollback restores it and
// credits what a growth charged. Heap arrays grow to a power of two of words, charged at 8 bytes
// a word, so a run of positions reallocates logarithmically often. A repeated mark journals
// nothing.

#include <cstdint>

#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

[[nodiscard]] bool evaluated_contains(const EvaluatedSet& set, std::uint64_t position) noexcept;

// Word `i` of the set: all ones for all, 0 past a heap array's end or beyond an inline word.
[[nodiscard]] std::uint64_t evaluated_word(const EvaluatedSet& set, std::uint64_t i) noexcept;

// The set `target` addresses; a target of the wrong shape is a broken invariant.
[[nodiscard]] EvaluatedSet& evaluated_set_at(SessionState& state, const AnnotationTarget& target);

[[nodiscard]] LimitResult<void> mark_evaluated(SessionState& state, const AnnotationTarget& target,
                                               std::uint64_t position);
[[nodiscard]] LimitResult<void> mark_all_evaluated(SessionState& state,
                                                   const AnnotationTarget& target);

// Creates the root target's object (or array) storage when there is none; the target kind that
// addresses it. Storage of the other shape is ActiveValidators (u64 max).
[[nodiscard]] LimitResult<AnnotationTarget::Kind> ensure_root_target(SessionState& state,
                                                                     bool object);

// Moves the outermost frame's evaluated set into the root target (object or array storage).
[[nodiscard]] LimitResult<void> move_annotation_to_root(SessionState& state, bool array);

}  // namespace velquarix
