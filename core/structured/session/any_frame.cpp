#include "core/structured/session/any_frame.hpp"

#include <string_view>

#include "core/primitives/utf8.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::uint8_t kString = 3;
constexpr std::uint8_t kArray = 4;
constexpr std::uint8_t kObject = 5;

bool is_digit(std::uint8_t b) noexcept { return b >= '0' && b <= '9'; }

ScalarLex number_step(std::uint8_t position, std::uint8_t b) noexcept {
  constexpr ScalarLex kEnded{9, 0};
  constexpr ScalarLex kReject{10, 0};
  const auto to = [](std::uint8_t p) { return ScalarLex{4, p}; };
  const bool exponent = b == 'e' || b == 'E';
  switch (position) {
    case 0:  // integer digits
      if (is_digit(b)) return to(0);
      if (b == '.') return to(4);
      return exponent ? to(6) : kEnded;
    case 1:  // after a leading zero: a digit ends the number too
      if (b == '.') return to(4);
      return exponent ? to(6) : kEnded;
    case 2:  // after the minus
      if (b == '0') return to(1);
      return is_digit(b) ? to(0) : kReject;
    case 4:  // after the point
      return is_digit(b) ? to(5) : kReject;
    case 5:  // fraction digits
      if (is_digit(b)) return to(5);
      return exponent ? to(6) : kEnded;
    case 6:  // after e or E
      if (b == '+' || b == '-') return to(7);
      return is_digit(b) ? to(8) : kReject;
    case 7:  // after the exponent sign
      return is_digit(b) ? to(8) : kReject;
    case 8:  // exponent digits
      return is_digit(b) ? to(8) : kEnded;
    default:
      return kReject;
  }
}

// Journals the whole payload of the any-value frame at `index`; room for one entry reserved.
Frame::AnyJson& journalled(SessionState& state, std::uint64_t index, bool took_record = false) {
  Frame::AnyJson& frame = any_frame_at(state, index);
  auto& entry = push_undo_entry<UndoEntry::AnyFrameSnapshot>(state);
  entry.frame = index;
  entry.previous = frame;
  entry.took_record = took_record;
  return frame;
}

LimitResult<FrameStep> consumed_after(LimitResult<void> r) {
  if (!r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

LimitResult<FrameStep> completed(LimitResult<bool> r, FrameStep done) {
  if (!r) return std::unexpected(r.error());
  return *r ? done : FrameStep::Reject;
}

// A record for a new object: from the free list, or appended. Every record has a free-list slot
// of capacity, so returning one (rollback, commit) never allocates. Only the records in use are
// counted, `kAnyRecordBytes` and a free-list slot each, charged here: a free record is a cache,
// and so is one whose object was closed by the token in flight (fed one byte at a time, that
// byte's commit would have freed it for the next object to take). The arrays' capacity is not
// counted; they hold at most the records in use at once plus those the token in flight closed.
LimitResult<std::pair<std::uint32_t, bool>> take_record(SessionState& state) {
  if (auto r = charge_live_bytes(state, kAnyRecordBytes + kFreeListSlotBytes); !r) {
    return std::unexpected(r.error());
  }
  if (!state.free_any_objects.empty()) {
    const std::uint32_t index = state.free_any_objects.back();
    state.free_any_objects.pop_back();
    return std::pair{index, true};
  }
  const auto refused = [&state](LimitKind kind) {
    credit_session_bytes(state, kAnyRecordBytes + kFreeListSlotBytes);
    return limit_error(kind, kNoCount, state.limits.session_bytes);
  };
  if (state.any_objects.size() >= UINT32_MAX) return refused(LimitKind::SessionBytes);
  if (!reserve_uncharged(state.any_objects, 1) ||
      !reserve_uncharged(state.free_any_objects,
                         state.any_objects.size() + 1 - state.free_any_objects.size())) {
    return refused(LimitKind::AllocationBytes);
  }
  state.any_objects.emplace_back();
  return std::pair{static_cast<std::uint32_t>(state.any_objects.size() - 1), true};
}

void reset_record(SessionState& state, AnyObjectRecord& record) {
  record.key.clear();
  record.key_decoder = JsonStringDecoder{};
  clear_key_set(record.keys);
  record.property_count = 0;
  record.phase = 1;
  record.key_state = 0;
  record.key_length = 0;
  const auto text = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(state.key_arena.text.size(), UINT32_MAX));
  const auto spans = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(state.key_arena.spans.size(), UINT32_MAX));
  record.arena_text_len = record.names_text_end = text;
  record.arena_span_count = record.names_span_end = spans;
}

LimitResult<FrameStep> scalar_byte(SessionState& state, std::uint64_t index, std::uint8_t byte) {
  Frame::AnyJson& frame = any_frame_at(state, index);
  if (frame.lexer_kind == 0 && is_json_whitespace(byte)) return FrameStep::Consumed;
  const ScalarLex r = scalar_lexer_step(frame.lexer_kind, frame.lexer_position, byte);
  switch (r.kind) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
      std::uint32_t count = frame.byte_count;
      if (r.kind == 4) {
        if (count == UINT32_MAX) {
          return limit_error(LimitKind::NumberBytes, kNoCount, state.limits.number_bytes);
        }
        if (std::uint64_t{count} + 1 > state.limits.number_bytes) {
          return limit_error(LimitKind::NumberBytes, std::uint64_t{count} + 1,
                             state.limits.number_bytes);
        }
        ++count;
      }
      if (auto e = reserve_undo(state, 1); !e) return std::unexpected(e.error());
      Frame::AnyJson& f = journalled(state, index);
      f.byte_count = count;
      f.lexer_kind = r.kind;
      f.lexer_position = r.position;
      if (auto e = canonical_feed_byte(state, index, byte); !e) return std::unexpected(e.error());
      // A literal that completes an item of a uniqueItems array is judged at its last byte, so
      // that a duplicate is refused there rather than leave a prefix nothing can follow.
      if (parent_element_complete(state, index)) {
        return completed(complete_any_frame(state, index, false, byte), FrameStep::Consumed);
      }
      return FrameStep::Consumed;
    }
    case 6:
    case 7:
    case 8: {
      if (auto e = reserve_undo(state, 1); !e) return std::unexpected(e.error());
      if (r.kind == 8) {
        auto taken = take_record(state);
        if (!taken) return std::unexpected(taken.error());
        reset_record(state, state.any_objects[taken->first]);
        Frame::AnyJson& f = journalled(state, index, true);
        f.sub_kind = kObject;
        f.record = taken->first;
      } else {
        Frame::AnyJson& f = journalled(state, index);
        f.sub_kind = r.kind == 6 ? kString : kArray;
        f.decoder = JsonStringDecoder{};
        f.byte_count = 0;
        f.phase = 0;
        f.item_index = 0;
      }
      return consumed_after(canonical_feed_byte(state, index, byte));
    }
    case 9:
      return completed(complete_any_frame(state, index, false, byte), FrameStep::Passed);
    default:
      return FrameStep::Reject;
  }
}

LimitResult<FrameStep> string_byte(SessionState& state, std::uint64_t index, std::uint8_t byte) {
  Frame::AnyJson& frame = any_frame_at(state, index);
  if (byte == '"' && frame.decoder.is_at_boundary()) {
    return completed(complete_any_frame(state, index, true, byte), FrameStep::Consumed);
  }
  JsonStringDecoder decoder = frame.decoder;
  if (decode_string_byte(decoder, byte) == JsonStringDecoder::invalid) return FrameStep::Reject;
  const std::uint32_t count = frame.byte_count;
  if (count == UINT32_MAX) {
    return limit_error(LimitKind::StringBytes, kNoCount, state.limits.string_bytes);
  }
  if (std::uint64_t{count} + 1 > state.limits.string_bytes) {
    return limit_error(LimitKind::StringBytes, std::uint64_t{count} + 1, state.limits.string_bytes);
  }
  if (auto e = reserve_undo(state, 1); !e) return std::unexpected(e.error());
  Frame::AnyJson& f = journalled(state, index);
  f.decoder = decoder;
  f.byte_count = count + 1;
  return consumed_after(canonical_feed_byte(state, index, byte));
}

LimitResult<FrameStep> set_array_phase_of(SessionState& state, std::uint64_t index,
                                          std::uint8_t phase, std::uint8_t byte) {
  if (auto e = reserve_undo(state, 1); !e) return std::unexpected(e.error());
  journalled(state, index).phase = phase;
  return consumed_after(canonical_feed_byte(state, index, byte));
}

LimitResult<FrameStep> array_byte_of(SessionState& state, std::uint64_t index, std::uint8_t byte) {
  const Frame::AnyJson& frame = any_frame_at(state, index);
  if (is_json_whitespace(byte)) return FrameStep::Consumed;
  if (byte == ']' && frame.phase != 2) {
    return completed(complete_any_frame(state, index, true, byte), FrameStep::Consumed);
  }
  if (frame.phase == 1) {
    if (byte == ',') return set_array_phase_of(state, index, 2, byte);
    return FrameStep::Reject;
  }
  return start_any_item(state, index, byte);
}

// Appends one decoded character of a key, journalled with the key's length and decoder before it.
LimitResult<void> append_key_char(SessionState& state, std::uint64_t index, std::uint32_t record,
                                  const JsonStringDecoder& before, std::uint32_t cp) {
  AnyObjectRecord& r = state.any_objects[record];
  std::uint8_t utf8[4];
  const std::size_t n = cp < 0x110000 ? encode_utf8(cp, utf8) : 0;
  const std::uint64_t length = std::uint64_t{r.key_length} + n;
  if (length > state.limits.key_bytes || length > UINT32_MAX) {
    return limit_error(LimitKind::KeyBytes, length, state.limits.key_bytes);
  }
  if (auto e = reserve_undo(state, 1); !e) return e;
  std::vector<std::uint8_t>& buffer = key_buffer_for(state, index);
  if (n != 0) {
    if (auto e = reserve_key_bytes(state, buffer, n); !e) return e;
  }
  auto& entry = push_undo_entry<UndoEntry::AnyKeyTruncate>(state);
  entry.record = record;
  entry.frame = index;
  entry.length = r.key_length;
  entry.decoder = before;
  buffer.insert(buffer.end(), utf8, utf8 + n);
  r.key_length = static_cast<std::uint32_t>(length);
  return {};
}

// A byte the object itself takes (a key's, a colon, a comma) also belongs to the value of every
// enclosing array item.
LimitResult<FrameStep> fed(SessionState& state, std::uint64_t index, std::uint8_t byte,
                           LimitResult<FrameStep> step) {
  if (!step || *step != FrameStep::Consumed) return step;
  return consumed_after(canonical_feed_byte(state, index, byte));
}

LimitResult<FrameStep> object_byte(SessionState& state, std::uint64_t index, std::uint8_t byte) {
  const std::uint32_t record = any_frame_at(state, index).record;
  AnyObjectRecord& r = any_object_record_at(state, index);
  if (r.phase == 2) {
    if (byte == '"' && r.key_decoder.is_at_boundary()) {
      // A key the object already holds is refused at its closing quote: taken there, it would
      // leave a prefix that only the colon could follow, and the colon refuses it.
      if (r.keys.used != 0) {
        const std::span<const std::uint8_t> key = current_key_bytes(state, index);
        if (key_set_contains(state.key_arena, r.keys, key, key_digest(state, key))) {
          return FrameStep::Reject;
        }
      }
      return fed(state, index, byte, consumed_after(set_any_object_phase(state, index, 3)));
    }
    JsonStringDecoder decoder = r.key_decoder;
    const std::uint32_t c = decode_string_byte(decoder, byte);
    if (c == JsonStringDecoder::invalid) return FrameStep::Reject;
    const JsonStringDecoder before = r.key_decoder;
    if (auto e = append_key_char(state, index, record, before, c); !e) {
      return std::unexpected(e.error());
    }
    state.any_objects[record].key_decoder = decoder;
    return consumed_after(canonical_feed_byte(state, index, byte));
  }
  if (is_json_whitespace(byte)) return FrameStep::Consumed;
  switch (r.phase) {
    case 1:
    case 6:
      if (byte == '"') return fed(state, index, byte, consumed_after(begin_any_key(state, index)));
      if (byte == '}' && r.phase == 1) {
        return completed(complete_any_frame(state, index, true, byte), FrameStep::Consumed);
      }
      return FrameStep::Reject;
    case 3:
      if (byte != ':') return FrameStep::Reject;
      return fed(state, index, byte,
                 completed(commit_any_key(state, index), FrameStep::Consumed));
    case 4: {
      if (auto e = set_any_object_phase(state, index, 5); !e) return std::unexpected(e.error());
      return completed(push_any_value_frame(state), FrameStep::Passed);
    }
    case 5:
      if (byte == ',') {
        return fed(state, index, byte, consumed_after(set_any_object_phase(state, index, 6)));
      }
      if (byte == '}') {
        return completed(complete_any_frame(state, index, true, byte), FrameStep::Consumed);
      }
      return FrameStep::Reject;
    default:
      return FrameStep::Reject;
  }
}

}  // namespace

ScalarLex scalar_lexer_step(std::uint8_t kind, std::uint8_t position, std::uint8_t byte) noexcept {
  switch (kind) {
    case 0:
      switch (byte) {
        case '"':
          return {6, 0};
        case '[':
          return {7, 0};
        case '{':
          return {8, 0};
        case 't':
          return {1, 1};
        case 'f':
          return {2, 1};
        case 'n':
          return {3, 1};
        case '-':
          return {4, 2};
        case '0':
          return {4, 1};
        default:
          return is_digit(byte) ? ScalarLex{4, 0} : ScalarLex{10, 0};
      }
    case 1:
    case 2:
    case 3: {
      constexpr std::string_view kLiterals[] = {"true", "false", "null"};
      const std::string_view literal = kLiterals[kind - 1];
      if (position >= literal.size() || static_cast<char>(byte) != literal[position]) {
        return {10, 0};
      }
      if (position + 1u == literal.size()) return {5, 0};
      return {kind, static_cast<std::uint8_t>(position + 1)};
    }
    case 4:
      return number_step(position, byte);
    default:
      return {9, 0};
  }
}

namespace {

ByteSet lexer_goes_on(std::uint8_t kind, std::uint8_t position) noexcept {
  ByteSet bytes;
  for (const char c : std::string_view("0123456789+-.eEtrualsn")) {
    const auto b = static_cast<std::uint8_t>(c);
    const ScalarLex next = scalar_lexer_step(kind, position, b);
    if (next.kind != 9 && next.kind != 10) bytes.insert(b);
  }
  return bytes;
}

constexpr std::uint8_t kGoesOnPairs = 16;

// A fresh any-value payload, converted into the frame's member where the frame is built.
struct AnyJsonPayload {
  operator Frame::Variant() const noexcept {  // NOLINT: implicit by design
    return Frame::Variant(std::in_place_type<Frame::AnyJson>);
  }
};

}  // namespace

ByteSet scalar_lexer_goes_on(std::uint8_t kind, std::uint8_t position) noexcept {
  if (kind >= kGoesOnPairs || position >= kGoesOnPairs) return lexer_goes_on(kind, position);
  struct Table {
    ByteSet sets[kGoesOnPairs][kGoesOnPairs];
  };
  static const Table table = [] {
    Table t;
    for (std::uint8_t k = 0; k < kGoesOnPairs; ++k) {
      for (std::uint8_t p = 0; p < kGoesOnPairs; ++p) t.sets[k][p] = lexer_goes_on(k, p);
    }
    return t;
  }();
  return table.sets[kind][position];
}

LimitResult<bool> push_any_value_frame(SessionState& state) {
  const auto depth = saturating_add<std::uint64_t>(state.depth, state.frames.size());
  if (depth >= state.limits.recursion_depth) {
    return limit_error(LimitKind::RecursionDepth, saturating_add<std::uint64_t>(depth, 1),
                       state.limits.recursion_depth);
  }
  if (retained_bytes(state) > state.limits.session_bytes) {
    return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
  }
  // A stack with room already is not asked: its reservation's one refusal, a slab estimate past
  // the budget, is met by the check above first.
  if (state.frames.size() == state.frames.capacity()) {
    if (auto r = reserve_session_array(state, state.frames, 1, kFrameSlotBytes); !r) {
      return std::unexpected(r.error());
    }
  }
  if (state.leases.size() == state.leases.capacity()) {
    if (auto r = reserve_session_array(state, state.leases, 1, kLeaseSlotBytes); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  if (state.leases.empty()) {
    return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
  }
  state.leases.push_back(clone_scope_lease(state.leases.back()));
  // Built as its own kind, where it is stored: the frame's payload is the conversion's result
  // itself, so no temporary variant is moved in and destroyed through the variant's tables.
  state.frames.emplace_back(AnyJsonPayload{});
  // Built where it is stored: a value begins in every reader of it, and a temporary entry costs
  // a move and a destruction of the whole variant.
  push_undo_entry<UndoEntry::FramePushed>(state);
  return true;
}

LimitResult<FrameStep> any_value_byte(SessionState& state, std::uint64_t frame,
                                      std::uint8_t byte) {
  switch (any_frame_at(state, frame).sub_kind) {
    case kString:
      return string_byte(state, frame, byte);
    case kArray:
      return array_byte_of(state, frame, byte);
    case kObject:
      return object_byte(state, frame, byte);
    default:
      return scalar_byte(state, frame, byte);
  }
}

LimitResult<bool> complete_any_frame(SessionState& state, std::uint64_t frame, bool feed,
                                     std::uint8_t byte) {
  if (feed) {
    if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
  }
  auto admitted = parent_array_element_hook(state, frame);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return false;
  if (auto r = pop_frame(state); !r) return std::unexpected(r.error());
  if (state.frames.empty()) {
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::ValueComplete>(state, state.value_complete);
    state.value_complete = 1;
  }
  return true;
}

LimitResult<FrameStep> start_any_item(SessionState& state, std::uint64_t frame,
                                      std::uint8_t byte) {
  const std::uint32_t count = any_frame_at(state, frame).item_index;
  if (count == UINT32_MAX) {
    return limit_error(LimitKind::ArrayLength, kNoCount, state.limits.array_length);
  }
  if (count >= state.limits.array_length) {
    return limit_error(LimitKind::ArrayLength, count, state.limits.array_length);
  }
  if (auto r = reserve_undo(state, 2); !r) return std::unexpected(r.error());
  Frame::AnyJson& f = journalled(state, frame);
  f.phase = 1;
  f.item_index = count + 1;
  (void)byte;  // the item's frame takes it next
  return completed(push_any_value_frame(state), FrameStep::Passed);
}

LimitResult<void> set_any_object_phase(SessionState& state, std::uint64_t frame,
                                       std::uint8_t phase) {
  AnyObjectRecord& r = any_object_record_at(state, frame);
  if (auto e = reserve_undo(state, 1); !e) return e;
  push_undo_entry<UndoEntry::AnyObjectPhase>(
      state, UndoEntry::AnyRecordField{any_frame_at(state, frame).record}, r.phase);
  r.phase = phase;
  return {};
}

LimitResult<void> begin_any_key(SessionState& state, std::uint64_t frame) {
  AnyObjectRecord& r = any_object_record_at(state, frame);
  if (auto e = reserve_undo(state, 2); !e) return e;
  // The previous key goes into the journal whole (a rollback may reach back into it); the new
  // key takes the spare buffer, which a commit refills with the larger of the two.
  // The previous key leaves the count as it leaves the record (dead, kept for the rollback).
  credit_session_bytes(state, r.key_length);
  auto& entry = push_undo_entry<UndoEntry::AnyObjectKeyReset>(
      state, UndoEntry::AnyRecordField{any_frame_at(state, frame).record});
  entry.key = std::move(r.key);
  entry.key_decoder = r.key_decoder;
  entry.key_length = r.key_length;
  entry.key_state = r.key_state;
  entry.key_version = r.key_version;
  r.key = std::move(r.spare_key);
  std::vector<std::uint8_t>().swap(r.spare_key);
  r.key.clear();
  r.key_length = 0;
  r.key_decoder = JsonStringDecoder{};
  r.key_state = 2;
  ++r.key_version;
  return set_any_object_phase(state, frame, 2);
}

LimitResult<bool> commit_any_key(SessionState& state, std::uint64_t frame) {
  const std::uint32_t record = any_frame_at(state, frame).record;
  if (retained_bytes(state) > state.limits.session_bytes) {
    return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
  }
  const std::span<const std::uint8_t> key = current_key_bytes(state, frame);
  auto inserted = key_set_insert(state, any_object_record_at(state, frame).keys,
                                 KeySetOwner{true, record}, key);
  if (!inserted || !*inserted) return inserted;
  AnyObjectRecord& r = state.any_objects[record];
  r.names_text_end = static_cast<std::uint32_t>(state.key_arena.text.size());
  r.names_span_end = static_cast<std::uint32_t>(state.key_arena.spans.size());
  const std::uint32_t count = r.property_count;
  if (count == UINT32_MAX) {
    return limit_error(LimitKind::PropertyCount, kNoCount, state.limits.property_count);
  }
  if (count >= state.limits.property_count) {
    return limit_error(LimitKind::PropertyCount, std::uint64_t{count} + 1,
                       state.limits.property_count);
  }
  if (auto e = reserve_undo(state, 1); !e) return std::unexpected(e.error());
  push_undo_entry<UndoEntry::AnyObjectPropertyCount>(state, UndoEntry::AnyRecordField{record},
                                                     count);
  r.property_count = count + 1;
  if (auto e = set_any_object_phase(state, frame, 4); !e) return std::unexpected(e.error());
  return true;
}

}  // namespace velquarix
