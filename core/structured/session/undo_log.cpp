#include "core/structured/session/undo_log.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/nested_state.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultFrameVariant =
    "internal error: entered unreachable code: undo entry names a frame of another variant";
constexpr std::string_view kFaultEvaluatedWord =
    "internal error: entered unreachable code: evaluated word undo targets the original "
    "representation";
constexpr std::string_view kFaultRootLocation =
    "internal error: entered unreachable code: root annotation location type changed";
constexpr std::string_view kFaultUnreserved = "undo log room was reserved before the push";

template <class T>
T& payload_at(SessionState& state, std::uint64_t index) {
  auto* payload = std::get_if<T>(&frame_at(state, index).value);
  if (payload == nullptr) internal_fault(kFaultFrameVariant);
  return *payload;
}

void set_bit(std::vector<std::uint64_t>& bits, std::uint64_t i) {
  if (i / 64 >= bits.size()) internal_fault(kFaultFrameVariant);
  bits[i / 64] |= std::uint64_t{1} << (i % 64);
}

void clear_bit(std::vector<std::uint64_t>& bits, std::uint64_t i) {
  if (i / 64 >= bits.size()) internal_fault(kFaultFrameVariant);
  bits[i / 64] &= ~(std::uint64_t{1} << (i % 64));
}

// Releases every cursor that is still held but no longer alive, and clears its held bit.
void release_dead_held(SessionState& state, const std::vector<CursorRef>& cursors,
                       std::vector<std::uint64_t>& held, const std::vector<std::uint64_t>& alive) {
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    if (bit_is_set(held, i) && !bit_is_set(alive, i)) {
      release_owned_cursor(state, cursors[i]);
      clear_bit(held, i);
    }
  }
}

// Of a spare key buffer and another one, the larger stays the spare when it is small enough to
// keep (`kKeptSpareKeyBytes`: a spare is not counted); `other` may be left either.
void keep_spare_key(std::vector<std::uint8_t>& spare, std::vector<std::uint8_t>& other) noexcept {
  if (other.capacity() > spare.capacity() && other.capacity() <= kKeptSpareKeyBytes) {
    std::swap(spare, other);
  }
  if (spare.capacity() > kKeptSpareKeyBytes) std::vector<std::uint8_t>().swap(spare);
}

// A record freed by the commit keeps for the next object only small key storage: none of it is
// counted while the record is free.
void trim_free_record(AnyObjectRecord& record) noexcept {
  if (record.key.capacity() > kKeptSpareKeyBytes) std::vector<std::uint8_t>().swap(record.key);
  if (record.spare_key.capacity() > kKeptSpareKeyBytes) {
    std::vector<std::uint8_t>().swap(record.spare_key);
  }
  if (record.keys.slots.size() > kKeptRecordTableSlots) record.keys = KeySet{};
}

// Cuts a UTF-8 byte buffer back to `length`, which must be a character boundary inside it.
void truncate_text(std::vector<std::uint8_t>& text, std::uint64_t length) {
  if (length > text.size() || (length < text.size() && (text[length] & 0xC0) == 0x80)) {
    internal_fault(kFaultCharBoundary);
  }
  text.resize(length);
}

// A frame the journal keeps after a pop is kept only so that the token can be taken back: fed one
// byte at a time, the same bytes would have retired it at that byte's commit. So while the journal
// holds it (`hold`), its charged storage leaves the meter and every cursor it owns is held
// (nested_state.hpp), apart from those that died in this token, which their death's entry holds
// already; both come back when the frame goes back on the stack (`!hold`).
// The arena's names an object frame (or any-value object) holds: they leave the count with the
// popped frame, as the same byte's commit would have compacted them away.
[[gnu::noinline]] std::uint64_t frame_name_bytes(const SessionState& state,
                                                 const Frame& frame) noexcept {
  if (const auto* object = std::get_if<Frame::Object>(&frame.value)) {
    return key_set_name_bytes(state.key_arena, object->keys);
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
      any != nullptr && any->sub_kind == 5 && any->record < state.any_objects.size()) {
    return key_set_name_bytes(state.key_arena, state.any_objects[any->record].keys);
  }
  return 0;
}

// The count of an any-value object's record: the record in use, its key and its key set. It
// leaves the count with the popped frame, and does not come back at the commit, which frees the
// record (a free record is not counted: any_frame.cpp).
[[gnu::noinline]] std::uint64_t frame_record_bytes(const SessionState& state,
                                                   const Frame& frame) noexcept {
  const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
  if (any == nullptr || any->sub_kind != 5 || any->record >= state.any_objects.size()) return 0;
  return any_record_live_bytes(state.any_objects[any->record]);
}

// An any-value frame that is not an object's: `hold_frame_cursors` finds nothing in it to hold
// (no cursor, no charged storage, no names, no record), so it moves zero bytes through the meter.
[[nodiscard]] const Frame::AnyJson* plain_any_frame(const Frame& frame) noexcept {
  const auto* any = std::get_if<Frame::AnyJson>(&frame.value);
  return any != nullptr && any->sub_kind != 5 ? any : nullptr;
}

[[gnu::noinline]] void hold_frame_cursors(SessionState& state, const Frame& frame, bool hold) {
  const std::uint64_t bytes =
      saturating_add(saturating_add(frame_charged_bytes(frame), frame_name_bytes(state, frame)),
                     frame_record_bytes(state, frame));
  if (hold) {
    credit_session_bytes(state, bytes);
  } else {
    state.meter.restore(bytes);
  }
  CursorSlab& slab = state.slab;
  const auto one = [&slab, hold](CursorRef cursor) {
    if (hold) {
      hold_cursor(slab, cursor);
    } else {
      release_cursor_hold(slab, cursor);
    }
  };
  const auto held_set = [&one](const std::vector<CursorRef>& cursors,
                               const std::vector<std::uint64_t>& held,
                               const std::vector<std::uint64_t>& alive) {
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      if (bit_is_set(held, i) && bit_is_set(alive, i)) one(cursors[i]);
    }
  };
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Frame::Negation>) {
          one(f.value_cursor);
          if (f.negated_dead == 0) one(f.negated_cursor);
        } else if constexpr (std::is_same_v<T, Frame::Unevaluated>) {
          one(f.inner_cursor);
          one(f.value_cursor);
          if (f.candidate_state != 2) one(f.candidate);
        } else if constexpr (std::is_same_v<T, Frame::Combinator>) {
          held_set(f.record.branches, f.record.held, f.record.alive);
        } else if constexpr (std::is_same_v<T, Frame::Object>) {
          if (f.property_names_installed != 0) one(f.property_names);
          if (f.obligations != nullptr) {
            held_set(f.obligations->cursors, f.obligations->held, f.obligations->alive);
          }
        } else if constexpr (std::is_same_v<T, Frame::Obligation>) {
          for (const CursorRef cursor : f.cursors) one(cursor);
        } else if constexpr (std::is_same_v<T, Frame::Array>) {
          if (f.item.has_value() && f.item->contains_verdict == kContainsByCursor) {
            one(f.item->contains_cursor);
          }
        }
      },
      frame.value);
}

// Reverses one entry; `state` is exactly as the entry's change left it.
struct Undo {
  SessionState& state;

  void restore(const UndoEntry::CursorRestore& e, std::string_view text) {
    if (!restore_cursor_mark(state, e.cursor, e.mark)) internal_fault(text);
  }
  void operator()(UndoEntry::UnevaluatedCursorMark& e) {
    restore(e, "unevaluated cursor mark belongs to active checkpoint");
  }
  void operator()(UndoEntry::ObligationCursorMark& e) {
    restore(e, "cursor mark belongs to active checkpoint");
  }
  void operator()(UndoEntry::CombinatorCursorMark& e) {
    restore(e, "combinator cursor mark belongs to active checkpoint");
  }
  void operator()(UndoEntry::NegationCursorMark& e) {
    restore(e, "negation cursor mark belongs to active checkpoint");
  }
  void operator()(UndoEntry::DependentCursorMark& e) {
    restore(e, "dependent cursor mark belongs to active checkpoint");
  }
  void operator()(UndoEntry::ArrayItemCursorMark& e) {
    restore(e, "cursor mark belongs to active checkpoint");
  }
  void operator()(UndoEntry::PropertyNameCursorMark& e) {
    restore(e, "property-name mark belongs to active checkpoint");
  }
  void operator()(UndoEntry::UnevaluatedCandidateInstalled& e) {
    auto& frame = payload_at<Frame::Unevaluated>(state, e.frame);
    if (frame.candidate_state == 2) {
      internal_fault("installed candidate cursor remains owned until rollback");
    }
    frame.candidate_state = 2;
    release_owned_cursor(state, frame.candidate);
  }
  void operator()(UndoEntry::UnevaluatedCandidateReplaced& e) {
    auto& frame = payload_at<Frame::Unevaluated>(state, e.frame);
    if (e.state != 2) release_cursor_hold(state.slab, e.candidate);
    frame.member = e.member;
    frame.candidate = e.candidate;
    frame.candidate_state = e.state;
    frame.decided = e.decided;
  }
  void operator()(UndoEntry::UnevaluatedCandidateDead& e) {
    auto& frame = payload_at<Frame::Unevaluated>(state, e.frame);
    if (frame.candidate_state == 2) internal_fault("candidate exists when its dead flag changes");
    frame.candidate_state = 0;
  }
  void operator()(UndoEntry::UnevaluatedVerdict& e) {
    payload_at<Frame::Unevaluated>(state, e.frame).observed_kind = 2;
  }
  void operator()(UndoEntry::RootAnnotationLocation& e) {
    EvaluatedSet moved = std::move(state.root_target.set);
    state.root_target = std::move(e.previous);
    EvaluatedSet* home = nullptr;
    if (e.moved_from.frame < state.frames.size()) {
      Frame& frame = state.frames[e.moved_from.frame];
      if (e.moved_from.kind == AnnotationTarget::Kind::ObjectFrame) {
        if (auto* object = std::get_if<Frame::Object>(&frame.value)) home = &object->evaluated;
      } else if (e.moved_from.kind == AnnotationTarget::Kind::ArrayFrame) {
        if (auto* array = std::get_if<Frame::Array>(&frame.value)) home = &array->evaluated;
      }
    }
    if (home == nullptr) internal_fault(kFaultRootLocation);
    *home = std::move(moved);
  }
  void operator()(UndoEntry::RootAnnotationTarget& e) { state.root_target = std::move(e.previous); }
  void operator()(UndoEntry::EvaluatedWord& e) {
    EvaluatedSet& set = evaluated_set_at(state, e.target);
    if (set.kind == EvaluatedSet::Kind::Inline && e.word_index == 0) {
      set.word = e.previous;
    } else if (set.kind == EvaluatedSet::Kind::Heap && e.word_index < set.words.size()) {
      set.words[e.word_index] = e.previous;
    } else {
      internal_fault(kFaultEvaluatedWord);
    }
  }
  void operator()(UndoEntry::EvaluatedRepresentation& e) {
    evaluated_set_at(state, e.target) = std::move(e.previous);
    credit_session_bytes(state, e.charged);
  }
  void operator()(UndoEntry::RegularState& e) {
    payload_at<Frame::Regular>(state, e.frame).state = e.state;
  }
  void operator()(UndoEntry::NumberFrameSnapshot& e) {
    payload_at<Frame::Number>(state, e.frame) = e.previous;
  }
  void operator()(UndoEntry::CombinatorBranchAlive& e) {
    CombinatorRecord& record = payload_at<Frame::Combinator>(state, e.frame).record;
    set_bit(record.alive, e.branch);
    if (e.branch < record.branches.size()) {
      release_cursor_hold(state.slab, record.branches[e.branch]);
    }
  }
  void operator()(UndoEntry::CombinatorBasesKept& e) { uncount_kept_base_byte(state, e.frame); }
  void operator()(UndoEntry::NegationVerdict& e) {
    Frame::Negation& negation = payload_at<Frame::Negation>(state, e.frame);
    negation.negated_dead = 0;
    release_cursor_hold(state.slab, negation.negated_cursor);
  }
  ObligationsRecord& obligations(std::uint64_t index) {
    auto& frame = object_frame_at(state, index);
    if (frame.obligations == nullptr) internal_fault(kFaultFrameVariant);
    return *frame.obligations;
  }
  void operator()(UndoEntry::DependentBitSet& e) {
    ObligationsRecord& record = obligations(e.frame);
    set_bit(record.alive, e.bit);
    if (e.bit < record.cursors.size()) release_cursor_hold(state.slab, record.cursors[e.bit]);
  }
  void operator()(UndoEntry::DependentBitClear& e) {
    clear_bit(obligations(e.frame).triggered, e.bit);
  }
  void operator()(UndoEntry::DependentNamePresent& e) {
    EvaluatedSet& names = object_frame_at(state, e.frame).present_names;
    if (names.kind == EvaluatedSet::Kind::Inline && e.name < 64) {
      names.word &= ~(std::uint64_t{1} << e.name);
    } else if (names.kind == EvaluatedSet::Kind::Heap) {
      clear_bit(names.words, e.name);
    } else {
      internal_fault(kFaultFrameVariant);
    }
  }
  void operator()(UndoEntry::StringFrameSnapshot& e) {
    payload_at<Frame::String>(state, e.frame) = e.previous;
  }
  void operator()(UndoEntry::StringEnumFrameSnapshot& e) {
    payload_at<Frame::StringEnum>(state, e.frame) = e.previous;
  }
  void operator()(UndoEntry::ObjectPhase& e) { object_frame_at(state, e.frame).phase = e.phase; }
  void operator()(UndoEntry::ArrayPhase& e) { array_frame_at(state, e.frame).phase = e.phase; }
  void operator()(UndoEntry::ArrayItemCount& e) {
    array_frame_at(state, e.frame).item_count = e.count;
  }
  void operator()(UndoEntry::ArrayItemStarted& e) {
    auto& frame = array_frame_at(state, e.frame);
    if (frame.item.has_value() && frame.item->contains_verdict == 3) {
      release_owned_cursor(state, frame.item->contains_cursor);
    }
    frame.item.reset();
  }
  void operator()(UndoEntry::ArrayItemCursor& e) {
    auto& frame = array_frame_at(state, e.frame);
    if (e.verdict == 3) release_cursor_hold(state.slab, e.cursor);
    if (frame.item.has_value()) {
      frame.item->contains_verdict = e.verdict;
      frame.item->contains_cursor = e.cursor;
    } else if (e.verdict == 3) {
      release_owned_cursor(state, e.cursor);
    }
  }
  void operator()(UndoEntry::UniqueItemsBuilderMark& e) {
    undo_canonical_mark(state, e.frame, e.mark);
  }
  void operator()(UndoEntry::UniqueItemsBuilderSnapshot& e) {
    auto& item = array_frame_at(state, e.frame).item;
    item = std::move(e.previous);
    if (item.has_value() && item->contains_verdict == kContainsByCursor) {
      release_cursor_hold(state.slab, item->contains_cursor);
    }
  }
  void operator()(UndoEntry::UniqueItemsSetChanged& e) { undo_canonical_insert(state, e); }
  void operator()(UndoEntry::ArrayContainsCount& e) {
    array_frame_at(state, e.frame).contains_count = e.count;
  }
  void operator()(UndoEntry::AnyFrameSnapshot& e) {
    auto& frame = any_frame_at(state, e.frame);
    if (e.took_record) {
      if (frame.record >= state.any_objects.size()) internal_fault(kFaultAnyObjectFrame);
      credit_session_bytes(state, any_record_live_bytes(state.any_objects[frame.record]));
      state.free_any_objects.push_back(frame.record);
    }
    frame = e.previous;
  }
  void operator()(UndoEntry::AnyLiteralProgress& e) {
    auto& frame = any_frame_at(state, e.frame);
    frame.byte_count = e.progress;
    frame.lexer_kind = e.kind;
    frame.lexer_position = e.position;
  }
  void operator()(UndoEntry::AnyScalarState& e) {
    auto& frame = any_frame_at(state, e.frame);
    frame.phase = e.phase;
    frame.pending = e.pending;
    frame.byte_count = e.byte_count;
    frame.item_flag = e.item_flag;
    frame.item_index = e.item_index;
  }
  void operator()(UndoEntry::AnyStringByte& e) { any_frame_at(state, e.frame).phase = e.state; }
  void operator()(UndoEntry::AnyStringState& e) {
    any_frame_at(state, e.frame).byte_count = e.count;
  }
  AnyObjectRecord& record(std::uint32_t index) {
    if (index >= state.any_objects.size()) internal_fault(kFaultAnyObjectFrame);
    return state.any_objects[index];
  }
  void operator()(UndoEntry::AnyObjectPhase& e) { record(e.record).phase = e.phase; }
  void operator()(UndoEntry::AnyKeyTruncate& e) {
    if (e.frame > UINT32_MAX) internal_fault("any-key lease undo owner remains representable");
    AnyObjectRecord& r = record(e.record);
    truncate_text(key_buffer_for(state, e.frame), e.length);
    credit_session_bytes(state, r.key_length - std::min(r.key_length, e.length));
    r.key_length = e.length;
    r.key_decoder = e.decoder;
  }
  void operator()(UndoEntry::AnyObjectKeyReset& e) {
    // The buffer the new key used goes back to spare room (`keep_spare_key`); the saved key
    // comes back, and into the count.
    AnyObjectRecord& r = record(e.record);
    r.key.clear();
    keep_spare_key(r.spare_key, r.key);
    r.key = std::move(e.key);
    state.meter.restore(e.key_length);
    // The key a rollback returns into may still be growing: its length and decoder come back
    // with it, or its next byte would truncate it to nothing on the following rollback.
    r.key_length = e.key_length;
    r.key_decoder = e.key_decoder;
    r.key_state = e.key_state;
    r.key_version = e.key_version;
  }
  void operator()(UndoEntry::AnyObjectKeyState& e) { record(e.record).key_state = e.state; }
  void operator()(UndoEntry::AnyObjectKeyAdded& e) {
    key_set_undo_added(record(e.record).keys, e.digest);
    credit_session_bytes(state, key_set_entry_bytes(KeySetEntry::NewEntry));
  }
  void operator()(UndoEntry::AnyObjectKeyReplaced& e) {
    key_set_undo_to_many(state, record(e.record).keys, e.digest, e.previous);
  }
  void operator()(UndoEntry::AnyObjectKeyExtended& e) {
    key_set_undo_push(record(e.record).keys, e.digest, e.count);
    credit_session_bytes(state, key_set_entry_bytes(KeySetEntry::ToManyPush));
  }
  void operator()(UndoEntry::AnyObjectPropertyCount& e) {
    record(e.record).property_count = e.count;
  }
  void operator()(UndoEntry::KeyTruncate& e) {
    if (e.frame > UINT32_MAX) internal_fault("key lease undo owner remains representable");
    auto& frame = object_frame_at(state, e.frame);
    truncate_text(key_buffer_for(state, e.frame), e.length);
    credit_session_bytes(state, frame.key_length - std::min(frame.key_length, e.length));
    frame.key_length = e.length;
  }
  void operator()(UndoEntry::ObjectKeyReset& e) {
    auto& frame = object_frame_at(state, e.frame);
    // The key begun here came from the spare buffer (left empty): it goes back there
    // (`keep_spare_key`), so that the next key allocates nothing. The saved key comes back, and
    // into the count.
    frame.key.clear();
    keep_spare_key(frame.spare_key, frame.key);
    frame.key = std::move(e.key);
    state.meter.restore(e.key_length);
    frame.key_name = e.key_name;
    frame.key_length = e.key_length;
    frame.key_decoder = e.key_decoder;
    frame.key_generation = e.generation;
  }
  void operator()(UndoEntry::ObjectKeyState& e) {
    auto& frame = object_frame_at(state, e.frame);
    frame.key_name = e.key_name;
    frame.key_decoder = e.decoder;
  }
  void operator()(UndoEntry::PropertyNamesCursorInstalled& e) {
    auto& frame = object_frame_at(state, e.frame);
    frame.property_names_installed = 0;
    release_owned_cursor(state, frame.property_names);
  }
  void operator()(UndoEntry::PropertyNamesCursor& e) {
    auto& frame = object_frame_at(state, e.frame);
    if (e.installed != 0) release_cursor_hold(state.slab, e.cursor);
    frame.property_names_installed = e.installed;
    frame.property_names = e.cursor;
  }
  void operator()(UndoEntry::ObjectCandidateList& e) {
    auto& frame = object_frame_at(state, e.frame);
    credit_session_bytes(state, saturating_mul<std::uint64_t>(4, frame.candidates.heap.capacity()));
    frame.candidates = std::move(e.previous);
  }
  void operator()(UndoEntry::ObjectPropertyCount& e) {
    object_frame_at(state, e.frame).property_count = e.count;
  }
  void operator()(UndoEntry::ObjectWord& e) {
    auto& words = object_frame_at(state, e.frame).required;
    if (e.index >= words.size()) internal_fault(kFaultFrameVariant);
    words[e.index] = e.previous;
  }
  void operator()(UndoEntry::ObjectSeenBit& e) {
    clear_bit(object_frame_at(state, e.frame).seen, e.bit);
  }
  void operator()(UndoEntry::ObjectKeyAdded& e) {
    key_set_undo_added(object_frame_at(state, e.frame).keys, e.digest);
    credit_session_bytes(state, key_set_entry_bytes(KeySetEntry::NewEntry));
  }
  void operator()(UndoEntry::ObjectKeyReplaced& e) {
    key_set_undo_to_many(state, object_frame_at(state, e.frame).keys, e.digest, e.previous);
  }
  void operator()(UndoEntry::ObjectKeyExtended& e) {
    key_set_undo_push(object_frame_at(state, e.frame).keys, e.digest, e.count);
    credit_session_bytes(state, key_set_entry_bytes(KeySetEntry::ToManyPush));
  }
  void operator()(UndoEntry::KeyArenaTruncate& e) {
    if (e.span_count > state.key_arena.spans.size() || e.text_len > state.key_arena.text.size()) {
      internal_fault(kFaultCharBoundary);
    }
    credit_session_bytes(
        state, saturating_add<std::uint64_t>(
                   state.key_arena.text.size() - e.text_len,
                   kKeyNameSpanBytes * (state.key_arena.spans.size() - e.span_count)));
    truncate_text(state.key_arena.text, e.text_len);
    state.key_arena.spans.resize(e.span_count);
  }
  void operator()(UndoEntry::FramePushed&) {
    if (state.frames.empty() || state.leases.size() != state.frames.size()) {
      internal_fault(kFaultFrameIndex);
    }
    // An any-value frame (what every reader of a value start pushes) owns no cursor and is neither
    // an observed array nor an object with obligations: it leaves in place, without the move
    // through the variant's table that a frame owning something needs before it is retired.
    if (std::holds_alternative<Frame::AnyJson>(state.frames.back().value)) {
      state.frames.pop_back();
      state.leases.pop_back();  // the lease's chain is released as it goes
      return;
    }
    Frame frame = std::move(state.frames.back());
    note_frame_leaving(state, frame);
    state.frames.pop_back();
    state.leases.pop_back();  // the lease's chain is released as it goes
    retire_frame(state, std::move(frame));
  }
  void operator()(UndoEntry::FramePopped& e) {
    if (e.slot + 1 != state.popped_frames.size()) internal_fault(kFaultFrameIndex);
    // The stacks held this pair before, so their capacity takes it back without allocating.
    PoppedFrame& popped = state.popped_frames.back();
    // A scalar frame (the commonest to close under a probe) is copied back as its own kind,
    // which spares the frame variant's move its dispatch through a table.
    if (const auto* regular = std::get_if<Frame::Regular>(&popped.frame.value)) {
      state.frames.emplace_back(Frame::Variant(std::in_place_type<Frame::Regular>, *regular));
    } else if (const auto* any = plain_any_frame(popped.frame)) {
      // Nothing was held for it (`push_frame_popped`): its restore puts back zero bytes.
      state.frames.emplace_back(Frame::Variant(std::in_place_type<Frame::AnyJson>, *any));
      state.meter.restore(0);
    } else {
      state.frames.push_back(std::move(popped.frame));
      hold_frame_cursors(state, state.frames.back(), false);
    }
    state.leases.push_back(std::move(popped.lease));
    state.popped_frames.pop_back();
    note_frame_entering(state, state.frames.back());
  }
  void operator()(UndoEntry::ValueComplete& e) { state.value_complete = e.previous; }
};

// What committing an entry releases: storage kept only so that the change could be undone.
struct Release {
  SessionState& state;
  std::uint32_t cut_text = UINT32_MAX;
  std::uint32_t cut_spans = UINT32_MAX;
  // Entries are released newest first: the stack height before the entry being released, and
  // the lowest index a newer entry popped (frames at or above it were retired by this token).
  std::uint64_t depth = state.frames.size();
  std::uint64_t lowest_pop = UINT64_MAX;

  void note(std::uint32_t text, std::uint32_t spans) {
    cut_text = std::min(cut_text, text);
    cut_spans = std::min(cut_spans, spans);
  }
  void free_set(const EvaluatedSet& set) {
    if (set.kind == EvaluatedSet::Kind::Heap) {
      credit_session_bytes(state, saturating_mul<std::uint64_t>(8, set.words.size()));
    }
  }
  void operator()(UndoEntry::UnevaluatedCandidateReplaced& e) {
    if (e.state != 2) release_owned_cursor(state, e.candidate);
  }
  void operator()(UndoEntry::PropertyNamesCursor& e) {
    if (e.installed != 0) release_owned_cursor(state, e.cursor);
  }
  void operator()(UndoEntry::ArrayItemCursor& e) {
    if (e.verdict == 3) release_owned_cursor(state, e.cursor);
  }
  void operator()(UndoEntry::UniqueItemsBuilderSnapshot& e) {
    if (e.previous.has_value() && e.previous->contains_verdict == 3) {
      release_owned_cursor(state, e.previous->contains_cursor);
    }
  }
  void operator()(UndoEntry::RootAnnotationLocation& e) { free_set(e.previous.set); }
  void operator()(UndoEntry::RootAnnotationTarget& e) { free_set(e.previous.set); }
  void operator()(UndoEntry::EvaluatedRepresentation& e) { free_set(e.previous); }
  void operator()(UndoEntry::ObjectCandidateList& e) {
    credit_session_bytes(state, saturating_mul<std::uint64_t>(4, e.previous.heap.capacity()));
  }
  // The larger of the saved buffer and the spare one stays as the spare, when small enough; the
  // other is freed. Neither is counted: the saved key left the count when the next key began.
  void keep_larger(std::vector<std::uint8_t>& spare, std::vector<std::uint8_t>& saved) {
    keep_spare_key(spare, saved);
    spare.clear();
  }
  // A saved key whose frame or record the same token retired has no spare to go to: the frame
  // at its index now may be another one (or a record reused), so it is freed.
  void operator()(UndoEntry::ObjectKeyReset& e) {
    if (e.frame < state.frames.size() && e.frame < lowest_pop) {
      if (auto* object = std::get_if<Frame::Object>(&state.frames[e.frame].value)) {
        keep_larger(object->spare_key, e.key);
        return;
      }
    }
  }
  void operator()(UndoEntry::AnyObjectKeyReset& e) {
    if (e.record < state.any_objects.size() && state.any_objects[e.record].phase != 0) {
      keep_larger(state.any_objects[e.record].spare_key, e.key);
    }
  }
  void operator()(UndoEntry::FramePushed&) { --depth; }
  void operator()(UndoEntry::FramePopped& e) {
    if (e.slot + 1 != state.popped_frames.size()) internal_fault(kFaultFrameIndex);
    PoppedFrame popped = std::move(state.popped_frames.back());
    state.popped_frames.pop_back();
    lowest_pop = std::min(lowest_pop, depth++);
    if (const auto* object = std::get_if<Frame::Object>(&popped.frame.value)) {
      note(object->arena_text_len, object->arena_span_count);
    } else if (const auto* any = std::get_if<Frame::AnyJson>(&popped.frame.value);
               any != nullptr && any->sub_kind == 5) {
      if (any->record >= state.any_objects.size()) internal_fault(kFaultAnyObjectFrame);
      AnyObjectRecord& record = state.any_objects[any->record];
      note(record.arena_text_len, record.arena_span_count);
      record.phase = 0;  // retired: older entries of this token see it free
      trim_free_record(record);
      // Every record has a free-list slot of capacity: no allocation.
      state.free_any_objects.push_back(any->record);
    }
    // Its storage left the meter when it was popped; the retirement credits it.
    // Its names likewise: the compaction that ends the commit credits them.
    if (!std::holds_alternative<Frame::Regular>(popped.frame.value)) {
      state.meter.restore(
          saturating_add(frame_charged_bytes(popped.frame), frame_name_bytes(state, popped.frame)));
    }
    retire_frame(state, std::move(popped.frame));
    drop_scope_lease_chain(std::move(popped.lease));
  }
  template <class T>
  void operator()(T&) {}
};

// The arena after a commit that closed objects: the names of the closed objects are dead, but
// names of still-open objects may sit above them, appended in the same token (a sibling object
// opened and read a key, or an enclosing object took its next key). The live names above the cut
// are moved down over the dead ones, in arena order, and their spans renumbered; the arena then
// ends at the last live name. The key sets are found again through the open frames, so the work
// is that of reading their slots.
void compact_key_arena(SessionState& state, std::uint32_t cut_spans) {
  KeyArena& arena = state.key_arena;
  cut_spans = std::min<std::uint32_t>(cut_spans, static_cast<std::uint32_t>(arena.spans.size()));
  // Every name's text is appended with its span, so the spans below the cut end where the text
  // to keep ends.
  const std::uint32_t cut_text =
      cut_spans == 0 ? 0 : arena.spans[cut_spans - 1].offset + arena.spans[cut_spans - 1].length;
  if (cut_spans == arena.spans.size() && cut_text >= arena.text.size()) return;
  const auto each_set = [&state](auto&& f) {
    for (Frame& frame : state.frames) {
      if (auto* object = std::get_if<Frame::Object>(&frame.value)) {
        f(object->keys);
      } else if (auto* any = std::get_if<Frame::AnyJson>(&frame.value);
                 any != nullptr && any->sub_kind == 5 && any->record < state.any_objects.size()) {
        f(state.any_objects[any->record].keys);
      }
    }
  };
  // Span index -> new index (cut_spans + rank) for the live spans at or above the cut.
  std::uint32_t live = 0;
  const auto visit_spans = [&](KeySet& keys, auto&& g) {
    for (KeySetSlot& slot : keys.slots) {
      if (slot.span_count == 1) g(slot.first_span);
      if (slot.span_count > 1) {
        for (std::uint32_t& span : slot.list) g(span);
      }
    }
  };
  each_set([&](KeySet& keys) {
    visit_spans(keys, [&](std::uint32_t& span) {
      if (span >= cut_spans && span < arena.spans.size()) {
        ++live;
      }
    });
  });
  std::uint32_t text_end = cut_text;
  std::uint32_t span_end = cut_spans;
  if (live != 0) {
    // The live spans in index order (which is arena order) slide down over the dead ones.
    std::vector<std::uint32_t> order;
    if (!try_reserve(order, live)) return;  // no room to compact: everything stays
    each_set([&](KeySet& keys) {
      visit_spans(keys, [&](std::uint32_t& span) {
        if (span >= cut_spans && span < arena.spans.size()) order.push_back(span);
      });
    });
    std::sort(order.begin(), order.end());
    for (const std::uint32_t old : order) {
      const KeySpan from = arena.spans[old];
      if (from.offset != text_end) {
        std::copy(arena.text.begin() + from.offset, arena.text.begin() + from.offset + from.length,
                  arena.text.begin() + text_end);
      }
      arena.spans[span_end] = KeySpan{text_end, from.length};
      text_end += from.length;
      ++span_end;
    }
    each_set([&](KeySet& keys) {
      const auto renumber = [&](std::uint32_t& span) {
        if (span >= cut_spans && span < arena.spans.size()) {
          span = cut_spans + static_cast<std::uint32_t>(
                                 std::lower_bound(order.begin(), order.end(), span) -
                                 order.begin());
        }
      };
      visit_spans(keys, renumber);
      // The texts do not change, so the byte order of the keys holds under the new numbers.
      for (std::uint32_t& span : keys.order) renumber(span);
    });
  }
  // The names cut off leave the count (key_set.cpp counts the arena by its names).
  credit_session_bytes(state, saturating_add<std::uint64_t>(
                                  arena.text.size() - std::min<std::uint64_t>(text_end, arena.text.size()),
                                  kKeyNameSpanBytes * (arena.spans.size() -
                                                       std::min<std::uint64_t>(span_end, arena.spans.size()))));
  if (text_end < arena.text.size()) arena.text.resize(text_end);
  if (span_end < arena.spans.size()) arena.spans.resize(span_end);
  // A frame opened after the cut begins where the closed object began: its names, if any, were
  // moved down to there.
  for (Frame& frame : state.frames) {
    std::uint32_t* text = nullptr;
    std::uint32_t* spans = nullptr;
    if (auto* object = std::get_if<Frame::Object>(&frame.value)) {
      text = &object->arena_text_len;
      spans = &object->arena_span_count;
    } else if (auto* any = std::get_if<Frame::AnyJson>(&frame.value);
               any != nullptr && any->sub_kind == 5 && any->record < state.any_objects.size()) {
      AnyObjectRecord& record = state.any_objects[any->record];
      text = &record.arena_text_len;
      spans = &record.arena_span_count;
      record.names_text_end = std::min(record.names_text_end, text_end);
      record.names_span_end = std::min(record.names_span_end, span_end);
    }
    if (spans != nullptr && *spans > cut_spans) {
      *spans = cut_spans;
      *text = cut_text;
    }
  }
}

}  // namespace

namespace {

// Logs given back by the states of this thread, kept empty for the next log that needs exactly
// that many slots. Every mask grows the logs its probes journal in and gives the growth back when
// it ends (the allowance is the commit's), so the same sizes come and go mask after mask; freed,
// they would go back to the system and come back as fresh pages to be zeroed. A log only ever
// takes storage of the capacity it would have allocated, so what the session is charged does not
// depend on what the thread kept. This storage is the thread's, not a session's, and capped.
inline constexpr std::size_t kSpareLogCount = 24;
inline constexpr std::uint64_t kSpareLogBytes = 4 * 1024 * 1024;
struct SpareLogs {
  std::array<std::vector<UndoEntry>, kSpareLogCount> logs;
  // Each kept log's capacity (0 for none), kept beside them: every growth and shrink of a log
  // looks here for one of its size, and a row of sizes is read faster than the logs' headers.
  std::array<std::size_t, kSpareLogCount> capacities{};
  std::uint64_t bytes = 0;
  std::size_t next_evicted = 0;
};
// Held by pointer: a thread's static TLS is carved from its stack, which the recursive paths
// measure (a small stack must still hold the deepest nesting).
thread_local std::unique_ptr<SpareLogs> spare_logs;

[[nodiscard]] SpareLogs* thread_spare_logs() noexcept {
  if (spare_logs == nullptr) spare_logs.reset(new (std::nothrow) SpareLogs);
  return spare_logs.get();
}

[[nodiscard]] std::uint64_t log_bytes(std::size_t capacity) noexcept {
  return saturating_mul<std::uint64_t>(capacity, sizeof(UndoEntry));
}

// Keeps the storage of an emptied log for reuse, or frees it past the cap.
void keep_spare_log(std::vector<UndoEntry>&& log) noexcept {
  const std::size_t capacity = log.capacity();
  if (capacity == 0 || log_bytes(capacity) > kSpareLogBytes / 4) return;
  SpareLogs* kept_logs = thread_spare_logs();
  if (kept_logs == nullptr) return;
  SpareLogs& spare = *kept_logs;
  std::size_t slot = kSpareLogCount;
  for (std::size_t at = 0; at < kSpareLogCount; ++at) {
    if (spare.capacities[at] == 0) {
      slot = at;
      break;
    }
  }
  if (slot == kSpareLogCount) {
    slot = spare.next_evicted;
    spare.next_evicted = (spare.next_evicted + 1) % kSpareLogCount;
  }
  spare.bytes -= log_bytes(spare.capacities[slot]);
  std::vector<UndoEntry>().swap(spare.logs[slot]);
  spare.capacities[slot] = 0;
  // Past the cap, older logs make room (each is at most a quarter of it).
  for (std::size_t at = 0;
       at < kSpareLogCount && spare.bytes + log_bytes(capacity) > kSpareLogBytes; ++at) {
    spare.bytes -= log_bytes(spare.capacities[at]);
    std::vector<UndoEntry>().swap(spare.logs[at]);
    spare.capacities[at] = 0;
  }
  log.clear();
  spare.logs[slot] = std::move(log);
  spare.capacities[slot] = spare.logs[slot].capacity();
  spare.bytes += log_bytes(capacity);
}

// Moves the log's entries into storage of exactly `capacity` slots (at least its length), kept
// storage of that size first; the old storage is kept in turn. False when the allocator refuses,
// the log then as it was. Out of line: a commit shrinks the logs of nested states recursively,
// and this need not sit on that recursion's frame.
[[gnu::noinline]] bool move_log_to(std::vector<UndoEntry>& log, std::size_t capacity) noexcept {
  capacity = std::max(capacity, log.size());
  std::vector<UndoEntry> moved;
  if (SpareLogs* spare = spare_logs.get(); spare != nullptr && capacity > 0) {
    for (std::size_t at = 0; at < kSpareLogCount; ++at) {
      if (spare->capacities[at] == capacity) {
        moved.swap(spare->logs[at]);
        spare->capacities[at] = spare->logs[at].capacity();
        spare->bytes -= log_bytes(capacity);
        break;
      }
    }
  }
  if (moved.capacity() != capacity && capacity > 0 && !try_reserve(moved, capacity)) return false;
  for (UndoEntry& entry : log) moved.push_back(std::move(entry));
  log.swap(moved);
  keep_spare_log(std::move(moved));
  return true;
}

}  // namespace

LimitResult<void> detail::reserve_undo_growth(SessionState& state, std::uint64_t n) noexcept {
  const auto need = checked_add<std::uint64_t>(state.undo.size(), n);
  if (!need) return limit_error(LimitKind::UndoEntries, kNoCount, state.limits.undo_entries);
  if (*need > state.limits.undo_entries) {
    return limit_error(LimitKind::UndoEntries, *need, state.limits.undo_entries);
  }
  const std::uint64_t capacity = state.undo.capacity();
  if (*need <= capacity) return {};
  // The other logs of the tree, and the most this one may hold beside them.
  const std::uint64_t total = state.journal_share.tree_total();
  const std::uint64_t held = journal_charge(capacity);
  const std::uint64_t others = total > held ? total - held : 0;
  const std::uint64_t others_slots = others / kUndoSlotBytes;
  const std::uint64_t wanted = saturating_add(others_slots, journal_charge(*need) / kUndoSlotBytes);
  if (wanted > kJournalAllowanceSlots) {
    return limit_error(LimitKind::UndoEntries, wanted, kJournalAllowanceSlots);
  }
  const std::uint64_t most = kJournalKeptSlots + (kJournalAllowanceSlots - others_slots);
  const std::uint64_t grown = std::max(
      *need, std::min(std::max(saturating_mul<std::uint64_t>(2, capacity), kJournalKeptSlots),
                      most));
  if (saturating_mul(grown, std::uint64_t{sizeof(UndoEntry)}) > kMaxChargedAllocation ||
      !move_log_to(state.undo, static_cast<std::size_t>(grown))) {
    return limit_error(LimitKind::AllocationBytes,
                       saturating_mul(grown - state.undo.size(), kUndoSlotBytes),
                       state.limits.session_bytes);
  }
  state.journal_share.set(journal_charge(state.undo.capacity()));
  return {};
}

std::uint64_t shrink_undo_log(SessionState& state, std::uint64_t capacity) noexcept {
  std::vector<UndoEntry>& log = state.undo;
  const std::uint64_t before = journal_charge(log.capacity());
  capacity = std::max<std::uint64_t>(capacity, log.size());
  if (log.capacity() <= capacity) return 0;
  if (!move_log_to(log, static_cast<std::size_t>(capacity))) return 0;
  const std::uint64_t after = journal_charge(log.capacity());
  state.journal_share.set(after);
  return before - after;
}

void detail::undo_room_not_reserved() {
  internal_fault(kFaultUnreserved);
}

void push_undo(SessionState& state, UndoEntry entry) noexcept {
  if (state.undo.size() == state.undo.capacity()) internal_fault(kFaultUnreserved);
  state.undo.push_back(std::move(entry));
}

LimitResult<void> detail::reserve_popped_frame_growth(SessionState& state) noexcept {
  std::vector<PoppedFrame>& side = state.popped_frames;
  const std::uint64_t grown =
      std::max<std::uint64_t>(4, saturating_mul<std::uint64_t>(2, side.capacity()));
  if (!try_reserve(side, grown)) {
    return limit_error(LimitKind::AllocationBytes,
                       saturating_mul<std::uint64_t>(grown, sizeof(PoppedFrame)),
                       state.limits.session_bytes);
  }
  return {};
}

void push_frame_popped(SessionState& state, Frame&& frame, ScopeLease&& lease) noexcept {
  if (state.popped_frames.size() == state.popped_frames.capacity()) {
    internal_fault(kFaultUnreserved);
  }
  const std::uint64_t slot = state.popped_frames.size();
  push_undo_entry<UndoEntry::FramePopped>(state, slot);
  // A scalar frame is copied as its own kind, which spares the frame variant's move its dispatch.
  // So is an any-value frame other than an object's: it owns no cursor, no charged storage, no
  // names and no record, so its hold would credit nothing.
  if (const auto* regular = std::get_if<Frame::Regular>(&frame.value)) {
    state.popped_frames.emplace_back(
        Frame{Frame::Variant(std::in_place_type<Frame::Regular>, *regular)}, std::move(lease));
  } else if (const auto* any = plain_any_frame(frame)) {
    state.popped_frames.emplace_back(
        Frame{Frame::Variant(std::in_place_type<Frame::AnyJson>, *any)}, std::move(lease));
  } else {
    state.popped_frames.emplace_back(std::move(frame), std::move(lease));
    hold_frame_cursors(state, state.popped_frames.back().frame, true);
  }
}

namespace {
// The position of `T` among the entry kinds, for a switch over them.
template <class T, std::size_t I = 0>
consteval std::size_t entry_kind() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, UndoEntry::Variant>, T>) {
    return I;
  } else {
    return entry_kind<T, I + 1>();
  }
}
}  // namespace

void detail::replay_undo(SessionState& state, std::uint64_t undo_len) {
  Undo undo{state};
  // Each entry is reversed in place and then dropped: no reverse step touches the log itself.
  // (A rollback reverses the Regular and Number entries on top inline before calling here.)
  // The kinds below are picked out by one switch on the entry's kind rather than asked for one
  // after another: most rollbacks replay one or two entries, each through this choice.
  using Snapshot = UndoEntry::StringFrameSnapshot;
  while (state.undo.size() > undo_len) {
    UndoEntry& back = state.undo.back();
    // Reverses the entry on top, known to be of kind `K`, and drops it.
    const auto reverse = [&]<class K>(std::type_identity<K>) {
      undo(*std::get_if<K>(&back.value));
      state.undo.pop_back();
    };
    switch (back.value.index()) {
      // A closing value's step and completion flag (under its pop) without the general visit.
      case entry_kind<UndoEntry::RegularState>():
      case entry_kind<UndoEntry::NumberFrameSnapshot>():
        if (detail::undo_scalar_entry(state, back)) {
          state.undo.pop_back();
          continue;
        }
        break;
      case entry_kind<UndoEntry::ValueComplete>():
        state.value_complete = std::get_if<UndoEntry::ValueComplete>(&back.value)->previous;
        state.undo.pop_back();
        continue;
      // A union branch's mark, which every byte a branch takes leaves, and an unevaluated frame's
      // cursor mark, which every byte of its value leaves, without the general visit's dispatch.
      case entry_kind<UndoEntry::CombinatorCursorMark>():
        reverse(std::type_identity<UndoEntry::CombinatorCursorMark>{});
        continue;
      case entry_kind<UndoEntry::UnevaluatedCursorMark>():
        reverse(std::type_identity<UndoEntry::UnevaluatedCursorMark>{});
        continue;
      // A condition's mark, a branch a byte killed and an any-value frame's state, which the
      // value starts under side checks leave on nearly every probed byte.
      case entry_kind<UndoEntry::NegationCursorMark>():
        reverse(std::type_identity<UndoEntry::NegationCursorMark>{});
        continue;
      case entry_kind<UndoEntry::CombinatorBranchAlive>():
        reverse(std::type_identity<UndoEntry::CombinatorBranchAlive>{});
        continue;
      case entry_kind<UndoEntry::AnyFrameSnapshot>():
        reverse(std::type_identity<UndoEntry::AnyFrameSnapshot>{});
        continue;
      // The frame a closing value popped, and the one a value start pushed, without the general
      // visit's dispatch.
      case entry_kind<UndoEntry::FramePopped>():
        reverse(std::type_identity<UndoEntry::FramePopped>{});
        continue;
      case entry_kind<UndoEntry::FramePushed>():
        reverse(std::type_identity<UndoEntry::FramePushed>{});
        continue;
      case entry_kind<Snapshot>(): {
        // A run of snapshots of one frame, one per byte of a string: each restores the whole
        // payload, so the oldest alone gives the state they all return to.
        const std::uint64_t frame = std::get_if<Snapshot>(&back.value)->frame;
        std::uint64_t oldest = state.undo.size() - 1;
        while (oldest > undo_len) {
          const auto* older = std::get_if<Snapshot>(&state.undo[oldest - 1].value);
          if (older == nullptr || older->frame != frame) break;
          --oldest;
        }
        undo(*std::get_if<Snapshot>(&state.undo[oldest].value));
        state.undo.resize(oldest);
        continue;
      }
      default:
        break;
    }
    std::visit(undo, back.value);
    state.undo.pop_back();
  }
}

void commit_checkpoint(SessionState& state) {
  CursorSlab& slab = state.slab;
  unsigned __int128 total = 0;
  std::uint64_t counted = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (const auto& nested : slab.nested) {
    if (nested == nullptr) continue;
    commit_checkpoint(*nested);
    if (!counted_nested(*nested)) continue;
    const unsigned __int128 bytes = retained_bytes(*nested);
    total = total > kMax - bytes ? kMax : total + bytes;
    ++counted;
  }
  slab.nested_total = total;
  slab.counted_states = counted;
  // The end-of-token check has made sure no epoch is at its maximum.
  for (std::uint32_t& epoch : slab.epochs) ++epoch;
  // The held entries' validators are theirs again, and the release of the entries gives them
  // back for good.
  take_back_held_validators(slab);
  discard_undo_log(state);
  // Every cursor held for the token has been released with its journal.
  slab.held_entries = 0;
  // The journal of this token is spent: the allowance is the next token's.
  (void)shrink_undo_log(state, kJournalKeptSlots);
  settle_key_scratch(state);
}

// Out of line: a commit recurses through the nested states first, and this pass's locals need not
// sit on the stack once per nesting level.
[[gnu::noinline]] void discard_undo_log(SessionState& state) {
  if (state.bytes_consumed != state.base.bytes_consumed) {
    state.base_valid = false;
    state.reusable = 0;
  }
  Release release{state};
  while (!state.undo.empty()) {
    UndoEntry entry = std::move(state.undo.back());
    state.undo.pop_back();
    std::visit(release, entry.value);
  }
  if (release.cut_text != UINT32_MAX) {
    compact_key_arena(state, release.cut_spans);
  }
  for (Frame& frame : state.frames) {
    if (auto* negation = std::get_if<Frame::Negation>(&frame.value)) {
      if (negation->negated_dead == 1) {
        release_owned_cursor(state, negation->negated_cursor);
        negation->negated_dead = 2;
      }
    } else if (auto* object = std::get_if<Frame::Object>(&frame.value)) {
      if (object->obligations == nullptr) continue;
      ObligationsRecord& record = *object->obligations;
      release_dead_held(state, record.cursors, record.held, record.alive);
    } else if (auto* combinator = std::get_if<Frame::Combinator>(&frame.value)) {
      CombinatorRecord& record = combinator->record;
      release_dead_held(state, record.branches, record.held, record.alive);
    } else if (auto* array = std::get_if<Frame::Array>(&frame.value)) {
      if (array->unique != nullptr) settle_canonical_journal(state, *array->unique);
    }
  }
}

}  // namespace velquarix
