#pragma once
// Byte stepping and token boundaries: the outer loop of a session state.
//
// `step_byte` feeds one byte under a checkpoint of its own: it checks the document limit, runs the
// dispatcher (byte_dispatch.hpp) and rolls the byte back itself when it is refused or fails, so a
// false or an error leaves the state exactly as before the call. `accepting_test` recomputes
// whether the text read so far is a complete valid document.
//
// Token protocol (`commit_token_bytes`): an empty token is refused; otherwise a checkpoint, every
// byte through `step_byte`, then `check_end_of_token`, which proves that `commit_checkpoint` can
// push every cursor and record it will release onto its free lists without allocating, and the
// commit. A refusal or an error rolls back to the token's checkpoint. Probe protocol (the mask
// walk): a checkpoint, bytes stepped without the accepting test, a rollback; no end check, no
// commit.

#include <cstdint>
#include <span>
#include <variant>

#include "core/primitives/force_inline.hpp"
#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {

// Sets `accepting`: never when dead; always once the value is complete or nothing is open; with
// one open frame, by that frame's own test; with more, never.
void accepting_test(SessionState& state);

#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
// `step_byte` for a caller that has just taken `checkpoint` of this state itself (the mask walk
// takes one per trie node): the same answers and the same state, without a second checkpoint.
[[nodiscard]] LimitResult<bool> step_byte_from(SessionState& state, const Checkpoint& checkpoint,
                                               std::uint8_t byte, bool want_accepting);

// True when the byte was taken; false when refused (the state is as before). Errors: DocumentBytes
// (observed bytes consumed + 1, u64 max at the end of the counter) and the handlers' limits.
[[nodiscard]] LimitResult<bool> step_byte(SessionState& state, std::uint8_t byte,
                                          bool want_accepting);
#endif

// `step_byte` over `bytes` in order, stopping at the first byte refused: the count of bytes
// taken, the state as `step_byte` leaves it after the last of them. On an error the bytes before
// the failing one stay taken (as after that many calls), the failing one is rolled back. A run
// of raw content inside the String frame on top is taken at once, journalled in one entry
// instead of one per byte; the log then holds fewer entries, and a checkpoint taken by the
// caller before the call rolls back exactly as before.
[[nodiscard]] LimitResult<std::uint64_t> step_bytes(SessionState& state,
                                                    std::span<const std::uint8_t> bytes,
                                                    bool want_accepting);

// ActiveValidators (u64 max) when a cursor epoch would wrap, a frame or journal entry names a
// cursor or record that is gone, or a free list lacks the room the commit's releases need.
[[nodiscard]] LimitResult<void> check_end_of_token(SessionState& state);

// The token protocol on a session state: true when every byte was taken and committed, false
// when the token was refused (nothing changed).
[[nodiscard]] LimitResult<bool> commit_token_bytes(SessionState& state,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace velquarix

// Optimised builds take the scalar road inline in every caller (detail/scalar_byte_road.hpp);
// others compile it once, in byte_step.cpp. So does the sanitized build, whose engine and test
// programs are compiled at different levels and must agree on where the road is defined.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
#define VQ_BYTE_ROAD inline
#include "core/structured/session/detail/scalar_byte_road.hpp"
#endif
