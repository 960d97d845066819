#include "core/structured/session/frame_stack.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/detail/plan_ir_views.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/dependent_obligations.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/negation_frame.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/structured/session/unevaluated_frame.hpp"

namespace velquarix {
namespace {

// The charge of a uniqueItems array's canonical set record.
constexpr std::uint64_t kUniqueSetBytes = 264;

std::unexpected<StructuredRuntimeError> no_validator(const SessionState& state) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
}

std::uint64_t evaluated_heap_bytes(const EvaluatedSet& set) noexcept {
  return set.kind == EvaluatedSet::Kind::Heap ? saturating_mul<std::uint64_t>(8, set.words.size())
                                              : 0;
}

// An object plan whose frame waits in the object-frame pool when it retires: no dependent
// schemas (those frames carry obligations) and an evaluated set that fits one inline word.
bool poolable_object(const ObjectPlan& plan) noexcept {
  return plan.dependent_schemas.empty() && plan.properties.size() <= 64;
}

// A pooled object frame made equal to a fresh one for `plan`; a required template of another
// length than the frame's is a broken invariant.
void reset_pooled_object(Frame::Object& frame, const ObjectPlan& plan, std::uint32_t text_len,
                         std::uint32_t span_count) {
  if (frame.required.size() != plan.required.size()) internal_fault(kFaultObjectFrame);
  frame.phase = 0;
  frame.key.clear();
  frame.spare_key.clear();
  frame.key_generation = 0;
  frame.key_length = 0;
  frame.key_decoder = JsonStringDecoder{};
  frame.key_name = KeyNameState{};
  frame.property_names_installed = 0;
  frame.property_names = CursorRef{};
  frame.candidates.state = CandidateList::State::Taken;
  frame.candidates.inline_count = 0;
  frame.candidates.heap.clear();
  frame.property_count = 0;
  std::copy(plan.required.begin(), plan.required.end(), frame.required.begin());
  std::fill(frame.seen.begin(), frame.seen.end(), 0);
  frame.present_names.word = 0;
  std::fill(frame.present_names.words.begin(), frame.present_names.words.end(), 0);
  frame.evaluated.word = 0;
  std::fill(frame.evaluated.words.begin(), frame.evaluated.words.end(), 0);
  if (frame.evaluated.kind == EvaluatedSet::Kind::All)
    frame.evaluated.kind = EvaluatedSet::Kind::None;
  std::fill(frame.keys.slots.begin(), frame.keys.slots.end(), KeySetSlot{});
  frame.keys.used = 0;
  frame.keys.order.clear();
  frame.arena_text_len = text_len;
  frame.arena_span_count = span_count;
}

LimitResult<std::optional<BuiltFrame>> plain_object_frame(const ObjectPlan& plan, NodeId node,
                                                          std::uint32_t text_len,
                                                          std::uint32_t span_count,
                                                          std::uint64_t session_bytes) {
  const auto refused = [session_bytes] {
    return limit_error(LimitKind::SessionBytes, kNoCount, session_bytes);
  };
  Frame::Object frame;
  std::uint64_t names = 0;
  if (plan.dependent_required.has_value()) {
    names = plan.dependent_required->name_count;
    frame.present_names.kind = names > 64 ? EvaluatedSet::Kind::Heap : EvaluatedSet::Kind::Inline;
    if (names > 64 && !try_resize(frame.present_names.words, detail::bit_words(names), std::uint64_t{0})) {
      return refused();
    }
  }
  if (!try_reserve(frame.required, plan.required.size()) ||
      !try_resize(frame.seen, plan.required.size(), std::uint64_t{0})) {
    return refused();
  }
  frame.required.assign(plan.required.begin(), plan.required.end());
  frame.arena_text_len = text_len;
  frame.arena_span_count = span_count;
  frame.node = node;
  const std::uint64_t words = saturating_add<std::uint64_t>(
      saturating_add<std::uint64_t>(frame.required.size(), frame.seen.size()),
      frame.present_names.words.size());
  const std::uint64_t charge = saturating_mul<std::uint64_t>(8, words);
  if (charge == kNoCount) return refused();
  return BuiltFrame{Frame{std::move(frame)}, charge};
}

}  // namespace

namespace {

// Where a `$dynamicRef` leads from the scope chain of `lease`: the target of the outermost
// resource on the chain that declares its anchor name dynamically, else its initial target.
LimitResult<NodeId> resolve_dynamic_reference(const StructuredPlan& plan,
                                              const NodePlan::DynamicReference& reference,
                                              const ScopeLease& lease) {
  if (lease.empty()) return reference.initial_target;
  ScopeTable& table = *lease.table();
  const auto& names = plan.dynamic_anchors.anchor_name_ids;
  const std::uint32_t name =
      reference.anchor < names.size() ? names[reference.anchor] : kNoDynamicAnchorName;
  const std::span<const DynamicAnchorEntry> run =
      name == kNoDynamicAnchorName
          ? std::span<const DynamicAnchorEntry>{}
          : dynamic_anchor_run(plan.dynamic_anchors.entries, name);
  const std::uint32_t start = lease.node();
  if (start >= table.node_count) {
    return limit_error(LimitKind::ActiveValidators, kNoCount, plan.limits.active_validators);
  }
  const std::uint64_t generation = table.nodes[start].generation.load(std::memory_order_relaxed);
  if (!run.empty()) {
    if (auto hit = read_binding(table, name, start, generation, reference.initial_target)) {
      return *hit;
    }
  }
  // Walk to the root; every declaring resource replaces the answer, so the outermost wins.
  NodeId answer = reference.initial_target;
  const std::uint32_t limit = plan.limits.dynamic_scope_depth;
  std::uint64_t walked = 0;
  for (std::uint32_t at = start; at != kNoScopeNode;) {
    if (at >= table.node_count) {
      return limit_error(LimitKind::ActiveValidators, kNoCount, plan.limits.active_validators);
    }
    if (++walked > limit) {
      return limit_error(LimitKind::DynamicScopeDepth, std::uint64_t{limit} + 1, limit);
    }
    const ScopeNode& scope = table.nodes[at];
    if (const auto* entry = find_dynamic_anchor(run, name, scope.scope_id)) answer = entry->target;
    at = scope.parent;
  }
  if (!run.empty()) write_binding(table, name, start, generation, reference.initial_target, answer);
  return answer;
}

}  // namespace

namespace {

// Makes `lease` a scope of `node`'s resource: unchanged when its node already is, else a child
// scope node entered for it (DynamicScopeDepth past the depth limit, ActiveValidators when the
// table is full).
LimitResult<void> enter_resource(const StructuredPlan& plan, NodeId node, ScopeLease& lease) {
  if (!plan.uses_dynamic_scopes || lease.empty()) return {};
  const auto& table = lease.table();
  if (lease.node() >= table->node_count) {
    return limit_error(LimitKind::ActiveValidators, kNoCount, plan.limits.active_validators);
  }
  const ScopeNode& scope = table->nodes[lease.node()];
  const std::uint32_t resource = node < plan.node_resources.size() ? plan.node_resources[node] : 0;
  if (scope.scope_id == resource) return {};
  if (scope.depth >= plan.limits.dynamic_scope_depth) {
    return limit_error(LimitKind::DynamicScopeDepth, std::uint64_t{scope.depth} + 1,
                       plan.limits.dynamic_scope_depth);
  }
  auto entered = take_scope_node(table, resource, &lease);
  if (!entered) {
    return limit_error(LimitKind::ActiveValidators, std::uint64_t{table->node_count} + 1,
                       table->node_count);
  }
  lease = std::move(*entered);
  return {};
}

}  // namespace

LimitResult<std::pair<NodeId, ScopeLease>> acquire_scope_lease(const StructuredPlan& plan,
                                                               NodeId node, ScopeLease parent) {
  // Following more references than the plan has nodes means a cycle (a `$dynamicRef` can lead
  // back through another resource): refuse it instead of looping.
  std::uint64_t steps = 0;
  ScopeLease lease = std::move(parent);
  for (;;) {
    const NodePlan& entry = plan.node(node);
    const auto* reference = entry.as<NodePlan::Reference>();
    const auto* dynamic = entry.as<NodePlan::DynamicReference>();
    if (reference == nullptr && dynamic == nullptr) break;
    if (++steps > plan.nodes.size()) {
      return limit_error(LimitKind::RecursionDepth, kNoCount, plan.limits.recursion_depth);
    }
    // A reference is evaluated in its own resource: every resource passed through on the way
    // is part of the dynamic scope of what it leads to.
    if (auto r = enter_resource(plan, node, lease); !r) return std::unexpected(r.error());
    if (reference != nullptr) {
      node = reference->target;
      continue;
    }
    auto resolved = resolve_dynamic_reference(plan, *dynamic, lease);
    if (!resolved) return std::unexpected(resolved.error());
    node = *resolved;
  }
  if (auto r = enter_resource(plan, node, lease); !r) return std::unexpected(r.error());
  return std::pair{node, std::move(lease)};
}

LimitResult<std::optional<BuiltFrame>> build_plain_frame(const StructuredPlan& plan, NodeId node,
                                                         std::uint32_t arena_text_len,
                                                         std::uint32_t arena_span_count) {
  const NodePlan& entry = plan.node(node);
  const auto refused = [&plan] {
    return limit_error(LimitKind::ActiveValidators, kNoCount, plan.limits.active_validators);
  };
  switch (entry.kind()) {
    case NodePlanKind::Regular:
      return BuiltFrame{
          Frame{Frame::Regular{node, entry.as<NodePlan::Regular>()->automaton.start()}}, 0};
    case NodePlanKind::Object:
      return plain_object_frame(*entry.as<NodePlan::Object>(), node, arena_text_len,
                                arena_span_count, plan.limits.session_bytes);
    case NodePlanKind::Array: {
      Frame::Array frame;
      frame.node = node;
      std::uint64_t charge = 0;
      if (entry.as<NodePlan::Array>()->unique_items) {
        frame.unique.reset(new (std::nothrow) CanonicalSet());
        if (frame.unique == nullptr) {
          return limit_error(LimitKind::SessionBytes, kNoCount, plan.limits.session_bytes);
        }
        charge = kUniqueSetBytes;
      }
      return BuiltFrame{Frame{std::move(frame)}, charge};
    }
    case NodePlanKind::String: {
      const auto* string = entry.as<NodePlan::String>();
      Frame::String frame;
      frame.node = node;
      if (string->pattern.has_value()) {
        frame.pattern_present = 1;
        frame.pattern_state = string->pattern->start();
      }
      return BuiltFrame{Frame{frame}, 0};
    }
    case NodePlanKind::StringEnum: {
      const auto* strings = entry.as<NodePlan::StringEnum>();
      const std::uint64_t count =
          strings->literal_offsets.empty() ? 0 : strings->literal_offsets.size() - 1;
      if (count > std::numeric_limits<std::uint32_t>::max()) return refused();
      Frame::StringEnum frame;
      frame.node = node;
      frame.high = static_cast<std::uint32_t>(count);
      return BuiltFrame{Frame{frame}, 0};
    }
    case NodePlanKind::Number: {
      Frame::Number frame;
      frame.node = node;
      frame.state = entry.as<NodePlan::Number>()->lexeme.start();
      return BuiltFrame{Frame{frame}, 0};
    }
    case NodePlanKind::Unevaluated:
    case NodePlanKind::Unplanned:
      return std::optional<BuiltFrame>{};
    case NodePlanKind::Reference:
    case NodePlanKind::DynamicReference:
    case NodePlanKind::Combinator:
    case NodePlanKind::Negation:
      return refused();
  }
  return refused();
}

namespace {

// The frames that parse their value themselves. Out of line: the frames built above hold the
// branch states they build, so `frame_for_node` is on the stack once per nesting level and keeps
// no frame of its own there.
[[gnu::noinline]] LimitResult<std::optional<BuiltFrame>> value_frame_for_node(
    SessionState& state, NodeId node, std::uint32_t arena_text_len,
    std::uint32_t arena_span_count) {
  const StructuredPlan& plan = *state.plan;
  if (const auto* object = plan.node(node).as<NodePlan::Object>()) {
    if (!object->dependent_schemas.empty()) {
      return object_frame_with_obligations(state, node, arena_text_len, arena_span_count);
    }
    auto& pool = state.object_pool;
    const auto hit = std::find_if(pool.begin(), pool.end(),
                                  [node](const Frame::Object& f) { return f.node == node; });
    if (hit != pool.end()) {
      Frame::Object frame = std::move(*hit);
      if (hit != pool.end() - 1) *hit = std::move(pool.back());
      pool.pop_back();
      reset_pooled_object(frame, *object, arena_text_len, arena_span_count);
      // The pool is not counted: the frame is charged again, as much as a fresh one is (its
      // key storage was freed when it retired).
      const std::uint64_t charge = object_frame_heap_bytes(frame);
      return BuiltFrame{Frame{std::move(frame)}, charge};
    }
  }
  return build_plain_frame(plan, node, arena_text_len, arena_span_count);
}

}  // namespace

LimitResult<std::optional<BuiltFrame>> frame_for_node(SessionState& state, NodeId node,
                                                      std::uint32_t arena_text_len,
                                                      std::uint32_t arena_span_count) {
  const StructuredPlan& plan = *state.plan;
  const NodePlan& entry = plan.node(node);
  switch (entry.kind()) {
    case NodePlanKind::Combinator:
      return combinator_frame_for_node(state, node);
    case NodePlanKind::Negation:
      return negation_frame_for_node(state, node);
    case NodePlanKind::Unevaluated:
      return unevaluated_frame_for_node(state, node);
    default:
      break;
  }
  return value_frame_for_node(state, node, arena_text_len, arena_span_count);
}

LimitResult<void> reserve_object_frame_pool(SessionState& state, NodeId node) {
  const auto* object = state.plan->node(node).as<NodePlan::Object>();
  if (object == nullptr || !poolable_object(*object)) return {};
  auto& pool = state.object_pool;
  const bool present = std::any_of(pool.begin(), pool.end(),
                                   [node](const Frame::Object& f) { return f.node == node; });
  if (present) return {};
  return reserve_pool_slot(pool);
}

namespace {

// Room in the object-frame or combinator pool for the frame `node` will retire into, so that
// retirement never allocates.
LimitResult<void> reserve_pools(SessionState& state, NodeId node) {
  if (auto r = reserve_object_frame_pool(state, node); !r) return r;
  return reserve_combinator_pool(state, node);
}

// Drops a frame that never reached the stack. `charged`: its heap bytes are on the meter (a
// recycled frame's always are: the pool kept them), so retiring it credits them or pools it. A
// fresh frame whose charge was refused owns only storage nobody paid for: it is simply freed.
void drop_unpushed_frame(SessionState& state, Frame&& frame, bool charged) {
  if (charged) retire_frame(state, std::move(frame));
}

}  // namespace

LimitResult<bool> push_child_frame(SessionState& state, NodeId node) {
  if (state.leases.empty()) return no_validator(state);
  // A union that takes every value unconstrained reads the language of JSON syntax alone, the
  // any-value frame's, without its six cursors.
  if (const auto* any = state.plan->node(node).as<NodePlan::Combinator>();
      any != nullptr && any->any_value) {
    return push_any_value_frame(state);
  }
  // The clone is handed to acquire_scope_lease, which returns it as the child's lease or
  // releases it; nothing is left to release here.
  auto acquired = acquire_scope_lease(*state.plan, node, clone_scope_lease(state.leases.back()));
  if (!acquired) return std::unexpected(acquired.error());
  const NodeId resolved = acquired->first;
  if (auto depth = frame_push_depth(state); !depth) return std::unexpected(depth.error());
  auto budget = session_budget_left(state);
  if (!budget) return std::unexpected(budget.error());
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  if (auto r = reserve_session_array(state, state.frames, 1, kFrameSlotBytes); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = reserve_session_array(state, state.leases, 1, kLeaseSlotBytes); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = reserve_pools(state, resolved); !r) return std::unexpected(r.error());
  state.leases.push_back(std::move(acquired->second));
  auto built =
      frame_for_node(state, resolved, static_cast<std::uint32_t>(state.key_arena.text.size()),
                     static_cast<std::uint32_t>(state.key_arena.spans.size()));
  if (!built || !built->has_value()) {
    state.leases.pop_back();
    if (!built) return std::unexpected(built.error());
    return false;
  }
  BuiltFrame& frame = **built;
  if (!session_budget_allows(state, frame.charge)) {
    drop_unpushed_frame(state, std::move(frame.frame), frame.charge == 0);
    state.leases.pop_back();
    return limit_error(LimitKind::SessionBytes, kNoCount, *budget);
  }
  const std::uint64_t before = state.meter.current;
  if (auto r = charge_session_bytes(state, frame.charge); !r) {
    drop_unpushed_frame(state, std::move(frame.frame),
                        frame.charge == 0 || state.meter.current != before);
    state.leases.pop_back();
    return std::unexpected(r.error());
  }
  state.frames.push_back(std::move(frame.frame));
  note_frame_entering(state, state.frames.back());
  push_undo(state, UndoEntry{UndoEntry::FramePushed{}});
  return true;
}

LimitResult<void> pop_frame(SessionState& state) {
  if (state.frames.empty() || state.leases.size() != state.frames.size()) {
    internal_fault(kFaultFrameIndex);
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  if (auto r = reserve_popped_frame(state); !r) return std::unexpected(r.error());
  note_frame_leaving(state, state.frames.back());
  push_frame_popped(state, std::move(state.frames.back()), std::move(state.leases.back()));
  state.frames.pop_back();
  state.leases.pop_back();
  return {};
}

LimitResult<std::uint64_t> frame_push_depth(const SessionState& state) {
  const auto depth = checked_add<std::uint64_t>(state.depth, state.frames.size());
  if (!depth) return limit_error(LimitKind::RecursionDepth, kNoCount, state.limits.recursion_depth);
  if (*depth >= state.limits.recursion_depth) {
    return limit_error(LimitKind::RecursionDepth, saturating_add(*depth, std::uint64_t{1}),
                       state.limits.recursion_depth);
  }
  return *depth;
}

LimitResult<bool> complete_top_frame(SessionState& state, std::uint64_t frame) {
  auto hook = parent_array_element_hook(state, frame);
  if (!hook) return std::unexpected(hook.error());
  if (!*hook) return false;
  if (auto r = close_frame(state); !r) return std::unexpected(r.error());
  return true;
}

LimitResult<void> validators_available(const SessionState& state, std::uint64_t needed) {
  if (state.budget == nullptr) return {};
  const std::uint64_t active = state.budget->active.load(std::memory_order_relaxed);
  const auto total = checked_add<std::uint64_t>(active, needed);
  if (!total) return limit_error(LimitKind::ActiveValidators, kNoCount, state.budget->limit);
  if (*total > state.budget->limit) {
    return limit_error(LimitKind::ActiveValidators, *total, state.budget->limit);
  }
  return {};
}

bool frame_observes_items(const StructuredPlan& plan, const Frame& frame) noexcept {
  const auto* array = std::get_if<Frame::Array>(&frame.value);
  if (array == nullptr) return false;
  if (array->unique != nullptr) return true;
  const ArrayPlan* array_plan = array_plan_of(plan, array->node);
  return array_plan != nullptr && array_plan->contains.has_value();
}

std::uint64_t frame_heap_bytes(const Frame& frame) noexcept {
  if (const auto* object = std::get_if<Frame::Object>(&frame.value)) {
    return object_frame_heap_bytes(*object);
  }
  if (const auto* array = std::get_if<Frame::Array>(&frame.value)) {
    return saturating_add(array->unique != nullptr ? kUniqueSetBytes : 0,
                          evaluated_heap_bytes(array->evaluated));
  }
  return 0;
}

std::uint64_t frame_charged_bytes(const Frame& frame) noexcept {
  if (const auto* obligation = std::get_if<Frame::Obligation>(&frame.value)) {
    return obligation->charged;
  }
  if (const auto* combinator = std::get_if<Frame::Combinator>(&frame.value)) {
    return combinator->record.charged;
  }
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&frame.value)) {
    return evaluated_heap_bytes(unevaluated->evaluated);
  }
  return frame_heap_bytes(frame);
}

namespace {

void retire_object(SessionState& state, Frame::Object&& frame) {
  if (frame.property_names_installed != 0) release_owned_cursor(state, frame.property_names);
  frame.property_names_installed = 0;
  const bool had_record = frame.obligations != nullptr;
  if (had_record) {
    ObligationsRecord& record = *frame.obligations;
    for (std::size_t i = 0; i < record.cursors.size(); ++i) {
      if (bit_is_set(record.held, i)) release_owned_cursor(state, record.cursors[i]);
    }
    credit_session_bytes(state, record.charged);
    frame.obligations.reset();
  }
  const auto* plan = state.plan->node(frame.node).as<NodePlan::Object>();
  if (!had_record && frame.evaluated.kind != EvaluatedSet::Kind::Heap && frame.extra_storage == 0 &&
      plan != nullptr && plan->dependent_schemas.empty() &&
      state.object_pool.size() < state.object_pool.capacity()) {
    // Pooled frames are a cache, not counted: whether one waits here depends on when frames
    // retire, which is at a token's commit. Its key storage, whose size follows the keys it saw,
    // is freed, so that a frame taken from the pool is charged what a fresh one is.
    credit_session_bytes(state, object_frame_heap_bytes(frame));
    frame.key = {};
    frame.spare_key = {};
    frame.keys = KeySet{};
    frame.candidates.heap = {};
    state.object_pool.push_back(std::move(frame));  // within capacity: no allocation
    return;
  }
  credit_session_bytes(state, frame_heap_bytes(Frame{std::move(frame)}));
}

}  // namespace

void retire_frame(SessionState& state, Frame&& frame) {
  std::visit(
      [&state](auto&& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, Frame::Object>) {
          retire_object(state, std::move(payload));
        } else if constexpr (std::is_same_v<T, Frame::Obligation>) {
          for (const CursorRef cursor : payload.cursors) release_owned_cursor(state, cursor);
          credit_session_bytes(state, payload.charged);
        } else if constexpr (std::is_same_v<T, Frame::Combinator>) {
          CombinatorRecord& record = payload.record;
          // The held set, not the live one: a branch that died in the token that closed the frame
          // is still owned and must be released too.
          for (std::size_t i = 0; i < record.branches.size(); ++i) {
            if (bit_is_set(record.held, i)) release_owned_cursor(state, record.branches[i]);
          }
          // Pooled or freed, the record leaves the count (the pool is a cache).
          credit_session_bytes(state, record.charged);
          if (state.combinator_pool.size() < state.combinator_pool.capacity()) {
            state.combinator_pool.push_back(std::move(record));
          }
        } else if constexpr (std::is_same_v<T, Frame::Negation>) {
          release_owned_cursor(state, payload.value_cursor);
          if (payload.negated_dead != 2) release_owned_cursor(state, payload.negated_cursor);
        } else if constexpr (std::is_same_v<T, Frame::Unevaluated>) {
          release_owned_cursor(state, payload.inner_cursor);
          release_owned_cursor(state, payload.value_cursor);
          if (payload.candidate_state != 2) release_owned_cursor(state, payload.candidate);
          credit_session_bytes(state, evaluated_heap_bytes(payload.evaluated));
        } else if constexpr (std::is_same_v<T, Frame::Array>) {
          if (payload.item.has_value() && payload.item->contains_verdict == kContainsByCursor) {
            release_owned_cursor(state, payload.item->contains_cursor);
          }
          payload.item.reset();
          if (payload.unique != nullptr) release_canonical_set(state, *payload.unique);
          credit_session_bytes(state, frame_heap_bytes(Frame{std::move(payload)}));
        }
        // Regular, Number, String, StringEnum and AnyJson frames own nothing here.
      },
      std::move(frame.value));
}

Frame::Array& array_frame_at(SessionState& state, std::uint64_t index) {
  auto* frame = std::get_if<Frame::Array>(&frame_at(state, index).value);
  if (frame == nullptr) internal_fault(kFaultArrayFrame);
  return *frame;
}

AnyObjectRecord& any_object_record_at(SessionState& state, std::uint64_t index) {
  auto* frame = std::get_if<Frame::AnyJson>(&frame_at(state, index).value);
  if (frame == nullptr || frame->sub_kind != 5 || frame->record >= state.any_objects.size()) {
    internal_fault(kFaultAnyObjectFrame);
  }
  return state.any_objects[frame->record];
}

}  // namespace velquarix
