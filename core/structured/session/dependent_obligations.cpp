/*
 * Keeps the dependent-schema obligations of an object frame: one owned cursor per entry of the
 * plan's `dependent_schemas`, indexed the same way in `cursors` and in the `alive`, `held` and
 * `triggered` bit words. `object_frame_with_obligations` charges and installs them when the frame
 * is built. `feed_dependent_obligations` then steps every alive cursor with each byte, dropping
 * the ones that refuse it. `note_dependent_trigger` marks an obligation triggered when the current
 * key names it. `dependent_obligations_unmet` and `merge_dependent_annotations` read the triggered
 * and alive bits together when the object ends. Each bit change pushes an undo entry, so a refused
 * byte's rollback can put it back.
 */
#include "core/structured/session/dependent_obligations.hpp"

#include <bit>
#include <string_view>

#include "core/primitives/bit_count.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/detail/plan_ir_views.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kRecordBaseBytes = 128;
constexpr std::uint64_t kRecordMarkBytes = 56;

// ActiveValidators with no observed count, also used when the plan or frame does not match what
// the obligations expect.
std::unexpected<StructuredRuntimeError> no_validator(const SessionState& state) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
}

}  // namespace

LimitResult<std::optional<BuiltFrame>> object_frame_with_obligations(
    SessionState& state, NodeId node, std::uint32_t arena_text_len,
    std::uint32_t arena_span_count) {
  const ObjectPlan* plan = object_plan_of(*state.plan, node);
  if (plan == nullptr) return no_validator(state);
  const std::uint64_t n = plan->dependent_schemas.size();
  // Checks that there are validators for all n cursors before anything is allocated or charged.
  if (auto r = validators_available(state, n); !r) return std::unexpected(r.error());
  const std::uint64_t words = detail::bit_words(n);
  auto record = std::unique_ptr<ObligationsRecord>(new (std::nothrow) ObligationsRecord());
  const auto refused = [&state] {
    return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
  };
  // An allocation failure is reported as SessionBytes against the session's own budget.
  if (record == nullptr || !try_reserve(record->cursors, n) ||
      !try_resize(record->alive, words, std::uint64_t{0}) ||
      !try_resize(record->held, words, std::uint64_t{0}) ||
      !try_resize(record->triggered, words, std::uint64_t{0}) || !try_reserve(record->marks, n)) {
    return refused();
  }
  // The first n bits are set: every obligation starts alive, and its bit in `held` is set as well.
  fill_low_bits(record->alive, n);
  fill_low_bits(record->held, n);
  // Computed as 128 + 8n + 24 per bit word + 56 per reserved mark, saturating. For example, n = 3
  // with one bit word and a mark capacity of 3 gives 128 + 24 + 24 + 168 = 344.
  const std::uint64_t charge = saturating_add(
      saturating_add(kRecordBaseBytes, saturating_mul<std::uint64_t>(8, n)),
      saturating_add(saturating_mul<std::uint64_t>(24, words),
                     saturating_mul(kRecordMarkBytes, std::uint64_t{record->marks.capacity()})));
  // A saturated charge cannot be represented in the meter, so it is refused outright.
  if (charge == kNoCount) return refused();
  auto built = build_plain_frame(*state.plan, node, arena_text_len, arena_span_count);
  if (!built) return std::unexpected(built.error());
  if (!built->has_value()) return no_validator(state);
  BuiltFrame& frame = **built;
  const std::uint64_t total = saturating_add(charge, frame.charge);
  // The record and the frame together must fit before anything is charged.
  if (!session_budget_allows(state, total)) {
    return limit_error(LimitKind::SessionBytes, saturating_add(retained_bytes(state), total),
                       state.limits.session_bytes);
  }
  // The depth is taken before charging, so its failure leaves the meter untouched.
  const auto depth = frame_push_depth(state);
  if (!depth) return std::unexpected(depth.error());
  if (auto r = charge_session_bytes(state, total); !r) return std::unexpected(r.error());
  for (const NodeId dependent : plan->dependent_schemas) {
    auto installed = install_candidate(state, dependent, *depth + 1);
    // Rolls back in reverse install order and credits the whole charge, leaving the slab and the
    // meter as they were before the call.
    if (!installed) {
      for (auto it = record->cursors.rbegin(); it != record->cursors.rend(); ++it) {
        release_owned_cursor(state, *it);
      }
      credit_session_bytes(state, total);
      return std::unexpected(installed.error());
    }
    record->cursors.push_back(*installed);  // within the reserved capacity
  }
  record->charged = charge;
  std::get<Frame::Object>(frame.frame.value).obligations = std::move(record);
  // The pusher charges the plain frame's own bytes again; the record's stay charged.
  credit_session_bytes(state, frame.charge);
  return std::move(*built);
}

LimitResult<void> feed_dependent_obligations(SessionState& state, std::uint64_t frame,
                                             std::uint8_t byte) {
  // The byte goes to every object frame up to and including `frame`; the upper bound is clamped to
  // the number of frames.
  const std::uint64_t end = std::min<std::uint64_t>(frame + 1, state.frames.size());
  for (std::uint64_t i = 0; i < end; ++i) {
    auto* object = std::get_if<Frame::Object>(&state.frames[i].value);
    if (object == nullptr || object->obligations == nullptr) continue;
    // The record lives on the heap: stepping nested states leaves it where it is.
    ObligationsRecord& record = *object->obligations;
    std::uint64_t live = 0;
    for (const std::uint64_t word : record.alive) live += bit_count(word);
    // One undo entry per live cursor is reserved up front, so a failure comes before any cursor
    // has moved.
    if (auto r = reserve_undo(state, live); !r) return r;
    record.marks.clear();
    bool lost_triggered = false;
    for (std::uint64_t d = 0; d < record.cursors.size(); ++d) {
      if (!bit_is_set(record.alive, d)) continue;
      const CursorRef cursor = record.cursors[d];
      auto mark = snapshot_cursor(state.slab, cursor);
      if (!mark) return std::unexpected(mark.error());
      // Capacity for every obligation was reserved with the record: no allocation.
      record.marks.push_back(PendingBranchMark{*mark, cursor, static_cast<std::uint32_t>(d)});
      auto outcome = step_cursor(state, cursor, byte);
      if (!outcome) return std::unexpected(outcome.error());
      // A refusing cursor is put back to its mark and its alive bit is cleared. It is then held
      // dead for the token in flight, with an undo entry to set the bit again.
      if (*outcome == kCursorDead) {
        if (auto r = restore_cursor(state.slab, cursor, *mark); !r) return r;
        record.alive[d / 64] &= ~(std::uint64_t{1} << (d % 64));
        push_undo_entry<UndoEntry::DependentBitSet>(state, UndoEntry::FrameField{i},
                                                    static_cast<std::uint32_t>(d));
        hold_cursor(state.slab, cursor);
        // Only a triggered obligation dying makes the document dead; an untriggered one may simply
        // never be needed.
        lost_triggered = lost_triggered || bit_is_set(record.triggered, d);
      } else {
        push_undo_entry<UndoEntry::DependentCursorMark>(state,
                                                        UndoEntry::CursorRestore{cursor, *mark});
      }
    }
    record.marks.clear();
    // No continuation can satisfy that dependent schema any more: the byte stepper refuses the
    // byte and its rollback clears the flag again.
    if (lost_triggered) state.dead = 1;
  }
  return {};
}

// Returns true when the key names no dependent schema. Otherwise it returns whether that
// dependent's cursor is still alive, after setting its triggered bit once, with an undo entry.
LimitResult<bool> note_dependent_trigger(SessionState& state, std::uint64_t frame) {
  Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = object_plan_at(state, frame);
  if (plan.dependent_schemas.empty()) return true;
  const std::span<const std::uint8_t> key = current_key_bytes(state, frame);
  const auto d = plan.dependent_triggers.find(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!d) return true;
  // A dependent index with no matching cursor means the record does not fit the plan.
  if (object.obligations == nullptr || *d >= object.obligations->cursors.size()) {
    return no_validator(state);
  }
  ObligationsRecord& record = *object.obligations;
  if (!bit_is_set(record.triggered, *d)) {
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::DependentBitClear>(state, UndoEntry::FrameField{frame}, *d);
    record.triggered[*d / 64] |= std::uint64_t{1} << (*d % 64);
  }
  return bit_is_set(record.alive, *d);
}

// An obligation is unmet only when it was triggered and its cursor either died or is not
// accepting.
bool dependent_obligations_unmet(const CursorSlab& slab, const ObligationsRecord& record) noexcept {
  for (std::uint64_t d = 0; d < record.cursors.size(); ++d) {
    if (!bit_is_set(record.triggered, d)) continue;
    if (!bit_is_set(record.alive, d) || !cursor_is_accepting(slab, record.cursors[d])) return true;
  }
  return false;
}

LimitResult<void> merge_dependent_annotations(SessionState& state, std::uint64_t frame) {
  const AnnotationTarget target{AnnotationTarget::Kind::ObjectFrame, frame};
  // The frame is looked up again on every pass, since `merge_cursor_annotation` takes the whole
  // state and no reference is kept across it.
  for (std::uint64_t d = 0;; ++d) {
    const Frame::Object& object = object_frame_at(state, frame);
    if (object.obligations == nullptr || d >= object.obligations->cursors.size()) return {};
    const ObligationsRecord& record = *object.obligations;
    if (!bit_is_set(record.triggered, d) || !bit_is_set(record.alive, d)) continue;
    if (auto r = merge_cursor_annotation(state, target, record.cursors[d]); !r) return r;
  }
}

}  // namespace velquarix
