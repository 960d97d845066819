/*
 * Decides whether a session state sits in a lexical context that a byte walk can step through
 * directly, and checks or reserves the undo and key-scratch room such a walk needs.
 * classify_lexical_context reads the top frame into a LexicalContext; exact_walk_budget_check uses
 * it to reserve room for one state. For a walk over several states, incremental_walk_blocked and
 * collect_cursor_contexts recurse through nested states behind cursor handles, sharing one
 * WalkCheck that holds a state budget, a stack of open states, a simulated byte count and the
 * tightest character bound. reserve_walk_capacity then reserves for real what the walk check only
 * simulated.
 */
#include "core/structured/lexical_context.hpp"

#include <algorithm>
#include <bit>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/key_scratch.hpp"
#include "core/structured/object_frame.hpp"
#include "core/structured/undo_log.hpp"

namespace velquarix {
namespace {

// Clamped at zero, so a state that has already consumed its document limit reports no room rather
// than wrapping.
std::uint64_t remaining_document_bytes(const SessionState& state) noexcept {
  return state.limits.document_bytes > state.bytes_consumed
             ? state.limits.document_bytes - state.bytes_consumed
             : 0;
}

// Used to count set bits in alive masks, that is live branches or obligations.
std::uint64_t popcount_words(const std::vector<std::uint64_t>& words) noexcept {
  std::uint64_t n = 0;
  for (const std::uint64_t w : words) n += static_cast<std::uint64_t>(std::popcount(w));
  return n;
}

// The key bytes read so far by the key-reading top frame `index`, or nothing for another frame.
std::optional<std::uint64_t> key_length_of(const SessionState& state, std::uint64_t index) {
  // `index` must be a valid frame index; callers pass the top frame.
  const Frame& frame = state.frames[index];
  if (std::holds_alternative<Frame::Object>(frame.value)) {
    return current_key_bytes(state, index).size();
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
      any != nullptr && any->sub_kind == 5) {
    return current_key_bytes(state, index).size();
  }
  return std::nullopt;
}

// Linear search: a state already on the open stack is being walked, so meeting it again is refused
// rather than entered twice.
bool is_open(const WalkCheck& check, const SessionState& state) noexcept {
  return std::find(check.open, check.open + check.open_count, &state) !=
         check.open + check.open_count;
}

// Simulates growing an array of `length`/`capacity` by `additional` elements of `size` bytes
// against the record's byte budget (check_key_room's step 3); false when it does not fit.
bool simulate_growth(WalkCheck& check, std::uint64_t length, std::uint64_t capacity,
                     std::uint64_t additional, std::uint64_t size) noexcept {
  // Example: length 10, capacity 10, additional 5, size 8, limit 1000, used 900: required 15,
  // minimal 40 fits in the 100 left, room 12, doubled 20, min(20, 22) = 20, grown 20, extra 80, so
  // bytes_used becomes 980.
  const auto required = checked_add(length, additional);
  if (!required) return false;
  // Capacity already covers the request, so nothing is charged.
  if (capacity >= *required) return true;
  const auto minimal = checked_mul(*required - capacity, size);
  // Testing bytes_used against byte_limit first keeps the subtraction from wrapping.
  if (!minimal || check.bytes_used > check.byte_limit ||
      *minimal > check.byte_limit - check.bytes_used) {
    return false;
  }
  // Grows by doubling, but never past what the remaining budget can pay for and never below the
  // required length.
  const std::uint64_t room = (check.byte_limit - check.bytes_used) / size;
  const std::uint64_t doubled = saturating_mul(capacity, std::uint64_t{2});
  const std::uint64_t grown =
      std::max(*required, std::min(doubled, saturating_add(capacity, room)));
  const auto extra = checked_mul(grown - capacity, size);
  if (!extra) return false;
  const auto used = checked_add(check.bytes_used, *extra);
  if (!used) return false;
  check.bytes_used = *used;
  return true;
}

// Pops `state` from the open states on every exit of incremental_walk_blocked.
struct OpenGuard {
  WalkCheck& check;
  bool pushed = false;
  // Lets every early return in incremental_walk_blocked pop the state it pushed.
  ~OpenGuard() {
    if (pushed) --check.open_count;
  }
};

}  // namespace

// True when any frame, or any live slab entry, implies a validator that would also have to see
// each byte.
bool holds_side_validators(const SessionState& state) noexcept {
  for (const Frame& frame : state.frames) {
    switch (frame.value.index()) {
      case frame_kind<Frame::Obligation>():
      case frame_kind<Frame::Combinator>():
      case frame_kind<Frame::Negation>():
      case frame_kind<Frame::Unevaluated>():
        return true;
      case frame_kind<Frame::Object>(): {
        const auto& object = std::get<Frame::Object>(frame.value);
        // An object counts only when it carries obligations or an installed property-name cursor.
        if (object.obligations != nullptr || object.property_names_installed != 0) return true;
        break;
      }
      case frame_kind<Frame::Array>(): {
        const auto& array = std::get<Frame::Array>(frame.value);
        // An array counts only when it has an item validator.
        if (array.item.has_value()) return true;
        break;
      }
      default:
        break;
    }
  }
  // Any live cursor at all: a validator the frames above do not name is still stepped.
  return std::any_of(state.slab.entries.begin(), state.slab.entries.end(),
                     [](const CursorEntry& e) { return e.kind != 2; });
}

// Returns a default context whenever the top frame is not one of the handled kinds or is not at a
// byte boundary.
LexicalContext classify_lexical_context(SessionState& state) {
  LexicalContext context;
  // A dead, completed or frameless state has no context to offer.
  if (state.dead != 0 || state.value_complete != 0 || state.frames.empty()) return context;
  const std::uint64_t remaining = remaining_document_bytes(state);
  const std::uint64_t top = state.frames.size() - 1;
  Frame& frame = state.frames[top];
  // A regular frame is walked through its own automaton from its current state, with no character
  // bound.
  if (const auto* regular = std::get_if<Frame::Regular>(&frame.value)) {
    const auto* plan = state.plan->node(regular->node).as<NodePlan::Regular>();
    if (plan == nullptr) return context;
    return LexicalContext{0, 0, 1, regular->state, &plan->automaton, remaining, regular->node};
  }
  if (const auto* string = std::get_if<Frame::String>(&frame.value)) {
    const auto* plan = state.plan->node(string->node).as<NodePlan::String>();
    // The string must be open and its decoder between characters; otherwise the next byte
    // continues a multi-byte sequence.
    if (plan == nullptr || string->opened == 0 || !string->decoder.is_at_boundary()) {
      return context;
    }
    // A length cap together with a pattern is not classified; a cap alone gives bound 1 with the
    // characters left, e.g. max 10 and 3 read gives 7.
    if (plan->max_length) {
      if (string->char_count > *plan->max_length || plan->pattern) return context;
      return LexicalContext{
          1, *plan->max_length - string->char_count, 0, 0, nullptr, remaining, string->node};
    }
    // Without a length cap, the pattern automaton is carried when present.
    return LexicalContext{0,
                          0,
                          string->pattern_present,
                          string->pattern_state,
                          plan->pattern ? &*plan->pattern : nullptr,
                          remaining,
                          string->node};
  }
  if (auto* object = std::get_if<Frame::Object>(&frame.value)) {
    // Only a key being read, at a character boundary, is a context.
    if (object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
        !object->key_decoder.is_at_boundary()) {
      return context;
    }
    // Only an object open to other names takes any key content: a closed one narrows keys byte by
    // byte, and its probe's "undecided" (too many candidates) does not mean "any".
    const auto* plan = state.plan->node(object->node).as<NodePlan::Object>();
    if (plan == nullptr || plan->additional.mode == AdditionalMode::Closed) return context;
    const std::uint32_t node = object->node;
    const bool key_cursor = object->property_names_installed != 0;
    // Only the result 2 from key_can_continue lets the key take more content here.
    if (key_can_continue(state, top) != 2) return context;
    const std::uint64_t key_length = current_key_bytes(state, top).size();
    // Key room is clamped to zero when the key already meets the key byte limit.
    const std::uint64_t key_room =
        state.limits.key_bytes > key_length ? state.limits.key_bytes - key_length : 0;
    // A key cursor is a side validator: not modelled here yet.
    if (key_cursor) return context;
    // The byte allowance is the smaller of the key room and the document room.
    return LexicalContext{0, 0, 0, 0, nullptr, std::min(key_room, remaining), node};
  }
  return context;
}

// Returns true to decline (no context, too few bytes, side validators, or budgets too small) and
// false only after undo room for `byte_budget` bytes and any key scratch have been reserved.
LimitResult<bool> exact_walk_budget_check(SessionState& state, std::uint64_t byte_budget) {
  const LexicalContext context = classify_lexical_context(state);
  if (context.bound == 2 || remaining_document_bytes(state) < byte_budget) return true;
  if (holds_side_validators(state)) return true;
  const std::uint64_t top = state.frames.size() - 1;
  std::uint64_t factor = 1;
  std::optional<KeyScratchRequest> key_request;
  if (const auto* object = std::get_if<Frame::Object>(&state.frames[top].value)) {
    // Undo entries per byte: one for most frames, two for an object, three when it also has a
    // property-name cursor.
    factor = 2 + (object->property_names_installed != 0 ? 1 : 0);
    if (object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey)) {
      key_request = key_scratch_request(state, top, byte_budget);
      if (!key_request) return true;
    }
  }
  // Example: a budget of 100 bytes with factor 3 needs 300 entries on top of the current undo
  // size; overflow here is an error, exceeding the entry limit only declines.
  const auto n = checked_mul(byte_budget, factor);
  const auto total = n ? checked_add<std::uint64_t>(state.undo.size(), *n) : std::nullopt;
  if (!total) return limit_error(LimitKind::UndoEntries, kNoCount, state.limits.undo_entries);
  if (*total > state.limits.undo_entries) return true;
  auto left = session_budget_left(state);
  if (!left) return std::unexpected(left.error());
  // The undo growth is simulated against the session budget before anything is allocated.
  const GrowthVerdict undo =
      grown_capacity(GrowthRequest{state.undo.size(), state.undo.capacity(), *n, kUndoSlotBytes},
                     state.meter.current, *left);
  if (undo.kind == GrowthVerdict::Kind::OverBudget) return true;
  if (undo.kind == GrowthVerdict::Kind::Overflow) {
    return limit_error(LimitKind::SessionBytes, kNoCount, *left);
  }
  if (key_request) {
    // Example: undo size 50 growing by 300 to 350 against capacity 200 adds 150 slots of bytes,
    // which the key-scratch simulation then counts as already spent.
    const std::uint64_t grown_to = state.undo.size() + undo.value;
    const std::uint64_t undo_extra =
        grown_to > state.undo.capacity() ? (grown_to - state.undo.capacity()) * kUndoSlotBytes : 0;
    const GrowthVerdict key = grown_capacity(
        GrowthRequest{key_request->length, key_request->capacity, key_request->additional, 1},
        saturating_add(state.meter.current, undo_extra), *left);
    if (key.kind != GrowthVerdict::Kind::Fits) return true;
  }
  // Reservation starts only once both simulated growths fit.
  if (auto r = reserve_undo(state, *n); !r) return std::unexpected(r.error());
  if (key_request) {
    if (auto r = lease_key_scratch(state, top, byte_budget); !r) return std::unexpected(r.error());
  }
  return false;
}

// Undo entries a walk of `longest` bytes may push: `b` per byte for the top frame, `d` per byte
// for lower frames, `c` once; e.g. a top combinator with 5 branches, 3 alive, and longest 4 needs
// size + 2 + 12.
std::pair<bool, std::uint64_t> walk_undo_need(const SessionState& state,
                                              std::uint64_t longest) noexcept {
  std::uint64_t b = 1;
  std::uint64_t c = 0;
  std::uint64_t d = 0;
  const std::size_t count = state.frames.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Frame& frame = state.frames[i];
    const bool top = i + 1 == count;
    switch (frame.value.index()) {
      case frame_kind<Frame::Negation>():
        if (top) {
          // A top negation needs two entries per byte while its negated branch is alive, otherwise
          // one per byte plus one more once.
          const bool second = std::get<Frame::Negation>(frame.value).negated_dead == 0;
          b = second ? 2 : 1;
          c = second ? 0 : 1;
        }
        break;
      case frame_kind<Frame::Unevaluated>(): {
        const std::uint64_t u =
            std::get<Frame::Unevaluated>(frame.value).candidate_state == 0 ? 3 : 2;
        if (top) {
          b = u;
        } else {
          // An unevaluated frame below the top still adds its entries for each byte.
          d += u;
        }
        break;
      }
      case frame_kind<Frame::AnyJson>():
        if (top && std::get<Frame::AnyJson>(frame.value).sub_kind == 5) b = 2;
        break;
      case frame_kind<Frame::Object>(): {
        const auto& object = std::get<Frame::Object>(frame.value);
        if (top) b = 2 + (object.property_names_installed != 0 ? 1 : 0);
        // Every live obligation of an object frame at any depth adds one entry per byte.
        if (object.obligations != nullptr) d += popcount_words(object.obligations->alive);
        break;
      }
      case frame_kind<Frame::Obligation>():
        if (top) b = std::get<Frame::Obligation>(frame.value).cursors.size();
        break;
      case frame_kind<Frame::Combinator>():
        if (top) {
          const CombinatorRecord& record = std::get<Frame::Combinator>(frame.value).record;
          b = popcount_words(record.alive);
          c = record.branches.size() > b ? record.branches.size() - b : 0;
        }
        break;
      case frame_kind<Frame::Array>(): {
        const auto& array = std::get<Frame::Array>(frame.value);
        // Only an item whose contains_verdict is 3 adds an entry per byte.
        if (array.item.has_value() && array.item->contains_verdict == 3) ++d;
        break;
      }
      default:
        break;
    }
  }
  const auto per_byte = checked_add(b, d);
  const auto bytes = per_byte ? checked_mul(longest, *per_byte) : std::nullopt;
  const auto base = checked_add<std::uint64_t>(state.undo.size(), c);
  const auto need = bytes && base ? checked_add(*base, *bytes) : std::nullopt;
  // Any overflow yields {false, 0}, which callers treat as a decline or an error.
  if (!need) return {false, 0};
  return {true, *need};
}

bool check_key_room(std::uint64_t longest, const SessionState& state, WalkCheck& check,
                    const KeyScratchRequest& request) noexcept {
  // The room is the key byte limit less the key bytes already read by the top frame, clamped at
  // zero.
  std::uint64_t room = state.limits.key_bytes;
  if (!state.frames.empty()) {
    if (const auto length = key_length_of(state, state.frames.size() - 1)) {
      room = room > *length ? room - *length : 0;
    }
  }
  if (room < longest) return false;
  // Without an active byte budget the scratch must already hold the whole request; with one, its
  // growth is simulated.
  if (!check.byte_budget_active) {
    const auto required = checked_add(request.length, request.additional);
    return required && *required <= request.capacity;
  }
  return simulate_growth(check, request.length, request.capacity, request.additional, 1);
}

bool incremental_walk_blocked(SessionState& state, std::vector<LexicalCursor>& cursors,
                              WalkCheck& check) {
  // Returns true when the walk must decline here; false means the state was classified and any
  // automaton cursor appended.
  const std::uint64_t longest = check.longest_token;
  // Declines when the state budget is spent, the open stack is full, the state is already open,
  // the document cannot hold the longest token, or the state is over its session bytes.
  if (state.dead != 0 || state.value_complete != 0 || check.state_budget == 0 ||
      check.open_count >= kWalkOpenStates || is_open(check, state) ||
      remaining_document_bytes(state) < longest ||
      retained_bytes(state) > state.limits.session_bytes) {
    return true;
  }
  // Side validators would see every settled byte: decline until they can be walked.
  if (holds_side_validators(state)) return true;
  const auto [ok, need] = walk_undo_need(state, longest);
  if (!ok || need > state.limits.undo_entries) return true;
  if (check.byte_budget_active) {
    // With a byte budget the undo growth is simulated and charged; otherwise the existing capacity
    // must already cover the need.
    if (need > state.undo.size() &&
        !simulate_growth(check, state.undo.size(), state.undo.capacity(), need - state.undo.size(),
                         kUndoSlotBytes)) {
      return true;
    }
  } else if (state.undo.capacity() < need) {
    return true;
  }
  if (state.frames.empty()) return true;
  const std::uint64_t top = state.frames.size() - 1;
  Frame& frame = state.frames[top];
  const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
  if (std::holds_alternative<Frame::Object>(frame.value) ||
      (any != nullptr && any->sub_kind == 5)) {
    if (const auto request = key_scratch_request(state, top, longest)) {
      if (!check_key_room(longest, state, check, *request)) return true;
    }
  } else if (any != nullptr && any->sub_kind != 2 && any->sub_kind != 4) {
    if (state.limits.string_bytes < any->byte_count ||
        state.limits.string_bytes - any->byte_count < longest) {
      return true;
    }
  }
  // Each accepted state spends one unit of the shared state budget and stays on the open stack
  // until the guard pops it.
  --check.state_budget;
  check.open[check.open_count++] = &state;
  OpenGuard guard{check, true};

  switch (frame.value.index()) {
    case frame_kind<Frame::Regular>():
    case frame_kind<Frame::String>():
    case frame_kind<Frame::Object>(): {
      // In string mode a string frame with a pattern is declined.
      if (check.string_mode) {
        if (const auto* string = std::get_if<Frame::String>(&frame.value)) {
          const auto* plan = state.plan->node(string->node).as<NodePlan::String>();
          if (plan != nullptr && plan->pattern) return true;
        }
      }
      const LexicalContext context = classify_lexical_context(state);
      if (context.bound == 2) return true;
      if (context.bound == 1) {
        if (check.string_mode || !check.bound_allowed) return true;
        // The tightest bound wins when several states carry a character bound.
        check.char_bound = check.char_bound_present
                               ? std::min(check.char_bound, context.remaining_chars)
                               : context.remaining_chars;
        check.char_bound_present = true;
      }
      if (context.automaton_present != 0) {
        // Growing by one slot may fail; failure declines instead of throwing.
        if (!try_reserve(cursors, cursors.size() + 1)) return true;
        cursors.push_back(LexicalCursor{kLivenessCursor, context.node, context.automaton_state});
      }
      return false;
    }
    case frame_kind<Frame::AnyJson>(): {
      if (any->sub_kind == 5) {
        // An object key read by an AnyJson frame is walkable only in record phase 2 at a decoder
        // boundary.
        if (any->record >= state.any_objects.size()) return true;
        const AnyObjectRecord& record = state.any_objects[any->record];
        return record.phase != 2 || !record.key_decoder.is_at_boundary();
      }
      // Inside a string of any content, between characters: its bytes only meet the string
      // limit checked above. Scalars, numbers and arrays are not lexical contexts.
      return any->sub_kind != 3 || any->pending != 0 || !any->decoder.is_at_boundary();
    }
    default:
      // Number, string-enum and array frames; the side-validator frames were declined above.
      return true;
  }
}

// Walks each handle: a stale handle or free slot declines, a nested state is checked recursively,
// and an automaton cursor is appended with its node and state; each handle spends one unit of the
// state budget.
bool collect_cursor_contexts(SessionState& state, std::span<const CursorRef> handles,
                             std::vector<LexicalCursor>& cursors, WalkCheck& check) {
  const CursorSlab& slab = state.slab;
  for (const CursorRef handle : handles) {
    if (check.state_budget == 0) return true;
    --check.state_budget;
    if (handle.slot >= slab.entries.size() || handle.slot >= slab.generations.size() ||
        slab.generations[handle.slot] != handle.generation) {
      return true;
    }
    const CursorEntry& entry = slab.entries[handle.slot];
    if (entry.kind == 1) {
      if (entry.first >= slab.nested.size() || slab.nested[entry.first] == nullptr) return true;
      if (incremental_walk_blocked(*slab.nested[entry.first], cursors, check)) return true;
    } else if (entry.kind == 0) {
      if (cursors.size() == cursors.capacity()) {
        // Grows by doubling, with at least four slots, so repeated appends stay amortised.
        const std::size_t grown =
            std::max({2 * cursors.capacity(), cursors.size() + 1, std::size_t{4}});
        if (!try_reserve(cursors, grown)) return true;
      }
      cursors.push_back(LexicalCursor{kLivenessCursor, entry.first, entry.second});
    } else {
      return true;
    }
  }
  return false;
}

// Performs the reservations incremental_walk_blocked only simulated, and returns errors instead of
// declining; it pushes the state on the open stack so recursion through it is refused.
LimitResult<void> reserve_walk_capacity(SessionState& state, WalkCheck& check) {
  if (check.state_budget == 0 || check.open_count >= kWalkOpenStates || is_open(check, state)) {
    return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
  }
  --check.state_budget;
  check.open[check.open_count++] = &state;
  // Every failure pops the state and drops key-scratch copies, so no partial lease is left behind.
  const auto fail = [&](StructuredRuntimeError error) -> LimitResult<void> {
    --check.open_count;
    drop_key_scratch_copies(state);
    return std::unexpected(error);
  };
  const auto [ok, need] = walk_undo_need(state, check.longest_token);
  if (!ok) {
    return fail(
        StructuredRuntimeError{LimitKind::UndoEntries, kNoCount, state.limits.undo_entries});
  }
  // Only the shortfall beyond the current undo size is reserved.
  if (need > state.undo.size()) {
    if (auto r = reserve_undo(state, need - state.undo.size()); !r) return fail(r.error());
  }
  if (!state.frames.empty()) {
    const std::uint64_t top = state.frames.size() - 1;
    const Frame& frame = state.frames[top];
    const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
    const auto* object = std::get_if<Frame::Object>(&frame.value);
    // Keys are read either by an object frame in its key phase or by an AnyJson frame whose object
    // record is in phase 2.
    const bool in_key =
        (object != nullptr &&
         object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey)) ||
        (any != nullptr && any->sub_kind == 5 && any->record < state.any_objects.size() &&
         state.any_objects[any->record].phase == 2);
    if (in_key) {
      if (auto r = lease_key_scratch(state, top, check.longest_token); !r) return fail(r.error());
    }
  }
  // The owned cursors would get their nested budgets here; a state holding any was declined by
  // incremental_walk_blocked, so none is reserved for.
  if (holds_side_validators(state)) {
    return fail(StructuredRuntimeError{LimitKind::ActiveValidators, kNoCount,
                                       state.limits.active_validators});
  }
  // Success pops the state too, so the open stack is balanced on every path.
  --check.open_count;
  return {};
}

}  // namespace velquarix
