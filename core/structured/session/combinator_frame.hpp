#pragma once
// Combinator frames: one value under allOf, anyOf or oneOf, each branch run by a cursor of the
// state's slab (an automaton cursor for a Regular branch, a nested state for any other).
//
// Storage. A frame's record holds the branch cursors in branch order, two bitsets of one bit per
// branch (alive: the branch still takes the value; held: the frame still owns its cursor), the
// pending list of the current byte and the bytes the record is charged for. A retired record
// goes to the state's combinator pool, which a later frame of the same node takes it from
// without allocating or charging again; the pool's slot is reserved before the frame is pushed.
//
// A byte. Every live branch gets the byte under a mark; a branch that refuses it dies (its alive
// bit cleared, journalled so a rollback revives it). The frame refuses the byte when the mode can
// no longer be met (allOf: a branch died; anyOf, oneOf: all died), unless the value was already
// complete before the byte, in which case the frame closes and the byte goes to the frame below.
// A byte that leaves no branch able to continue and the mode unmet is refused too. The held bit
// only changes at commit, which releases every held branch that is no longer alive: a frame
// that retires releases by its held bits, so a branch that died in the token that closed the
// frame is released too.
//
// oneOf identity: two live branches on one plan node accept the same values, so continuing them
// cannot end with exactly one accepting; such branches count as one when asking whether the frame
// can continue. Not so in a plan with dynamic scopes: there one node reached through two branches
// may resolve a $dynamicRef to different targets and accept different values, so its nested
// branches never share an identity.

#include <cstdint>
#include <optional>

#include "core/ir/ids.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// Room in the combinator pool for the record of combinator node `node` when its frame retires
// (112 bytes charged per slot), unless a record of that node already waits there.
[[nodiscard]] LimitResult<void> reserve_combinator_pool(SessionState& state, NodeId node);

// The frame of combinator node `node`: storage from the pool or fresh (charged here), and one
// cursor per branch installed at the state's depth plus its frame count, plus one. A failed
// install releases the cursors installed before it, newest first, and gives the storage back.
[[nodiscard]] LimitResult<std::optional<BuiltFrame>> combinator_frame_for_node(
    SessionState& state, NodeId node);

// The plan node a branch's cursor runs, resolved through references; none for a stale cursor or
// a nested state that records no node. oneOf counts live branches of one node as one.
[[nodiscard]] std::optional<NodeId> branch_identity(const CursorSlab& slab,
                                                    CursorRef cursor) noexcept;

// Whether two branch cursors surely accept the same values: the same identity, and neither a
// nested state of a plan with dynamic scopes.
[[nodiscard]] bool branches_share_identity(const CursorSlab& slab, CursorRef a,
                                           CursorRef b) noexcept;

// Live branches whose cursor is valid and accepting.
[[nodiscard]] std::uint64_t count_accepting_branches(const CombinatorRecord& record,
                                                     const CursorSlab& slab);
// Whether the combinator's mode holds for the value read so far.
[[nodiscard]] bool combinator_accepts(const CombinatorRecord& record, const CursorSlab& slab);

// Puts every branch fed the current byte back to its mark, newest first, and revives the ones
// that died during it.
[[nodiscard]] LimitResult<void> restore_combinator_pending(SessionState& state,
                                                           std::uint64_t frame);

// Closes the combinator at `frame` (the top frame): the enclosing array's element hook, the root
// annotation merge when it is the outermost frame, then the pop. False when the array refuses.
[[nodiscard]] LimitResult<bool> complete_combinator_frame(SessionState& state,
                                                          std::uint64_t frame);

// The nested state of the union at `frame` that a byte step would step alone (a union left with
// one live branch off its base, whose learnt base answers do not stand), with the record's branch
// count in `branches`; null for any other frame. Nothing is changed.
[[nodiscard]] SessionState* lone_union_branch(SessionState& state, std::uint64_t frame,
                                              std::uint64_t& branches) noexcept;

// Takes back the byte a `CombinatorBasesKept` entry counted in every live branch of `frame`.
void uncount_kept_base_byte(SessionState& state, std::uint64_t frame);

// The byte step of the combinator at `frame` (the top frame). Passed: the frame completed
// before the byte and was popped.
[[nodiscard]] LimitResult<FrameStep> combinator_byte(SessionState& state, std::uint64_t frame,
                                                     std::uint8_t byte);

// The byte of a state whose top frame is a combinator: its step, then the frames below when it
// completed before the byte. Kept out of line so that the byte path through nested states holds
// as little stack per level as it can.
[[gnu::noinline]] [[nodiscard]] LimitResult<bool> combinator_top_byte(SessionState& state,
                                                                      std::uint8_t byte);

}  // namespace velquarix
