#pragma once
// String and StringEnum frames: one JSON string value checked byte by byte.
//
// A String frame holds a `NodePlan::String` (length bounds in code points, an optional pattern
// automaton over the UTF-8 of the decoded characters); a StringEnum frame a `NodePlan::StringEnum`
// (sorted literals, narrowed as a candidate range). Both take the JSON whitespace before the
// opening quote, decode the body with `decode_string_byte` on a copy of their decoder, and close
// on the closing quote at a character boundary through `close_string_frame`.
//
// A byte that leaves a character unfinished is taken only when some completion of it can still
// satisfy the pattern or a literal (char_completion.hpp); a complete character steps the pattern
// (an escape steps it with the character it stands for) or narrows the range. A raw UTF-8
// character steps the pattern byte by byte as it comes (`pattern_partial` holds the state
// between its bytes), through the plan's dense table when it has one. Every consumed byte
// after the opening quote, and the quote itself, journals the whole previous payload
// (`UndoEntry::StringFrameSnapshot`, `UndoEntry::StringEnumFrameSnapshot`) before the frame
// changes; whitespace before the quote journals nothing. Nothing is allocated per byte.
//
// Limits: a String frame's count cannot pass u32 max (StringBytes, observed u64 max); a StringEnum
// frame's byte position is bounded by `string_bytes` (observed position + 1) and u32 max (observed
// u64 max). A String frame's length in bytes is bounded only by the document limit.

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/automaton/byte_dfa.hpp"
#include "core/ir/ids.hpp"
#include "core/primitives/force_inline.hpp"
#include "core/structured/plan/node_plan.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {

// Whether some string satisfies the plan, as far as its pattern's start shows: the pattern's
// automata (products in particular) keep only states on a path to acceptance, so a start that
// neither accepts nor leads anywhere has an empty language. With the length bounds joined into
// the pattern (compile_node_plan.cpp) that covers the bounds too; crossed bounds are empty alone.
// A frame of a plan without strings refuses every byte, whitespace before it included.
[[nodiscard]] bool string_plan_inhabited(const NodePlan::String& plan) noexcept;

// Ok(true) consumed, Ok(false) refused (the caller rolls back); an error is a limit.
[[nodiscard]] LimitResult<bool> string_frame_byte(SessionState& state, std::uint64_t frame,
                                                  std::uint8_t byte);
[[nodiscard]] LimitResult<bool> string_enum_frame_byte(SessionState& state, std::uint64_t frame,
                                                       std::uint8_t byte);

namespace detail {

// One step of the pattern of a String plan as a cell of its dense table (string plans in
// node_plan.hpp): a load when the plan has the table, else a row of the automaton, whose cell
// is the target alone; 0 for dead.
VQ_FORCE_INLINE inline std::uint32_t pattern_cell(const NodePlan::String& plan,
                                                         const ByteDfa& pattern,
                                                         std::uint32_t state,
                                                         std::uint8_t byte) noexcept {
  if (!plan.pattern_table.empty()) {
    const std::uint64_t cell =
        std::uint64_t{state} * pattern.class_count() + pattern.class_map()[byte];
    return cell < plan.pattern_table.size() ? plan.pattern_table[cell] : ByteDfa::kDead;
  }
  return pattern.step(state, byte).value_or(ByteDfa::kDead);
}

// The target of that step; 0 for dead.
VQ_FORCE_INLINE inline std::uint32_t pattern_step(const NodePlan::String& plan,
                                                         const ByteDfa& pattern,
                                                         std::uint32_t state,
                                                         std::uint8_t byte) noexcept {
  return pattern_cell(plan, pattern, state, byte) & ((1u << kPatternSureShift) - 1);
}

}  // namespace detail

namespace detail {

// Whether the smallest completion of the UTF-8 sequence `d` is reading (its code point `lo`, the
// first the character walkers probe) keeps the pattern alive, `partial` being the pattern state
// after the sequence's bytes read so far: the bytes still due are the first continuation's lower
// bound, then 0x80s. False also when the walkers would not start with that probe (more than
// 4,096 candidates, a surrogate); false means "ask the walkers", never "no".
[[nodiscard]] bool first_completion_live_from(const JsonStringDecoder& d,
                                              const NodePlan::String& plan,
                                              const ByteDfa* pattern,
                                              std::uint32_t partial) noexcept;

// Whether a String frame not at its maximum takes a byte after which its character is still
// partly read: `decoder` after the byte, `pattern` the frame's pattern where it has one,
// `pattern_state` its state at the last character boundary and `partial` its state after the
// bytes of the character read so far. The frame's own rule, for a walk that judges such bytes
// without stepping them.
[[nodiscard]] bool partial_char_taken(const JsonStringDecoder& decoder,
                                      const NodePlan::String& plan, const ByteDfa* pattern,
                                      std::uint32_t pattern_state, std::uint32_t partial);

// Journals the String frame at `index`, room being at hand. Built member by member: a copy of
// the whole payload is compiled to a string instruction that costs more than the rest of the
// byte. (A member added to the payload and missed here is a missing-initialiser error.)
VQ_FORCE_INLINE inline void journal_string_frame(SessionState& state, std::uint64_t index,
                                                        const Frame::String& frame) noexcept {
  push_undo_entry<UndoEntry::StringFrameSnapshot>(
      state, UndoEntry::FrameField{index},
      Frame::String{frame.pattern_present, frame.pattern_state, frame.decoder, frame.node,
                    frame.char_count, frame.opened, frame.pattern_partial});
}

}  // namespace detail

// The short road of raw UTF-8 content (a lead byte at a character boundary, or a continuation
// byte of the sequence being read) of the open String frame `frame` at `index`; the contract of
// `try_string_fast_byte`. The pattern steps once per byte from the state the sequence's earlier
// bytes left (`pattern_partial`). Inline: a third of o200k's string bytes come this way.
VQ_FORCE_INLINE inline bool try_string_utf8_byte(SessionState& state,
                                                        Frame::String& frame,
                                                        std::uint64_t index,
                                                        std::uint8_t byte) noexcept {
  const bool inside = frame.decoder.utf8_phase != 2;
  if (!inside && (byte < 0x80 || !frame.decoder.is_at_boundary())) return false;
  JsonStringDecoder decoder = frame.decoder;
  const std::uint32_t c = inside ? detail::decode_utf8_continuation(decoder, byte)
                                 : detail::decode_utf8_lead(decoder, byte);
  if (c == JsonStringDecoder::invalid) return false;
  const auto* plan = state.plan->node(frame.node).as<NodePlan::String>();
  if (plan == nullptr) return false;
  const std::uint32_t count = frame.char_count;
  if (plan->max_length && count >= *plan->max_length) return false;
  const ByteDfa* pattern =
      plan->pattern.has_value() && frame.pattern_present != 0 ? &*plan->pattern : nullptr;
  // The pattern state the byte steps from: the boundary's, or the sequence's so far.
  const std::uint32_t from = inside ? frame.pattern_partial : frame.pattern_state;
  const std::uint32_t cell = pattern != nullptr && from != ByteDfa::kDead
                                 ? detail::pattern_cell(*plan, *pattern, from, byte)
                                 : ByteDfa::kDead;
  const std::uint32_t next = cell & ((1u << kPatternSureShift) - 1);
  if (c == JsonStringDecoder::needs_more) {
    // When whatever continuation bytes follow keep the pattern alive, so does the smallest
    // completion, and the walkers would take the byte as well.
    if ((cell >> kPatternSureShift) < decoder.utf8_remaining &&
        !detail::first_completion_live_from(decoder, *plan, pattern, next)) {
      return false;
    }
  } else {
    if (count == UINT32_MAX) return false;
    if (pattern != nullptr) {
      if (next == ByteDfa::kDead) return false;
      // The last character the maximum allows must leave the pattern satisfied.
      if (plan->max_length && count + 1 == *plan->max_length && !pattern->is_accepting(next)) {
        return false;
      }
    }
  }
  // Room without growth only: a reservation that grows or fails is the general road's.
  const std::uint64_t size = state.undo.size();
  if (size == state.undo.capacity() || size + 1 > state.limits.undo_entries) return false;
  detail::journal_string_frame(state, index, frame);
  frame.decoder = decoder;
  if (c == JsonStringDecoder::needs_more) {
    frame.pattern_partial = next;
  } else {
    frame.char_count = count + 1;
    frame.pattern_state = next;
  }
  return true;
}

// The short road of the commonest string bytes, raw content of the String frame at `index`
// (printable ASCII at a character boundary, here; UTF-8 through `try_string_utf8_byte`), with
// journal room already at hand. True when it took the byte (one entry journalled, the frame
// updated, nothing else changed); false when it changed nothing, and the byte takes the general
// road, which gives every refusal and error and the walkers' answers. Inline: `step_byte` tries
// it before anything else.
VQ_FORCE_INLINE inline bool try_string_fast_byte(SessionState& state, std::uint64_t index,
                                                        std::uint8_t byte) noexcept {
  if (index >= state.frames.size()) return false;
  auto* frame = std::get_if<Frame::String>(&state.frames[index].value);
  if (frame == nullptr || frame->opened == 0) return false;
  if (!detail::kPlainAscii[byte] || !frame->decoder.is_at_boundary()) {
    return try_string_utf8_byte(state, *frame, index, byte);
  }
  const auto* plan = state.plan->node(frame->node).as<NodePlan::String>();
  if (plan == nullptr) return false;
  const std::uint32_t count = frame->char_count;
  if (count == UINT32_MAX || (plan->max_length && count >= *plan->max_length)) return false;
  std::uint32_t pattern_state = frame->pattern_state;
  if (plan->pattern.has_value() && frame->pattern_present != 0) {
    pattern_state = detail::pattern_step(*plan, *plan->pattern, pattern_state, byte);
    if (pattern_state == ByteDfa::kDead) return false;
    // The last character the maximum allows must leave the pattern satisfied.
    if (plan->max_length && count + 1 == *plan->max_length &&
        !plan->pattern->is_accepting(pattern_state)) {
      return false;
    }
  }
  // Room without growth only: a reservation that grows or fails is the general road's.
  const std::uint64_t size = state.undo.size();
  if (size == state.undo.capacity() || size + 1 > state.limits.undo_entries) return false;
  detail::journal_string_frame(state, index, *frame);
  ++frame->decoder.char_count;
  frame->char_count = count + 1;
  frame->pattern_state = pattern_state;
  return true;
}

namespace detail {

// The end of the plain ASCII bytes of bytes[from, end).
VQ_FORCE_INLINE inline std::uint64_t plain_ascii_burst(const std::uint8_t* bytes,
                                                              std::uint64_t from,
                                                              std::uint64_t end) noexcept {
  while (from < end && detail::kPlainAscii[bytes[from]]) ++from;
  return from;
}

// A String plan's dense pattern table, as a burst reads it.
struct PatternTable {
  const std::uint32_t* cells = nullptr;
  const std::uint16_t* class_map = nullptr;
  std::uint64_t classes = 0;

  [[nodiscard]] std::uint32_t cell(std::uint32_t state, std::uint8_t byte) const noexcept {
    return cells[state * classes + class_map[byte]];
  }
};

// A burst of raw content over the String frame `run`, at no escape, whose pattern steps by the
// table `t` (its states, and the frame's, rows of the table): from `from` to at most `end`, the
// bytes the short road takes without asking the walkers (plain ASCII at a boundary, UTF-8 lead
// and continuation bytes whose pattern cell is sure of the bytes still due, whole characters
// at hand whose walk stays alive, characters completed while the count stays under `limit`).
// Returns where it stopped, `run` advanced past the bytes before; the byte there is the short
// road's. Inlined into its one caller: o200k tokens are some seven bytes, and a call's
// prologue, epilogue and arguments through the stack cost as much as a byte or two.
VQ_FORCE_INLINE inline std::uint64_t pattern_burst(const std::uint8_t* bytes,
                                                          std::uint64_t from, std::uint64_t end,
                                                          const PatternTable t,
                                                          std::uint32_t limit,
                                                          Frame::String& run) noexcept {
  constexpr std::uint32_t kTarget = (1u << kPatternSureShift) - 1;
  // The decoder stays in the frame: a UTF-8 byte copies it, a plain one only counts.
  JsonStringDecoder& d = run.decoder;
  std::uint32_t count = run.char_count;
  std::uint32_t state = run.pattern_state;
  std::uint32_t partial = run.pattern_partial;
  while (from < end && count < limit) {
    if (d.utf8_phase == 2) {
      // Plain ASCII, the commonest content, in a loop of its own.
      const std::uint64_t first = from;
      const std::uint64_t stop = from + std::min<std::uint64_t>(end - from, limit - count);
      while (from < stop && detail::kPlainAscii[bytes[from]]) {
        const std::uint32_t next = t.cell(state, bytes[from]) & kTarget;
        if (next == ByteDfa::kDead) break;
        state = next;
        ++from;
      }
      count += static_cast<std::uint32_t>(from - first);
      d.char_count += from - first;
      if (from == end || count >= limit) break;
      const std::uint8_t b = bytes[from];
      JsonStringDecoder e = d;
      if (b < 0x80 || detail::decode_utf8_lead(e, b) == JsonStringDecoder::invalid) break;
      const std::uint32_t cell = t.cell(state, b);
      if ((cell >> kPatternSureShift) < e.utf8_remaining) {
        // Not every continuation the decoder admits is sure (a lead byte with narrowed bounds,
        // such as 0xE0, or a pattern that tells characters apart). The character is taken whole
        // when all of it is at hand and its walk stays alive: each of its bytes then has a
        // completion that keeps the pattern alive, the bytes that follow, which is what the
        // per-byte road asks of it. `partial` ends where the per-byte road leaves it, after the
        // character's last byte but one.
        if (e.utf8_remaining >= end - from) break;
        std::uint32_t walked = cell & kTarget;
        std::uint32_t before_last = walked;
        std::uint64_t k = from + 1;
        std::uint32_t c = JsonStringDecoder::needs_more;
        while (c == JsonStringDecoder::needs_more && walked != ByteDfa::kDead) {
          before_last = walked;
          c = detail::decode_utf8_continuation(e, bytes[k]);
          walked = t.cell(walked, bytes[k]) & kTarget;
          ++k;
        }
        if (c == JsonStringDecoder::invalid || walked == ByteDfa::kDead) break;
        partial = before_last;
        state = walked;
        ++count;
        d = e;
        from = k;
        continue;
      }
      partial = cell & kTarget;
      d = e;
      ++from;
      continue;
    }
    const std::uint8_t b = bytes[from];
    JsonStringDecoder e = d;
    const std::uint32_t c = detail::decode_utf8_continuation(e, b);
    if (c == JsonStringDecoder::invalid) break;
    const std::uint32_t cell = partial != ByteDfa::kDead ? t.cell(partial, b) : ByteDfa::kDead;
    if (c == JsonStringDecoder::needs_more) {
      if ((cell >> kPatternSureShift) < e.utf8_remaining) break;
      partial = cell & kTarget;
    } else {
      if ((cell & kTarget) == ByteDfa::kDead) break;
      state = cell & kTarget;
      ++count;
    }
    d = e;
    ++from;
  }
  run.char_count = count;
  run.pattern_state = state;
  run.pattern_partial = partial;
  return from;
}

}  // namespace detail

// A run of raw content of the open String frame at `index` taken at once: the longest prefix
// of `bytes` made of bytes that `try_string_fast_byte` would take one after another without
// asking the walkers (plain ASCII at a character boundary; with a pattern stepped by its dense
// table, UTF-8 bytes whose pattern cell is sure of the bytes still due, and whole characters at
// hand whose walk stays alive), short of the character that reaches maxLength or the count's
// end. The frame is journalled once (one entry, as for a
// single byte) and advanced past the whole prefix. Returns its length; 0 when nothing changed
// (no open String frame there, no journal room without growth, or a first byte the per-byte
// roads must judge). The caller counts the bytes consumed and makes sure no observer hears
// bytes and no limit falls inside the prefix. Inline: `step_bytes` calls it for nearly every
// token inside a string, and the call costs as much as a byte.
[[nodiscard]] VQ_FORCE_INLINE inline std::uint64_t take_string_run(
    SessionState& state, std::uint64_t index, std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty() || index >= state.frames.size()) return 0;
  auto* frame = std::get_if<Frame::String>(&state.frames[index].value);
  if (frame == nullptr || frame->opened == 0 || frame->decoder.escape_phase != 0 ||
      frame->decoder.pending_high != 0) {
    return 0;
  }
  const auto* plan = state.plan->node(frame->node).as<NodePlan::String>();
  if (plan == nullptr) return 0;
  const ByteDfa* pattern =
      plan->pattern.has_value() && frame->pattern_present != 0 ? &*plan->pattern : nullptr;
  // With a pattern, only one stepped by its dense table; the table's targets are states of the
  // table, so only the frame's own states are checked.
  const std::uint64_t classes = pattern != nullptr ? pattern->class_count() : 1;
  const std::uint64_t states = pattern != nullptr ? pattern->state_count() : 0;
  if (pattern != nullptr &&
      (plan->pattern_table.empty() || plan->pattern_table.size() != states * classes ||
       frame->pattern_state >= states || frame->pattern_partial >= states)) {
    return 0;
  }
  if (pattern == nullptr && frame->decoder.utf8_phase != 2) return 0;
  // Room without growth only: a reservation that grows or fails is the general road's.
  const std::uint64_t size = state.undo.size();
  if (size == state.undo.capacity() || size + 1 > state.limits.undo_entries) return 0;
  // The character that would reach the maximum is left to the per-byte road, where the pattern
  // must accept, and so is the count's end.
  std::uint32_t limit = UINT32_MAX;
  if (plan->max_length) limit = std::min(limit, std::max(*plan->max_length, 1u) - 1);
  // The one entry journals the frame as it is before the run, which then advances it in place;
  // a run that takes nothing drops the entry again.
  detail::journal_string_frame(state, index, *frame);
  std::uint64_t n = 0;
  if (pattern != nullptr) {
    const detail::PatternTable table{plan->pattern_table.data(), pattern->class_map().data(),
                                     classes};
    n = detail::pattern_burst(bytes.data(), 0, bytes.size(), table, limit, *frame);
  } else {
    const std::uint64_t room = limit - std::min(limit, frame->char_count);
    n = detail::plain_ascii_burst(bytes.data(), 0, std::min<std::uint64_t>(bytes.size(), room));
    frame->decoder.char_count += n;
    frame->char_count += static_cast<std::uint32_t>(n);
  }
  if (n == 0) state.undo.pop_back();
  return n;
}

// Whether the open String frame at `index` refuses `byte` for sure, as its per-byte road would
// (false from `string_frame_byte`, nothing changed), with no escape being read: a byte that cannot
// continue the body where the decoder stands, or plain ASCII at a boundary that the pattern
// refuses while the count has room (at u32 max the per-byte road answers a limit instead). False
// means "ask the per-byte road", never "taken". Lets `step_bytes` end a token at the byte that
// stops a run without the general road's checkpoint and rollback.
[[nodiscard]] bool string_byte_refused(const SessionState& state, std::uint64_t index,
                                       std::uint8_t byte) noexcept;

// The dispatcher's road for a byte whose top frame `top` is a String or StringEnum frame: the
// frame's handler, then the canonical builder of an enclosing uniqueItems array while the frame
// stays open. `step_byte` takes it directly for a byte inside a string.
[[nodiscard]] LimitResult<bool> string_value_byte(SessionState& state, std::uint64_t top,
                                                  std::uint8_t byte);

// The closing quote of the top frame `frame`: fed to the canonical builder, offered to the
// enclosing array, then the frame is popped (and the document completed when it was outermost).
// Ok(false) when the enclosing array refuses the element.
[[nodiscard]] LimitResult<bool> close_string_frame(SessionState& state, std::uint64_t frame);

// Stores `next` in the StringEnum frame at `frame`, journalling `previous`; Ok(true) unless the
// undo reservation fails.
[[nodiscard]] LimitResult<bool> replace_string_enum_frame(SessionState& state, std::uint64_t frame,
                                                          const Frame::StringEnum& previous,
                                                          const Frame::StringEnum& next);

// Whether the UTF-8 of `cp`, walked from `state`, stays off the dead state (liveness, not
// acceptance).
[[nodiscard]] bool probe_char_dfa(const ByteDfa& dfa, std::uint32_t state,
                                  std::uint32_t cp) noexcept;

// A StringEnum frame asked about one more character: its candidate range and byte position.
struct EnumProbeContext {
  const SessionState* state = nullptr;
  std::uint64_t frame = 0;
  const NodePlan::StringEnum* plan = nullptr;
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::uint32_t position = 0;
};

// Whether the UTF-8 of `cp` narrows the range to literals the enclosing array still admits; false
// at a position of u32 max or past `string_bytes`.
[[nodiscard]] bool probe_char_enum(const EnumProbeContext& context, std::uint32_t cp) noexcept;

// Whether some literal of the range has, at the position, a character in low..=high that the
// enclosing array admits: 1 yes, 0 no, 2 undecided (a literal whose rest is not UTF-8). A literal
// that ends at the position has no character there and is passed over.
[[nodiscard]] std::uint8_t enum_code_point_range_live(const EnumProbeContext& context,
                                                      std::uint32_t low,
                                                      std::uint32_t high) noexcept;

// Whether the element a StringEnum frame at `frame` is reading may still be one of the literals
// lo..hi: true when the frame below is not an Array frame; otherwise some literal must be neither
// an item of the array's uniqueItems set already nor refused by its contains maximum. An empty
// range under an array gives false.
[[nodiscard]] bool enum_candidates_admitted(const SessionState& state, std::uint64_t frame,
                                            const NodePlan::StringEnum& plan, std::uint32_t lo,
                                            std::uint32_t hi) noexcept;

// Whether every literal of `plan` is already a string item of the uniqueItems array `array`
// (true for an enum with no literal): then no further item of that enum can be unique.
[[nodiscard]] bool enum_literals_all_held(const NodePlan::StringEnum& plan,
                                          const Frame::Array& array) noexcept;

// The same for the candidates of a String enum frame: its literals from `frame.low` to
// `frame.high`; false when there is none.
[[nodiscard]] bool enum_candidates_all_held(const StructuredPlan& plan,
                                            const Frame::StringEnum& frame,
                                            const Frame::Array& array) noexcept;

// Whether the Array node `array_node`, having counted `contains_count` contained elements, refuses
// the string `literal` (its decoded UTF-8) because it would be one contained element too many.
[[nodiscard]] bool literal_refused_at_max_contains(const StructuredPlan& plan, NodeId array_node,
                                                   std::uint32_t contains_count,
                                                   std::span<const std::uint8_t> literal) noexcept;

// Typed accessors; a mismatch is a broken invariant.
[[nodiscard]] Frame::String& string_frame_at(SessionState& state, std::uint64_t index);
[[nodiscard]] Frame::StringEnum& string_enum_frame_at(SessionState& state, std::uint64_t index);
[[nodiscard]] const NodePlan::String& string_plan_of(const StructuredPlan& plan, NodeId node);
[[nodiscard]] const NodePlan::StringEnum& string_enum_plan_of(const StructuredPlan& plan,
                                                              NodeId node);

}  // namespace velquarix
