#pragma once
// Any-value frames: one JSON value of any shape, where the schema places no constraint on it (a
// member with no schema, an item under open items, and every value nested in such a value).
//
// A fresh frame is a scalar at the lexer's start; its first byte other than whitespace fixes its
// shape: a literal or number (lexed by `scalar_lexer_step`), a string, an array, or an object
// (whose keys, key set and phase live in an `AnyObjectRecord` of the state, taken from the free
// list). Only JSON syntax and the session's limits are checked, and duplicate keys refused.
//
// Every change of a frame journals the whole previous payload (`UndoEntry::AnyFrameSnapshot`, a
// few words); records journal their own fields. A scalar ends at the first byte after it
// (`FrameStep::Passed`), strings and containers on their closing byte. Nested values are frames
// of their own, so nesting is bounded by `recursion_depth`, not by the machine stack.

#include <cstdint>

#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// The accounted size of one any-object record slot and of one slot of their free list.
inline constexpr std::uint64_t kAnyRecordBytes = 128;
inline constexpr std::uint64_t kFreeListSlotBytes = 4;

// What a record in use counts: its slot and free-list slot, its key by length and its key set by
// its keys (not their capacities, which a record taken from the free list keeps from an earlier
// object).
[[nodiscard]] inline std::uint64_t any_record_live_bytes(const AnyObjectRecord& record) noexcept {
  return saturating_add(kAnyRecordBytes + kFreeListSlotBytes + record.key_length,
                        key_set_live_bytes(record.keys));
}

// The scalar lexer's kinds: 0 start, 1 true, 2 false, 3 null, 4 number, and the results 5 a
// literal complete, 6 a string starts, 7 an array starts, 8 an object starts, 9 the value ended
// before this byte, 10 reject.
struct ScalarLex {
  std::uint8_t kind = 0;
  std::uint8_t position = 0;
  friend bool operator==(const ScalarLex&, const ScalarLex&) = default;
};

// Number positions: 0 integer digits, 1 after a leading zero, 2 after the minus, 4 after the
// point, 5 fraction digits, 6 after e or E, 7 after the exponent sign, 8 exponent digits.
[[nodiscard]] ScalarLex scalar_lexer_step(std::uint8_t kind, std::uint8_t position,
                                          std::uint8_t byte) noexcept;

// The bytes among a literal's letters and a number's own (`0-9 + - . e E` and `trualsn`) that
// `scalar_lexer_step` takes from (`kind`, `position`) with the scalar going on: neither ended
// before the byte nor refused. A pure function of the pair, read off a table made once for the
// pairs the lexer reaches (kinds and positions below 16), asked of the lexer otherwise; the mask
// walk asks it for each any-value scalar it filters.
[[nodiscard]] ByteSet scalar_lexer_goes_on(std::uint8_t kind, std::uint8_t position) noexcept;

// Whether a scalar any-value frame holds a whole value: a finished literal, or a number that may
// end here (the end of the document ends it).
[[nodiscard]] constexpr bool any_scalar_complete(const Frame::AnyJson& frame) noexcept {
  if (frame.sub_kind != 2) return false;
  if (frame.lexer_kind == 5) return true;
  const std::uint8_t p = frame.lexer_position;
  return frame.lexer_kind == 4 && (p == 0 || p == 1 || p == 5 || p == 8);
}

// Pushes a fresh any-value frame with a clone of the top scope lease. Ok(true) when pushed.
[[nodiscard]] LimitResult<bool> push_any_value_frame(SessionState& state);

[[nodiscard]] LimitResult<FrameStep> any_value_byte(SessionState& state, std::uint64_t frame,
                                                    std::uint8_t byte);

// Completes the top frame `frame` as a value: feeds `byte` (its closing byte) to the canonical
// builder when `feed`, offers the value to an enclosing array, then pops the frame (completing
// the document at the root). Ok(false) when the enclosing array refuses the element. Shared by
// every frame that closes on a byte of its own.
[[nodiscard]] LimitResult<bool> complete_any_frame(SessionState& state, std::uint64_t frame,
                                                   bool feed, std::uint8_t byte);

// Steps of `any_value_byte`.
[[nodiscard]] LimitResult<FrameStep> start_any_item(SessionState& state, std::uint64_t frame,
                                                    std::uint8_t byte);
[[nodiscard]] LimitResult<void> set_any_object_phase(SessionState& state, std::uint64_t frame,
                                                     std::uint8_t phase);
[[nodiscard]] LimitResult<void> begin_any_key(SessionState& state, std::uint64_t frame);
// Ok(false): the key is already in the object.
[[nodiscard]] LimitResult<bool> commit_any_key(SessionState& state, std::uint64_t frame);

}  // namespace velquarix
