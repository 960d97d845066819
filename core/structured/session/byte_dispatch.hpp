#pragma once
// Byte dispatch: hands one document byte to the frame that owns it.
//
// The top frame's handler answers reject, consumed, or closed (the frame completed without the
// byte and was popped; the byte goes to the frame below). Closing is a loop, not a recursion: one
// byte may close several frames, each pop journalled on its own (`UndoEntry::FramePopped`), until
// a frame consumes or rejects it or the outermost value completes (`value_complete`, journalled
// by `UndoEntry::ValueComplete`). Once the value is complete only JSON whitespace is taken.
//
// Every change is journalled before it is made; the dispatcher never repairs the state after a
// rejection or an error, the caller's rollback does (byte_step.hpp). Nothing is allocated per
// byte: undo room is reserved from the log's charged capacity.
//
// Regular and Number frames are stepped here, String and StringEnum frames by their handlers
// (string_frame.hpp), Array and any-value frames by theirs (array_frame.hpp, any_frame.hpp). A
// handler that pushes an item's frame hands the same byte to it through this loop too. Object,
// combinator, negation and obligation frames have handlers of their own (object_frame.hpp,
// combinator_frame.hpp, negation_frame.hpp, obligation_frame.hpp); the unevaluated frame's bytes
// are refused (not taken) until its handler exists.

#include <cstdint>

#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

[[nodiscard]] constexpr bool is_json_whitespace(std::uint8_t b) noexcept {
  return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D;
}

// Whether some byte other than JSON whitespace leads from `state` of `dfa` to a live state.
[[nodiscard]] bool continues_with_value_byte(const ByteDfa& dfa, std::uint32_t state) noexcept;

namespace detail {
// A number no completion of which meets the plan's bounds (number_check.hpp): the byte that led
// there is refused at once, so no frame holds a number that can only end invalid.
[[nodiscard]] inline bool number_out_of_range(const NumberLexer& lexer,
                                              const NodePlan::Number& plan) noexcept {
  return number_plan_constrained(plan) && !number_prefix_viable(lexer, plan);
}
}  // namespace detail

// Pops the completed top frame with its lease; when it was the outermost, the document value is
// complete (journalled as `UndoEntry::ValueComplete`).
[[nodiscard]] LimitResult<void> close_frame(SessionState& state);

// Ok(true): consumed; Ok(false): rejected (the caller rolls back); an error: a limit was met.
[[nodiscard]] LimitResult<bool> dispatch_byte(SessionState& state, std::uint8_t byte);

// `dispatch_byte` for a byte that the Regular frame on top takes from `from` into `to`, an
// accepting state that only whitespace extends, while the value is open and nothing observes the
// byte: the step is journalled and the frame closes on it. The same answers and state.
[[nodiscard]] LimitResult<bool> take_closing_regular_byte(SessionState& state, std::uint32_t from,
                                                          std::uint32_t to);

// What a container's or an any-value frame's handler did with a byte. Passed: the byte belongs
// to the new top frame, either because the frame completed before it and was popped, or because
// it pushed the frame of a new item or member value, whose first byte it is.
enum class FrameStep : std::uint8_t { Reject, Consumed, Passed };

// The hooks of the item observers of enclosing arrays (canonical_values.hpp). Inline, since every
// consumed byte calls the first: a state without an observed array pays one compare.

// Whether some enclosing frame hears consumed bytes through `canonical_feed_byte`; a short road
// that skips the feed must decline while it does.
[[nodiscard]] inline bool byte_observers_present(const SessionState& state) noexcept {
  return (state.observed_arrays | state.dependent_objects) != 0;
}

// Forwards a consumed byte to the observers of every enclosing uniqueItems or contains array,
// and to the dependent-schema cursors of every object up to and including `frame`.
[[nodiscard]] inline LimitResult<void> canonical_feed_byte(SessionState& state,
                                                           std::uint64_t frame,
                                                           std::uint8_t byte) {
  if (!byte_observers_present(state)) [[likely]]
    return {};
  return feed_item_observers(state, frame, byte);
}

// The step of a cursor frame that took `byte`: fed to the observers, then consumed.
[[nodiscard]] inline LimitResult<FrameStep> canonical_feed_after(SessionState& state,
                                                                 std::uint64_t frame,
                                                                 std::uint8_t byte) {
  if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

// Asked before the frame at `frame` closes as an array element: false refuses the element.
[[nodiscard]] inline LimitResult<bool> parent_array_element_hook(SessionState& state,
                                                                 std::uint64_t frame) {
  if (state.observed_arrays == 0) [[likely]]
    return true;
  return judge_array_element(state, frame);
}

// Whether the enclosing uniqueItems array already holds a complete value for the current item.
[[nodiscard]] inline bool parent_element_complete(const SessionState& state, std::uint64_t frame) {
  return state.observed_arrays != 0 && array_element_complete(state, frame);
}

}  // namespace velquarix
