#pragma once
// The undo log of a session state: reservation, journalling, rollback and commit.
//
// A `Checkpoint` marks a position: undo length, bytes consumed, the accepting and dead flags, and
// the meter's exhausted flag. `rollback_to_checkpoint` replays the log newest first down to that
// length and puts the fields back, so the state equals the one the checkpoint was taken in, apart
// from array capacity grown and charged meanwhile. Restoring the exhausted flag matters: a probe
// that overran the budget is rolled back like any other, and must not leave the session failing
// every later charge.
//
// `commit_checkpoint` makes everything since the last commit permanent: it commits the nested
// states, raises the slab's epochs and drops the log, releasing what the dropped entries own
// (`discard_undo_log`). Rollback and commit cannot fail; a journalled change that can no longer be
// reversed is a broken invariant.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/primitives/force_inline.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/undo_entry.hpp"

namespace velquarix {

// The journal's own allowance. A log holds what one token (or one probe) changed and is emptied
// by the token's commit: charged to `session_bytes`, it would make the byte where the budget
// refuses depend on how the same bytes were cut into tokens (a long token journals all its bytes
// at once, single bytes one at a time), and on masks, whose probes journal whole tokens. So the
// budget counts what the committed bytes leave, and every log of a session tree draws instead on
// one fixed allowance, at 312 bytes a slot past the first `kJournalKeptSlots` of each log. A
// commit gives each log back down to those kept slots, so the allowance only ever holds the
// journal of the token in flight; a token that alone journals more than the allowance, in
// whatever states, is refused with UndoEntries, as one journalling more than `undo_entries` in
// one state is.
inline constexpr std::uint64_t kJournalKeptSlots = 32;
inline constexpr std::uint64_t kJournalAllowanceSlots = 8'388'608 / kUndoSlotBytes;

// The allowance a log of `capacity` slots takes.
[[nodiscard]] constexpr std::uint64_t journal_charge(std::uint64_t capacity) noexcept {
  return capacity > kJournalKeptSlots ? (capacity - kJournalKeptSlots) * kUndoSlotBytes : 0;
}

// Shrinks the log, empty or not, to its length or `capacity` slots, whichever is larger, and
// gives the allowance back; the bytes given back (0 when the allocator refuses the smaller log).
std::uint64_t shrink_undo_log(SessionState& state, std::uint64_t capacity) noexcept;

// Room for `n` more entries: UndoEntries (observed the resulting count, u64 max on overflow) past
// `undo_entries`, or past the tree's journal allowance (observed the slots the tree's logs would
// hold past their kept ones, limit the allowance's slots), else the log's growth by doubling.
namespace detail {
[[nodiscard]] LimitResult<void> reserve_undo_growth(SessionState& state, std::uint64_t n) noexcept;
}  // namespace detail
// Inline for the common case, room already there: every byte of every probe reserves an entry.
[[nodiscard]] inline LimitResult<void> reserve_undo(SessionState& state, std::uint64_t n) noexcept {
  const std::uint64_t size = state.undo.size();
  if (n <= state.undo.capacity() - size && size + n <= state.limits.undo_entries) return {};
  return detail::reserve_undo_growth(state, n);
}

// Appends an entry into room reserved before.
void push_undo(SessionState& state, UndoEntry entry) noexcept;

// Room for one more frame in the side stack of popped frames (the entry's own room comes from
// `reserve_undo`). Not charged: each popped frame holds an undo slot, whose fixed charge is the
// budget's account of it. AllocationBytes when the allocator refuses.
namespace detail {
[[nodiscard]] LimitResult<void> reserve_popped_frame_growth(SessionState& state) noexcept;
}  // namespace detail
[[nodiscard]] inline LimitResult<void> reserve_popped_frame(SessionState& state) noexcept {
  if (state.popped_frames.size() < state.popped_frames.capacity()) return {};
  return detail::reserve_popped_frame_growth(state);
}

// Journals a popped frame with its lease: the pair goes to the side stack, the entry naming it
// to the log, both into room reserved before.
void push_frame_popped(SessionState& state, Frame&& frame, ScopeLease&& lease) noexcept;

namespace detail {
[[noreturn]] void undo_room_not_reserved();
}  // namespace detail

// Appends an entry of kind `T`, built from `args` where it is stored (not as a temporary of the
// whole entry's size), into room reserved before, and returns it.
// Inlined: every journalled byte pushes one.
template <class T, class... Args>
VQ_FORCE_INLINE inline T& push_undo_entry(SessionState& state, Args&&... args) noexcept {
  if (state.undo.size() == state.undo.capacity()) [[unlikely]]
    detail::undo_room_not_reserved();
  return *std::get_if<T>(
      &state.undo.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...).value);
}

namespace detail {
// Reverses the entries past `undo_len`, newest first.
void replay_undo(SessionState& state, std::uint64_t undo_len);
}  // namespace detail

namespace detail {
// Copies a small trivially copyable record in 16-byte pieces. A plain assignment of a record of
// some ninety bytes compiles to a string move, whose start-up costs more than the copy itself,
// and the mask walk restores a Number frame this way for nearly every probed digit.
template <class T, std::size_t... I>
VQ_FORCE_INLINE inline void copy_in_pieces(unsigned char* to, const unsigned char* from,
                                                  std::index_sequence<I...>) noexcept {
  (std::memcpy(to + 16 * I, from + 16 * I, 16), ...);
  constexpr std::size_t done = 16 * sizeof...(I);
  if constexpr (sizeof(T) - done >= 8) std::memcpy(to + done, from + done, 8);
  constexpr std::size_t eight = sizeof(T) - done >= 8 ? done + 8 : done;
  if constexpr (sizeof(T) - eight >= 4) std::memcpy(to + eight, from + eight, 4);
  constexpr std::size_t four = sizeof(T) - eight >= 4 ? eight + 4 : eight;
  if constexpr (sizeof(T) > four) std::memcpy(to + four, from + four, sizeof(T) - four);
}
template <class T>
VQ_FORCE_INLINE inline void copy_record(T& to, const T& from) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  copy_in_pieces<T>(reinterpret_cast<unsigned char*>(&to),
                    reinterpret_cast<const unsigned char*>(&from),
                    std::make_index_sequence<sizeof(T) / 16>{});
}

}  // namespace detail

// Journals the Number frame at `index` before a byte changes it, into room reserved before. The
// copy goes in 16-byte pieces (`copy_record`): built in place from the frame, the entry's copy
// compiles to a string move where this is inlined.
VQ_FORCE_INLINE inline UndoEntry::NumberFrameSnapshot& push_number_snapshot(
    SessionState& state, std::uint64_t index, const Frame::Number& number) noexcept {
  auto& entry =
      push_undo_entry<UndoEntry::NumberFrameSnapshot>(state, UndoEntry::FrameField{index});
  detail::copy_record(entry.previous, number);
  return entry;
}

namespace detail {
// Reverses the entry a Regular or Number byte leaves, in place: false (nothing done) for any
// other entry, or one whose frame is not there, which the general replay then handles.
VQ_FORCE_INLINE inline bool undo_scalar_entry(SessionState& state,
                                                     const UndoEntry& entry) noexcept {
  if (const auto* e = std::get_if<UndoEntry::RegularState>(&entry.value)) {
    if (e->frame >= state.frames.size()) return false;
    auto* frame = std::get_if<Frame::Regular>(&state.frames[e->frame].value);
    if (frame == nullptr) return false;
    frame->state = e->state;
    return true;
  }
  if (const auto* e = std::get_if<UndoEntry::NumberFrameSnapshot>(&entry.value)) {
    if (e->frame >= state.frames.size()) return false;
    auto* frame = std::get_if<Frame::Number>(&state.frames[e->frame].value);
    if (frame == nullptr) return false;
    copy_record(*frame, e->previous);
    return true;
  }
  return false;
}

// Reverses a String frame's snapshot in place, as `undo_scalar_entry` does; false (nothing done)
// for any other entry or one whose frame is not there.
VQ_FORCE_INLINE inline bool undo_string_snapshot(SessionState& state,
                                                        const UndoEntry& entry) noexcept {
  const auto* e = std::get_if<UndoEntry::StringFrameSnapshot>(&entry.value);
  if (e == nullptr || e->frame >= state.frames.size()) return false;
  auto* frame = std::get_if<Frame::String>(&state.frames[e->frame].value);
  if (frame == nullptr) return false;
  copy_record(*frame, e->previous);
  return true;
}
}  // namespace detail

// Inline, since most probed bytes are refused before anything was journalled, and those taken
// by a Regular or Number frame leave one entry that is reversed here, as does a String frame's
// byte or run when its snapshot is the last entry to undo (several snapshots of one frame in a
// row are the general replay's, which restores only the oldest).
inline void rollback_to_checkpoint(SessionState& state, const Checkpoint& checkpoint) {
  // The length is counted down here rather than read again: reading it divides by the entry size.
  std::uint64_t size = state.undo.size();
  while (size > checkpoint.undo_len && detail::undo_scalar_entry(state, state.undo.back())) {
    state.undo.pop_back();
    --size;
  }
  if (size == checkpoint.undo_len + 1 && detail::undo_string_snapshot(state, state.undo.back())) {
    state.undo.pop_back();
    --size;
  }
  if (size > checkpoint.undo_len) detail::replay_undo(state, checkpoint.undo_len);
  state.bytes_consumed = checkpoint.bytes_consumed;
  state.accepting = checkpoint.accepting;
  state.dead = checkpoint.dead;
  state.meter.exhausted = checkpoint.meter_exhausted;
}

void commit_checkpoint(SessionState& state);

// The release pass of a commit: empties the log newest first, releasing what each entry owns.
void discard_undo_log(SessionState& state);

}  // namespace velquarix
