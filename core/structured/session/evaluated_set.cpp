/*
 * Keeps the evaluated-position sets of object, array and unevaluated frames, and of the root
 * annotation target, behind an AnnotationTarget that `evaluated_set_at` resolves to a reference.
 * Each mutating function reserves a journal entry first, then resolves the target again and
 * journals the old word or representation before writing, so rollback can restore it.
 * `mark_evaluated` moves a set upward from None to Inline to Heap. The root functions give the
 * root target a shape, 1 for an object and 2 for an array.
 */
#include "core/structured/session/evaluated_set.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

// Message passed to internal_fault when a target names a frame of another variant.
constexpr std::string_view kFaultAnnotationTarget = "annotation target has the expected shape";

// Reports a root target already shaped for the other kind as an ActiveValidators error with no
// count.
std::unexpected<StructuredRuntimeError> broken(const SessionState& state) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
}

}  // namespace

// None holds nothing; an Inline word answers only for positions below 64, so a larger p is false
// there.
bool evaluated_contains(const EvaluatedSet& set, std::uint64_t p) noexcept {
  switch (set.kind) {
    case EvaluatedSet::Kind::All:
      return true;
    case EvaluatedSet::Kind::Heap:
      return bit_is_set(set.words, p);
    case EvaluatedSet::Kind::Inline:
      return p < 64 && ((set.word >> p) & 1) != 0;
    case EvaluatedSet::Kind::None:
      break;
  }
  return false;
}

// Both root kinds resolve to the single root_target set, whichever shape it was given.
EvaluatedSet& evaluated_set_at(SessionState& state, const AnnotationTarget& target) {
  switch (target.kind) {
    case AnnotationTarget::Kind::ObjectFrame:
      return object_frame_at(state, target.frame).evaluated;
    case AnnotationTarget::Kind::ArrayFrame:
      return array_frame_at(state, target.frame).evaluated;
    case AnnotationTarget::Kind::Unevaluated: {
      auto* frame = std::get_if<Frame::Unevaluated>(&frame_at(state, target.frame).value);
      if (frame == nullptr) internal_fault(kFaultAnnotationTarget);
      return frame->evaluated;
    }
    case AnnotationTarget::Kind::RootObject:
    case AnnotationTarget::Kind::RootArray:
      break;
  }
  return state.root_target.set;
}

LimitResult<void> mark_evaluated(SessionState& state, const AnnotationTarget& target,
                                 std::uint64_t p) {
  // Positions already present, including every position of an All set, return before any
  // reservation, so a repeated mark journals nothing.
  EvaluatedSet& set = evaluated_set_at(state, target);
  if (evaluated_contains(set, p)) return {};
  // For example, p = 70 gives word 1 and bit 1 << 6.
  const std::uint64_t w = p / 64;
  const std::uint64_t bit = std::uint64_t{1} << (p % 64);
  if ((set.kind == EvaluatedSet::Kind::Heap && w < set.words.size()) ||
      (set.kind == EvaluatedSet::Kind::Inline && p < 64)) {
    if (auto r = reserve_undo(state, 1); !r) return r;
    // The set is resolved again after reserve_undo rather than reusing `set`.
    EvaluatedSet& again = evaluated_set_at(state, target);
    std::uint64_t& word = again.kind == EvaluatedSet::Kind::Heap ? again.words[w] : again.word;
    push_undo_entry<UndoEntry::EvaluatedWord>(state, target, w, word);
    word |= bit;
    return {};
  }
  // A None set gains an Inline word without any charge; its journal entry records 0 bytes.
  if (set.kind == EvaluatedSet::Kind::None && p < 64) {
    if (auto r = reserve_undo(state, 1); !r) return r;
    EvaluatedSet& again = evaluated_set_at(state, target);
    push_undo_entry<UndoEntry::EvaluatedRepresentation>(state, target, std::move(again), 0u);
    again = EvaluatedSet{EvaluatedSet::Kind::Inline, bit, {}};
    return {};
  }
  // A heap array of the smallest power of two of words that holds position p.
  const std::uint64_t n = p < 64 ? 1 : std::bit_ceil(w + 1);
  const std::uint64_t bytes = saturating_mul<std::uint64_t>(8, n);
  // The budget is tested before reserving or allocating, and the charge is taken only after the
  // new words are filled, so an earlier failure leaves the set and meter as they were.
  if (!session_budget_allows(state, bytes)) {
    return limit_error(LimitKind::SessionBytes, saturating_add(state.meter.current, bytes),
                       state.limits.session_bytes);
  }
  if (auto r = reserve_undo(state, 1); !r) return r;
  std::vector<std::uint64_t> words;
  if (!try_resize(words, n, std::uint64_t{0})) {
    return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
  }
  EvaluatedSet& again = evaluated_set_at(state, target);
  if (again.kind == EvaluatedSet::Kind::Inline) {
    words[0] = again.word;
  } else if (again.kind == EvaluatedSet::Kind::Heap) {
    std::copy(again.words.begin(), again.words.end(), words.begin());
  }
  words[w] |= bit;
  if (auto r = charge_session_bytes(state, bytes); !r) return r;
  // The journal keeps the old representation together with the bytes charged, so a rollback can
  // credit them back.
  push_undo_entry<UndoEntry::EvaluatedRepresentation>(state, target, std::move(again), bytes);
  again = EvaluatedSet{EvaluatedSet::Kind::Heap, 0, std::move(words)};
  return {};
}

std::uint64_t evaluated_word(const EvaluatedSet& set, std::uint64_t i) noexcept {
  switch (set.kind) {
    case EvaluatedSet::Kind::All:
      return ~std::uint64_t{0};
    case EvaluatedSet::Kind::Heap:
      return i < set.words.size() ? set.words[i] : 0;
    case EvaluatedSet::Kind::Inline:
      return i == 0 ? set.word : 0;
    case EvaluatedSet::Kind::None:
      break;
  }
  return 0;
}

// An All set is final: this returns early and journals nothing.
LimitResult<void> mark_all_evaluated(SessionState& state, const AnnotationTarget& target) {
  if (evaluated_set_at(state, target).kind == EvaluatedSet::Kind::All) return {};
  if (auto r = reserve_undo(state, 1); !r) return r;
  EvaluatedSet& set = evaluated_set_at(state, target);
  push_undo_entry<UndoEntry::EvaluatedRepresentation>(state, target, std::move(set), 0u);
  set = EvaluatedSet{EvaluatedSet::Kind::All, 0, {}};
  return {};
}

LimitResult<AnnotationTarget::Kind> ensure_root_target(SessionState& state, bool object) {
  const std::uint64_t wanted = object ? 1 : 2;
  const auto kind = object ? AnnotationTarget::Kind::RootObject : AnnotationTarget::Kind::RootArray;
  // A root target of the wanted shape is reused as it stands.
  if (state.root_target.kind == wanted) return kind;
  if (state.root_target.kind != 0) return broken(state);
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  push_undo_entry<UndoEntry::RootAnnotationTarget>(state, std::move(state.root_target));
  state.root_target = RootAnnotation{wanted, EvaluatedSet{}};
  return kind;
}

LimitResult<void> move_annotation_to_root(SessionState& state, bool array) {
  // The journal entry is reserved before frame 0 is inspected. The frame's set is then emptied to
  // None, and the old root target is journalled together with the frame location it was taken
  // from.
  if (auto r = reserve_undo(state, 1); !r) return r;
  if (state.frames.empty()) internal_fault(kFaultFrameIndex);
  EvaluatedSet* set = nullptr;
  AnnotationTarget from{};
  if (array) {
    if (auto* a = std::get_if<Frame::Array>(&state.frames[0].value)) set = &a->evaluated;
    from = AnnotationTarget{AnnotationTarget::Kind::ArrayFrame, 0};
  } else {
    if (auto* o = std::get_if<Frame::Object>(&state.frames[0].value)) set = &o->evaluated;
    from = AnnotationTarget{AnnotationTarget::Kind::ObjectFrame, 0};
  }
  if (set == nullptr) internal_fault(kFaultAnnotationTarget);
  push_undo_entry<UndoEntry::RootAnnotationLocation>(state, std::move(state.root_target), from);
  state.root_target = RootAnnotation{array ? 2u : 1u, std::move(*set)};
  *set = EvaluatedSet{};
  return {};
}

}  // namespace velquarix
