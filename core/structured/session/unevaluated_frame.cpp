#include "core/structured/session/unevaluated_frame.hpp"

#include <string_view>

#include "core/primitives/checked_math.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/finite_key_probe.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultUnevaluatedFrame =
    "internal error: entered unreachable code: expected an unevaluated frame";

constexpr std::uint8_t kCandidateLive = 0;
constexpr std::uint8_t kCandidateDead = 1;
constexpr std::uint8_t kNoCandidate = 2;
constexpr std::uint8_t kShapeUnseen = 2;

Frame::Unevaluated& unevaluated_at(SessionState& state, std::uint64_t frame) {
  auto* payload = std::get_if<Frame::Unevaluated>(&frame_at(state, frame).value);
  if (payload == nullptr) internal_fault(kFaultUnevaluatedFrame);
  return *payload;
}

const UnevaluatedPlan& plan_of(const SessionState& state, const Frame::Unevaluated& frame) {
  const auto* plan = state.plan->node(frame.node).as<NodePlan::Unevaluated>();
  if (plan == nullptr) internal_fault(kFaultUnevaluatedFrame);
  return *plan;
}

std::unexpected<StructuredRuntimeError> inconsistent(const SessionState& state) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
}

// Where the syntax cursor stands before a byte, read from its outermost frame.
struct SyntaxView {
  bool member_begins = false;
  std::uint32_t member = 0;
  bool shape_unread = false;  // a lone value frame that has seen no byte yet
  bool item_just_closed = false;  // an array whose last element is whole, at the array's level
};

LimitResult<SyntaxView> read_syntax(const SessionState& state, const Frame::Unevaluated& frame,
                                    std::uint8_t byte) {
  const SessionState* nested = nested_state_of(state.slab, frame.value_cursor);
  if (nested == nullptr) return inconsistent(state);
  SyntaxView view;
  if (nested->frames.empty() || nested->value_complete != 0) return view;
  const auto* outer = std::get_if<Frame::AnyJson>(&nested->frames.front().value);
  if (outer == nullptr) return view;
  const bool alone = nested->frames.size() == 1;
  if (alone && outer->sub_kind == 2 && outer->lexer_kind == 0) view.shape_unread = true;
  if (outer->sub_kind == 4 && outer->phase == 1) {
    // The element's frame is gone (strings, containers) or is a scalar that the next byte ends.
    const auto* top = std::get_if<Frame::AnyJson>(&nested->frames.back().value);
    view.item_just_closed =
        alone || (nested->frames.size() == 2 && top != nullptr && any_scalar_complete(*top));
  }
  if (is_json_whitespace(byte) || !alone) return view;
  if (frame.kind == 1) {
    if (outer->sub_kind == 4 && (outer->phase == 0 || outer->phase == 2) && byte != ']') {
      view.member_begins = true;
      view.member = outer->item_index;
    }
  } else if (outer->sub_kind == 5 && outer->record < nested->any_objects.size() &&
             nested->any_objects[outer->record].phase == 4) {
    const std::uint32_t count = nested->any_objects[outer->record].property_count;
    if (count == 0) return inconsistent(state);
    view.member_begins = true;
    view.member = count - 1;
  }
  return view;
}

// Whether the syntax cursor is between members: its value is whole, or only its outermost frame
// is open.
bool outside_member(const SessionState& state, const Frame::Unevaluated& frame) {
  const SessionState* nested = nested_state_of(state.slab, frame.value_cursor);
  return nested == nullptr || nested->value_complete != 0 || nested->frames.size() <= 1;
}

// A candidate that takes any one JSON value, at the depth `install_candidate_here` gives.
LimitResult<CursorRef> install_any_value_candidate(SessionState& state) {
  const auto depth = checked_add<std::uint64_t>(state.depth, state.frames.size());
  if (!depth) return limit_error(LimitKind::RecursionDepth, kNoCount, state.limits.recursion_depth);
  return install_syntax_cursor(state, *depth);
}

// Steps `cursor`, journalling its mark when it took the byte. kCursorDead leaves it unchanged.
LimitResult<std::uint8_t> step_journalled(SessionState& state, CursorRef cursor,
                                          std::uint8_t byte) {
  auto mark = snapshot_cursor(state.slab, cursor);
  if (!mark) return std::unexpected(mark.error());
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  auto stepped = step_cursor(state, cursor, byte);
  if (!stepped) return stepped;
  if (*stepped != kCursorDead) {
    push_undo_entry<UndoEntry::UnevaluatedCursorMark>(state,
                                                      UndoEntry::CursorRestore{cursor, *mark});
  }
  return stepped;
}

// Every decided member is evaluated by the schema or accepted by the subschema.
LimitResult<bool> coverage_holds(const SessionState& state, const Frame::Unevaluated& frame) {
  const std::uint64_t c = frame.decided;
  const std::uint64_t words = (c + 63) / 64;
  auto extent = annotation_extent(state.slab, frame.inner_cursor);
  if (!extent) return std::unexpected(extent.error());
  const std::uint8_t wanted = frame.kind == 0 ? AnnotationExtent::kObject : AnnotationExtent::kArray;
  const bool inner_counts = extent->kind == wanted;
  for (std::uint64_t i = 0; i < words; ++i) {
    std::uint64_t word = evaluated_word(frame.evaluated, i);
    if (inner_counts) {
      auto inner = annotation_word(state.slab, frame.inner_cursor, i);
      if (!inner) return std::unexpected(inner.error());
      word |= *inner;
    }
    if (i + 1 == words && c % 64 != 0) word |= ~std::uint64_t{0} << (c % 64);
    if (word != ~std::uint64_t{0}) return false;
  }
  return true;
}

// The root annotations of the outermost value: everything, when the keyword judged members of
// this shape; otherwise the schema's own annotations, passed through.
LimitResult<void> root_annotations(SessionState& state, std::uint64_t frame) {
  const Frame::Unevaluated& u = unevaluated_at(state, frame);
  if (u.observed_kind == u.kind) {
    auto target = ensure_root_target(state, u.kind == 0);
    if (!target) return std::unexpected(target.error());
    return mark_all_evaluated(state, AnnotationTarget{*target, 0});
  }
  const CursorRef inner = u.inner_cursor;
  auto extent = annotation_extent(state.slab, inner);
  if (!extent) return std::unexpected(extent.error());
  if (extent->kind == AnnotationExtent::kNothing) return {};
  auto target = ensure_root_target(state, extent->kind == AnnotationExtent::kObject);
  if (!target) return std::unexpected(target.error());
  return merge_cursor_annotation(state, AnnotationTarget{*target, 0}, inner);
}

LimitResult<FrameStep> completed(LimitResult<bool> closed, FrameStep on_close) {
  if (!closed) return std::unexpected(closed.error());
  return *closed ? on_close : FrameStep::Reject;
}

}  // namespace

LimitResult<std::optional<BuiltFrame>> unevaluated_frame_for_node(SessionState& state,
                                                                  NodeId node) {
  const auto* plan = state.plan->node(node).as<NodePlan::Unevaluated>();
  if (plan == nullptr) return inconsistent(state);
  if (auto r = validators_available(state, 2); !r) return std::unexpected(r.error());
  const auto depth = frame_push_depth(state);
  if (!depth) return std::unexpected(depth.error());
  const SlabMark mark = mark_slab(state.slab);
  auto inner = install_candidate(state, plan->applicator, *depth + 1);
  if (!inner) return std::unexpected(inner.error());
  auto value = install_syntax_cursor(state, *depth + 1);
  if (!value) {
    if (!uninstall_cursor(state.slab, *inner, mark)) internal_fault(kFaultOwnedCursor);
    return std::unexpected(value.error());
  }
  Frame::Unevaluated frame;
  frame.node = node;
  frame.subschema = plan->schema;
  frame.inner_cursor = *inner;
  frame.value_cursor = *value;
  frame.kind = plan->kind == UnevaluatedKind::Items ? 1 : 0;
  return BuiltFrame{Frame{std::move(frame)}, 0};
}

bool unevaluated_accepts(const Frame::Unevaluated& frame, const CursorSlab& slab) noexcept {
  if (!cursor_is_accepting(slab, frame.inner_cursor) ||
      !cursor_is_accepting(slab, frame.value_cursor)) {
    return false;
  }
  if (frame.observed_kind != frame.kind) return true;
  UnevaluatedRange range{0, frame.decided};
  return !any_unevaluated_cursor_accepts(range, slab, frame);
}

LimitResult<void> decide_unevaluated_member(SessionState& state, std::uint64_t frame,
                                            bool accepted) {
  Frame::Unevaluated& u = unevaluated_at(state, frame);
  if (u.candidate_state == kNoCandidate) return inconsistent(state);
  const std::uint32_t member = u.member;
  if (accepted) {
    const AnnotationTarget target{AnnotationTarget::Kind::Unevaluated, frame};
    if (auto r = mark_evaluated(state, target, member); !r) return r;
  }
  const bool items = unevaluated_at(state, frame).kind == 1;
  const LimitKind kind = items ? LimitKind::ArrayLength : LimitKind::PropertyCount;
  const std::uint64_t limit = items ? state.limits.array_length : state.limits.property_count;
  if (member == UINT32_MAX) return limit_error(kind, kNoCount, limit);
  if (member >= limit) return limit_error(kind, std::uint64_t{member} + 1, limit);
  if (auto r = reserve_undo(state, 1); !r) return r;
  Frame::Unevaluated& again = unevaluated_at(state, frame);
  push_undo_entry<UndoEntry::UnevaluatedCandidateReplaced>(
      state, UndoEntry::FrameField{frame}, again.member, again.candidate, again.candidate_state,
      again.decided);
  // The decided candidate stays owned by the journal entry until the commit releases it.
  if (again.candidate_state != kNoCandidate) hold_cursor(state.slab, again.candidate);
  again.candidate_state = kNoCandidate;
  again.decided = member + 1;
  return {};
}

LimitResult<bool> complete_unevaluated_frame(SessionState& state, std::uint64_t frame) {
  const Frame::Unevaluated& u = unevaluated_at(state, frame);
  if (!cursor_is_accepting(state.slab, u.inner_cursor)) return false;
  if (u.observed_kind == u.kind) {
    auto covered = coverage_holds(state, u);
    if (!covered) return std::unexpected(covered.error());
    if (!*covered) return false;
  }
  if (frame == 0) {
    if (auto r = root_annotations(state, frame); !r) return std::unexpected(r.error());
  }
  return complete_top_frame(state, frame);
}

LimitResult<FrameStep> unevaluated_byte(SessionState& state, std::uint64_t frame,
                                        std::uint8_t byte) {
  // Nested steps run those states' own frames only, so the payload stays where it is; it is
  // looked up again after each of them all the same.
  auto view = read_syntax(state, unevaluated_at(state, frame), byte);
  if (!view) return std::unexpected(view.error());
  if (view->shape_unread && (byte == '[' || byte == '{') &&
      unevaluated_at(state, frame).observed_kind == kShapeUnseen) {
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::UnevaluatedVerdict>(state, UndoEntry::FrameField{frame});
    unevaluated_at(state, frame).observed_kind = byte == '[' ? 1 : 0;
  }
  if (view->member_begins) {
    if (unevaluated_at(state, frame).candidate_state != kNoCandidate) return inconsistent(state);
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    // A subschema that takes every value judges the member by whether its value is whole: an
    // any-value state answers that, without the branches a union of readings would install.
    const UnevaluatedPlan& keyword = plan_of(state, unevaluated_at(state, frame));
    auto candidate = keyword.schema_takes_every_value
                         ? install_any_value_candidate(state)
                         : install_candidate_here(state, unevaluated_at(state, frame).subschema);
    if (!candidate) return std::unexpected(candidate.error());
    Frame::Unevaluated& u = unevaluated_at(state, frame);
    u.member = view->member;
    u.candidate = *candidate;
    u.candidate_state = kCandidateLive;
    push_undo_entry<UndoEntry::UnevaluatedCandidateInstalled>(state, UndoEntry::FrameField{frame});
  }
  const Frame::Unevaluated& u = unevaluated_at(state, frame);
  const CursorRef inner = u.inner_cursor;
  const CursorRef value = u.value_cursor;
  const bool inner_before = cursor_is_accepting(state.slab, inner);
  if (u.kind == 1 && byte == ',' && view->item_just_closed && plan_of(state, u).schema_is_never) {
    // The next item could only be unevaluated, and the subschema refuses every item.
    auto covered = cursor_next_item_covered(state.slab, inner);
    if (!covered) return std::unexpected(covered.error());
    if (*covered == 0) return FrameStep::Reject;
  }
  // The syntax cursor first: one state that reads the value's syntax alone, where the inner
  // cursor may step a tree of branches. A byte it refuses inside the value is refused whatever
  // the inner cursor would say, and that costlier step is spared.
  const bool value_before = cursor_is_accepting(state.slab, value);
  auto value_step = step_journalled(state, value, byte);
  if (!value_step) return std::unexpected(value_step.error());
  const bool value_took = *value_step != kCursorDead;
  if (!value_took && !value_before) return FrameStep::Reject;
  const UnevaluatedPlan& plan = plan_of(state, unevaluated_at(state, frame));
  if (value_took && plan.kind == UnevaluatedKind::Properties && plan.finite_key_scope.has_value()) {
    // A key that can no longer become an admitted, unused name is refused before the inner
    // cursor is asked.
    auto allowed = cursor_key_allowed(state.slab, value, *plan.finite_key_scope);
    if (!allowed) return std::unexpected(allowed.error());
    if (*allowed == 0) return FrameStep::Reject;
  }
  auto inner_step = step_journalled(state, inner, byte);
  if (!inner_step) return std::unexpected(inner_step.error());
  const bool inner_took = *inner_step != kCursorDead;
  if (!inner_took && !inner_before) return FrameStep::Reject;
  if (!value_took) {
    // Both refused the byte: the value ended before it.
    if (inner_took) return FrameStep::Reject;
    return completed(complete_unevaluated_frame(state, frame), FrameStep::Passed);
  }
  if (!inner_took) return FrameStep::Reject;
  const std::uint8_t candidate_state = unevaluated_at(state, frame).candidate_state;
  bool candidate_accepts = false;
  bool candidate_took = false;
  if (candidate_state == kCandidateLive) {
    const CursorRef candidate = unevaluated_at(state, frame).candidate;
    const bool candidate_before = cursor_is_accepting(state.slab, candidate);
    auto stepped = step_journalled(state, candidate, byte);
    if (!stepped) return std::unexpected(stepped.error());
    candidate_took = *stepped != kCursorDead;
    candidate_accepts = candidate_took ? *stepped == kCursorAccepting : candidate_before;
  }
  if (candidate_state != kNoCandidate) {
    if (outside_member(state, unevaluated_at(state, frame))) {
      const bool accepted = candidate_state == kCandidateLive && candidate_accepts;
      if (auto r = decide_unevaluated_member(state, frame, accepted); !r) {
        return std::unexpected(r.error());
      }
    } else if (candidate_state == kCandidateLive && !candidate_took) {
      if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
      push_undo_entry<UndoEntry::UnevaluatedCandidateDead>(state, UndoEntry::FrameField{frame});
      unevaluated_at(state, frame).candidate_state = kCandidateDead;
    }
  }
  auto complete = cursor_value_complete(state.slab, value);
  if (!complete) return std::unexpected(complete.error());
  if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
  if (!*complete) return FrameStep::Consumed;
  return completed(complete_unevaluated_frame(state, frame), FrameStep::Consumed);
}

}  // namespace velquarix
