#include "core/structured/session/byte_dispatch.hpp"

#include <algorithm>
#include <iterator>

#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/array_frame.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/negation_frame.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/obligation_frame.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/structured/session/unevaluated_frame.hpp"

namespace velquarix {
namespace {

// What a frame's step did with the byte.
enum class Step : std::uint8_t { Reject, Consumed, Closed };

}  // namespace

LimitResult<void> close_frame(SessionState& state) {
  if (auto r = pop_frame(state); !r) return r;
  if (!state.frames.empty()) return {};
  if (auto r = reserve_undo(state, 1); !r) return r;
  push_undo_entry<UndoEntry::ValueComplete>(state, state.value_complete);
  state.value_complete = 1;
  return {};
}

namespace {

// The element hook, then the close; Reject when the enclosing array refuses the element.
LimitResult<Step> close_as_element(SessionState& state, std::uint64_t index, Step done) {
  auto hook = parent_array_element_hook(state, index);
  if (!hook) return std::unexpected(hook.error());
  if (!*hook) return Step::Reject;
  if (auto r = close_frame(state); !r) return std::unexpected(r.error());
  return done;
}

}  // namespace

// Whether some byte other than JSON whitespace leads from `state` to a live state: the question
// `ByteDfa::any_live_byte_in_range` answers over all 256 bytes, asked of the live classes instead.
// At most four classes hold a whitespace byte; every other live class holds only other bytes, and
// one of those four answers yes when it holds more bytes than its whitespace ones. Constant work:
// the byte scan would cost 256 steps exactly when the answer is no (a complete literal, a closed
// array), which is when a value closes.
bool continues_with_value_byte(const ByteDfa& dfa, std::uint32_t state) noexcept {
  const ByteSet& live = dfa.live_classes(state);
  const auto& map = dfa.class_map();
  const std::uint32_t space[4] = {map[0x09], map[0x0A], map[0x0D], map[0x20]};
  if (space[0] == space[1] && space[0] == space[2] && space[0] == space[3]) {
    // The usual automaton: whitespace in one class.
    const std::uint32_t c = space[0];
    std::uint64_t rest = 0;
    for (std::uint32_t w = 0; w < live.words.size(); ++w) {
      rest |= w == (c >> 6) ? live.words[w] & ~(std::uint64_t{1} << (c & 63)) : live.words[w];
    }
    return rest != 0 || (live.contains(c) && dfa.class_members(c).size() > 4);
  }
  ByteSet others = live;
  for (const std::uint32_t c : space) others.words[c >> 6] &= ~(std::uint64_t{1} << (c & 63));
  if (!others.empty()) return true;
  for (const std::uint32_t c : space) {
    if (!live.contains(c)) continue;
    const auto spaces = static_cast<std::size_t>(std::count(std::begin(space), std::end(space), c));
    if (dfa.class_members(c).size() > spaces) return true;
  }
  return false;
}

namespace {

// A frame that completes without taking the byte, as the outermost one, before a byte other than
// whitespace: the completed document would refuse that byte, so the closing is not journalled
// only to be rolled back. Its journal room is still asked for, so that a full journal fails here
// as the closing would have.
bool outermost_refuses(std::uint64_t index, std::uint8_t byte) noexcept {
  return index == 0 && !is_json_whitespace(byte);
}

// `completes`: whether the frame may close (a number meets its constraints), asked only when
// the answer matters, since the byte is refused either way unless the journal is full.
template <class Completes>
LimitResult<Step> refuse_after_closing(SessionState& state, Completes completes) {
  // The closing would reserve one entry for the pop, then one more for the completion.
  auto r = reserve_undo(state, 1);
  if (r) r = reserve_undo(state, 2);
  if (!r) {
    if (!completes()) return Step::Reject;
    return std::unexpected(r.error());
  }
  return Step::Reject;
}

LimitResult<Step> regular_step(SessionState& state, std::uint64_t index, std::uint8_t byte) {
  auto& frame = *std::get_if<Frame::Regular>(&state.frames[index].value);
  const ByteDfa& dfa = regular_dfa_of(*state.plan, frame.node);
  const std::uint32_t from = frame.state;
  const auto to = dfa.step(from, byte);
  if (!to) {
    if (!dfa.is_accepting(from)) return Step::Reject;
    if (outermost_refuses(index, byte)) return refuse_after_closing(state, [] { return true; });
    return close_as_element(state, index, Step::Closed);
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  push_undo_entry<UndoEntry::RegularState>(state, UndoEntry::FrameField{index}, from);
  frame.state = *to;
  if (auto r = canonical_feed_byte(state, index, byte); !r) return std::unexpected(r.error());
  // A value that nothing but whitespace can extend closes now, so the next byte goes straight to
  // the enclosing frame.
  if (dfa.is_accepting(*to) &&
      (!continues_with_value_byte(dfa, *to) || parent_element_complete(state, index))) {
    return close_as_element(state, index, Step::Consumed);
  }
  return Step::Consumed;
}

using detail::number_out_of_range;

}  // namespace

LimitResult<bool> take_closing_regular_byte(SessionState& state, std::uint32_t from,
                                            std::uint32_t to) {
  const std::uint64_t index = state.frames.size() - 1;
  // With no observed array the element hook says yes, and a Regular frame's leaving counts
  // nothing; with room for every entry and the popped frame already there, each reservation
  // below would succeed without growing. The same entries in the same order, without the
  // reservations and the calls between them.
  const std::uint64_t entries = index == 0 ? 3 : 2;
  const std::uint64_t size = state.undo.size();
  if (state.observed_arrays == 0 && state.leases.size() == state.frames.size() &&
      entries <= state.undo.capacity() - size && size + entries <= state.limits.undo_entries &&
      state.popped_frames.size() < state.popped_frames.capacity()) {
    push_undo_entry<UndoEntry::RegularState>(state, UndoEntry::FrameField{index}, from);
    std::get_if<Frame::Regular>(&state.frames[index].value)->state = to;
    push_frame_popped(state, std::move(state.frames.back()), std::move(state.leases.back()));
    state.frames.pop_back();
    state.leases.pop_back();
    if (index == 0) {
      push_undo_entry<UndoEntry::ValueComplete>(state, state.value_complete);
      state.value_complete = 1;
    }
    return true;
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  push_undo_entry<UndoEntry::RegularState>(state, UndoEntry::FrameField{index}, from);
  std::get_if<Frame::Regular>(&state.frames[index].value)->state = to;
  const auto step = close_as_element(state, index, Step::Consumed);
  if (!step) return std::unexpected(step.error());
  return *step == Step::Consumed;
}

namespace {

LimitResult<Step> number_step(SessionState& state, std::uint64_t index, std::uint8_t byte) {
  auto& frame = *std::get_if<Frame::Number>(&state.frames[index].value);
  const NodePlan::Number& plan = number_plan_of(*state.plan, frame.node);
  const std::uint32_t to = number_lexeme_step(plan, frame.state, byte);
  if (to == ByteDfa::kDead) {
    if (!number_lexeme_accepting(plan, frame.state)) return Step::Reject;
    if (outermost_refuses(index, byte)) {
      return refuse_after_closing(state, [&] { return number_satisfies_plan(frame.lexer, plan); });
    }
    if (!number_satisfies_plan(frame.lexer, plan)) return Step::Reject;
    return close_as_element(state, index, Step::Closed);
  }
  if (!is_json_whitespace(byte)) {
    const std::uint32_t count = frame.lexer.byte_count;
    const std::uint64_t next = count == UINT32_MAX ? kNoCount : std::uint64_t{count} + 1;
    if (next > state.limits.number_bytes) {
      return limit_error(LimitKind::NumberBytes, next, state.limits.number_bytes);
    }
  }
  // Journalled first, then changed in place: a refusal below is undone by the caller's rollback.
  // Only when the journal has no room is the range asked first, on a copy, since the refusal
  // takes precedence over that error.
  const std::uint64_t divisor = plan.multiple_of.has_value() ? plan.multiple_of->mantissa : 1;
  if (auto r = reserve_undo(state, 1); !r) {
    NumberLexer next = frame.lexer;
    number_lexer_feed(next, byte, divisor);
    if (number_out_of_range(next, plan)) return Step::Reject;
    return std::unexpected(r.error());
  }
  push_number_snapshot(state, index, frame);
  number_lexer_feed(frame.lexer, byte, divisor);
  frame.state = to;
  if (number_out_of_range(frame.lexer, plan)) return Step::Reject;
  if (auto r = canonical_feed_byte(state, index, byte); !r) return std::unexpected(r.error());
  // Never closed here: a number ends only at a byte its automaton cannot take.
  return Step::Consumed;
}

}  // namespace

LimitResult<bool> dispatch_byte(SessionState& state, std::uint8_t byte) {
  if (state.value_complete != 0) return is_json_whitespace(byte);
  for (;;) {
    if (state.frames.empty()) return false;
    const std::uint64_t top = state.frames.size() - 1;
    LimitResult<Step> step = Step::Reject;
    switch (state.frames[top].value.index()) {
      case frame_kind<Frame::Regular>():
        step = regular_step(state, top, byte);
        break;
      case frame_kind<Frame::Number>():
        step = number_step(state, top, byte);
        break;
      case frame_kind<Frame::String>():
      case frame_kind<Frame::StringEnum>():
        return string_value_byte(state, top, byte);
      case frame_kind<Frame::Object>():
      case frame_kind<Frame::Array>():
      case frame_kind<Frame::AnyJson>(): {
        // Passed: the frame closed before the byte, or pushed an item or member frame that
        // takes it; either way the byte goes to the new top.
        const std::size_t kind = state.frames[top].value.index();
        const auto taken = kind == frame_kind<Frame::Object>() ? object_byte(state, top, byte)
                           : kind == frame_kind<Frame::Array>() ? array_byte(state, top, byte)
                                                                : any_value_byte(state, top, byte);
        if (!taken) return std::unexpected(taken.error());
        if (*taken != FrameStep::Passed) return *taken == FrameStep::Consumed;
        step = Step::Closed;
        break;
      }
      case frame_kind<Frame::Combinator>():
      case frame_kind<Frame::Negation>():
      case frame_kind<Frame::Obligation>(): {
        const std::size_t kind = state.frames[top].value.index();
        const auto taken = kind == frame_kind<Frame::Combinator>() ? combinator_byte(state, top, byte)
                           : kind == frame_kind<Frame::Negation>() ? negation_byte(state, top, byte)
                                                                   : obligation_byte(state, top, byte);
        if (!taken) return std::unexpected(taken.error());
        if (*taken != FrameStep::Passed) return *taken == FrameStep::Consumed;
        step = Step::Closed;
        break;
      }
      default: {
        // The unevaluated frame.
        const auto taken = unevaluated_byte(state, top, byte);
        if (!taken) return std::unexpected(taken.error());
        if (*taken != FrameStep::Passed) return *taken == FrameStep::Consumed;
        step = Step::Closed;
        break;
      }
    }
    if (!step) return std::unexpected(step.error());
    switch (*step) {
      case Step::Reject:
        return false;
      case Step::Consumed:
        return true;
      case Step::Closed:
        if (state.value_complete != 0) return is_json_whitespace(byte);
        break;  // the same byte goes to the frame below
    }
  }
}

}  // namespace velquarix
