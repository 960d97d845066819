/*
 * Answers questions about one cursor of a slab: which positions its value evaluated, whether it
 * accepts, is complete or can go on, what kind of value it is reading, and whether a number under
 * it can still become a non-number. Each query first resolves the handle with target_of, into an
 * automaton cursor or a nested state. A nested state whose only frame is a combinator is answered
 * by recursing into that frame's live branches in its own slab. A stale handle, a vacant nested
 * state or a branch that must accept but does not comes back as an ActiveValidators limit error,
 * not a fault.
 */
#include "core/structured/session/cursor_queries.hpp"

#include <algorithm>

#include "core/structured/plan/string_plan.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/plan/value_cover.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {
namespace {

// Raised when the node of an array frame in phase 2 has no array plan.
constexpr std::string_view kFaultArrayPlan =
    "internal error: entered unreachable code: expected an array plan";

// The plan's active-validator limit is reported in every handle error; 0 stands in when the slab
// has no plan.
std::uint64_t active_limit(const CursorSlab& slab) noexcept {
  return slab.plan != nullptr ? slab.plan->limits.active_validators : 0;
}

// A cursor query has no count to report, so the error carries kNoCount beside the limit.
std::unexpected<StructuredRuntimeError> invalid(const CursorSlab& slab) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, active_limit(slab));
}

// What a query reads: an automaton cursor (state null) or a nested state; an error for an
// invalid handle or a vacant nested state.
struct Target {
  const CursorEntry* entry = nullptr;
  const SessionState* state = nullptr;
};

// Entry kind 0 is an automaton cursor, which has no nested state; any other kind must resolve to a
// nested state or the handle is an error.
LimitResult<Target> target_of(const CursorSlab& slab, CursorRef cursor) {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr) return invalid(slab);
  if (entry->kind == 0) return Target{entry, nullptr};
  const SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr) return invalid(slab);
  return Target{entry, state};
}

// An accepting branch's target; a branch that is not accepting is ActiveValidators.
LimitResult<Target> accepting_target(const CursorSlab& slab, CursorRef cursor) {
  // Validity is checked before acceptance, so a stale cursor and a non-accepting one both give the
  // same error.
  auto target = target_of(slab, cursor);
  if (!target) return target;
  if (!cursor_is_accepting(slab, cursor)) return invalid(slab);
  return target;
}

// The record of a nested state whose only frame is a combinator frame, or null.
const CombinatorRecord* only_combinator(const SessionState& state) noexcept {
  // A state with more frames is inside a container under the combinator, so its branches do not
  // describe the whole value.
  if (state.frames.size() != 1) return nullptr;
  const auto* frame = std::get_if<Frame::Combinator>(&state.frames.front().value);
  return frame != nullptr ? &frame->record : nullptr;
}

// The live branches of `record` that are valid and accepting, in branch order.
template <class F>
LimitResult<void> each_accepting_branch(const CombinatorRecord& record, const CursorSlab& slab,
                                        F&& f) {
  // Skips dead, stale and non-accepting branches; the first error from `f` stops the walk and is
  // returned as is.
  for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    const CursorRef branch = record.branches[i];
    if (live_cursor_entry(slab, branch) == nullptr || !cursor_is_accepting(slab, branch)) continue;
    if (auto r = f(branch); !r) return r;
  }
  return {};
}


}  // namespace

// An automaton cursor gives the default extent, with no positions. A nested state with a root
// object or array target reports that set's size, while a lone combinator merges its accepting
// branches. For example, an object branch of 2 words and an object branch of 3 words give an
// object extent of 3 words, and `all` is set if any branch has it.
LimitResult<AnnotationExtent> annotation_extent(const CursorSlab& slab, CursorRef cursor) {
  auto target = accepting_target(slab, cursor);
  if (!target) return std::unexpected(target.error());
  AnnotationExtent out;
  if (target->state == nullptr) return out;
  const SessionState& state = *target->state;
  if (state.root_target.kind != 0) {
    const EvaluatedSet& set = state.root_target.set;
    // Root target kind 1 is an object; any other non-zero kind is read as an array.
    out.kind = state.root_target.kind == 1 ? AnnotationExtent::kObject : AnnotationExtent::kArray;
    // An inline set is one word, a heap set has one word per stored word, and an `All` set has no
    // words because `all` already says everything.
    out.words = set.kind == EvaluatedSet::Kind::Inline ? 1
                : set.kind == EvaluatedSet::Kind::Heap ? set.words.size()
                                                       : 0;
    out.all = set.kind == EvaluatedSet::Kind::All;
    return out;
  }
  const CombinatorRecord* record = only_combinator(state);
  if (record == nullptr) return out;
  bool mixed = false;
  auto r = each_accepting_branch(*record, state.slab, [&](CursorRef branch) -> LimitResult<void> {
    auto inner = annotation_extent(state.slab, branch);
    if (!inner) return std::unexpected(inner.error());
    if (inner->kind == AnnotationExtent::kNothing) return {};
    if (out.kind == AnnotationExtent::kNothing) {
      out.kind = inner->kind;
    } else if (out.kind != inner->kind) {
      mixed = true;
    }
    out.words = std::max(out.words, inner->words);
    out.all = out.all || inner->all;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // Branches that disagree on object or array give no extent, so merge_cursor_annotation adds
  // nothing for them, whatever words were collected.
  if (mixed) out.kind = AnnotationExtent::kNothing;
  return out;
}

// Word `index` of the evaluated positions. It comes from the root target's set, or is the OR of
// that word over every accepting branch of a lone combinator. An automaton cursor or any other
// nested state gives 0.
LimitResult<std::uint64_t> annotation_word(const CursorSlab& slab, CursorRef cursor,
                                           std::uint64_t index) {
  auto target = accepting_target(slab, cursor);
  if (!target) return std::unexpected(target.error());
  if (target->state == nullptr) return std::uint64_t{0};
  const SessionState& state = *target->state;
  if (state.root_target.kind != 0) return evaluated_word(state.root_target.set, index);
  const CombinatorRecord* record = only_combinator(state);
  if (record == nullptr) return std::uint64_t{0};
  std::uint64_t word = 0;
  auto r = each_accepting_branch(*record, state.slab, [&](CursorRef branch) -> LimitResult<void> {
    auto inner = annotation_word(state.slab, branch, index);
    if (!inner) return std::unexpected(inner.error());
    word |= *inner;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return word;
}

// Copies the positions the cursor evaluated into `target`. An extent of the other container kind
// is dropped without error, and an `all` extent marks everything at once. Otherwise each set bit
// of word i marks position i*64 plus the bit's index. For example, word 1 holding 0b101 marks
// positions 64 and 66.
LimitResult<void> merge_cursor_annotation(SessionState& state, AnnotationTarget target,
                                          CursorRef cursor) {
  auto extent = annotation_extent(state.slab, cursor);
  if (!extent) return std::unexpected(extent.error());
  if (extent->kind == AnnotationExtent::kNothing) return {};
  const bool object_target = target.kind == AnnotationTarget::Kind::ObjectFrame ||
                             target.kind == AnnotationTarget::Kind::RootObject;
  if ((extent->kind == AnnotationExtent::kObject) != object_target) return {};
  if (extent->all) return mark_all_evaluated(state, target);
  // Positions are 32-bit: a word past 2^32 / 64 that holds a bit cannot be addressed.
  constexpr std::uint64_t kLastWord = 67'108'863;
  for (std::uint64_t i = 0; i < extent->words; ++i) {
    auto word = annotation_word(state.slab, cursor, i);
    if (!word) return std::unexpected(word.error());
    if (*word != 0 && i > kLastWord) return invalid(state.slab);
    // `bits & (bits - 1)` clears the lowest set bit, and countr_zero names it, so each set bit is
    // visited once in rising order.
    for (std::uint64_t bits = *word; bits != 0; bits &= bits - 1) {
      const std::uint64_t position = i * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      if (auto r = mark_evaluated(state, target, position); !r) return r;
    }
  }
  return {};
}

// Whether the cursor's accepted value evaluated `position` of an array (`array` true) or object.
// The root target must be of the matching kind: 2 for arrays, 1 for objects. An automaton cursor,
// or a nested state with no such target and no lone combinator, answers false.
LimitResult<bool> cursor_accepts(const CursorSlab& slab, CursorRef cursor, bool array,
                                 std::uint64_t position) {
  auto target = accepting_target(slab, cursor);
  if (!target) return std::unexpected(target.error());
  if (target->state == nullptr) return false;
  const SessionState& state = *target->state;
  if (state.root_target.kind == (array ? 2u : 1u)) {
    return evaluated_contains(state.root_target.set, position);
  }
  const CombinatorRecord* record = only_combinator(state);
  if (record == nullptr) return false;
  bool found = false;
  // A found position stops the walk through the error road, which is then discarded.
  auto r = each_accepting_branch(*record, state.slab, [&](CursorRef branch) -> LimitResult<void> {
    // Branches after the first hit are still visited by the walk, but they return at once without
    // being queried.
    if (found) return {};
    auto inner = cursor_accepts(state.slab, branch, array, position);
    if (!inner) return std::unexpected(inner.error());
    found = *inner;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

// Moves `range.start` forward until it finds a position that neither the inner cursor's schema nor
// the frame's own set evaluated, and returns true after stepping past it. A later call therefore
// resumes at the next position. A query error counts as not evaluated. For example, with range
// [3,5), position 3 evaluated and 4 not, it returns true with start 5.
bool any_unevaluated_cursor_accepts(UnevaluatedRange& range, const CursorSlab& slab,
                                    const Frame::Unevaluated& frame) {
  const bool array = frame.kind == 1;
  while (range.start < range.end) {
    const std::uint64_t i = range.start++;
    auto by_schema = cursor_accepts(slab, frame.inner_cursor, array, i);
    if (by_schema && *by_schema) continue;
    if (evaluated_contains(frame.evaluated, i)) continue;
    return true;
  }
  return false;
}

// Only nested states can hold containers, so an automaton cursor is an error here. More than one
// frame in an incomplete value means something is open above the value's bottom frame.
LimitResult<bool> cursor_has_open_container(const CursorSlab& slab, CursorRef cursor) {
  auto target = target_of(slab, cursor);
  if (!target) return std::unexpected(target.error());
  if (target->state == nullptr) return invalid(slab);
  return target->state->value_complete == 0 && target->state->frames.size() > 1;
}

// An automaton cursor is never reported complete here.
LimitResult<bool> cursor_value_complete(const CursorSlab& slab, CursorRef cursor) {
  auto target = target_of(slab, cursor);
  if (!target) return std::unexpected(target.error());
  return target->state != nullptr && target->state->value_complete != 0;
}

// 0 means no class known: an automaton cursor, a completed value, or a bottom frame that is not an
// any-JSON frame. Sub-kinds 3 to 5 are containers and strings; any other sub-kind falls through to
// the scalar lexer.
LimitResult<std::uint8_t> cursor_value_class(const CursorSlab& slab, CursorRef cursor) {
  auto target = target_of(slab, cursor);
  if (!target) return std::unexpected(target.error());
  const SessionState* state = target->state;
  if (state == nullptr || state->frames.empty() || state->value_complete != 0) return 0;
  const auto* any = std::get_if<Frame::AnyJson>(&state->frames.front().value);
  if (any == nullptr) return 0;
  switch (any->sub_kind) {
    case 3:
      return kValueString;
    case 4:
      return kValueArray;
    case 5:
      return kValueObject;
    default:
      break;
  }
  // A scalar: a literal in progress (its rest is fixed) or a number; a finished literal no longer
  // says which it was.
  switch (any->lexer_kind) {
    case 1:
      return kValueTrue;
    case 2:
      return kValueFalse;
    case 3:
      return kValueNull;
    case 4:
      return kValueNumber;
    default:
      return 0;
  }
}

// Only a state whose single frame is an any-JSON object with an in-range record can answer. The
// key decoder must sit at a boundary and the key state must be 2 or 3. The first field is 0 for
// state 2 and 1 for state 3, paired with the key bytes gathered at depth 0.
LimitResult<std::optional<CursorObjectKey>> cursor_any_object_key(const CursorSlab& slab,
                                                                  CursorRef cursor) {
  auto target = target_of(slab, cursor);
  if (!target) return std::unexpected(target.error());
  const SessionState* state = target->state;
  std::optional<CursorObjectKey> none;
  if (state == nullptr || state->frames.size() != 1) return none;
  const auto* any = std::get_if<Frame::AnyJson>(&state->frames.front().value);
  if (any == nullptr || any->sub_kind != 5 || any->record >= state->any_objects.size()) {
    return none;
  }
  const AnyObjectRecord& record = state->any_objects[any->record];
  if (!record.key_decoder.is_at_boundary()) return none;
  if (record.key_state != 2 && record.key_state != 3) return none;
  return std::optional<CursorObjectKey>(CursorObjectKey{
      static_cast<std::uint8_t>(record.key_state == 2 ? 0 : 1), current_key_bytes(*state, 0)});
}

// Three answers: 1 the next array item is evaluated, 0 it is not, 2 the question does not apply.
// For a lone combinator, any live branch answering 1 wins and ends the loop; otherwise any 2 wins
// over 0. So the answers 0, 2, 0 give 2, and no live valid branch gives 2.
LimitResult<std::uint8_t> cursor_next_item_covered(const CursorSlab& slab, CursorRef cursor) {
  auto target = target_of(slab, cursor);
  if (!target) return std::unexpected(target.error());
  const SessionState* state = target->state;
  constexpr std::uint8_t kNotApplicable = 2;
  if (state == nullptr || state->frames.empty()) return kNotApplicable;
  if (const CombinatorRecord* record = only_combinator(*state)) {
    // The branches still live: some that evaluates the item is enough, and one that cannot tell
    // leaves the answer open; 0 only when every live branch answers 0.
    std::uint8_t answer = 0;
    bool any = false;
    for (std::uint64_t i = 0; i < record->branches.size() && answer != 1; ++i) {
      if (!bit_is_set(record->alive, i) ||
          live_cursor_entry(state->slab, record->branches[i]) == nullptr) {
        continue;
      }
      auto branch = cursor_next_item_covered(state->slab, record->branches[i]);
      if (!branch) return std::unexpected(branch.error());
      any = true;
      if (*branch == 1 || (*branch == kNotApplicable && answer == 0)) answer = *branch;
    }
    return any ? answer : kNotApplicable;
  }
  const auto* array = std::get_if<Frame::Array>(&state->frames.front().value);
  // Only an array frame in phase 2 is asked about its next item.
  if (array == nullptr || array->phase != 2) return kNotApplicable;
  const auto* plan = state->plan->node(array->node).as<NodePlan::Array>();
  if (plan == nullptr) internal_fault(kFaultArrayPlan);
  // A prefix item still ahead, or an `items` keyword, evaluates the next item. Without either,
  // only `contains` can: not at all once max_contains is reached, and not under a False policy.
  if (array->item_count < plan->prefix.size() || plan->items_keyword) return std::uint8_t{1};
  if (!plan->contains.has_value()) return std::uint8_t{0};
  const ContainsPlan& contains = *plan->contains;
  if (contains.max_contains.has_value() && array->contains_count == *contains.max_contains) {
    return std::uint8_t{0};
  }
  return static_cast<std::uint8_t>(contains.policy != ContainsPolicy::False ? 1 : 0);
}

// The item index of a state whose single frame is an any-JSON array (sub-kind 4) with item_flag 1;
// none otherwise.
LimitResult<std::optional<std::uint32_t>> cursor_any_array_item(const CursorSlab& slab,
                                                                CursorRef cursor) {
  auto target = target_of(slab, cursor);
  if (!target) return std::unexpected(target.error());
  const SessionState* state = target->state;
  std::optional<std::uint32_t> none;
  if (state == nullptr || state->frames.size() != 1) return none;
  const auto* any = std::get_if<Frame::AnyJson>(&state->frames.front().value);
  if (any == nullptr || any->sub_kind != 4 || any->item_flag != 1) return none;
  return std::optional<std::uint32_t>(any->item_index);
}

// A complete, dead or empty state takes nothing more, and two or more frames mean an open
// container that still needs bytes. A single frame decides for itself. A string enum must be
// opened and still be able to finish or extend a literal. A combinator needs one live branch that
// can continue, and negation and unevaluated frames ask their value cursor. Frame kinds not listed
// are taken to continue.
bool nested_can_take_value_byte(const SessionState& state) noexcept {
  if (state.value_complete != 0 || state.dead != 0 || state.frames.empty()) return false;
  if (state.frames.size() >= 2) return true;
  const Frame& frame = state.frames.front();
  if (const auto* regular = std::get_if<Frame::Regular>(&frame.value)) {
    return continues_with_value_byte(regular_dfa_of(*state.plan, regular->node), regular->state);
  }
  if (const auto* strings = std::get_if<Frame::StringEnum>(&frame.value)) {
    const auto* plan = state.plan->node(strings->node).as<NodePlan::StringEnum>();
    if (plan == nullptr || strings->opened == 0) return false;
    return enum_literal_complete(*plan, strings->low, strings->high, strings->position) ||
           enum_literal_continues(*plan, strings->low, strings->high, strings->position);
  }
  if (const auto* combinator = std::get_if<Frame::Combinator>(&frame.value)) {
    const CombinatorRecord& record = combinator->record;
    for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
      if (bit_is_set(record.alive, i) &&
          cursor_can_take_value_byte(state.slab, record.branches[i])) {
        return true;
      }
    }
    return false;
  }
  if (const auto* negation = std::get_if<Frame::Negation>(&frame.value)) {
    return cursor_can_take_value_byte(state.slab, negation->value_cursor);
  }
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&frame.value)) {
    return cursor_can_take_value_byte(state.slab, unevaluated->value_cursor);
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&frame.value)) {
    // A finished literal takes nothing more (lexer kind 5, any_frame.hpp).
    return !(any->sub_kind == 2 && any->lexer_kind == 5);
  }
  return true;
}

// A state goes on if it can take another value byte or already accepts what it has read.
bool nested_goes_on(const SessionState& state) noexcept {
  return nested_can_take_value_byte(state) || state.accepting != 0;
}

namespace {

// Whether every completion of the value under `cursor` is a number the frame accepts. Past
// kNumberEscapeDepth levels of nesting the answer is false, so recursion stays bounded. Automaton
// cursors, completed values and multi-frame states also answer false.
bool number_cannot_escape(const CursorSlab& slab, CursorRef cursor, int depth) noexcept {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr || entry->kind == 0 || depth > kNumberEscapeDepth) return false;
  const SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr || state->frames.size() != 1 || state->value_complete != 0) return false;
  const auto& value = state->frames.front().value;
  if (const auto* number = std::get_if<Frame::Number>(&value)) {
    // Before its first byte (whitespace before the value) the value may still become anything
    // else: a string, an array the number frame refuses. Only a begun number's completions are all
    // numbers.
    return number->lexer.started &&
           !number_prefix_escapes(number->lexer, number_plan_of(*state->plan, number->node));
  }
  // An anyOf matches every completion when one live branch does; an allOf when all do (a number
  // under `minimum` alone is an anyOf of the other kinds and a number plan).
  const auto* combinator = std::get_if<Frame::Combinator>(&value);
  if (combinator == nullptr) return false;
  const CombinatorRecord& record = combinator->record;
  // Modes other than 0 and 1 are not analysed and answer false.
  if (record.mode != 0 && record.mode != 1) return false;
  // Mode 1 needs one live covering branch, and mode 0 needs every branch both alive and covering.
  // With mode 0, the branches covering then dead give false.
  for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
    const bool alive = bit_is_set(record.alive, i);
    const bool covers = alive && number_cannot_escape(state->slab, record.branches[i], depth + 1);
    if (record.mode == 1 && covers) return true;
    if (record.mode == 0 && !covers) return false;
  }
  // Reaching here in mode 0 means every branch covered, but an empty branch list covers nothing;
  // mode 1 found no covering branch.
  return record.mode == 0 && !record.branches.empty();
}

}  // namespace

// Starts the bounded recursion at depth 0.
bool cursor_number_cannot_escape(const CursorSlab& slab, CursorRef cursor) noexcept {
  return number_cannot_escape(slab, cursor, 0);
}

}  // namespace velquarix
