#include "core/structured/mask/lexical_context.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <new>

#include "core/primitives/bit_count.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

std::uint64_t remaining_document_bytes(const SessionState& state) noexcept {
  return state.limits.document_bytes > state.bytes_consumed
             ? state.limits.document_bytes - state.bytes_consumed
             : 0;
}

// The key bytes read so far by the key-reading top frame `index`, or nothing for another frame.
std::optional<std::uint64_t> key_length_of(const SessionState& state, std::uint64_t index) {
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

bool is_open(const WalkCheck& check, const SessionState& state) noexcept {
  return std::find(check.open, check.open + check.open_count, &state) !=
         check.open + check.open_count;
}

// Simulates growing an array of `length`/`capacity` by `additional` elements of `size` bytes
// against the record's byte budget (check_key_room's step 3); false when it does not fit.
bool simulate_growth(WalkCheck& check, std::uint64_t length, std::uint64_t capacity,
                     std::uint64_t additional, std::uint64_t size) noexcept {
  const auto required = checked_add(length, additional);
  if (!required) return false;
  if (capacity >= *required) return true;
  const auto minimal = checked_mul(*required - capacity, size);
  if (!minimal || check.bytes_used > check.byte_limit ||
      *minimal > check.byte_limit - check.bytes_used) {
    return false;
  }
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
  ~OpenGuard() {
    if (pushed) --check.open_count;
  }
};

// The cursors one byte of the state steps, in the order reserve_walk_capacity budgets them: the
// top frame's (a combinator's live branches; a negation's value cursor, then its negated one
// while that still runs; an object's key cursor; an obligation's list; an unevaluated frame's
// inner and value cursors, then its live candidate), the running dependent obligations of every
// object, the cursors of unevaluated frames below the top, the contains cursors of array items.
struct SteppedCursors {
  // Plain pairs, left unset past `count` (what is read is what was added): the list is not
  // zeroed whole at every call.
  struct Slot {
    std::uint32_t slot;
    std::uint32_t generation;
  };
  Slot slots[kWalkOwnedCursors];
  std::size_t count = 0;
  bool overflow = false;
  void add(CursorRef cursor) noexcept {
    if (count == kWalkOwnedCursors) {
      overflow = true;
    } else {
      slots[count++] = Slot{cursor.slot, cursor.generation};
    }
  }
  [[nodiscard]] CursorRef ref(std::size_t i) const noexcept {
    return CursorRef{slots[i].slot, slots[i].generation};
  }
};

// The same count without the cursors: most callers ask only how many there are, and a mask
// asks that many times, so the list is neither zeroed nor filled for them.
struct SteppedCount {
  std::size_t count = 0;
  bool overflow = false;
  void add(CursorRef) noexcept {
    if (count == kWalkOwnedCursors) {
      overflow = true;
    } else {
      ++count;
    }
  }
};

template <class Out>
void add_unevaluated_cursors(const Frame::Unevaluated& frame, Out& out) noexcept {
  out.add(frame.inner_cursor);
  out.add(frame.value_cursor);
  if (frame.candidate_state == 0) out.add(frame.candidate);
}

template <class Out>
Out collect_stepped_cursors(const SessionState& state) noexcept {
  Out out;
  if (state.frames.empty()) return out;
  const std::size_t top = state.frames.size() - 1;
  const Frame& last = state.frames[top];
  if (const auto* combinator = std::get_if<Frame::Combinator>(&last.value)) {
    const CombinatorRecord& record = combinator->record;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (bit_is_set(record.alive, i)) out.add(record.branches[i]);
    }
  } else if (const auto* negation = std::get_if<Frame::Negation>(&last.value)) {
    out.add(negation->value_cursor);
    if (negation->negated_dead == 0) out.add(negation->negated_cursor);
  } else if (const auto* object = std::get_if<Frame::Object>(&last.value)) {
    if (object->property_names_installed != 0) out.add(object->property_names);
  } else if (const auto* obligation = std::get_if<Frame::Obligation>(&last.value)) {
    for (const CursorRef cursor : obligation->cursors) out.add(cursor);
  } else if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&last.value)) {
    add_unevaluated_cursors(*unevaluated, out);
  }
  for (const Frame& frame : state.frames) {
    const auto* object = std::get_if<Frame::Object>(&frame.value);
    if (object == nullptr || object->obligations == nullptr) continue;
    const ObligationsRecord& record = *object->obligations;
    for (std::size_t d = 0; d < record.cursors.size(); ++d) {
      if (bit_is_set(record.alive, d)) out.add(record.cursors[d]);
    }
  }
  for (std::size_t i = 0; i < top; ++i) {
    if (const auto* u = std::get_if<Frame::Unevaluated>(&state.frames[i].value)) {
      add_unevaluated_cursors(*u, out);
    }
  }
  for (const Frame& frame : state.frames) {
    const auto* array = std::get_if<Frame::Array>(&frame.value);
    if (array != nullptr && array->item.has_value() &&
        array->item->contains_verdict == kContainsByCursor) {
      out.add(array->item->contains_cursor);
    }
  }
  return out;
}

SteppedCursors stepped_cursors(const SessionState& state) noexcept {
  return collect_stepped_cursors<SteppedCursors>(state);
}

SteppedCount stepped_cursor_count(const SessionState& state) noexcept {
  return collect_stepped_cursors<SteppedCount>(state);
}

// Whether the top frame reads a string item of the array frame `array` (right below it), whose
// uniqueItems builder takes any `bytes` bytes of content: a string frame, open and between
// characters, or a regular item whose builder reads a string body. The tokens the walks settle
// wholesale hold no quote the builder would see as closing (it tracks escapes as JSON does), so
// it judges the item only in the tokens the walks step.
bool unique_string_item_open(const SessionState& state, const Frame::Array& array,
                             std::uint64_t bytes) noexcept {
  const Frame::Variant& top = state.frames.back().value;
  if (const auto* string = std::get_if<Frame::String>(&top)) {
    if (string->opened == 0 || !string->decoder.is_at_boundary()) return false;
  } else if (!std::holds_alternative<Frame::Regular>(top)) {
    return false;
  }
  return unique_string_item_takes_content(state, array, bytes);
}

// Whether the top frame reads a string body between characters, for a builder of an array
// further down whose item holds that string (its value, or a key or string anywhere inside it):
// a string or any-string value, a key of an object or any-object, a regular value, or a
// combinator whose branches the walk judges one by one (the builder, in a string body, tells
// that they all read one). The builder must then take any `bytes` bytes of content, and be the
// state's only one, so that its budget alone meets the growth.
[[gnu::noinline]] bool unique_item_string_open_below(const SessionState& state, std::size_t index,
                                                     const Frame::Array& array,
                                                     std::uint64_t bytes) noexcept {
  std::size_t builders = 0;
  for (const Frame& frame : state.frames) {
    const auto* other = std::get_if<Frame::Array>(&frame.value);
    if (other != nullptr && other->item.has_value() && other->item->builder.has_value()) {
      ++builders;
    }
  }
  if (builders != 1 || index + 1 >= state.frames.size()) return false;
  const Frame::Variant& top = state.frames.back().value;
  if (const auto* string = std::get_if<Frame::String>(&top)) {
    if (string->opened == 0 || !string->decoder.is_at_boundary()) return false;
  } else if (const auto* object = std::get_if<Frame::Object>(&top)) {
    if (object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
        !object->key_decoder.is_at_boundary()) {
      return false;
    }
  } else if (const auto* any = std::get_if<Frame::AnyJson>(&top)) {
    if (any->sub_kind == 5) {
      if (any->record >= state.any_objects.size()) return false;
      const AnyObjectRecord& record = state.any_objects[any->record];
      if (record.phase != 2 || !record.key_decoder.is_at_boundary()) return false;
    } else if (any->sub_kind != 3 || any->pending != 0 || !any->decoder.is_at_boundary()) {
      return false;
    }
  } else if (!std::holds_alternative<Frame::Regular>(top) &&
             !std::holds_alternative<Frame::Combinator>(top)) {
    return false;
  }
  return unique_string_item_takes_content(state, array, bytes, true);
}

// What the shortcuts cannot model at all: the canonical builder of a uniqueItems item (it takes
// every byte of the item and meets its own byte budget), an automaton item under maxContains
// (whose forced ending the byte step tries), a key cursor below the top, a cursor
// frame below the top (the session never leaves one there), and more stepped cursors than the
// walk reserves for. With `item_content` set, one builder is let through: that of the array right
// below a string item read on top, between characters, whose budget takes any `item_content`
// bytes of content; it then refuses no content byte and judges the item only at its closing
// quote, which the walks step.
bool validators_unwalkable(const SessionState& state, std::uint64_t item_content = 0) noexcept {
  const std::size_t count = state.frames.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Frame& frame = state.frames[i];
    const bool top = i + 1 == count;
    switch (frame.value.index()) {
      case frame_kind<Frame::Obligation>():
      case frame_kind<Frame::Combinator>():
      case frame_kind<Frame::Negation>():
        if (!top) return true;
        break;
      case frame_kind<Frame::Object>():
        if (!top && std::get<Frame::Object>(frame.value).property_names_installed != 0) {
          return true;
        }
        break;
      case frame_kind<Frame::Array>(): {
        const auto& array = std::get<Frame::Array>(frame.value);
        if (array.item.has_value() && array.item->builder.has_value() &&
            !(item_content != 0 && i + 2 == count &&
              unique_string_item_open(state, array, item_content)) &&
            !(item_content != 0 && unique_item_string_open_below(state, i, array, item_content))) {
          return true;
        }
        // An automaton, bounded string or combinator item under maxContains: the byte step
        // tries its forced ending.
        if (i + 2 == count && array.item.has_value() &&
            (state.frames.back().value.index() == frame_kind<Frame::Regular>() ||
             state.frames.back().value.index() == frame_kind<Frame::String>() ||
             state.frames.back().value.index() == frame_kind<Frame::Combinator>())) {
          const ArrayPlan* plan = array_plan_of(*state.plan, array.node);
          if (plan != nullptr && plan->contains && plan->contains->max_contains) return true;
        }
        // Any item on top that its contains cursor still judges, at the array's maxContains:
        // the byte step refuses the byte after which every completion would be contained.
        if (i + 2 == count && array.item.has_value() &&
            array.item->contains_verdict == kContainsByCursor) {
          const ArrayPlan* plan = array_plan_of(*state.plan, array.node);
          if (plan != nullptr && plan->contains && plan->contains->max_contains &&
              array.contains_count >= *plan->contains->max_contains) {
            return true;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return stepped_cursor_count(state).overflow;
}

// Restores the record's bound-allowed flag on every exit of a collection under another value.
struct BoundAllowedScope {
  WalkCheck& check;
  bool saved;
  BoundAllowedScope(WalkCheck& c, bool allowed) : check(c), saved(c.bound_allowed) {
    check.bound_allowed = allowed;
  }
  ~BoundAllowedScope() { check.bound_allowed = saved; }
  BoundAllowedScope(const BoundAllowedScope&) = delete;
  BoundAllowedScope& operator=(const BoundAllowedScope&) = delete;
};

bool collect_one(SessionState& state, CursorRef cursor, std::vector<LexicalCursor>& cursors,
                 WalkCheck& check, bool bound_allowed) {
  const BoundAllowedScope scope(check, check.bound_allowed && bound_allowed);
  return collect_cursor_contexts(state, std::span(&cursor, 1), cursors, check);
}

// A cursor whose refusal of a byte does not refuse the byte (a negated schema, an unevaluated
// candidate, a dependent obligation no key has triggered yet, a contains cursor the array's
// bounds do not need): its nested states must still take any token within their limits, as
// every stepped state must, but its automata need not stay live and its bounds bound no token.
bool observe_one(SessionState& state, CursorRef cursor, std::vector<LexicalCursor>& cursors,
                 WalkCheck& check) {
  const std::size_t kept = cursors.size();
  const bool bound_present = check.char_bound_present;
  const std::uint64_t bound = check.char_bound;
  const bool observing = check.observing;
  const BoundAllowedScope scope(check, true);
  check.observing = true;
  const bool blocked = collect_cursor_contexts(state, std::span(&cursor, 1), cursors, check);
  check.observing = observing;
  cursors.resize(std::min(kept, cursors.size()));
  check.char_bound_present = bound_present;
  check.char_bound = bound;
  return blocked;
}

// Whether the top frame of an observed state is an object reading a key between characters
// whose only answer to a key byte is to take or refuse it: the name narrowing of a closed key set
// refuses (the observer then drops), and nothing else but the key's room (checked before) limits
// the byte. A names schema is a cursor of its own and is left out.
[[gnu::noinline]] bool observed_key_only_refuses(const SessionState& state) noexcept {
  if (state.frames.empty()) return false;
  const auto* object = std::get_if<Frame::Object>(&state.frames.back().value);
  return object != nullptr &&
         object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey) &&
         object->key_decoder.is_at_boundary() && object->property_names_installed == 0;
}

// Whether every continuation of a key by whole characters keeps `dfa`, from `state`, in states
// that still accept endlessly many strings: then the key scope takes the key whatever follows
// (its used keys are finitely many). Any scalar value counts, as an escape may write it (the key
// decoder gives no lone surrogate). The (state, UTF-8 position) pairs reachable are explored
// each once, at most `max_pairs` of them (one bit each of a state's eight positions marks them
// met): a search that meets the cap answers no, one that ends has seen every reachable pair.
// `endless`, when given (a byte per state of `dfa`), marks states already found so: every
// continuation from such a state between characters passes, so the search neither looks past
// one nor counts it; a passing search marks every state it met between characters (each one's
// continuations are continuations of `state`'s). A failing search marks nothing.
bool every_continuation_endless(const ByteDfa& dfa, std::uint32_t state, std::size_t max_pairs = 64,
                                std::vector<std::uint8_t>* endless = nullptr) noexcept {
  // Positions: 0 a character boundary, 1 to 3 continuation bytes to go (0x80 to 0xBF), 4 after
  // 0xE0 (0xA0 to 0xBF, then 1), 5 after 0xF0 (0x90 to 0xBF, then 2), 6 after 0xF4 (0x80 to
  // 0x8F, then 2), 7 after 0xED (0x80 to 0x9F, then 1).
  struct Pair {
    std::uint32_t state;
    std::uint8_t position;
  };
  if (state >= dfa.state_count()) return false;
  if (endless != nullptr && endless->size() != dfa.state_count()) endless = nullptr;
  const auto known = [&](std::uint32_t s, std::uint8_t position) {
    return position == 0 && endless != nullptr && s < endless->size() && (*endless)[s] != 0;
  };
  if (known(state, 0)) return true;
  std::vector<Pair> pairs;
  std::vector<std::uint8_t> seen;  // a state's eight positions, one bit each
  if (!try_reserve(pairs, std::min<std::size_t>(max_pairs, 64)) ||
      !try_resize(seen, dfa.state_count())) {
    return false;
  }
  const auto add = [&](std::uint32_t s, std::uint8_t position) {
    if (s >= seen.size()) return false;
    const auto bit = static_cast<std::uint8_t>(1u << position);
    if ((seen[s] & bit) != 0 || known(s, position)) return true;
    if (pairs.size() == max_pairs) return false;
    if (position == 0 && dfa.completion_count(s) != UINT64_MAX) return false;
    if (pairs.size() == pairs.capacity() &&
        !try_reserve(pairs, std::min(2 * pairs.capacity(), max_pairs))) {
      return false;
    }
    seen[s] |= bit;
    pairs.push_back(Pair{s, position});
    return true;
  };
  // A pair's row spread over the classes, so that each byte is one look-up.
  std::vector<std::uint32_t> targets;
  if (!try_resize(targets, dfa.class_count())) return false;
  if (!add(state, 0)) return false;
  const auto& classes = dfa.class_map();
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const Pair pair = pairs[k];
    std::fill(targets.begin(), targets.end(), ByteDfa::kDead);
    for (const ByteDfaEdge& edge : dfa.row(pair.state)) {
      if (edge.class_id < targets.size()) targets[edge.class_id] = edge.target;
    }
    // A run of bytes of one class leads where its first byte does: that one is looked at.
    const auto each = [&](unsigned low, unsigned high, std::uint8_t next) {
      for (unsigned b = low; b <= high; ++b) {
        if (b > low && classes[b] == classes[b - 1]) continue;
        const std::uint16_t c = classes[b];
        const std::uint32_t to = c < targets.size() ? targets[c] : ByteDfa::kDead;
        if (to == ByteDfa::kDead || !add(to, next)) return false;
      }
      return true;
    };
    if (!each_utf8_step(pair.position, 0x00, each)) return false;
  }
  if (endless != nullptr) {
    for (const Pair& pair : pairs) {
      if (pair.position == 0) (*endless)[pair.state] = 1;
    }
  }
  return true;
}

// The pairs the remembered look below may explore: enough for the automaton of a Unicode class
// (a letter class reaches a few hundred), which answers once per plan and state.
inline constexpr std::size_t kRememberedContinuationPairs = 4096;

// every_continuation_endless for a key automaton of `state`'s plan, remembered: a mask classes
// the position several times, and the look explores up to its cap each time for an automaton
// of many states (a Unicode class). The answers of the last few (automaton, state) pairs are
// kept on the thread, each tied to its plan's control block (a weak reference), so that an
// automaton of another plan at the same address never reads a stale answer.
[[gnu::noinline]] bool key_continuations_endless(const SessionState& state, const ByteDfa& dfa,
                                                 std::uint32_t at) {
  struct Known {
    std::weak_ptr<const StructuredPlan> owner;
    const ByteDfa* dfa = nullptr;
    std::uint32_t state = 0;
    bool endless = false;
  };
  constexpr std::size_t kKnown = 16;
  // Held through a pointer: a thread's static thread-local storage is taken from its stack.
  static thread_local std::unique_ptr<std::array<Known, kKnown>> table;
  static thread_local std::size_t next = 0;
  const std::shared_ptr<const StructuredPlan>& plan = state.plan;
  if (table == nullptr && plan != nullptr) {
    table.reset(new (std::nothrow) std::array<Known, kKnown>());
  }
  if (table == nullptr) return every_continuation_endless(dfa, at, kRememberedContinuationPairs);
  for (const Known& k : *table) {
    if (k.dfa == &dfa && k.state == at && !k.owner.expired() && !k.owner.owner_before(plan) &&
        !plan.owner_before(k.owner)) {
      return k.endless;
    }
  }
  // The states found endless so far, per automaton: the next key state of the same automaton
  // is most often one of them (a key grows from a state the first look passed through).
  struct Found {
    std::weak_ptr<const StructuredPlan> owner;
    const ByteDfa* dfa = nullptr;
    std::vector<std::uint8_t> endless;
  };
  constexpr std::size_t kFound = 4;
  static thread_local std::unique_ptr<std::array<Found, kFound>> found;
  static thread_local std::size_t next_found = 0;
  if (found == nullptr) found.reset(new (std::nothrow) std::array<Found, kFound>());
  std::vector<std::uint8_t>* states = nullptr;
  if (found != nullptr) {
    for (Found& f : *found) {
      if (f.dfa == &dfa && !f.owner.expired() && !f.owner.owner_before(plan) &&
          !plan.owner_before(f.owner)) {
        states = &f.endless;
        break;
      }
    }
    if (states == nullptr) {
      Found& f = (*found)[next_found];
      next_found = (next_found + 1) % kFound;
      f.owner.reset();
      f.dfa = nullptr;
      f.endless.clear();
      if (try_resize(f.endless, dfa.state_count())) {
        f.owner = plan;
        f.dfa = &dfa;
        states = &f.endless;
      }
    }
  }
  const bool endless = every_continuation_endless(dfa, at, kRememberedContinuationPairs, states);
  (*table)[next] = Known{plan, &dfa, at, endless};
  next = (next + 1) % kKnown;
  return endless;
}

}  // namespace

// Whether the finite key scope takes every continuation of `key`: some pattern of it does.
bool scope_takes_every_continuation(const FiniteKeyScope& scope,
                                    std::span<const std::uint8_t> key) noexcept {
  for (const ByteDfa& dfa : scope.pattern_automata) {
    const auto at = dfa.walk(dfa.start(), key);
    if (at && every_continuation_endless(dfa, *at)) return true;
  }
  return false;
}

namespace {

// The unevaluated frame's cursors: the inner and value cursors must take every byte; the
// candidate only observes. Under a finite key scope a key's bytes are checked against the scope
// beside the cursors, which the shortcuts do not model unless some pattern of the scope takes
// every continuation of the key read so far.
bool collect_unevaluated(SessionState& state, const Frame::Unevaluated& frame,
                         std::vector<LexicalCursor>& cursors, WalkCheck& check) {
  const auto* plan = state.plan->node(frame.node).as<NodePlan::Unevaluated>();
  if (plan == nullptr) return true;
  // Where the frame only observes, the scope's refusal of a key refuses nothing.
  if (!check.observing && plan->kind == UnevaluatedKind::Properties &&
      plan->finite_key_scope.has_value()) {
    const auto key = cursor_any_object_key(state.slab, frame.value_cursor);
    if (!key) return true;
    if (key->has_value() &&
        ((*key)->kind != 0 ||
         !scope_takes_every_continuation(*plan->finite_key_scope, (*key)->bytes))) {
      return true;
    }
  }
  // Copied first: a nested examination never moves this state's frames, but the handles are
  // read before it all the same.
  const CursorRef inner = frame.inner_cursor;
  const CursorRef value = frame.value_cursor;
  const CursorRef candidate = frame.candidate;
  const bool candidate_live = frame.candidate_state == 0;
  if (collect_one(state, inner, cursors, check, true) ||
      collect_one(state, value, cursors, check, true)) {
    return true;
  }
  return candidate_live && observe_one(state, candidate, cursors, check);
}

// Gives a failed attempt back the state budget it spent since `before`, while the record's retry
// budget lasts.
void give_back_spent(WalkCheck& check, std::uint64_t before) noexcept {
  const std::uint64_t spent = before > check.state_budget ? before - check.state_budget : 0;
  if (spent <= check.retry_budget) {
    check.retry_budget -= spent;
    check.state_budget = before;
  }
}

// The witness rule of an anyOf or oneOf with several live branches (see collect_combinator):
// false when a witness was found and every other branch observed without a block, with the
// witness's records appended; true otherwise, with the list and the record's bound as they were.
// A failed attempt is given back the state budget it spent while the retry budget lasts.
bool collect_by_witness(SessionState& state, const CombinatorRecord& record,
                        std::vector<LexicalCursor>& cursors, WalkCheck& check) {
  const std::size_t n = record.branches.size();
  const std::size_t kept = cursors.size();
  const bool outer_present = check.char_bound_present;
  const std::uint64_t outer = check.char_bound;
  const std::uint64_t bytes_used = check.bytes_used;
  // A branch without lexical records takes every settled token for sure; one with records only
  // when the walk finds that its automata keep them all live. The first kind is sought first;
  // then the branches with records, each judged when the record carries a judge.
  std::size_t witness = n;
  std::size_t with_records = n;
  for (int pass = 0; pass < 2 && witness == n; ++pass) {
    for (std::size_t i = pass == 0 ? 0 : with_records; i < n && witness == n; ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      check.char_bound_present = false;
      check.char_bound = 0;
      const std::uint64_t budget = check.state_budget;
      const bool blocked = collect_one(state, record.branches[i], cursors, check, true);
      const bool recorded = cursors.size() > kept;
      const bool fits = !blocked && !check.char_bound_present;
      if (fits && (!recorded || (pass == 1 && (check.judge == nullptr ||
                                               (*check.judge)(std::span<const LexicalCursor>(
                                                   cursors.data() + kept,
                                                   cursors.size() - kept)))))) {
        witness = i;
      } else {
        if (pass == 0 && !blocked && !check.char_bound_present && with_records == n) {
          with_records = i;
        }
        cursors.resize(std::min(kept, cursors.size()));
        check.bytes_used = bytes_used;
        give_back_spent(check, budget);
      }
      if (pass == 1 && check.judge == nullptr) break;
    }
  }
  check.char_bound_present = outer_present;
  check.char_bound = outer;
  bool blocked = witness == n;
  for (std::size_t i = 0; i < n && !blocked; ++i) {
    if (i != witness && bit_is_set(record.alive, i)) {
      blocked = observe_one(state, record.branches[i], cursors, check);
    }
  }
  if (blocked) {
    cursors.resize(std::min(kept, cursors.size()));
    check.bytes_used = bytes_used;
  }
  return blocked;
}

// A combinator's live branches. Under anyOf and oneOf a token may kill some branches as long as
// one lives, so no branch's character bound bounds the token unless it is the only one left;
// under allOf every branch must take the token and the tightest bound holds. oneOf branches that
// run one node are counted as none by the byte step: such a pair is left to the exact walk.
bool collect_combinator(SessionState& state, const CombinatorRecord& record,
                        std::vector<LexicalCursor>& cursors, WalkCheck& check) {
  const std::uint64_t live = bit_count_of_words(record.alive);
  if (live == 0) return true;
  const std::size_t n = record.branches.size();
  if (record.mode == 2 && live > 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (bit_is_set(record.alive, j) &&
            branches_share_identity(state.slab, record.branches[i], record.branches[j])) {
          return true;
        }
      }
    }
  }
  if (!combinator_branches_exclusive(record) || live == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      if (collect_one(state, record.branches[i], cursors, check, true)) return true;
    }
    return false;
  }
  // A token is taken when some live branch takes all of its bytes. When one branch (the witness)
  // takes every settled token whatever the others do (its cursors keep them live and it bounds
  // no character count), the union is every settled token: the other branches only observe (a
  // byte they refuse kills them alone, the witness keeps the frame going), and need only stay
  // within their limits.
  const std::uint64_t budget = check.state_budget;
  if (!collect_by_witness(state, record, cursors, check)) return false;
  give_back_spent(check, budget);
  // Otherwise every branch's cursors must keep every settled token live (as everywhere), and the
  // branches' character bounds join as a union, the largest of them, or none when some branch
  // has none.
  const bool outer_present = check.char_bound_present;
  const std::uint64_t outer = check.char_bound;
  bool bounded = true;
  std::uint64_t widest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    check.char_bound_present = false;
    check.char_bound = 0;
    const bool blocked = collect_one(state, record.branches[i], cursors, check, true);
    if (blocked) {
      check.char_bound_present = outer_present;
      check.char_bound = outer;
      return true;
    }
    if (!check.char_bound_present) {
      bounded = false;
    } else {
      widest = std::max(widest, check.char_bound);
    }
  }
  check.char_bound_present = outer_present || bounded;
  check.char_bound = !bounded ? outer : outer_present ? std::min(outer, widest) : widest;
  return false;
}

// The contains cursor of the item being read. When the array's bounds need this item to match
// (too few items left otherwise), the tokens it may take are those the cursor keeps live: one
// bitset cursor. Otherwise its verdict only counts when the item ends.
bool collect_contains(SessionState& state, const Frame::Array& array,
                      std::vector<LexicalCursor>& cursors, WalkCheck& check) {
  const ArrayPlan* plan = array_plan_of(*state.plan, array.node);
  if (plan == nullptr || !plan->contains.has_value()) return true;
  const CursorRef cursor = array.item->contains_cursor;
  // The same count as the byte step's contains test (`contains_bounds_viable`).
  const bool needed =
      saturating_add<std::uint64_t>(array.contains_count,
                                    contains_places_after(*plan, array.item_count)) <
      plan->contains->min_contains;
  if (!needed) return observe_one(state, cursor, cursors, check);
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr) return true;
  if (entry->kind == 0) {
    if (check.state_budget == 0) return true;
    --check.state_budget;
    if (!try_reserve(cursors, cursors.size() + 1)) return true;
    cursors.push_back(LexicalCursor{kBitsetCursor, entry->first, entry->second});
    return false;
  }
  const std::size_t kept = cursors.size();
  const BoundAllowedScope scope(check, true);
  if (collect_cursor_contexts(state, std::span(&cursor, 1), cursors, check) ||
      cursors.size() > kept + 1) {
    cursors.resize(kept);
    return true;
  }
  if (cursors.size() == kept + 1) cursors.back().kind = kBitsetCursor;
  return false;
}

// The key an open object reads under a propertyNames schema run by a nested state (a string
// pattern, say): the key itself is any content, and the names state must take every byte of a
// token. Its one automaton record, if any, becomes the walk's bitset cursor: a plain token is
// taken exactly when it keeps that automaton live, since inside the key no byte ends the name.
bool collect_nested_names(SessionState& state, const Frame::Object& object,
                          std::vector<LexicalCursor>& cursors, WalkCheck& check) {
  const std::uint64_t top = state.frames.size() - 1;
  if (object.phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
      !object.key_decoder.is_at_boundary()) {
    return true;
  }
  const auto* plan = state.plan->node(object.node).as<NodePlan::Object>();
  if (plan == nullptr || plan->additional.mode == AdditionalMode::Closed ||
      key_can_continue(state, top) != 2) {
    return true;
  }
  const CursorRef names = object.property_names;
  const std::size_t kept = cursors.size();
  const BoundAllowedScope scope(check, check.bound_allowed);
  if (collect_cursor_contexts(state, std::span(&names, 1), cursors, check) ||
      cursors.size() > kept + 1) {
    cursors.resize(kept);
    return true;
  }
  if (cursors.size() == kept + 1) cursors.back().kind = kBitsetCursor;
  return false;
}

// A closed object without named properties whose key automaton admits endlessly many keys from
// every state it can reach: a key can go on exactly while that automaton is live (the probe asks
// for one admissible key not used yet, and the used ones are finitely many), so the automaton
// decides each key byte as a pattern decides a string's. Automata of more than 1,024 states are
// not looked through.
bool pattern_keys_only(const ObjectPlan& plan) noexcept {
  if (plan.names.size() != 0 || !plan.closed_key_automaton.has_value()) return false;
  const ByteDfa& keys = *plan.closed_key_automaton;
  if (keys.state_count() > 1024) return false;
  for (std::uint32_t s = 0; s < keys.state_count(); ++s) {
    if (s != ByteDfa::kDead && keys.completion_count(s) != UINT64_MAX) return false;
  }
  return true;
}

}  // namespace

WalkCheck root_walk_check(const SessionState& root, std::uint64_t longest) noexcept {
  const std::uint64_t active =
      root.budget ? root.budget->active.load(std::memory_order_relaxed) : 0;
  const std::uint64_t state_budget =
      saturating_add(saturating_mul(active, std::uint64_t{2}), std::uint64_t{1});
  WalkCheck check;
  check.byte_budget_active = true;
  check.bytes_used = retained_bytes(root);
  check.byte_limit = root.limits.session_bytes;
  check.state_budget = state_budget;
  check.retry_budget = state_budget;
  check.longest_token = longest;
  return check;
}

bool validators_watch_top_value(const SessionState& state) noexcept {
  return validators_unwalkable(state) || stepped_cursor_count(state).count != 0;
}

namespace {

// An item of any type read as a string, between characters: the builder hears its bytes as it
// hears a string frame's, and the frame pops at the closing quote as a string frame does.
bool unique_any_string_item_open(const SessionState& state, const Frame::Array& array) noexcept {
  const auto* any = std::get_if<Frame::AnyJson>(&state.frames.back().value);
  return any != nullptr && any->sub_kind == 3 && any->pending == 0 &&
         any->decoder.is_at_boundary() && unique_string_item_takes_content(state, array, 1);
}

}  // namespace

bool unique_item_builder_alone_watches(const SessionState& state) noexcept {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.observed_arrays != 1 || state.dependent_objects != 0) return false;
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  return array != nullptr && array->item.has_value() && array->item->builder.has_value() &&
         array->item->contains_verdict == kContainsUntracked &&
         (unique_string_item_open(state, *array, 1) ||
          unique_any_string_item_open(state, *array)) &&
         !validators_unwalkable(state, 1) && stepped_cursor_count(state).count == 0;
}

bool unique_item_builder_watches_beside_branches(const SessionState& state) noexcept {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.observed_arrays != 1 || state.dependent_objects != 0) return false;
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  const auto* combinator = std::get_if<Frame::Combinator>(&state.frames.back().value);
  if (array == nullptr || combinator == nullptr || !array->item.has_value() ||
      !array->item->builder.has_value() || array->item->contains_verdict != kContainsUntracked ||
      !unique_string_item_takes_content(state, *array, 1) || validators_unwalkable(state, 1)) {
    return false;
  }
  const SteppedCount stepped = stepped_cursor_count(state);
  return !stepped.overflow && stepped.count == bit_count_of_words(combinator->record.alive);
}

namespace {

// The builder of the state's one uniqueItems array alone hears a string read on top, at least
// `above` frames above the array (the item is the frame right above it).
bool unique_item_builder_alone_hears_string_above(const SessionState& state,
                                                  std::size_t above) noexcept {
  const std::size_t count = state.frames.size();
  if (count < above + 1 || state.observed_arrays != 1 || state.dependent_objects != 0) {
    return false;
  }
  std::size_t index = count;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array == nullptr || array->unique == nullptr) continue;
    if (index != count) return false;
    index = i;
  }
  if (index + above >= count) return false;
  const auto& array = std::get<Frame::Array>(state.frames[index].value);
  return array.item.has_value() && array.item->builder.has_value() &&
         array.item->contains_verdict == kContainsUntracked &&
         unique_item_string_open_below(state, index, array, 1) &&
         !validators_unwalkable(state, 1) && stepped_cursor_count(state).count == 0;
}

}  // namespace

bool unique_item_builder_alone_hears_inner_string(const SessionState& state) noexcept {
  // The string lies above the item: its quote does not end the item.
  return unique_item_builder_alone_hears_string_above(state, 2);
}

bool unique_item_builder_alone_hears_key(const SessionState& state) noexcept {
  if (state.frames.empty()) return false;
  const Frame::Variant& top = state.frames.back().value;
  const auto* any = std::get_if<Frame::AnyJson>(&top);
  if (!std::holds_alternative<Frame::Object>(top) && !(any != nullptr && any->sub_kind == 5)) {
    return false;
  }
  // A key of the item itself or of an object inside it: its quote never ends the item.
  return unique_item_builder_alone_hears_string_above(state, 1);
}

bool own_cursors_alone_watch_top_value(const SessionState& state) noexcept {
  if (state.frames.empty() || validators_unwalkable(state)) return false;
  const Frame& top = state.frames.back();
  std::uint64_t own = 0;
  if (const auto* combinator = std::get_if<Frame::Combinator>(&top.value)) {
    own = bit_count_of_words(combinator->record.alive);
  } else if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top.value)) {
    own = unevaluated->candidate_state == 0 ? 3 : 2;
  } else if (const auto* negation = std::get_if<Frame::Negation>(&top.value)) {
    own = negation->negated_dead == 0 ? 2 : 1;
  } else {
    return false;
  }
  return stepped_cursor_count(state).count == own;
}

bool own_obligations_alone_watch_top_value(const SessionState& state) noexcept {
  if (state.frames.empty() || state.observed_arrays != 0 || state.dependent_objects != 1 ||
      validators_unwalkable(state)) {
    return false;
  }
  const auto* object = std::get_if<Frame::Object>(&state.frames.back().value);
  if (object == nullptr || object->obligations == nullptr) return false;
  return stepped_cursor_count(state).count == bit_count_of_words(object->obligations->alive);
}

bool names_cursor_alone_watches_key(const SessionState& state) noexcept {
  if (state.frames.empty() || byte_observers_present(state) || validators_unwalkable(state)) {
    return false;
  }
  const auto* object = std::get_if<Frame::Object>(&state.frames.back().value);
  if (object == nullptr || object->property_names_installed == 0 ||
      object->obligations != nullptr) {
    return false;
  }
  return stepped_cursor_count(state).count == 1;
}

bool combinator_branches_exclusive(const CombinatorRecord& record) noexcept {
  return record.mode == static_cast<std::uint8_t>(CombinatorMode::Any) ||
         record.mode == static_cast<std::uint8_t>(CombinatorMode::ExactlyOne);
}

const ByteDfa* key_names_automaton(const ObjectPlan& plan) noexcept {
  if (plan.additional.mode == AdditionalMode::Closed) {
    return plan.closed_key_automaton.has_value() ? &*plan.closed_key_automaton : nullptr;
  }
  return plan.open_key_automaton.get();
}

LexicalContext classify_lexical_context(SessionState& state) {
  LexicalContext context;
  if (state.dead != 0 || state.value_complete != 0 || state.frames.empty()) return context;
  const std::uint64_t remaining = remaining_document_bytes(state);
  const std::uint64_t top = state.frames.size() - 1;
  Frame& frame = state.frames[top];
  if (const auto* regular = std::get_if<Frame::Regular>(&frame.value)) {
    const auto* plan = state.plan->node(regular->node).as<NodePlan::Regular>();
    if (plan == nullptr) return context;
    return LexicalContext{0, 0, 1, regular->state, &plan->automaton, remaining, regular->node};
  }
  if (const auto* string = std::get_if<Frame::String>(&frame.value)) {
    const auto* plan = state.plan->node(string->node).as<NodePlan::String>();
    if (plan == nullptr || string->opened == 0 || !string->decoder.is_at_boundary()) {
      return context;
    }
    if (plan->max_length) {
      if (string->char_count > *plan->max_length || plan->pattern) return context;
      return LexicalContext{
          1, *plan->max_length - string->char_count, 0, 0, nullptr, remaining, string->node};
    }
    return LexicalContext{0,
                          0,
                          string->pattern_present,
                          string->pattern_state,
                          plan->pattern ? &*plan->pattern : nullptr,
                          remaining,
                          string->node};
  }
  if (auto* object = std::get_if<Frame::Object>(&frame.value)) {
    if (object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
        !object->key_decoder.is_at_boundary()) {
      return context;
    }
    // Only an object open to other names takes any key content: a closed one narrows keys byte by
    // byte, and its probe's "undecided" (too many candidates) does not mean "any". A closed map
    // whose keys are those of its patterns alone is the one exception: its key automaton is the
    // context's (see `pattern_keys_only`).
    const auto* plan = state.plan->node(object->node).as<NodePlan::Object>();
    if (plan == nullptr) return context;
    const std::uint32_t node = object->node;
    const bool key_cursor = object->property_names_installed != 0;
    const std::span<const std::uint8_t> key = current_key_bytes(state, top);
    const std::uint64_t key_room =
        state.limits.key_bytes > key.size() ? state.limits.key_bytes - key.size() : 0;
    const std::uint64_t room = std::min(key_room, remaining);
    if (plan->additional.mode == AdditionalMode::Closed) {
      if (key_cursor || !plan->closed_key_automaton.has_value() ||
          next_member_must_be_required(state, top)) {
        return context;
      }
      const ByteDfa& keys = *plan->closed_key_automaton;
      const auto at = keys.walk(keys.start(), key);
      if (!at) return context;
      // A key that every continuation leaves with endlessly many keys of the map ahead (a
      // pattern took it, whatever the names): any content goes on, as under an open object.
      if (key_continuations_endless(state, keys, *at)) {
        return LexicalContext{0, 0, 0, 0, nullptr, room, node};
      }
      if (pattern_keys_only(*plan)) return LexicalContext{0, 0, 1, *at, &keys, room, node};
      return context;
    }
    // An open object whose false patterns refuse some keys: a key goes on exactly while the
    // automaton of the keys they leave stays live (its probe asks no more), unless only the
    // missing required names may follow.
    if (!key_cursor && plan->open_key_automaton != nullptr &&
        !next_member_must_be_required(state, top)) {
      const ByteDfa& keys = *plan->open_key_automaton;
      const auto at = keys.walk(keys.start(), key);
      if (!at) return context;
      if (key_continuations_endless(state, keys, *at)) {
        return LexicalContext{0, 0, 0, 0, nullptr, room, node};
      }
      return LexicalContext{0, 0, 1, *at, &keys, room, node};
    }
    if (key_can_continue(state, top) != 2) return context;
    if (!key_cursor) return LexicalContext{0, 0, 0, 0, nullptr, room, node};
    // A propertyNames automaton takes the key's bytes as they come: its state is the context's.
    // A nested names state is not a lexical context.
    const CursorEntry* entry = live_cursor_entry(state.slab, object->property_names);
    if (entry == nullptr || entry->kind != 0) return context;
    const auto* names = state.plan->node(entry->first).as<NodePlan::Regular>();
    if (names == nullptr) return context;
    return LexicalContext{0, 0, 1, entry->second, &names->automaton, room, entry->first};
  }
  return context;
}

LimitResult<bool> exact_walk_budget_check(SessionState& state, std::uint64_t byte_budget) {
  const LexicalContext context = classify_lexical_context(state);
  if (context.bound == 2 || remaining_document_bytes(state) < byte_budget) return true;
  // The fast walk steps the top context alone: no other validator may watch its bytes (the top
  // object's key cursor is the context's own automaton).
  if (validators_unwalkable(state)) return true;
  const auto* top_object = std::get_if<Frame::Object>(&state.frames.back().value);
  const std::size_t own_cursors =
      top_object != nullptr && top_object->property_names_installed != 0 ? 1 : 0;
  if (stepped_cursor_count(state).count != own_cursors) return true;
  const std::uint64_t top = state.frames.size() - 1;
  std::uint64_t factor = 1;
  std::optional<KeyScratchRequest> key_request;
  if (const auto* object = std::get_if<Frame::Object>(&state.frames[top].value)) {
    factor = 2 + (object->property_names_installed != 0 ? 1 : 0);
    if (object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey)) {
      key_request = key_scratch_request(state, top, byte_budget);
      if (!key_request) return true;
    }
  }
  const auto n = checked_mul(byte_budget, factor);
  const auto total = n ? checked_add<std::uint64_t>(state.undo.size(), *n) : std::nullopt;
  if (!total) return limit_error(LimitKind::UndoEntries, kNoCount, state.limits.undo_entries);
  if (*total > state.limits.undo_entries) return true;
  auto left = session_budget_left(state);
  if (!left) return std::unexpected(left.error());
  const GrowthVerdict undo =
      grown_capacity(GrowthRequest{state.undo.size(), state.undo.capacity(), *n, kUndoSlotBytes},
                     state.meter.current, *left);
  if (undo.kind == GrowthVerdict::Kind::OverBudget) return true;
  if (undo.kind == GrowthVerdict::Kind::Overflow) {
    return limit_error(LimitKind::SessionBytes, kNoCount, *left);
  }
  if (key_request) {
    // A key counts its length: each probe byte appended to it is charged as it comes.
    const std::uint64_t grown_to = state.undo.size() + undo.value;
    const std::uint64_t undo_extra =
        grown_to > state.undo.capacity() ? (grown_to - state.undo.capacity()) * kUndoSlotBytes : 0;
    if (state.meter.exhausted ||
        saturating_add(saturating_add(state.meter.current, undo_extra), byte_budget) > *left) {
      return true;
    }
  }
  if (auto r = reserve_undo(state, *n); !r) return std::unexpected(r.error());
  if (key_request) {
    if (auto r = lease_key_scratch(state, top, byte_budget); !r) return std::unexpected(r.error());
  }
  return false;
}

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
        if (object.obligations != nullptr) d += bit_count_of_words(object.obligations->alive);
        break;
      }
      case frame_kind<Frame::Obligation>():
        if (top) b = std::get<Frame::Obligation>(frame.value).cursors.size();
        break;
      case frame_kind<Frame::Combinator>():
        if (top) {
          const CombinatorRecord& record = std::get<Frame::Combinator>(frame.value).record;
          b = bit_count_of_words(record.alive);
          c = record.branches.size() > b ? record.branches.size() - b : 0;
        }
        break;
      case frame_kind<Frame::Array>(): {
        const auto& array = std::get<Frame::Array>(frame.value);
        if (array.item.has_value() && array.item->contains_verdict == 3) ++d;
        // A uniqueItems builder journals its mark once a byte.
        if (array.item.has_value() && array.item->builder.has_value()) ++d;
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
  if (!need) return {false, 0};
  return {true, *need};
}

bool check_key_room(std::uint64_t longest, const SessionState& state, WalkCheck& check,
                    const KeyScratchRequest& request) noexcept {
  std::uint64_t room = state.limits.key_bytes;
  if (!state.frames.empty()) {
    if (const auto length = key_length_of(state, state.frames.size() - 1)) {
      room = room > *length ? room - *length : 0;
    }
  }
  if (room < longest) return false;
  if (!check.byte_budget_active) {
    const auto required = checked_add(request.length, request.additional);
    return required && *required <= request.capacity;
  }
  // A key counts its length, not its buffer: the walk's bytes appended to it are charged.
  if (check.bytes_used > check.byte_limit || longest > check.byte_limit - check.bytes_used) {
    return false;
  }
  check.bytes_used += longest;
  return true;
}

bool incremental_walk_blocked(SessionState& state, std::vector<LexicalCursor>& cursors,
                              WalkCheck& check) {
  const std::uint64_t longest = check.longest_token;
  if (state.dead != 0 || state.value_complete != 0 || check.state_budget == 0 ||
      check.open_count >= kWalkOpenStates || is_open(check, state) ||
      remaining_document_bytes(state) < longest ||
      retained_bytes(state) > state.limits.session_bytes) {
    return true;
  }
  if (validators_unwalkable(state, longest)) return true;
  const auto [ok, need] = walk_undo_need(state, longest);
  if (!ok || need > state.limits.undo_entries) return true;
  if (check.byte_budget_active) {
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
  --check.state_budget;
  check.open[check.open_count++] = &state;
  OpenGuard guard{check, true};

  // A key whose propertyNames schema runs in a nested state: the key's context and that state.
  bool names_collected = false;
  if (const auto* keyed = std::get_if<Frame::Object>(&frame.value);
      keyed != nullptr && keyed->property_names_installed != 0) {
    const CursorEntry* names = live_cursor_entry(state.slab, keyed->property_names);
    if (names != nullptr && names->kind == 1) {
      if (collect_nested_names(state, *keyed, cursors, check)) return true;
      names_collected = true;
    }
  }
  switch (names_collected ? std::variant_npos : frame.value.index()) {
    case std::variant_npos:
      break;
    case frame_kind<Frame::Regular>():
    case frame_kind<Frame::String>():
    case frame_kind<Frame::Object>(): {
      if (check.string_mode) {
        if (const auto* string = std::get_if<Frame::String>(&frame.value)) {
          const auto* plan = state.plan->node(string->node).as<NodePlan::String>();
          if (plan != nullptr && plan->pattern) return true;
        }
      }
      const LexicalContext context = classify_lexical_context(state);
      if (context.bound == 2 && !(check.observing && observed_key_only_refuses(state))) {
        return true;
      }
      if (context.bound == 1) {
        // In string mode the walk declines unless the bound it ends with leaves room for every
        // escaped token (incremental_walk.cpp).
        if (!check.bound_allowed) return true;
        check.char_bound = check.char_bound_present
                               ? std::min(check.char_bound, context.remaining_chars)
                               : context.remaining_chars;
        check.char_bound_present = true;
      }
      if (context.automaton_present != 0) {
        // The automaton of a key's admissible names reads the decoded key, and the tokens it
        // keeps live are its bitset's (inside the key no byte ends the name).
        const auto* keyed = std::get_if<Frame::Object>(&frame.value);
        const std::uint32_t kind =
            keyed != nullptr && keyed->node == context.node ? kBitsetCursor : kLivenessCursor;
        if (!try_reserve(cursors, cursors.size() + 1)) return true;
        cursors.push_back(LexicalCursor{kind, context.node, context.automaton_state});
      }
      break;
    }
    case frame_kind<Frame::AnyJson>(): {
      if (any->sub_kind == 5) {
        if (any->record >= state.any_objects.size()) return true;
        const AnyObjectRecord& record = state.any_objects[any->record];
        if (record.phase != 2 || !record.key_decoder.is_at_boundary()) return true;
        break;
      }
      // Inside a string of any content, between characters: its bytes only meet the string
      // limit checked above. Scalars, numbers and arrays are not lexical contexts.
      if (any->sub_kind != 3 || any->pending != 0 || !any->decoder.is_at_boundary()) return true;
      break;
    }
    case frame_kind<Frame::Combinator>():
      if (collect_combinator(state, std::get<Frame::Combinator>(frame.value).record, cursors,
                             check)) {
        return true;
      }
      break;
    case frame_kind<Frame::Negation>(): {
      // The value cursor must take the token; the negated one may die (the negation then holds).
      const auto& negation = std::get<Frame::Negation>(frame.value);
      const CursorRef negated = negation.negated_cursor;
      const bool negated_runs = negation.negated_dead == 0;
      if (collect_one(state, negation.value_cursor, cursors, check, true)) return true;
      if (negated_runs && observe_one(state, negated, cursors, check)) return true;
      break;
    }
    case frame_kind<Frame::Obligation>(): {
      const auto& list = std::get<Frame::Obligation>(frame.value).cursors;
      if (collect_cursor_contexts(state, list, cursors, check)) return true;
      break;
    }
    case frame_kind<Frame::Unevaluated>():
      if (collect_unevaluated(state, std::get<Frame::Unevaluated>(frame.value), cursors, check)) {
        return true;
      }
      break;
    case frame_kind<Frame::StringEnum>(): {
      // An enumeration of strings narrows its content to its literals; where it only observes,
      // what it refuses does not matter, and its one limit is the string's bytes: a byte adds at
      // most one byte to the literal prefix it matches.
      const auto& strings = std::get<Frame::StringEnum>(frame.value);
      if (!check.observing || strings.position > state.limits.string_bytes ||
          state.limits.string_bytes - strings.position < longest) {
        return true;
      }
      break;
    }
    default:
      // Number and array frames.
      return true;
  }
  // The validators below the top see every byte too.
  for (std::size_t i = 0; i < state.frames.size(); ++i) {
    const Frame& below = state.frames[i];
    if (const auto* object = std::get_if<Frame::Object>(&below.value)) {
      if (object->obligations == nullptr) continue;
      // A triggered obligation that dies kills the state; one no key has triggered only drops.
      const ObligationsRecord& record = *object->obligations;
      for (std::size_t d = 0; d < record.cursors.size(); ++d) {
        if (!bit_is_set(record.alive, d)) continue;
        const CursorRef cursor = record.cursors[d];
        const bool blocked = bit_is_set(record.triggered, d)
                                 ? collect_one(state, cursor, cursors, check, true)
                                 : observe_one(state, cursor, cursors, check);
        if (blocked) return true;
      }
    } else if (const auto* u = std::get_if<Frame::Unevaluated>(&below.value)) {
      if (i + 1 < state.frames.size() && collect_unevaluated(state, *u, cursors, check)) {
        return true;
      }
    } else if (const auto* array = std::get_if<Frame::Array>(&below.value)) {
      if (array->item.has_value() && array->item->contains_verdict == kContainsByCursor &&
          collect_contains(state, *array, cursors, check)) {
        return true;
      }
    }
  }
  return false;
}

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

LimitResult<void> reserve_walk_capacity(SessionState& state, WalkCheck& check) {
  if (check.state_budget == 0 || check.open_count >= kWalkOpenStates || is_open(check, state)) {
    return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
  }
  --check.state_budget;
  check.open[check.open_count++] = &state;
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
  if (need > state.undo.size()) {
    if (auto r = reserve_undo(state, need - state.undo.size()); !r) return fail(r.error());
  }
  if (!state.frames.empty()) {
    const std::uint64_t top = state.frames.size() - 1;
    const Frame& frame = state.frames[top];
    const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
    const auto* object = std::get_if<Frame::Object>(&frame.value);
    const bool in_key =
        (object != nullptr &&
         object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey)) ||
        (any != nullptr && any->sub_kind == 5 && any->record < state.any_objects.size() &&
         state.any_objects[any->record].phase == 2);
    if (in_key) {
      if (auto r = lease_key_scratch(state, top, check.longest_token); !r) return fail(r.error());
    }
  }
  // Every stepped cursor gets what the budget leaves it, and its nested state its reservations.
  const SteppedCursors stepped = stepped_cursors(state);
  if (stepped.overflow) {
    return fail(StructuredRuntimeError{LimitKind::ActiveValidators, kNoCount,
                                       state.limits.active_validators});
  }
  for (std::size_t i = 0; i < stepped.count; ++i) {
    const std::uint64_t limit = state.limits.session_bytes;
    if (state.meter.current > limit) {
      return fail(StructuredRuntimeError{LimitKind::SessionBytes, kNoCount, limit});
    }
    // What the budget leaves a nested state is no figure the caller set: a refusal names this
    // state's budget, and so, level by level, the session's.
    if (auto r = set_nested_budget(state.slab, stepped.ref(i), limit - state.meter.current); !r) {
      StructuredRuntimeError error = r.error();
      if (error.kind == LimitKind::SessionBytes) error.limit = limit;
      return fail(error);
    }
    SessionState* nested = nested_state_of(state.slab, stepped.ref(i));
    if (nested == nullptr) continue;
    const std::uint64_t before = retained_bytes(*nested);
    auto r = reserve_walk_capacity(*nested, check);
    session_retained_estimate(before, *nested, state.slab.nested_total);
    if (!r) return fail(nested_error_here(state, *nested, r.error()));
  }
  --check.open_count;
  return {};
}

}  // namespace velquarix
