/*
 * Runs one member value through several schema cursors at once, all fed the same bytes.
 * push_obligation_frame checks depth, validators and bytes first, then installs one cursor per
 * node and pushes the frame with a clone of the enclosing lease. obligation_byte snapshots each
 * cursor into the frame's mark list before stepping it. When every cursor takes the byte, it
 * journals those marks so a rollback can restore them. When one cursor dies,
 * restore_obligation_marks puts the fed cursors back at once, and the frame either completes
 * (popping itself) or refuses the byte.
 */
#include "core/structured/session/obligation_frame.hpp"

#include <string_view>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultObligationFrame =
    "internal error: entered unreachable code: expected an obligation frame";

// The growth a push needs besides its lists, per node: a cursor handle and a mark.
constexpr std::uint64_t kObligationNodeBytes = 48;

// Every entry point goes through this, so a frame index that does not hold an obligation payload
// stops with an internal fault instead of reading another variant.
Frame::Obligation& obligation_at(SessionState& state, std::uint64_t frame) {
  auto* payload = std::get_if<Frame::Obligation>(&frame_at(state, frame).value);
  if (payload == nullptr) internal_fault(kFaultObligationFrame);
  return *payload;
}

}  // namespace

LimitResult<bool> push_obligation_frame(SessionState& state, std::span<const NodeId> nodes) {
  const std::uint64_t n = nodes.size();
  const auto depth = frame_push_depth(state);
  if (!depth) return std::unexpected(depth.error());
  if (auto r = validators_available(state, n); !r) return std::unexpected(r.error());
  auto budget = session_budget_left(state);
  if (!budget) return std::unexpected(budget.error());
  const auto refused = [&budget] {
    return limit_error(LimitKind::SessionBytes, kNoCount, *budget);
  };
  // Two stack slots are added only when the vector is full, since only then does the reserve below
  // allocate; everything is compared against the budget before anything is built.
  std::uint64_t growth = saturating_mul(kObligationNodeBytes, n);
  if (state.frames.size() == state.frames.capacity()) growth = saturating_add(growth, kFrameSlotBytes);
  if (state.leases.size() == state.leases.capacity()) growth = saturating_add(growth, kLeaseSlotBytes);
  if (state.meter.exhausted || saturating_add(state.meter.current, growth) > *budget) {
    return refused();
  }
  if (auto r = reserve_session_array(state, state.frames, 1, kFrameSlotBytes); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = reserve_session_array(state, state.leases, 1, kLeaseSlotBytes); !r) {
    return std::unexpected(r.error());
  }
  Frame::Obligation frame;
  // Nothing has been charged yet, so a refused reservation returns with no undo work.
  if (!try_reserve(frame.cursors, n) || !try_reserve(frame.marks, n)) return refused();
  // The charge uses the capacities actually obtained, not n: with n = 3 and capacities of 3, it is
  // 40 × 3 + 8 × 3 = 144 bytes, and each failure path below credits exactly this back.
  frame.charged = saturating_add(saturating_mul(kObligationMarkBytes, frame.marks.capacity()),
                                 saturating_mul<std::uint64_t>(8, frame.cursors.capacity()));
  if (auto r = charge_session_bytes(state, frame.charged); !r) return std::unexpected(r.error());
  if (auto r = reserve_undo(state, 1); !r) {
    credit_session_bytes(state, frame.charged);
    return std::unexpected(r.error());
  }
  for (const NodeId node : nodes) {
    auto installed = install_candidate_here(state, node);
    if (!installed) {
      // Only the cursors already installed are in the list, so exactly those are released.
      for (const CursorRef cursor : frame.cursors) release_owned_cursor(state, cursor);
      credit_session_bytes(state, frame.charged);
      return std::unexpected(installed.error());
    }
    frame.cursors.push_back(*installed);  // within the reserved capacity
  }
  // The new frame copies the top lease; without one there is no scope to share, and the installed
  // cursors and the charge are undone.
  if (state.leases.empty()) {
    for (const CursorRef cursor : frame.cursors) release_owned_cursor(state, cursor);
    credit_session_bytes(state, frame.charged);
    return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
  }
  // Both stacks have room for one more: no allocation.
  state.leases.push_back(clone_scope_lease(state.leases.back()));
  state.frames.push_back(Frame{std::move(frame)});
  // The undo slot reserved above keeps this push from allocating after the frame is on the stack.
  push_undo(state, UndoEntry{UndoEntry::FramePushed{}});
  return true;
}

LimitResult<void> restore_obligation_marks(SessionState& state, std::uint64_t frame,
                                           std::uint64_t count) {
  Frame::Obligation& obligation = obligation_at(state, frame);
  // A count past either list is a broken invariant, not a limit.
  if (count > obligation.marks.size() || count > obligation.cursors.size()) {
    internal_fault(kFaultObligationFrame);
  }
  // Newest first: cursor count−1 is restored before cursor 0, the reverse of the feed order.
  for (std::uint64_t j = count; j-- > 0;) {
    if (auto r = restore_cursor(state.slab, obligation.cursors[j], obligation.marks[j]); !r) {
      return r;
    }
  }
  obligation.marks.clear();
  return {};
}

LimitResult<bool> complete_obligation_frame(SessionState& state, std::uint64_t frame) {
  (void)obligation_at(state, frame);
  return complete_top_frame(state, frame);
}

LimitResult<FrameStep> obligation_byte(SessionState& state, std::uint64_t frame,
                                       std::uint8_t byte) {
  // Nested steps run those states' own frames: this payload stays where it is.
  Frame::Obligation& obligation = obligation_at(state, frame);
  const std::uint64_t n = obligation.cursors.size();
  // One undo entry per cursor is reserved before any cursor moves, so the journalling loop at the
  // end cannot fail halfway.
  if (auto r = reserve_undo(state, n); !r) return std::unexpected(r.error());
  // Read before the byte is fed: it records whether the value could already end here, which
  // decides the dead-cursor case below.
  bool all_accepted = true;
  for (const CursorRef cursor : obligation.cursors) {
    all_accepted = all_accepted && cursor_is_accepting(state.slab, cursor);
  }
  obligation.marks.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    const CursorRef cursor = obligation.cursors[i];
    auto mark = snapshot_cursor(state.slab, cursor);
    if (!mark) {
      // The i-th cursor has not been stepped, so only the i cursors before it are put back.
      if (auto r = restore_obligation_marks(state, frame, i); !r) return std::unexpected(r.error());
      return std::unexpected(mark.error());
    }
    obligation.marks.push_back(*mark);  // within the capacity reserved at construction
    auto outcome = step_cursor(state, cursor, byte);
    if (!outcome) {
      if (auto r = restore_obligation_marks(state, frame, i); !r) {
        return std::unexpected(r.error());
      }
      return std::unexpected(outcome.error());
    }
    if (*outcome == kCursorDead) {
      // Count i + 1 includes the cursor that just died, undoing its partial step too.
      if (auto r = restore_obligation_marks(state, frame, i + 1); !r) {
        return std::unexpected(r.error());
      }
      // Some cursor was mid-value before this byte, so the value cannot end here, and the byte is
      // refused for every schema.
      if (!all_accepted) return FrameStep::Reject;
      auto closed = complete_obligation_frame(state, frame);
      if (!closed) return std::unexpected(closed.error());
      // Passed tells the caller the frame is gone and the byte still belongs to the frame below.
      return *closed ? FrameStep::Passed : FrameStep::Reject;
    }
  }
  // Room for these entries was reserved before the cursors were stepped.
  for (std::uint64_t i = 0; i < n; ++i) {
    push_undo_entry<UndoEntry::ObligationCursorMark>(
        state, UndoEntry::CursorRestore{obligation.cursors[i], obligation.marks[i]});
  }
  obligation.marks.clear();
  return canonical_feed_after(state, frame, byte);
}

}  // namespace velquarix
