#pragma once
// The frame stack of a session state: building a frame for a plan node, pushing and popping it
// with its scope lease, the typed accessors, and the retirement of a frame that leaves for good.
//
// Discipline. Every frame has a scope lease at the same position of the lease stack; the two are
// pushed and popped together, and a popped pair lives on in the state's `popped_frames`, named by
// its `UndoEntry::FramePopped`, until the token commits. Every push and pop journals itself, its undo room reserved before anything
// changes, so the journal record cannot fail. The recursion depth of a state is its `depth` plus
// its frame count and never exceeds `recursion_depth`.
//
// Failures leave the state as it was, apart from array capacity that was grown and charged (the
// budget counts capacity anyway). Broken invariants (an accessor on the wrong variant, an index
// past the stack) go to `internal_fault` with their fixed texts.

#include <cstdint>
#include <optional>
#include <utility>

#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/scope_table.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// A frame not yet on the stack and the heap bytes its pusher must charge for it.
struct BuiltFrame {
  Frame frame;
  std::uint64_t charge = 0;
};

// Follows `NodePlan::Reference` targets and resolves `NodePlan::DynamicReference` nodes through
// the dynamic scope of `parent` (memoised per anchor name in the scope table's binding slots),
// then gives the node reached with its scope lease: `parent` again when the node is in the same
// resource, else a lease on a newly entered scope node. More steps than the plan has nodes is a
// cycle: RecursionDepth. `parent` is consumed: it becomes the result's lease, or is released, on
// every path.
[[nodiscard]] LimitResult<std::pair<NodeId, ScopeLease>> acquire_scope_lease(
    const StructuredPlan& plan, NodeId node, ScopeLease parent);

// The initial frame of a node that needs no side validators; empty when the node admits no value.
[[nodiscard]] LimitResult<std::optional<BuiltFrame>> build_plain_frame(
    const StructuredPlan& plan, NodeId node, std::uint32_t arena_text_len,
    std::uint32_t arena_span_count);

// The frame for `node` (already resolved through references), recycled from the object-frame pool
// when one of this node waits there; empty when the node admits no value.
[[nodiscard]] LimitResult<std::optional<BuiltFrame>> frame_for_node(SessionState& state,
                                                                    NodeId node,
                                                                    std::uint32_t arena_text_len,
                                                                    std::uint32_t arena_span_count);

// Pushes the frame of a property value or array item: true when it is on the stack, false when
// the node admits no value (the byte that opened it is refused).
[[nodiscard]] LimitResult<bool> push_child_frame(SessionState& state, NodeId node);

// Room in the object-frame pool for the frame of object node `node` when it retires: one slot
// (296 bytes charged) unless a frame of that node already waits there or the node's frames are
// not pooled (dependent schemas, or more than 64 properties).
[[nodiscard]] LimitResult<void> reserve_object_frame_pool(SessionState& state, NodeId node);

// Pops the top frame and its lease into the journal (`UndoEntry::FramePopped`).
[[nodiscard]] LimitResult<void> pop_frame(SessionState& state);

// The depth of a frame pushed now: the state's depth plus its frame count, which must be below
// `recursion_depth` (RecursionDepth, observed that depth + 1, u64 max when it overflows).
[[nodiscard]] LimitResult<std::uint64_t> frame_push_depth(const SessionState& state);

// Completes the top frame `frame` as a value: the enclosing array's element hook, then the pop
// (completing the document at the root). False when the array refuses the element.
[[nodiscard]] LimitResult<bool> complete_top_frame(SessionState& state, std::uint64_t frame);

// Whether `needed` more validators fit the tree's shared budget: ActiveValidators (observed active
// + needed, u64 max when that overflows) otherwise. Asked before a construction installs anything.
[[nodiscard]] LimitResult<void> validators_available(const SessionState& state,
                                                     std::uint64_t needed);

// The bytes a frame's heap storage is charged for.
[[nodiscard]] std::uint64_t frame_heap_bytes(const Frame& frame) noexcept;
// Everything `retire_frame` credits for the frame: its heap bytes and the records charged with it
// (obligations, combinator lists).
[[nodiscard]] std::uint64_t frame_charged_bytes(const Frame& frame) noexcept;

// Gives back everything a frame that left the stack for good owns: its cursors, its charged
// storage (credited), or the storage itself into a pool with spare room.
void retire_frame(SessionState& state, Frame&& frame);

// Whether `frame` is an array frame whose items are observed: uniqueItems or contains.
[[nodiscard]] bool frame_observes_items(const StructuredPlan& plan, const Frame& frame) noexcept;

// Keeps `observed_arrays` and `dependent_objects` current as `frame` enters or leaves the stack
// (pushes, pops and their rollbacks). One compare for every frame that is neither.
inline void note_frame_entering(SessionState& state, const Frame& frame) noexcept {
  if (std::holds_alternative<Frame::Array>(frame.value)) {
    if (frame_observes_items(*state.plan, frame)) ++state.observed_arrays;
  } else if (const auto* object = std::get_if<Frame::Object>(&frame.value);
             object != nullptr && object->obligations != nullptr) {
    ++state.dependent_objects;
  }
}
inline void note_frame_leaving(SessionState& state, const Frame& frame) noexcept {
  if (std::holds_alternative<Frame::Array>(frame.value)) {
    if (frame_observes_items(*state.plan, frame)) --state.observed_arrays;
  } else if (const auto* object = std::get_if<Frame::Object>(&frame.value);
             object != nullptr && object->obligations != nullptr) {
    --state.dependent_objects;
  }
}

// Typed accessors; a mismatch is a broken invariant.
[[nodiscard]] inline Frame& frame_at(SessionState& state, std::uint64_t index) {
  if (index >= state.frames.size()) [[unlikely]]
    internal_fault(kFaultFrameIndex);
  return state.frames[index];
}
// Inline: an object key byte reads its frame through it several times.
[[nodiscard]] inline Frame::Object& object_frame_at(SessionState& state, std::uint64_t index) {
  auto* frame = std::get_if<Frame::Object>(&frame_at(state, index).value);
  if (frame == nullptr) [[unlikely]]
    internal_fault(kFaultObjectFrame);
  return *frame;
}
[[nodiscard]] Frame::Array& array_frame_at(SessionState& state, std::uint64_t index);
// Inline: every byte an any-value frame reads goes through it, most of them twice.
[[nodiscard]] inline Frame::AnyJson& any_frame_at(SessionState& state, std::uint64_t index) {
  auto* frame = std::get_if<Frame::AnyJson>(&frame_at(state, index).value);
  if (frame == nullptr) [[unlikely]]
    internal_fault(kFaultAnyFrame);
  return *frame;
}
[[nodiscard]] AnyObjectRecord& any_object_record_at(SessionState& state, std::uint64_t index);
// The automaton of a Regular node and the plan of a Number node; an id past the table reads as
// Unplanned, and any other variant is a broken invariant.
// Inline: every byte of a Regular or Number frame reads its plan through them.
[[nodiscard]] inline const ByteDfa& regular_dfa_of(const StructuredPlan& plan, NodeId node) {
  const auto* regular = plan.node(node).as<NodePlan::Regular>();
  if (regular == nullptr) [[unlikely]]
    internal_fault(kFaultRegularNode);
  return regular->automaton;
}
[[nodiscard]] inline const NodePlan::Number& number_plan_of(const StructuredPlan& plan,
                                                            NodeId node) {
  const auto* number = plan.node(node).as<NodePlan::Number>();
  if (number == nullptr) [[unlikely]]
    internal_fault(kFaultNumberNode);
  return *number;
}

}  // namespace velquarix
