#include "core/structured/mask/trie_walk.hpp"

#include "core/structured/mask/detail/lone_root.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/lexical_context.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/array_frame.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/finite_key_probe.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/stack_room.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

using detail::kMaskWidthMismatch;
using detail::kTrieMismatch;
using detail::kTrieNodeOutOfRange;
using detail::mask_engine_failure;
using detail::mask_limit_failure;

// Room for `additional` frames more than `length` (the rule of `reserve_walk_frames`).
LimitResult<void> reserve_walk_room(std::vector<MaskWalkFrame>& stack, std::uint64_t length,
                                    std::uint64_t additional, std::uint64_t extra_bytes,
                                    std::uint64_t limit) {
  const auto scratch = [&](std::uint64_t frames) {
    return saturating_add(saturating_mul(frames, kWalkFrameBytes), extra_bytes);
  };
  const std::uint64_t needed = saturating_add(length, additional);
  const std::uint64_t asked = scratch(needed);
  if (asked > limit) return limit_error(LimitKind::MaskScratchBytes, asked, limit);
  if (stack.capacity() < needed) {
    // Doubling, capped by what the limit leaves: growing to exactly the frames needed would copy
    // the whole stack once per level of a long token's chain, quadratic in its length.
    const std::uint64_t room = (limit - extra_bytes) / kWalkFrameBytes;
    const std::uint64_t grown = std::max(needed, std::min(2 * stack.capacity(), room));
    if (!try_reserve(stack, grown)) return limit_error(LimitKind::MaskScratchBytes, asked, limit);
  }
  const std::uint64_t held = scratch(stack.capacity());
  if (held > limit) return limit_error(LimitKind::MaskScratchBytes, held, limit);
  return {};
}

// The edges below which a scalar's or a string's bytes worth stepping are not looked for.
constexpr std::uint32_t kScalarFilterEdges = 16;
// The units a byte examined costs (`byte_units`) from which the bytes worth stepping are looked
// for from a few edges on (kHeavyFilterEdges), whatever the frame on top (a combinator on top
// has its own count): about eight nested states stepped a byte, against which the look through
// them is cheap.
constexpr std::uint64_t kHeavyEdgeUnits = 32;
// Those few edges: a refusal in a pair of edges pays for the looks at many such pairs.
constexpr std::uint32_t kHeavyFilterEdges = 2;
// The edges from which the look is taken inside a literal's letters, under lighter frames.
constexpr std::uint32_t kLiteralFilterEdges = 2;

// JSON's whitespace, the bytes a value may begin with, and the bytes that may follow a whole
// value (closing it): JSON reads nothing else at those points, whatever the schema.
constexpr ByteSet kWhitespace = ByteSet::of(" \t\n\r");
constexpr ByteSet kValueStart = ByteSet::of("\"{[-0123456789tfn");
constexpr ByteSet kAfterValue = ByteSet::of(",}]");

// The bytes an array frame on top may take: its punctuation, and an item's first byte (which
// the item's frame refuses, undone, unless JSON begins a value with it).
bool array_bytes_worth_stepping(const Frame::Array& array, ByteSet& bytes) {
  switch (static_cast<ArrayFramePhase>(array.phase)) {
    case ArrayFramePhase::BeforeOpen:
      bytes = kWhitespace | ByteSet::of("[");
      return true;
    case ArrayFramePhase::Open:
      bytes = kWhitespace | kValueStart | ByteSet::of("]");
      return true;
    case ArrayFramePhase::AfterItem:
      bytes = kWhitespace | ByteSet::of(",]");
      return true;
    case ArrayFramePhase::AfterComma:
      bytes = kWhitespace | kValueStart;
      return true;
  }
  return false;
}

// The bytes an any-value frame on top may take, by JSON's syntax alone, which every frame and
// observer of the session keeps: a container's punctuation by its phase (its items are frames of
// their own), and a scalar's next byte by its lexer; a byte that ends the scalar goes to the
// frames below, which take only whitespace or a container's punctuation after a value. Observers
// of the value (a uniqueItems builder, a contains cursor, dependent schemas) and side validators
// hear only what the frames take, and can only refuse more. Inside a string or a key, false
// (every byte is stepped).
bool any_bytes_worth_stepping(const SessionState& state, const Frame::AnyJson& frame,
                              ByteSet& bytes) {
  switch (frame.sub_kind) {
    case 2:
      if (frame.lexer_kind == 0) {
        bytes = kWhitespace | kValueStart;
        return true;
      }
      bytes = kWhitespace | kAfterValue;
      if (frame.lexer_kind == 5) return true;
      bytes = frame.lexer_kind == 4 && any_scalar_complete(frame) ? bytes : ByteSet{};
      // A literal goes on only with its next letter, a number only with number bytes.
      bytes = bytes | scalar_lexer_goes_on(frame.lexer_kind, frame.lexer_position);
      return true;
    case 4:
      bytes = frame.phase == 0   ? kWhitespace | kValueStart | ByteSet::of("]")
              : frame.phase == 1 ? kWhitespace | ByteSet::of(",]")
                                 : kWhitespace | kValueStart;
      return frame.phase <= 2;
    case 5: {
      if (frame.record >= state.any_objects.size()) return false;
      switch (state.any_objects[frame.record].phase) {
        case 1:
          bytes = kWhitespace | ByteSet::of("\"}");
          return true;
        case 3:
          bytes = kWhitespace | ByteSet::of(":");
          return true;
        case 4:
          bytes = kWhitespace | kValueStart;
          return true;
        case 5:
          bytes = kWhitespace | ByteSet::of(",}");
          return true;
        case 6:
          bytes = kWhitespace | ByteSet::of("\"");
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

// The bytes a Regular or Number frame on top may take, where its automaton decides: in a state
// that cannot complete the value, a byte without an edge is refused before anything changes,
// whatever the frames below. In an accepting state a byte without an edge closes the value and
// goes to the frames below, which take only whitespace or a container's punctuation after a
// value. Byte observers hear only what the frames take (they can refuse more, never less).
bool scalar_bytes_worth_stepping(const SessionState& state, ByteSet& bytes) {
  if (state.frames.empty() || state.value_complete != 0) return false;
  const Frame& top = state.frames.back();
  const ByteDfa* dfa = nullptr;
  std::uint32_t from = 0;
  if (const auto* regular = std::get_if<Frame::Regular>(&top.value)) {
    dfa = &regular_dfa_of(*state.plan, regular->node);
    from = regular->state;
  } else if (const auto* number = std::get_if<Frame::Number>(&top.value)) {
    dfa = &number_plan_of(*state.plan, number->node).lexeme;
    from = number->state;
  } else {
    return false;
  }
  bytes = dfa->is_accepting(from) ? kWhitespace | kAfterValue : ByteSet{};
  for (const ByteDfaEdge& edge : dfa->row(from)) {
    for (const std::uint8_t b : dfa->class_members(edge.class_id)) bytes.insert(b);
  }
  return true;
}

// The bytes a String frame on top may take: before its quote, whitespace and the quote (a
// typeless value's string branch at a value start). Open, between characters once its maximum is
// reached: the quote alone. Elsewhere, where its pattern decides: at a character
// boundary an ASCII byte from 0x20 to 0x7F other than the quote and the backslash is a whole
// character, refused before anything changes unless the pattern has an edge for it. So is a
// byte from 0x80 up: a continuation or invalid byte is refused by the decoder, and a lead byte
// the pattern has no edge for leaves every character it could begin dead. The quote, the
// backslash and control bytes are stepped. False without a live pattern. Byte observers hear
// only what the frame takes.
bool string_bytes_worth_stepping(const SessionState& state, const Frame::String& frame,
                                 ByteSet& bytes) {
  if (state.value_complete != 0) return false;
  if (frame.opened == 0) {
    // Anything else is refused before anything changes.
    bytes = kWhitespace | ByteSet::of("\"");
    return true;
  }
  if (!frame.decoder.is_at_boundary()) return false;
  const NodePlan::String& plan = string_plan_of(*state.plan, frame.node);
  // At its maximum every byte but the quote would begin one character too many.
  if (plan.max_length && frame.char_count >= *plan.max_length) {
    bytes = ByteSet::of("\"");
    return true;
  }
  if (frame.pattern_present == 0 || !plan.pattern.has_value()) return false;
  const ByteDfa& pattern = *plan.pattern;
  bytes = ByteSet::of("\"\\");
  bytes.words[0] |= (std::uint64_t{1} << 0x20) - 1;
  for (const ByteDfaEdge& edge : pattern.row(frame.pattern_state)) {
    for (const std::uint8_t b : pattern.class_members(edge.class_id)) bytes.insert(b);
  }
  return true;
}

// The bytes a StringEnum frame on top may take: before its quote, as a string's. Between
// characters the quote, the backslash and every byte from 0x80 up are stepped; any other byte is
// a whole character, refused before anything changes unless a candidate literal continues with
// it. False inside a character and for a wide candidate range (the look would cost more than it
// saves). Byte observers hear only what the frame takes.
bool enum_bytes_worth_stepping(const SessionState& state, const Frame::StringEnum& frame,
                               ByteSet& bytes) {
  constexpr std::uint32_t kMaxLiteralsLooked = 256;
  if (state.value_complete != 0) return false;
  if (frame.opened == 0) {
    // Before its quote: whitespace and the quote, as a string's.
    bytes = kWhitespace | ByteSet::of("\"");
    return true;
  }
  if (!frame.decoder.is_at_boundary() || frame.high < frame.low ||
      frame.high - frame.low > kMaxLiteralsLooked) {
    return false;
  }
  const NodePlan::StringEnum& plan = string_enum_plan_of(*state.plan, frame.node);
  if (frame.high >= plan.literal_offsets.size()) return false;
  bytes = ByteSet::of("\"\\");
  bytes.words[2] = bytes.words[3] = ~std::uint64_t{0};
  for (std::uint32_t i = frame.low; i < frame.high; ++i) {
    const std::uint64_t at = std::uint64_t{plan.literal_offsets[i]} + frame.position;
    if (at < plan.literal_offsets[i + 1] && at < plan.literal_bytes.size()) {
      bytes.insert(plan.literal_bytes[at]);
    }
  }
  return true;
}

bool bytes_worth_stepping(const SessionState& state, ByteSet& bytes, int depth);
bool all_branches_bytes_meet(const SessionState& state, ByteSet& bytes, int depth);

// How deep the look through nested states goes: combinators wrapping `$ref`s and keywords nest a
// few levels per schema level.
constexpr int kMaxBytesDepth = 16;

// Under a combinator whose live branches alone hear the bytes (each a nested state or an
// automaton cursor), a byte every branch refuses is refused: the frame passes a byte on only once
// a branch's value is complete, and a branch whose top frame sets bytes worth stepping is not
// complete (or, a scalar, takes only what may follow a value then); a branch whose value is
// complete lists what may follow it. The bytes worth stepping are the branches' union.
//
// Under an allOf every branch must take the byte: one that refuses it kills the frame (the frame
// passes a byte on only once every branch's value is complete, and a branch that sets bytes
// worth stepping then lists what may follow its value). So where some branch sets none (every
// byte), the bytes worth stepping are still those every branch that sets some allows.
[[gnu::noinline]] bool branch_bytes_worth_stepping(const SessionState& state, ByteSet& bytes,
                                                   int depth) {
  if (depth >= kMaxBytesDepth || state.value_complete != 0 || byte_observers_present(state)) {
    return false;
  }
  const auto each = [depth](const SessionState& nested, ByteSet& one) {
    // A branch whose value is whole takes only whitespace; a byte it refuses closes the frame and
    // goes to the frames below, which take only what may follow a value (a key's colon too).
    if (nested.value_complete != 0) {
      one = kWhitespace | kAfterValue | ByteSet::of(":");
      return true;
    }
    return bytes_worth_stepping(nested, one, depth + 1);
  };
  if (live_branch_bytes_union<true>(state, bytes, each)) return true;
  return state.frames.empty() ? false : all_branches_bytes_meet(state, bytes, depth);
}

// The bytes every branch of an allOf on top allows, of the branches that set some (see
// branch_bytes_worth_stepping); false where no branch sets any, or the frame is no allOf whose
// branches alone hear the bytes, none pending and all alive.
[[gnu::noinline]] bool all_branches_bytes_meet(const SessionState& state, ByteSet& bytes,
                                               int depth) {
  const auto* combinator = std::get_if<Frame::Combinator>(&state.frames.back().value);
  if (combinator == nullptr || combinator->record.mode != 0 ||
      !combinator->record.pending.empty() || !own_cursors_alone_watch_top_value(state)) {
    return false;
  }
  const CombinatorRecord& record = combinator->record;
  ByteSet meet;
  bool any = false;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) return false;
    const SessionState* nested = nested_state_of(state.slab, record.branches[i]);
    ByteSet one;
    const bool sets = nested != nullptr ? bytes_worth_stepping(*nested, one, depth + 1)
                                        : automaton_cursor_bytes(state, record.branches[i], one);
    if (!sets) continue;
    if (!any) meet = one;
    for (std::size_t w = 0; w < meet.words.size(); ++w) meet.words[w] &= one.words[w];
    any = true;
  }
  if (!any) return false;
  bytes = meet;
  return true;
}

// Under a frame that passes each byte to one cursor of its own, a nested state that cannot
// complete the value before the byte, a byte that cursor refuses is refused: an unevaluated frame
// takes a byte only when its applicator cursor takes it or, refusing it, was already complete; a
// negation's value cursor reads the value's syntax, whatever the negated cursor does. The bytes
// worth stepping are the cursor's.
[[gnu::noinline]] bool cursor_bytes_worth_stepping(const SessionState& state, CursorRef cursor,
                                                   ByteSet& bytes, int depth) {
  if (depth >= kMaxBytesDepth || state.value_complete != 0 || byte_observers_present(state) ||
      cursor_is_accepting(state.slab, cursor)) {
    return false;
  }
  const SessionState* inner = nested_state_of(state.slab, cursor);
  return inner != nullptr && bytes_worth_stepping(*inner, bytes, depth + 1);
}

// An unevaluated frame takes a byte only where its applicator cursor does (above), and, under a
// scope of finitely many names, takes a key byte only where the key can still become one of them:
// the bytes worth stepping are those both allow.
[[gnu::noinline]] bool unevaluated_bytes_worth_stepping(const SessionState& state,
                                                        const Frame::Unevaluated& frame,
                                                        ByteSet& bytes, int depth) {
  ByteSet inner;
  const bool by_inner = cursor_bytes_worth_stepping(state, frame.inner_cursor, inner, depth);
  ByteSet keys;
  bool by_keys = false;
  if (state.value_complete == 0 && !byte_observers_present(state)) {
    const auto* plan = state.plan->node(frame.node).as<NodePlan::Unevaluated>();
    by_keys = plan != nullptr && plan->kind == UnevaluatedKind::Properties &&
              plan->finite_key_scope.has_value() &&
              cursor_key_bytes(state.slab, frame.value_cursor, *plan->finite_key_scope, keys);
  }
  if (by_inner && by_keys) {
    for (std::size_t i = 0; i < inner.words.size(); ++i) inner.words[i] &= keys.words[i];
  }
  if (!by_inner && !by_keys) return false;
  bytes = by_inner ? inner : keys;
  return true;
}

// Every byte of a key goes to the propertyNames cursor first (its closing quote included), and a
// byte that cursor refuses refuses the key: inside a key, the bytes worth stepping are the
// cursor's where it runs a nested state.
[[gnu::noinline]] bool names_bytes_worth_stepping(const SessionState& state,
                                                  const Frame::Object& object, ByteSet& bytes,
                                                  int depth) {
  if (object.phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
      object.property_names_installed == 0) {
    return false;
  }
  return cursor_bytes_worth_stepping(state, object.property_names, bytes, depth);
}

// The bytes worth stepping for the top frame of a branch's nested state (every byte: false).
bool bytes_worth_stepping(const SessionState& state, ByteSet& bytes, int depth) {
  if (state.frames.empty() || state.value_complete != 0) return false;
  const Frame& top = state.frames.back();
  if (const auto* object = std::get_if<Frame::Object>(&top.value)) {
    return object_bytes_worth_stepping(state, bytes) ||
           names_bytes_worth_stepping(state, *object, bytes, depth);
  }
  if (const auto* array = std::get_if<Frame::Array>(&top.value)) {
    return array_bytes_worth_stepping(*array, bytes);
  }
  if (const auto* string = std::get_if<Frame::String>(&top.value)) {
    return string_bytes_worth_stepping(state, *string, bytes);
  }
  if (const auto* literal = std::get_if<Frame::StringEnum>(&top.value)) {
    return enum_bytes_worth_stepping(state, *literal, bytes);
  }
  if (std::holds_alternative<Frame::Combinator>(top.value)) {
    return branch_bytes_worth_stepping(state, bytes, depth);
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&top.value)) {
    return any_bytes_worth_stepping(state, *any, bytes);
  }
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top.value)) {
    return unevaluated_bytes_worth_stepping(state, *unevaluated, bytes, depth);
  }
  if (const auto* negation = std::get_if<Frame::Negation>(&top.value)) {
    return cursor_bytes_worth_stepping(state, negation->value_cursor, bytes, depth);
  }
  return scalar_bytes_worth_stepping(state, bytes);
}

// What single bytes did when stepped from states of one class: states equal but for the count of
// bytes consumed and for snapshots, at the journal's end, of the Number frame on top that hold
// what the frame holds. A state and those reached from it by bytes that journal nothing
// (whitespace between values), or only such a snapshot (whitespace before a number, or after a
// complete one, which leaves the frame as it was), are of one class. Everything a byte reads of
// the state is then the same, except that count, which only the document limit reads, and the
// journal's length, which only the journal's room and the undo_entries limit read: a byte
// refused from one state of the class is refused, or meets a limit, from every other.
struct StepMemo {
  ByteSet refused;
  ByteSet unchanged;   // taken, changing nothing but the count
  ByteSet journalled;  // taken, changing nothing but the count and one such snapshot
};

// True when the byte just taken from `before` changed nothing of the state but the count: it
// journalled nothing, and the flags a rollback restores are as they were.
bool unchanged_but_count(const SessionState& state, const Checkpoint& before) {
  return state.undo.size() == before.undo_len &&
         state.bytes_consumed == before.bytes_consumed + 1 && state.dead == before.dead &&
         state.accepting == before.accepting && state.meter.exhausted == before.meter_exhausted;
}

// True when the byte just taken from `before` changed nothing of the state but the count and one
// snapshot of the Number frame on top that holds what the frame holds now, with no observer
// listening (an observer hears every byte, and the replay below would not feed it).
bool unchanged_but_snapshot(const SessionState& state, const Checkpoint& before) {
  if (state.undo.size() != before.undo_len + 1 ||
      state.bytes_consumed != before.bytes_consumed + 1 || state.dead != before.dead ||
      state.accepting != before.accepting || state.meter.exhausted != before.meter_exhausted ||
      state.frames.empty() || byte_observers_present(state)) {
    return false;
  }
  const auto* entry = std::get_if<UndoEntry::NumberFrameSnapshot>(&state.undo.back().value);
  const auto* number = std::get_if<Frame::Number>(&state.frames.back().value);
  return entry != nullptr && number != nullptr && entry->frame + 1 == state.frames.size() &&
         entry->previous == *number;
}

// Takes a byte remembered as `journalled` from a state of the memory's class, as stepping it
// would: the count, and a snapshot of the Number frame on top that holds what it holds. False
// (nothing changed) where the byte must be stepped instead: at the document limit, or where the
// journal has no room without growing (the step then grows it, or meets undo_entries).
bool replay_journalled(SessionState& state) {
  const std::uint64_t size = state.undo.size();
  if (state.bytes_consumed >= state.limits.document_bytes || size == state.undo.capacity() ||
      size + 1 > state.limits.undo_entries || state.frames.empty()) {
    return false;
  }
  const auto* number = std::get_if<Frame::Number>(&state.frames.back().value);
  if (number == nullptr) return false;
  push_number_snapshot(state, state.frames.size() - 1, *number);
  state.bytes_consumed += 1;
  state.canonical_pending = 0;
  return true;
}

// What whitespace bytes did from one state of a class of their own: states equal but for the
// counts of bytes consumed (the root's and its nested states') and for journal entries that only
// put cursors back to marks. Such a byte (whitespace after a whole value, a comma or a closer,
// heard by branches, negations or other side cursors that each only count it) changes no frame,
// cursor position or flag anywhere in the tree: from every state of the class, another byte of
// the class is taken again with the same entries, and the class's state is left as it was but for
// those counts and entries. Only the limits that read them (the document's count, the journals'
// room) can tell the states apart. `touched` holds the nested states the bytes reach (cursors of
// the root's slab, or of a touched state's slab where that state put its own cursors back to
// marks in turn); `whole` marks those a frame other than a combinator steps, or that journal
// entries of their own, which always run their step (a combinator answers a branch kept at its
// base without one); `entries` the most entries one of the bytes journals in each.
constexpr std::size_t kMaxTouched = 64;
struct CountedMemo {
  ByteSet bytes;
  std::uint64_t root_entries = 0;  // the most root entries one of the bytes journals
  std::array<const SessionState*, kMaxTouched> touched{};
  std::array<bool, kMaxTouched> whole{};
  std::array<std::uint64_t, kMaxTouched> entries{};
  std::size_t touched_count = 0;
};

// The counted memories of this thread's walks, one per walk level that may begin a class, and
// one more the walk gathers a byte's class into before it keeps it, allocated on the first walk:
// on the heap, not in the thread's storage, which the thread's stack would give up room for. Null
// when the allocator refuses them.
constexpr std::size_t kCountedLevels = 32;
std::array<CountedMemo, kCountedLevels + 1>* counted_memories() noexcept {
  thread_local std::unique_ptr<std::array<CountedMemo, kCountedLevels + 1>> memories;
  if (memories == nullptr) {
    memories.reset(new (std::nothrow) std::array<CountedMemo, kCountedLevels + 1>());
  }
  return memories.get();
}

// Copies `from` into `to` as far as it holds states: the slots past `touched_count` are read by
// nothing (`touch` writes each before counting it), so a memory of a few states costs a few
// slots, not the whole arrays.
void copy_counted(CountedMemo& to, const CountedMemo& from) noexcept {
  const std::size_t n = std::min(from.touched_count, kMaxTouched);
  to.bytes = from.bytes;
  to.root_entries = from.root_entries;
  to.touched_count = n;
  std::copy_n(from.touched.begin(), n, to.touched.begin());
  std::copy_n(from.whole.begin(), n, to.whole.begin());
  std::copy_n(from.entries.begin(), n, to.entries.begin());
}

// Adds `nested` to `memo`'s touched states, with the entries one byte journalled in it; false
// when they are too many to keep.
bool touch(CountedMemo& memo, const SessionState* nested, bool whole, std::uint64_t entries = 0) {
  for (std::size_t i = 0; i < memo.touched_count; ++i) {
    if (memo.touched[i] == nested) {
      memo.whole[i] = memo.whole[i] || whole;
      memo.entries[i] = std::max(memo.entries[i], entries);
      return true;
    }
  }
  if (memo.touched_count == kMaxTouched) return false;
  memo.touched[memo.touched_count] = nested;
  memo.whole[memo.touched_count] = whole;
  memo.entries[memo.touched_count++] = entries;
  return true;
}

// True when the byte just taken from `before` changed nothing of the state tree but counts and
// the journal: the root's count moved by one, its flags are as they were, nothing grew the bytes
// it retains (`retained` before the byte), no observer listens, and every entry journalled since
// puts a cursor back to a mark, of an automaton that stands where it stood or of a nested state
// that kept its flags, counted the byte and journalled nothing, or only entries of these kinds in
// turn and snapshots of a number or an automaton that hold what they held (no observer listening
// there either); or counts one byte in branches kept at their bases. The root entries and the
// nested states reached are added to `memo`.
bool counted_but_marks(const SessionState& state, const Checkpoint& before, std::uint64_t retained,
                       CountedMemo& memo);

// The entry `value` journalled in `owner`, where it leaves what it was journalled for as it was
// but for a count, as `counted_but_marks` asks: a mark of a cursor of `owner`'s slab, or, in a
// nested state (`depth` above 0), a snapshot of a number or an automaton's state that holds what
// it holds now. The nested states so reached are added to `memo`; `depth` bounds the nesting
// looked through.
constexpr int kMaxCountedNesting = 8;
bool counted_mark(const SessionState& owner, const UndoEntry::Variant& value, CountedMemo& memo,
                  int depth);

// The cursor mark `restore` as `counted_mark` asks; `whole`: the frame that journalled it always
// steps the cursor.
bool counted_nested(const SessionState& owner, const UndoEntry::CursorRestore& restore, bool whole,
                    CountedMemo& memo, int depth) {
  const CursorMark& mark = restore.mark;
  if (mark.kind == 0) {
    const CursorEntry* entry = live_cursor_entry(owner.slab, restore.cursor);
    return entry != nullptr && entry->kind == 0 && entry->second == mark.value;
  }
  const SessionState* nested =
      mark.kind == 1 ? nested_state_of(owner.slab, restore.cursor) : nullptr;
  const Checkpoint& was = mark.nested;
  if (nested == nullptr || nested->undo.size() < was.undo_len ||
      nested->bytes_consumed != was.bytes_consumed + 1 || nested->dead != was.dead ||
      nested->accepting != was.accepting || nested->meter.exhausted != was.meter_exhausted) {
    return false;
  }
  const std::uint64_t own = nested->undo.size() - was.undo_len;
  if (own == 0) return touch(memo, nested, whole);
  // A state that journalled marks of its own steps its cursors on every byte of the class: it is
  // stepped whole, and its journal must have room for them.
  if (depth >= kMaxCountedNesting || byte_observers_present(*nested) ||
      !touch(memo, nested, true, own)) {
    return false;
  }
  for (std::uint64_t i = was.undo_len; i < nested->undo.size(); ++i) {
    if (!counted_mark(*nested, nested->undo[i].value, memo, depth + 1)) return false;
  }
  return true;
}

bool counted_mark(const SessionState& owner, const UndoEntry::Variant& value, CountedMemo& memo,
                  int depth) {
  return std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        const auto frame_of = [&](std::uint64_t frame) {
          return frame < owner.frames.size() ? &owner.frames[frame].value : nullptr;
        };
        if constexpr (std::is_same_v<E, UndoEntry::NumberFrameSnapshot>) {
          // Inside a nested state, a number not begun that holds what it held (whitespace before
          // it) takes the next byte of the class alike.
          const auto* at = frame_of(e.frame);
          const auto* number = at != nullptr ? std::get_if<Frame::Number>(at) : nullptr;
          return depth > 0 && number != nullptr && e.previous == *number;
        } else if constexpr (std::is_same_v<E, UndoEntry::RegularState>) {
          // Inside a nested state, an automaton still in the state it was in.
          const auto* at = frame_of(e.frame);
          const auto* regular = at != nullptr ? std::get_if<Frame::Regular>(at) : nullptr;
          return depth > 0 && regular != nullptr && regular->state == e.state;
        } else if constexpr (std::is_same_v<E, UndoEntry::CombinatorCursorMark>) {
          return counted_nested(owner, e, false, memo, depth);
        } else if constexpr (std::is_same_v<E, UndoEntry::NegationCursorMark> ||
                             std::is_same_v<E, UndoEntry::ObligationCursorMark> ||
                             std::is_same_v<E, UndoEntry::UnevaluatedCursorMark> ||
                             std::is_same_v<E, UndoEntry::DependentCursorMark> ||
                             std::is_same_v<E, UndoEntry::ArrayItemCursorMark>) {
          return counted_nested(owner, e, true, memo, depth);
        } else {
          return false;
        }
      },
      value);
}

bool counted_but_marks(const SessionState& state, const Checkpoint& before, std::uint64_t retained,
                       CountedMemo& memo) {
  if (state.undo.size() <= before.undo_len || state.bytes_consumed != before.bytes_consumed + 1 ||
      state.dead != before.dead || state.accepting != before.accepting ||
      state.meter.exhausted != before.meter_exhausted || byte_observers_present(state) ||
      retained_bytes(state) != retained) {
    return false;
  }
  // Branches kept at their bases each counted the byte and journalled nothing.
  const auto bases_kept = [&](std::uint64_t frame) {
    const auto* combinator = frame < state.frames.size()
                                 ? std::get_if<Frame::Combinator>(&state.frames[frame].value)
                                 : nullptr;
    if (combinator == nullptr) return false;
    const CombinatorRecord& record = combinator->record;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      const SessionState* nested = nested_state_of(state.slab, record.branches[i]);
      if (nested == nullptr || !at_base(*nested) || !touch(memo, nested, false)) return false;
    }
    return true;
  };
  for (std::uint64_t i = before.undo_len; i < state.undo.size(); ++i) {
    const auto& value = state.undo[i].value;
    const auto* kept = std::get_if<UndoEntry::CombinatorBasesKept>(&value);
    if (!(kept != nullptr ? bases_kept(kept->frame) : counted_mark(state, value, memo, 0))) {
      return false;
    }
  }
  memo.root_entries =
      std::max<std::uint64_t>(memo.root_entries, state.undo.size() - before.undo_len);
  return true;
}

// The most entries one frame of `state` reserves at once for a byte: a combinator one per
// branch, obligations one per cursor, dependent schemas one per live cursor, any other frame at
// most three.
std::uint64_t most_reserved(const SessionState& state) {
  std::uint64_t most = 3;
  for (const Frame& frame : state.frames) {
    if (const auto* combinator = std::get_if<Frame::Combinator>(&frame.value)) {
      most = std::max<std::uint64_t>(most, combinator->record.branches.size());
    } else if (const auto* obligation = std::get_if<Frame::Obligation>(&frame.value)) {
      most = std::max<std::uint64_t>(most, obligation->cursors.size());
    } else if (const auto* object = std::get_if<Frame::Object>(&frame.value)) {
      if (object->obligations != nullptr) {
        most = std::max<std::uint64_t>(most, object->obligations->cursors.size());
      }
    }
  }
  return most;
}

// Whether `state` (of a counted class) takes `bytes` more bytes of the class (`memo`) in a row
// without a limit in the way, each step as the class's first: the root's count and every touched
// nested state's have room for them; the root's journal has room, without growing, for the entries
// a byte journals there and the most a frame reserves beyond them; and every touched nested
// state's journal (a byte of the class journals nothing there) for the most one of its frames
// reserves, unless only combinators reach it and it stands at its base having kept every byte of
// the class there, where it is answered without a step (within the budget, which the bytes of the
// class do not move). Nothing grows, so the bytes retained, the journal allowance and the
// allocator are not asked.
bool counted_run_has_room(const SessionState& state, std::uint64_t bytes, const CountedMemo& memo) {
  const auto count_room = [bytes](const SessionState& s) {
    return s.bytes_consumed <= s.limits.document_bytes &&
           s.limits.document_bytes - s.bytes_consumed >= bytes;
  };
  const auto journal_room = [](const SessionState& s, std::uint64_t journal) {
    const std::uint64_t most = std::min<std::uint64_t>(s.undo.capacity(), s.limits.undo_entries);
    return s.undo.size() <= most &&
           most - s.undo.size() >= saturating_add(journal, most_reserved(s));
  };
  const auto kept_at_base = [&memo](const SessionState& s) {
    if (!at_base(s)) return false;
    for (std::size_t w = 0; w < memo.bytes.words.size(); ++w) {
      if ((memo.bytes.words[w] & ~s.base_kept[w]) != 0) return false;
    }
    return true;
  };
  if (!count_room(state) || retained_bytes(state) > state.limits.session_bytes ||
      !journal_room(state, saturating_mul(bytes, memo.root_entries))) {
    return false;
  }
  for (std::size_t i = 0; i < memo.touched_count; ++i) {
    const SessionState& nested = *memo.touched[i];
    if (!count_room(nested) || ((memo.whole[i] || !kept_at_base(nested)) &&
                                !journal_room(nested, saturating_mul(bytes, memo.entries[i])))) {
      return false;
    }
  }
  return true;
}

// The most bytes of `memo`'s class in a row that the root's count and journal leave room for, as
// `counted_run_has_room` asks of them: that check refuses every run longer than this, so a subtree
// higher than it need not be looked through.
std::uint64_t counted_height_bound(const SessionState& state, const CountedMemo& memo) {
  if (state.bytes_consumed > state.limits.document_bytes ||
      retained_bytes(state) > state.limits.session_bytes) {
    return 0;
  }
  const std::uint64_t count_room = state.limits.document_bytes - state.bytes_consumed;
  if (memo.root_entries == 0) return count_room;
  const std::uint64_t most =
      std::min<std::uint64_t>(state.undo.capacity(), state.limits.undo_entries);
  const std::uint64_t reserved = most_reserved(state);
  if (state.undo.size() > most || most - state.undo.size() < reserved) return 0;
  return std::min(count_room, (most - state.undo.size() - reserved) / memo.root_entries);
}

// The plan of the Number frame on top when every byte its automaton takes from this state would
// be taken by `step_byte_from` whatever else it is, refused by nothing: the number has begun and
// its plan has no bound, multipleOf or integer flag, the journal has room without growing, the
// document and number limits leave a byte, nothing is dead or complete, and no observer listens.
// Null otherwise. A byte the automaton takes from such a state changes only the frame.
const NodePlan::Number* number_taking_leaves(const SessionState& state) {
  if (state.frames.empty() || state.dead != 0 || state.value_complete != 0 ||
      state.bytes_consumed >= state.limits.document_bytes || byte_observers_present(state)) {
    return nullptr;
  }
  const auto* number = std::get_if<Frame::Number>(&state.frames.back().value);
  if (number == nullptr || !number->lexer.started) return nullptr;
  const std::uint64_t size = state.undo.size();
  if (size == state.undo.capacity() || size + 1 > state.limits.undo_entries) return nullptr;
  const std::uint32_t count = number->lexer.byte_count;
  if (count == UINT32_MAX || std::uint64_t{count} + 1 > state.limits.number_bytes) return nullptr;
  // A constrained number may refuse a byte its automaton takes (no completion meets the
  // bounds any more), so each is stepped.
  const NodePlan::Number& plan = number_plan_of(*state.plan, number->node);
  if (number_plan_constrained(plan)) return nullptr;
  return &plan;
}

// Whether the node entered last (its level `levels.size()`, below kFilteredLevels) is reached by
// the letters of a literal: a `t`, `f` or `n` after no letter, quote or backslash, and lowercase
// letters after it. Read from the walk's own path only, so a literal begun before the walk is
// not seen, and a string's text may look like one: this only picks where to look.
bool literal_path(std::span<const std::uint16_t> labels, const std::vector<MaskWalkFrame>& levels,
                  const std::array<bool, kCountedLevels>& literal) noexcept {
  const std::size_t level = levels.size();
  if (level == 0) return false;
  const auto byte_of = [&](std::size_t at) -> std::uint16_t {
    const std::uint32_t e = levels[at].trie_node;
    return e != 0 && e - 1 < labels.size() ? labels[e - 1] : 0;
  };
  const auto letter = [](std::uint16_t b) { return b >= 'a' && b <= 'z'; };
  const std::uint16_t byte = byte_of(level - 1);
  if (!letter(byte)) return false;
  const std::uint16_t before = level >= 2 ? byte_of(level - 2) : 0;
  if (letter(before)) return literal[level - 1];
  return (byte == 't' || byte == 'f' || byte == 'n') && before != '"' && before != '\\';
}

bool skip_node(const WalkSkip& skip, std::uint32_t node) noexcept {
  return std::binary_search(skip.nodes.begin(), skip.nodes.end(), node);
}

// Whether `node`'s path is a token `skip` knows refused.
[[gnu::noinline]] bool skip_refused_token(const WalkSkip& skip, std::uint32_t node) noexcept {
  if (node >= skip.node_tokens.size()) return false;
  const std::uint32_t id = skip.node_tokens[node];
  return id != kNoWalkToken && id / 8 < skip.refused_if_clear.size() &&
         ((skip.refused_if_clear[id / 8] >> (id % 8)) & 1) == 0;
}

// Back at the state of walk level `level`: what the probes below it grew in the canonical sets
// goes back, so that the next probe from it meets the capacities its commit would.
inline void give_back_probe_growth(StructuredSession& session, std::uint64_t level) noexcept {
  const CanonicalGrowthLog& log = session.footprint.canonical_growth;
  if (!log.entries.empty() && log.entries.back().stamp >= level) [[unlikely]] {
    (void)give_back_canonical_growth_since(*session.root, session.footprint, level);
  }
}

using detail::lone_root_of;
using detail::LoneRoot;

// The trie as the walk reads it, each array trusted no further than the bounds `walk` derives.
struct WalkTrie {
  const std::uint32_t* edge_at;
  const std::uint32_t* leaf_at;
  const std::uint16_t* labels;
  const std::uint32_t* targets;
  const std::uint32_t* leaf_ids;
  std::uint64_t node_limit;
  std::uint64_t id_limit;
  std::uint64_t edge_limit;
  std::uint64_t leaf_count;
};

// Where every byte of the subtree at `child` belongs to `memo`'s class and the walk would enter
// it from a state of the class: what walking it would cost and need, so that it can be settled
// without a step. Every node of the subtree is then taken (each byte of the class, from a state of
// the class, leaves a state of the class), its leaves set; the walk would charge each node's
// leaves and its edges at `per_edge` (the validators alive do not change within the class) and
// hold at most `peak` frames (from `frames`, the child's own counted). False, with nothing
// changed, for a subtree with a byte outside the class, a node the caller skips, more than
// `kMaxCountedNodes` nodes, a level deeper than `kMaxCountedDepth`, a path longer than
// `max_height` (the run the limits leave room for) or more than `max_peak` frames held (the walk's
// stack as it stands), or anything the walk would report broken: the walk steps it then, and meets
// what it meets.
constexpr std::size_t kMaxCountedNodes = 256;
constexpr std::size_t kMaxCountedDepth = 64;
struct CountedSubtree {
  std::uint64_t units = 0;
  std::uint64_t height = 0;  // bytes on its longest path, the child's own included
  std::uint64_t peak = 0;
};
bool counted_subtree(const WalkTrie& trie, const WalkSkip& skip, const ByteSet& bytes,
                     std::uint32_t child, std::uint64_t per_edge, std::uint64_t frames,
                     std::uint64_t max_height, std::uint64_t max_peak,
                     std::array<std::uint32_t, kMaxCountedNodes>& nodes, std::size_t& count,
                     CountedSubtree& out) {
  struct Open {
    std::uint32_t next;
    std::uint32_t end;
  };
  std::array<Open, kMaxCountedDepth> open;
  std::size_t depth = 0;
  count = 0;
  out = CountedSubtree{};
  std::uint64_t held = frames;
  std::uint32_t node = child;
  for (;;) {
    if (node >= trie.node_limit || count == kMaxCountedNodes) return false;
    if (!skip.nodes.empty() && skip_node(skip, node)) return false;
    if (!skip.node_tokens.empty() && skip_refused_token(skip, node)) return false;
    const std::uint32_t leaf_begin = trie.leaf_at[node];
    const std::uint32_t leaf_end = trie.leaf_at[node + 1];
    const std::uint32_t edge_begin = trie.edge_at[node];
    const std::uint32_t edge_end = trie.edge_at[node + 1];
    if (leaf_begin > leaf_end || leaf_end > trie.leaf_count || edge_begin > edge_end ||
        edge_end > trie.edge_limit) {
      return false;
    }
    for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
      if (trie.leaf_ids[i] >= trie.id_limit) return false;
    }
    nodes[count++] = node;
    out.units = saturating_add(out.units, std::uint64_t{leaf_end - leaf_begin});
    out.height = std::max<std::uint64_t>(out.height, depth + 1);
    if (out.height > max_height) return false;
    if (edge_begin == edge_end) {
      --held;
    } else {
      if (depth == kMaxCountedDepth) return false;
      for (std::uint32_t e = edge_begin; e < edge_end; ++e) {
        if (trie.labels[e] > 255 || !bytes.contains(static_cast<std::uint8_t>(trie.labels[e]))) {
          return false;
        }
      }
      out.units =
          saturating_add(out.units, saturating_mul<std::uint64_t>(edge_end - edge_begin, per_edge));
      out.peak = std::max(out.peak, held + (edge_end - edge_begin));
      if (out.peak > max_peak) return false;
      held += edge_end - edge_begin;
      open[depth++] = Open{edge_begin, edge_end};
    }
    // The next child to enter; exhausted levels leave, each its restore frame.
    for (;;) {
      if (depth == 0) return true;
      Open& top = open[depth - 1];
      if (top.next == top.end) {
        --depth;
        --held;
        continue;
      }
      node = trie.targets[top.next++];
      break;
    }
  }
}

// The walk proper; the caller rolls the session back to the first checkpoint on every exit.
//
// The stack holds one level per entered node that has edges, not one frame per edge: a level is
// a `MaskWalkFrame` whose `trie_node` is the next edge to try, whose `edge` is the end of the
// node's edges, whose `depth` holds 1 when its bytes are filtered plus twice its state's class
// (0: none; on the first levels, 1 + the level whose state the class is), and whose checkpoint is
// the state just after the node's byte, from which every child is stepped and to which every
// child's subtree rolls back. The frames of the walk as accounted (a restore frame per level
// and a step frame per edge not yet taken, plus the node being entered) are counted in
// `frames`, and the scratch limit and the stack's growth are judged on that count, so a walk
// meets its limits exactly where a stack of those frames would. The stack's capacity is that
// count's room, so the levels, never more than the frames, fit.
// With `lone` the walk steps the lone branch's state in the root's place (`LoneRoot`); the units,
// the nodes entered and the bits set are the root's walk's. Where the lone road gives up, the
// walk stops with `lone->given_up` set, the bits set so far being bits the root's walk sets too.
template <bool kLone>
StructuredResult<void> walk(StructuredSession& session, const CanonicalVocabulary& vocabulary,
                            const ByteTrie& trie, std::span<std::uint8_t> out,
                            std::uint64_t mask_work, std::uint64_t mask_scratch_bytes,
                            std::uint64_t& work, const WalkSkip& skip, LoneRoot* lone) {
  SessionState& state = kLone ? *lone->inner : *session.root;
  // What the walk rolls back to a level's checkpoint.
  const auto roll_back = [&](const Checkpoint& checkpoint) {
    if constexpr (kLone) {
      lone->roll_back(checkpoint);
    } else {
      rollback_to_checkpoint(state, checkpoint);
    }
  };
  std::vector<MaskWalkFrame>& levels = session.walk_stack;
  const std::span<const std::uint32_t> edge_offsets = trie.node_edge_offsets();
  const std::span<const std::uint32_t> leaf_offsets = trie.node_leaf_offsets();
  const std::span<const std::uint16_t> label_span = trie.edge_labels();
  const std::span<const std::uint32_t> target_span = trie.edge_targets();
  const std::span<const std::uint32_t> leaf_span = trie.leaf_token_ids();
  // The trie's arrays are trusted no further than their lengths: each check below is one compare
  // against the smallest bound that the arrays it guards allow. A node below `node_limit` has
  // both offset pairs; a leaf id below `id_limit` is below the mask width and inside `out`.
  const auto below_last = [](std::size_t size) -> std::uint64_t {
    return size == 0 ? 0 : size - 1;
  };
  const std::uint64_t node_limit = std::min(
      {trie.node_count(), below_last(edge_offsets.size()), below_last(leaf_offsets.size())});
  const std::uint64_t id_limit =
      std::min(vocabulary.mask_width(), saturating_mul<std::uint64_t>(out.size(), 8));
  const std::uint64_t edge_limit = std::min(label_span.size(), target_span.size());
  const std::uint32_t* const edge_at = edge_offsets.data();
  const std::uint32_t* const leaf_at = leaf_offsets.data();
  const std::uint16_t* const labels = label_span.data();
  const std::uint32_t* const targets = target_span.data();
  const std::uint32_t* const leaf_ids = leaf_span.data();
  std::uint8_t* const bits = out.data();
  // The units counted in a local, written back once on every exit.
  std::uint64_t units = work;
  const auto failure = [&](LimitKind kind) -> StructuredResult<void> {
    work = units;
    return mask_limit_failure(kind, mask_work + 1, mask_work);
  };
  const auto broken = [&](ErrorCode code, std::string_view message) -> StructuredResult<void> {
    work = units;
    return mask_engine_failure(code, message);
  };

  // The bytes worth stepping at the first levels, where an object's punctuation or key refuses
  // most of a vocabulary's bytes at once.
  constexpr std::size_t kFilteredLevels = 32;
  constexpr std::uint32_t kBranchFilterEdges = 4;
  std::array<ByteSet, kFilteredLevels> filters;
  // What single bytes did from one state (a class), kept while the level that reached the state
  // is on the stack.
  std::array<StepMemo, kFilteredLevels> memos;
  // The plan of the Number frame on top of each of the first levels' states where its bytes are
  // taken without a step (`number_taking_leaves`); null elsewhere. The frame itself is read
  // again at each child: deeper steps may move the frame stack.
  std::array<const NodePlan::Number*, kFilteredLevels> number_plans{};
  // What whitespace bytes did from one state of a counted class (`CountedMemo`), kept while the
  // level that reached the state is on the stack, and each of the first levels' class (0: none;
  // else 1 + the level whose state the class is).
  // The memories are the thread's (`counted_memories`), not on each walk's stack: a class's is
  // set when the class begins, so most walks, which meet none, never touch them. Without them no
  // counted class begins.
  static_assert(kFilteredLevels == kCountedLevels);
  std::array<CountedMemo, kCountedLevels + 1>* const counted = counted_memories();
  std::array<std::uint32_t, kFilteredLevels> counted_class{};
  // Whether each of the first levels' node is reached by a literal's letters (`literal_path`).
  std::array<bool, kFilteredLevels> literal{};
  const WalkTrie walk_trie{edge_at,    leaf_at,  labels,     targets,         leaf_ids,
                           node_limit, id_limit, edge_limit, leaf_span.size()};
  std::array<std::uint32_t, kMaxCountedNodes> counted_nodes;
  std::size_t counted_count = 0;

  std::uint64_t frames = 1;  // the root's step frame
  std::uint32_t node = 0;
  bool stepped = false;    // the root is entered without a byte
  std::uint32_t same = 0;  // the class the entered node's state belongs to (0: none)
  std::uint32_t counted_same = 0;  // its counted class (0: none)
  for (;;) {
    // `node` is entered: its byte taken (the root: none), its step frame counted in `frames`.
    if (node >= node_limit) return broken(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    const std::uint32_t leaf_begin = leaf_at[node];
    const std::uint32_t leaf_end = leaf_at[node + 1];
    if (leaf_begin > leaf_end || leaf_end > leaf_span.size()) {
      return broken(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    if (const std::uint32_t count = leaf_end - leaf_begin;
        units <= mask_work && mask_work - units >= count) {
      // Every leaf's unit is affordable: only an id can fail (counted up to that leaf).
      units += count;
      for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
        const std::uint32_t id = leaf_ids[i];
        if (id >= id_limit) {
          units -= leaf_end - i - 1;
          return broken(ErrorCode::ArtifactOutOfBounds, kMaskWidthMismatch);
        }
        bits[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
      }
    } else {
      for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
        if (units >= mask_work) return failure(LimitKind::MaskWork);
        ++units;
        const std::uint32_t id = leaf_ids[i];
        if (id >= id_limit) return broken(ErrorCode::ArtifactOutOfBounds, kMaskWidthMismatch);
        bits[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
      }
    }
    const std::uint32_t edge_begin = edge_at[node];
    const std::uint32_t edge_end = edge_at[node + 1];
    if (edge_begin > edge_end || edge_end > edge_limit) {
      return broken(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    const std::uint32_t edges = edge_end - edge_begin;
    if (edges == 0) {
      // Nothing below: back to the parent's state at once.
      if (stepped) {
        roll_back(levels.back().checkpoint);
        give_back_probe_growth(session, levels.size() - 1);
      }
      --frames;
    } else {
      // The node's step frame becomes its restore frame; one step frame per edge joins it.
      // Room within the capacity is within the limit: the capacity's bytes were checked when
      // it was reserved, against the same limit.
      if (levels.capacity() < frames + edges) {
        if (auto r = reserve_walk_room(levels, frames, edges, 0, mask_scratch_bytes); !r) {
          work = units;
          return std::unexpected(StructuredError{r.error()});
        }
      }
      // The root's units: the lone branch's state shares the root's tree budget only by value.
      const std::uint64_t per_edge = byte_units(*session.root);
      const std::uint64_t cost = saturating_mul(std::uint64_t{edges}, per_edge);
      if (units <= mask_work && mask_work - units >= cost) {
        // Every edge's units are affordable: only a label can fail.
        units += cost;
        std::uint16_t high = 0;  // a label above 255 leaves a bit above the low eight
        for (std::uint32_t e = edge_begin; e < edge_end; ++e) high |= labels[e];
        if (high > 255) return broken(ErrorCode::ArtifactMismatch, kTrieMismatch);
      } else {
        // Last edge first, as the frames are pushed: the first failure is the walk's error.
        for (std::uint32_t e = edge_end; e > edge_begin; --e) {
          if (units > mask_work || mask_work - units < per_edge) {
            return failure(LimitKind::MaskWork);
          }
          units += per_edge;
          if (labels[e - 1] > 255) return broken(ErrorCode::ArtifactMismatch, kTrieMismatch);
        }
      }
      // Under an object or array frame whose phase refuses most bytes at once, the bytes it
      // cannot take are skipped as refused without being stepped (`depth` marks the level).
      // So are the bytes a scalar's automaton or a string's pattern has no edge for, where that
      // settles them and the node has edges enough to repay the look.
      // Where a byte examined steps a tree of validators, the look through it at what its frames
      // can take costs less than the steps of the refused bytes it saves from two edges on (a
      // lone edge, the chain of a long token, would pay for looks that save nothing).
      const std::size_t level = levels.size();
      // Inside a literal (`t`, `f` or `n` at a value start and the letters after it) JSON goes on
      // with one letter only: where a byte examined costs few units, the look through the frames
      // at what they take is done at every node there, each other letter it refuses being a byte
      // not stepped through every frame. (Under a tree of validators the look costs about what it
      // saves: the thresholds there stay.) The path only decides where to look; what the look
      // prunes is what every frame refuses.
      const bool heavy = per_edge >= kHeavyEdgeUnits;
      const bool in_literal = level < kFilteredLevels && literal_path(label_span, levels, literal);
      if (level < kFilteredLevels) literal[level] = in_literal;
      const std::uint32_t scalar_edges = heavy        ? kHeavyFilterEdges
                                         : in_literal ? kLiteralFilterEdges
                                                      : kScalarFilterEdges;
      const std::uint32_t branch_edges =
          in_literal && !heavy ? kLiteralFilterEdges : kBranchFilterEdges;
      bool filtered = false;
      if (level < kFilteredLevels && !state.frames.empty()) {
        const Frame& top = state.frames.back();
        if (const auto* object = std::get_if<Frame::Object>(&top.value)) {
          filtered = object_bytes_worth_stepping(state, filters[level]) ||
                     (edges >= scalar_edges &&
                      names_bytes_worth_stepping(state, *object, filters[level], 0));
        } else if (const auto* array = std::get_if<Frame::Array>(&top.value)) {
          filtered =
              state.value_complete == 0 && array_bytes_worth_stepping(*array, filters[level]);
        } else if (std::holds_alternative<Frame::Combinator>(top.value)) {
          // The branches' union is cheap to take: worth it from a few edges on, where each
          // byte stepped steps every branch.
          filtered = edges >= branch_edges && branch_bytes_worth_stepping(state, filters[level], 0);
        } else if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top.value)) {
          filtered = edges >= scalar_edges &&
                     unevaluated_bytes_worth_stepping(state, *unevaluated, filters[level], 0);
        } else if (const auto* negation = std::get_if<Frame::Negation>(&top.value)) {
          filtered = edges >= scalar_edges &&
                     cursor_bytes_worth_stepping(state, negation->value_cursor, filters[level], 0);
        } else if (const auto* any = std::get_if<Frame::AnyJson>(&top.value)) {
          filtered = edges >= scalar_edges && state.value_complete == 0 &&
                     any_bytes_worth_stepping(state, *any, filters[level]);
        } else if (const auto* literal = std::get_if<Frame::StringEnum>(&top.value)) {
          filtered =
              edges >= scalar_edges && enum_bytes_worth_stepping(state, *literal, filters[level]);
        } else if (edges >= scalar_edges) {
          const auto* string = std::get_if<Frame::String>(&top.value);
          filtered = string != nullptr
                         ? string_bytes_worth_stepping(state, *string, filters[level])
                         : scalar_bytes_worth_stepping(state, filters[level]);
        }
      }
      // Before the document's first byte JSON takes only whitespace or a value's first byte,
      // whatever frames and validators wait for the value: the rest is refused by every one.
      if (!filtered && level < kFilteredLevels && edges >= scalar_edges &&
          state.bytes_consumed == 0 && state.value_complete == 0 && state.dead == 0) {
        filters[level] = kWhitespace | kValueStart;
        filtered = true;
      }
      // After a whole value JSON reads only whitespace and the punctuation that follows a value
      // (or a key's colon), whatever frames and validators wait below.
      if (!filtered && level < kFilteredLevels && edges >= kBranchFilterEdges &&
          state.value_complete != 0 && state.dead == 0) {
        filters[level] = kWhitespace | kAfterValue | ByteSet::of(":");
        filtered = true;
      }
      // A byte the lone branch refuses once it accepts may be the root's, after its whole value:
      // every byte is stepped there.
      if constexpr (kLone) {
        if (state.accepting != 0) filtered = false;
      }
      // A state reached by bytes that changed nothing but the count keeps the class of the
      // state they were taken from; any other state has none until such a byte leaves it.
      if (level < kFilteredLevels) {
        number_plans[level] = kLone ? nullptr : number_taking_leaves(state);
        counted_class[level] = counted_same;
      }
      levels.push_back(MaskWalkFrame{edge_begin, edge_end, (same << 1) | (filtered ? 1u : 0u),
                                     take_checkpoint(state)});
      frames += edges;
    }
    // The next child to enter, in ascending byte order; exhausted levels roll back and leave.
    for (;;) {
      if (levels.empty()) {
        work = units;
        return {};
      }
      MaskWalkFrame& top = levels.back();
      if (top.trie_node == top.edge) {
        levels.pop_back();
        --frames;
        // The root's level needs no rollback here: the caller's follows.
        if (!levels.empty()) {
          roll_back(levels.back().checkpoint);
          give_back_probe_growth(session, levels.size() - 1);
        }
        continue;
      }
      const std::uint32_t e = top.trie_node++;
      const auto byte = static_cast<std::uint8_t>(labels[e]);
      if ((top.depth & 1) != 0 && !filters[levels.size() - 1].contains(byte)) {
        // The edges after it that the filter refuses too are passed over at once, each one
        // step frame fewer, as one at a time.
        const ByteSet& filter = filters[levels.size() - 1];
        std::uint32_t next = top.trie_node;
        while (next < top.edge && !filter.contains(labels[next])) ++next;
        frames -= 1 + (next - top.trie_node);
        top.trie_node = next;
        continue;
      }
      // A subtree the caller settles itself is left out, as a refused byte's.
      if (levels.size() <= skip.depth && skip_node(skip, targets[e])) [[unlikely]] {
        --frames;
        continue;
      }
      if (!skip.node_tokens.empty() && skip_refused_token(skip, targets[e])) [[unlikely]] {
        --frames;
        continue;
      }
      // A byte of this level's counted class, from a state of it, leaves a state of it: where
      // every byte below is of the class too and the limits leave room for the longest path, the
      // subtree is taken whole, charged as its walk would be, without a step.
      if (const std::size_t level = levels.size() - 1;
          level < kFilteredLevels && counted_class[level] != 0) [[unlikely]] {
        const CountedMemo& memo = (*counted)[counted_class[level] - 1];
        CountedSubtree sub;
        if (memo.bytes.contains(byte) &&
            counted_subtree(walk_trie, skip, memo.bytes, targets[e], byte_units(state), frames,
                            counted_height_bound(state, memo), levels.capacity(), counted_nodes,
                            counted_count, sub) &&
            sub.peak <= levels.capacity() && units <= mask_work && mask_work - units >= sub.units &&
            counted_run_has_room(state, sub.height, memo)) {
          units += sub.units;
          for (std::size_t k = 0; k < counted_count; ++k) {
            const std::uint32_t n = counted_nodes[k];
            for (std::uint32_t i = leaf_at[n]; i < leaf_at[n + 1]; ++i) {
              const std::uint32_t id = leaf_ids[i];
              bits[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
            }
          }
          --frames;
          continue;
        }
      }
      // A byte already stepped from this level's class settles as it did then: refused, or
      // taken without a change, where only the count moves (and the document limit, the one
      // thing the count decides, is asked).
      const std::uint32_t class_id = top.depth >> 1;
      if (class_id != 0) [[unlikely]] {
        const StepMemo& memo = memos[class_id - 1];
        if (memo.refused.contains(byte)) {
          --frames;
          continue;
        }
        bool replayed = false;
        if (memo.unchanged.contains(byte)) {
          replayed = state.bytes_consumed < state.limits.document_bytes;
          // The root counts the byte too, and journals the union's cursor mark.
          if constexpr (kLone) replayed = replayed && lone->room(levels.size() - 1);
          if (replayed) state.bytes_consumed += 1;
        } else if (!kLone && memo.journalled.contains(byte)) {
          replayed = replay_journalled(state);
        }
        if (replayed) {
          node = targets[e];
          stepped = true;
          same = class_id;
          counted_same = 0;
          break;
        }
      }
      // A child without edges whose byte the Number frame on top takes without fail is entered
      // without stepping it: its leaves are set, and no state below it is read, so there is
      // nothing to step or roll back. Its units are counted as for any node entered.
      if (const std::size_t level = levels.size() - 1;
          level < kFilteredLevels && number_plans[level] != nullptr) {
        const Frame::Number& number = *std::get_if<Frame::Number>(&state.frames.back().value);
        const std::uint32_t child = targets[e];
        if ((byte != '-' || number.lexer.negative) && child < node_limit &&
            edge_at[child] == edge_at[child + 1] &&
            number_lexeme_step(*number_plans[level], number.state, byte) != ByteDfa::kDead) {
          node = child;
          stepped = false;
          same = 0;
          counted_same = 0;
          break;
        }
      }
      // A refusal, and a limit the byte meets, leave the state as it was: the token cannot be
      // committed, so its subtree is pruned. Only a refusal is remembered: a limit may be met
      // from one state of a class and not from another.
      session.footprint.canonical_growth.stamp = levels.size() - 1;
      const bool space = byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r';
      const std::uint64_t retained = space ? retained_bytes(state) : 0;
      const auto probe = [&]() -> LimitResult<bool> {
        if constexpr (kLone) {
          return lone->step(top.checkpoint, byte, levels.size() - 1);
        } else {
          return step_byte_from(state, top.checkpoint, byte, false);
        }
      };
      auto taken = probe();
      if constexpr (kLone) {
        if (lone->given_up) [[unlikely]] {
          work = units;
          return {};
        }
      }
      // Capacity that other probes grew is no part of what this token's commit would meet:
      // given back, and the byte stepped once more. The pass over the tree counts as work.
      if (!taken && retry_after_give_back(*session.root, session.footprint, taken.error())) {
        if (units >= mask_work || mask_work - units < session.footprint.order.size()) {
          return failure(LimitKind::MaskWork);
        }
        units += session.footprint.order.size();
        // The refused step's own growth of the canonical sets goes back too.
        give_back_probe_growth(session, levels.size() - 1);
        taken = probe();
        if constexpr (kLone) {
          if (lone->given_up) [[unlikely]] {
            work = units;
            return {};
          }
        }
      }
      if (!taken || !*taken) {
        if (class_id != 0 && taken) memos[class_id - 1].refused.insert(byte);
        give_back_probe_growth(session, levels.size() - 1);
        --frames;
        continue;
      }
      same = 0;
      counted_same = 0;
      // Only whitespace between values leaves a state as it was; the first such byte gives the
      // level its class, whose memory starts with that byte.
      if (space) [[unlikely]] {
        ByteSet StepMemo::*const kind =
            unchanged_but_count(state, top.checkpoint)                ? &StepMemo::unchanged
            : !kLone && unchanged_but_snapshot(state, top.checkpoint) ? &StepMemo::journalled
                                                                      : nullptr;
        if (kind != nullptr && class_id != 0) {
          (memos[class_id - 1].*kind).insert(byte);
          same = class_id;
        } else if (const std::size_t level = levels.size() - 1;
                   kind != nullptr && level < kFilteredLevels) {
          memos[level] = StepMemo{};
          (memos[level].*kind).insert(byte);
          same = static_cast<std::uint32_t>(level) + 1;
          top.depth |= same << 1;
        }
        // Whitespace that only counted itself in the tree gives the level (or joins it to) a
        // counted class. (Not on the lone road: a run taken whole would pass over the root's
        // checks.)
        // (A byte that journalled nothing is the class above's, replayed as cheaply.)
        if (const std::size_t level = levels.size() - 1;
            !kLone && kind == nullptr && counted != nullptr && level < kFilteredLevels) {
          // Into a copy: a byte that is no byte of the class leaves the class's memory as it was
          // (a nested state it reached may be gone once it is rolled back).
          const std::uint32_t c = counted_class[level];
          CountedMemo& memo = (*counted)[kCountedLevels];
          if (c != 0) {
            copy_counted(memo, (*counted)[c - 1]);
          } else {
            memo.bytes = ByteSet{};
            memo.root_entries = 0;
            memo.touched_count = 0;
          }
          if (counted_but_marks(state, top.checkpoint, retained, memo)) {
            memo.bytes.insert(byte);
            counted_same = c != 0 ? c : static_cast<std::uint32_t>(level) + 1;
            counted_class[level] = counted_same;
            copy_counted((*counted)[counted_same - 1], memo);
          }
        }
      }
      node = targets[e];
      stepped = true;
      break;
    }
  }
}

}  // namespace

namespace {

// The classes of `join_counted_class`, and one more a byte's class is gathered into before it is
// kept (as the exact walk's own), allocated on the first use. Null when the allocator refuses them.
std::array<CountedMemo, kCountedClassSlots + 1>* counted_class_slots() noexcept {
  thread_local std::unique_ptr<std::array<CountedMemo, kCountedClassSlots + 1>> slots;
  if (slots == nullptr) {
    slots.reset(new (std::nothrow) std::array<CountedMemo, kCountedClassSlots + 1>());
  }
  return slots.get();
}

}  // namespace

bool join_counted_class(std::size_t slot, bool fresh, const SessionState& state,
                        const Checkpoint& before, std::uint64_t retained, std::uint8_t byte) {
  auto* const slots = counted_class_slots();
  if (slots == nullptr || slot >= kCountedClassSlots) return false;
  CountedMemo& kept = (*slots)[slot];
  if (fresh) {
    kept.bytes = ByteSet{};
    kept.root_entries = 0;
    kept.touched_count = 0;
  }
  // Into a copy: a byte that is no byte of the class leaves the class's memory as it was.
  CountedMemo& memo = (*slots)[kCountedClassSlots];
  copy_counted(memo, kept);
  if (!counted_but_marks(state, before, retained, memo)) return false;
  memo.bytes.insert(byte);
  copy_counted(kept, memo);
  return true;
}

bool counted_class_holds(std::size_t slot, std::uint8_t byte) noexcept {
  auto* const slots = counted_class_slots();
  return slots != nullptr && slot < kCountedClassSlots && (*slots)[slot].bytes.contains(byte);
}

bool counted_class_has_room(std::size_t slot, const SessionState& state, std::uint64_t bytes) {
  auto* const slots = counted_class_slots();
  return slots != nullptr && slot < kCountedClassSlots &&
         counted_run_has_room(state, bytes, (*slots)[slot]);
}

bool walk_bytes_worth_stepping(const SessionState& state, ByteSet& bytes, std::uint64_t edges) {
  // A scalar's or a string's bytes are read off its automaton's row, whose classes may span most
  // bytes: the look repays itself only over many edges, as in the exact walk.
  if (!state.frames.empty() && edges < kScalarFilterEdges) {
    const Frame::Variant& top = state.frames.back().value;
    if (std::holds_alternative<Frame::Regular>(top) || std::holds_alternative<Frame::Number>(top) ||
        std::holds_alternative<Frame::String>(top) ||
        std::holds_alternative<Frame::StringEnum>(top)) {
      return false;
    }
  }
  return bytes_worth_stepping(state, bytes, 0);
}

bool automaton_cursor_bytes(const SessionState& state, CursorRef cursor, ByteSet& bytes) noexcept {
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr || entry->kind != 0 || state.plan == nullptr) return false;
  const auto* regular = state.plan->node(entry->first).as<NodePlan::Regular>();
  if (regular == nullptr) return false;
  const ByteDfa& dfa = regular->automaton;
  if (entry->second >= dfa.state_count()) return false;
  // An accepting automaton may have read a whole key as well as a whole value: the colon may
  // follow too.
  bytes =
      dfa.is_accepting(entry->second) ? kWhitespace | kAfterValue | ByteSet::of(":") : ByteSet{};
  for (const ByteDfaEdge& edge : dfa.row(entry->second)) {
    for (const std::uint8_t b : dfa.class_members(edge.class_id)) bytes.insert(b);
  }
  return true;
}

LimitResult<void> reserve_walk_frames(StructuredSession& session, std::uint64_t additional,
                                      std::uint64_t extra_bytes, std::uint64_t limit) {
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  return reserve_walk_room(stack, stack.size(), additional, extra_bytes, limit);
}

StructuredResult<void> exact_trie_walk(StructuredSession& session,
                                       const CanonicalVocabulary& vocabulary, const ByteTrie& trie,
                                       std::span<std::uint8_t> out, std::uint64_t mask_work,
                                       std::uint64_t mask_scratch_bytes, std::uint64_t& work,
                                       const WalkSkip& skip) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return mask_limit_failure(LimitKind::SessionBytes, retained, state.limits.session_bytes);
  }
  const Checkpoint first = take_checkpoint(state);
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  stack.clear();
  if (mask_scratch_bytes < kWalkFrameBytes) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, kWalkFrameBytes, mask_scratch_bytes);
  }
  if (stack.capacity() == 0 && !try_reserve(stack, 1)) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, kWalkFrameBytes, mask_scratch_bytes);
  }
  const std::uint64_t held = saturating_mul(stack.capacity(), kWalkFrameBytes);
  if (held > mask_scratch_bytes) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, held, mask_scratch_bytes);
  }
  // The probes meet the canonical sets as their commits would (CanonicalGrowthLog).
  CanonicalGrowthLog& log = session.footprint.canonical_growth;
  log.entries.clear();
  log.open.clear();
  log.stamp = 0;
  log.failed = false;
  ValidatorBudget* const budget = state.budget.get();
  CanonicalGrowthLog* const outer = budget != nullptr ? budget->canonical_growth : nullptr;
  if (budget != nullptr) budget->canonical_growth = &log;
  // A growth the allocator refuses mid-walk fails the walk here, where its levels are still
  // known: the probes are rolled back and the budget no longer points at this frame's log.
  StructuredResult<void> result;
  LoneRoot lone = lone_root_of(session);
  // While the lone road walks, its levels hold the lone branch's checkpoints, not the root's: a
  // walk that ends, or an allocation refused mid-walk, puts that state back where it was found,
  // as the root's rollback leaves it.
  bool lone_open = false;
  const auto close_lone = [&]() noexcept {
    if (!lone_open) return;
    lone_open = false;
    if (!stack.empty()) lone.roll_back(stack.front().checkpoint);
    lone.inner->limits.session_bytes = lone.inner_budget;
    stack.clear();
  };
  try {
    const std::uint64_t work_before = work;
    if (!lone.given_up) {
      lone_open = true;
      result = walk<true>(session, vocabulary, trie, out, mask_work, mask_scratch_bytes, work, skip,
                          &lone);
      close_lone();
    }
    if (lone.given_up) {
      work = work_before;
      result = walk<false>(session, vocabulary, trie, out, mask_work, mask_scratch_bytes, work,
                           skip, nullptr);
    }
  } catch (const std::bad_alloc&) {
    result = mask_limit_failure(LimitKind::AllocationBytes, kNoCount, mask_scratch_bytes);
  } catch (const std::length_error&) {
    result = mask_limit_failure(LimitKind::AllocationBytes, kNoCount, mask_scratch_bytes);
  }
  close_lone();
  rollback_to_checkpoint(state, first);
  (void)give_back_canonical_growth_since(state, session.footprint, 0);
  if (budget != nullptr) budget->canonical_growth = outer;
  stack.clear();
  if (result && log.failed) {
    return mask_limit_failure(LimitKind::AllocationBytes, kNoCount, mask_scratch_bytes);
  }
  return result;
}

}  // namespace velquarix
