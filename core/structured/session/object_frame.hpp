#pragma once
// Object frames: one JSON object checked against a `NodePlan::Object` (properties,
// patternProperties, additionalProperties, required, min/maxProperties, dependentRequired).
//
// The frame lexes its punctuation and keys itself. A key byte is refused as soon as no admissible
// member name can begin with the key read so far (the key probes below), so a mask never offers
// a key the object would refuse later; a closed object with every name used refuses the comma and
// the opening quote. At the colon the member's schemas are chosen (the known property by name,
// the patterns after the `mask_work` check, else the additional kind) and at the value's first
// byte its frame is pushed and handed that byte. The closing brace checks the object-level rules.
//
// Key probes answer 0 (no admissible name can follow), 1 (one can) or 2 (open: the object admits
// other keys, or the question is not decided within 4,096 candidates). Known names are found in
// the plan's bytewise-sorted names table, the names that extend a prefix being one range of it
// found by binary search; a closed object's pattern keys are counted through the closed-key
// automaton's completion counts, minus the names already used.
//
// Side validators. Under propertyNames a cursor on the names schema reads every key from its
// opening quote; the key is refused at the first byte the cursor refuses, or at its closing quote
// when the cursor does not accept the whole key. dependentSchemas obligations (an obligations
// record, dependent_obligations.hpp) see every byte of the object, and a member value that must
// satisfy two or more schemas at once gets one obligation frame (obligation_frame.hpp).

#include <array>
#include <cstdint>
#include <span>

#include "core/automaton/byte_dfa.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

enum class ObjectFramePhase : std::uint8_t {
  BeforeOpen = 0,
  Open = 1,
  InKey = 2,
  AfterKey = 3,
  BeforeValue = 4,
  AfterValue = 5,
  AfterComma = 6,
};

inline constexpr std::uint32_t kNoCodePoint = 0x110000;

[[nodiscard]] LimitResult<FrameStep> object_byte(SessionState& state, std::uint64_t frame,
                                                 std::uint8_t byte);
[[nodiscard]] LimitResult<FrameStep> close_object(SessionState& state, std::uint64_t frame);

// Stores the phase, journalled (`UndoEntry::ObjectPhase`).
[[nodiscard]] LimitResult<void> set_object_phase(SessionState& state, std::uint64_t frame,
                                                 ObjectFramePhase phase);
// Starts a new key: the previous key's buffer is journalled away, the key's generation rises,
// the decoder is reset, phase 2. Under propertyNames the names cursor is installed and takes the
// opening quote first; false (nothing changed) when it refuses it.
[[nodiscard]] LimitResult<bool> begin_object_key(SessionState& state, std::uint64_t frame);

// The object plan of the object frame at `frame`; a broken invariant when it is none.
[[nodiscard]] const ObjectPlan& object_plan_at(SessionState& state, std::uint64_t frame);

// End-of-key steps on the current key.
[[nodiscard]] LimitResult<bool> key_is_duplicate(SessionState& state, std::uint64_t frame);
[[nodiscard]] std::uint8_t key_admissible(SessionState& state, std::uint64_t frame);
[[nodiscard]] LimitResult<void> record_dependent_name(SessionState& state, std::uint64_t frame);

// Adds `node` to `list` unless present: four inline, then a heap list bounded by
// `active_validators`.
[[nodiscard]] LimitResult<void> push_candidate_node(CandidateList& list, NodeId node,
                                                    std::uint64_t active_validators,
                                                    std::uint64_t session_bytes);

// The heap bytes an object frame holds (what its budget was charged for).
[[nodiscard]] std::uint64_t object_frame_heap_bytes(const Frame::Object& frame) noexcept;

// The bytes the object frame on top of `state` may take next, where its phase alone refuses every other byte before changing anything (or, before a value,
// the value's frame refuses it and the step is undone): the punctuation phases, a value's first
// byte, and a key at a character boundary of a closed object without pattern names or a names
// schema, whose next ASCII byte must continue a name it still matches. False, `bytes` unset,
// for any other state: every byte must then be stepped. The mask walk skips the bytes outside.
[[nodiscard]] bool object_bytes_worth_stepping(const SessionState& state, ByteSet& bytes);

// Key probes (see above). `c` is kNoCodePoint for "any continuation, or none".
[[nodiscard]] std::uint8_t probe_char_key(SessionState& state, std::uint64_t frame,
                                          std::span<const std::uint8_t> prefix, std::uint32_t c);
[[nodiscard]] std::uint8_t key_range_viable(SessionState& state, std::uint64_t frame,
                                            std::span<const std::uint8_t> prefix, std::uint32_t lo,
                                            std::uint32_t hi);
[[nodiscard]] std::uint8_t key_can_continue(SessionState& state, std::uint64_t frame);
// Whether the member the object frame at `frame` begins must be one of its missing required
// names (maxProperties leaves no room for another): its key probes then read the names alone.
[[nodiscard]] bool next_member_must_be_required(SessionState& state, std::uint64_t frame);
// The completion walker of a key whose last character is partly read.
[[nodiscard]] std::uint8_t any_char_completion_key(SessionState& state, std::uint64_t frame,
                                                   const JsonStringDecoder& decoder);

}  // namespace velquarix
