#pragma once
// The lone branch of a typeless root: where the root's one frame is a union left with a single
// live branch, a road may step that branch's nested state in the root's place and make the checks
// the root's step makes around it (`LoneRoot`), as long as it keeps to the guard and gives the
// byte back to the root's own step wherever an outcome could differ.

#include <cstdint>

#include "core/primitives/checked_math.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/stack_room.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix::detail {

// The stack the root's step spends above the lone road's own frame before it asks for room (its
// byte step, the union's byte and the cursor step: well under 1 KiB in a release build, a few KiB
// under the sanitizers), with a margin.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uintptr_t kLoneStackSlack = 32 * 1024;
#else
inline constexpr std::uintptr_t kLoneStackSlack = 4 * 1024;
#endif

// Whether the root's own step, asking a few calls deeper, would find room: `stack_room_left` with
// `kLoneStackSlack` more.
inline bool lone_stack_room_left() noexcept {
  static thread_local const std::uintptr_t floor = thread_stack_floor();
  if (floor == 0) return true;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > floor && here - floor > kStackReserve + kLoneStackSlack;
}

// The stack one level of nested states may take on a byte's recursion (a level of a release build
// measures 0.5 to 1.5 KiB; the sanitizers' frames are several times larger), with a wide margin.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kLoneLevelBytes = 32 * 1024;
#else
inline constexpr std::uint64_t kLoneLevelBytes = 8 * 1024;
#endif

// Whether the thread's stack is far enough from its reserve that no step of the lone branch can
// meet a stack check, on this road or the root's. The branch's levels recurse here a few frames
// higher than under the root's own step (which runs its byte step, the union's byte and the cursor
// step first), so every check below the branch would see that much more room than the root's step
// sees: a level within that distance of the reserve would be refused there and taken here. The
// levels the branch may still nest are bounded by `recursion_depth`; with room for each of them
// (and the frames between) above the reserve, neither road's checks can fail. An unknown stack
// fails no check on either road.
inline bool lone_stack_far_from_reserve(const SessionState& inner) noexcept {
  static thread_local const std::uintptr_t floor = thread_stack_floor();
  if (floor == 0) return true;
  const std::uint64_t limit = inner.limits.recursion_depth;
  const std::uint64_t levels = limit > inner.depth ? limit - inner.depth : 0;
  const std::uint64_t need =
      saturating_add(std::uint64_t{kStackReserve + kLoneStackSlack},
                     saturating_mul(saturating_add(levels, std::uint64_t{2}), kLoneLevelBytes));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > floor && here - floor > need;
}

// A root whose one frame is a union left with a single live branch off its base (a schema
// without a type after `[` or `{`): from the mask's position the union's live set can only
// shrink, so every byte the root steps goes to that branch's nested state, wrapped in the checks
// the root and the union make around it. The walk then steps the branch's state itself and makes
// those checks here, in the order the root's step makes them (`LoneRoot::step`). The root is not
// stepped: its count, its journal and its flags stay as at the position, and each is read off
// the position plus the bytes the walk stands below (`depth`). A check whose outcome could differ
// from the root's own step (the root's journal would have to grow, the branch back at its base,
// whitespace the branch refuses after a whole value, a thread stack near its reserve) gives the
// walk up: the caller walks again from the root.
struct LoneRoot {
  SessionState* root = nullptr;
  SessionState* inner = nullptr;
  std::uint64_t branches = 0;  // of the union: each byte reserves room for every one
  std::uint64_t consumed = 0;  // the root's bytes consumed at the position
  std::uint64_t undo_len = 0;  // the root's journal at the position
  std::uint64_t inner_budget = 0;
  bool given_up = false;

  // The root's count, document limit and journal room for a byte stepped `depth` bytes below the
  // position: the count is that many higher, and each byte the union took left one cursor mark in
  // the journal. A journal that would have to grow leaves `given_up` (its growth moves the tree's
  // allowance); a full document is the root's refusal.
  [[nodiscard]] bool room(std::uint64_t depth) noexcept {
    const std::uint64_t now = saturating_add(consumed, depth);
    if (now == kNoCount || now >= root->limits.document_bytes) return false;
    const std::uint64_t size = saturating_add(undo_len, depth);
    if (size > root->undo.capacity() || branches > root->undo.capacity() - size ||
        saturating_add(size, branches) > root->limits.undo_entries) {
      given_up = true;
      return false;
    }
    return true;
  }

  // The branch's state back to `checkpoint`, the parent's total of nested bytes kept as the cursor
  // mark's restore keeps it.
  void roll_back(const Checkpoint& checkpoint) noexcept {
    if (inner->undo.size() == checkpoint.undo_len) {
      rollback_to_checkpoint(*inner, checkpoint);
      return;
    }
    const std::uint64_t before = retained_bytes(*inner);
    rollback_to_checkpoint(*inner, checkpoint);
    session_retained_estimate(before, *inner, root->slab.nested_total);
  }

  // The root's step of `byte`, `depth` bytes below the position, from the branch's `checkpoint`
  // (the state as it stands): the root's document limit, the union's journal room, the cursor
  // step's budget, stack and session checks around the branch's own step, then whether the union
  // goes on. True when the root would take the byte; false or an error as the root's step
  // answers (its errors keep their kind, which alone the walk reads).
  [[nodiscard]] LimitResult<bool> step(const Checkpoint& checkpoint, std::uint8_t byte,
                                       std::uint64_t depth) {
    SessionState& state = *root;
    if (!room(depth)) {
      return limit_error(LimitKind::DocumentBytes, kNoCount, state.limits.document_bytes);
    }
    const std::uint64_t limit = state.limits.session_bytes;
    if (state.meter.current > limit) return limit_error(LimitKind::SessionBytes, kNoCount, limit);
    if (at_base(*inner)) {
      given_up = true;
      return false;
    }
    CursorSlab& slab = state.slab;
    const std::uint64_t structure = slab_structure_bytes(slab);
    const std::uint64_t before = retained_bytes(*inner);
    auto budget = nested_budget(slab, structure, before, limit - state.meter.current);
    if (!budget) return limit_error(LimitKind::SessionBytes, kNoCount, limit);
    inner->limits.session_bytes = *budget;
    // The root's step asks for room deeper than this frame: where that answer could differ, the
    // root's walk gives it.
    if (!lone_stack_room_left()) {
      given_up = true;
      return false;
    }
    auto taken = step_byte_from(*inner, checkpoint, byte, true);
    session_retained_estimate(before, *inner, slab.nested_total);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) {
      // The union completes before a byte its accepting branch refused, and the root reads the
      // byte after a whole value: whitespace it would take.
      if (inner->accepting != 0 && (byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r')) {
        given_up = true;
      }
      return false;
    }
    const std::uint64_t total =
        slab.nested_total > UINT64_MAX ? kNoCount : static_cast<std::uint64_t>(slab.nested_total);
    const std::uint64_t in_use =
        saturating_add(state.meter.current, saturating_add(structure, total));
    if (in_use > limit) {
      roll_back(checkpoint);
      return limit_error(LimitKind::SessionBytes, in_use, limit);
    }
    if (!nested_goes_on(*inner)) {
      roll_back(checkpoint);
      return false;
    }
    return true;
  }
};

// The lone branch the walk may step in the root's place, or `given_up` set for none: a root that
// is alive and open with no observer of its bytes, no commit counting and no pending branch, on a
// stack far from its reserve.
inline LoneRoot lone_root_of(StructuredSession& session) noexcept {
  LoneRoot lone;
  lone.given_up = true;
  SessionState& root = *session.root;
  if (root.frames.size() != 1 || root.dead != 0 || root.value_complete != 0 ||
      root.observed_arrays != 0 || root.canonical_pending != 0 || byte_observers_present(root)) {
    return lone;
  }
  if (const ValidatorBudget* tree = root.slab.budget.get();
      tree != nullptr && tree->commit_counting) {
    return lone;
  }
  const auto* combinator = std::get_if<Frame::Combinator>(&root.frames.back().value);
  if (combinator == nullptr || !combinator->record.pending.empty()) return lone;
  std::uint64_t branches = 0;
  SessionState* inner = lone_union_branch(root, 0, branches);
  if (inner == nullptr || inner->dead != 0 || !lone_stack_far_from_reserve(*inner)) return lone;
  lone.root = &root;
  lone.inner = inner;
  lone.branches = branches;
  lone.consumed = root.bytes_consumed;
  lone.undo_len = root.undo.size();
  lone.inner_budget = inner->limits.session_bytes;
  lone.given_up = false;
  return lone;
}

}  // namespace velquarix::detail
