#include "core/structured/session/canonical_values.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/number_bounds.hpp"
#include "core/structured/plan/value_cover.hpp"
#include "core/structured/session/array_frame.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/dependent_obligations.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultNoSet =
    "internal error: entered unreachable code: unique_items implies a canonical set";

// What a scalar entry of the builder is reading: the low byte of its state word. The second
// byte is a literal's position; bit 16 marks a string byte after a backslash.
enum ScalarType : std::uint8_t {
  kValueStart = 0,
  kTrue = 1,
  kFalse = 2,
  kNull = 3,
  kNumberText = 4,
  kStringValue = 5,
  kStringKey = 6,
};
constexpr std::uint64_t kEscaped = std::uint64_t{1} << 16;

constexpr std::uint64_t scalar_word(ScalarType type, std::uint64_t position = 0) noexcept {
  return type | (position << 8);
}

constexpr std::string_view literal_text(std::uint8_t type) noexcept {
  return type == kTrue ? "true" : type == kFalse ? "false" : "null";
}

constexpr bool is_number_byte(std::uint8_t b) noexcept {
  return (b >= '0' && b <= '9') || b == '-' || b == '+' || b == '.' || b == 'e' || b == 'E';
}

constexpr bool is_space(std::uint8_t b) noexcept {
  return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D;
}

std::uint64_t set_bytes(const CanonicalSet& set) noexcept {
  return saturating_add(set.store.meter.current, set.builder.meter.current);
}

// Sets the state's own canonical bytes; its tree's total follows.
void set_state_canonical(SessionState& state, std::uint64_t held) noexcept {
  state.canonical_in_use = held;
  state.canonical_share.set(held);
}

bool same_capacity(const CanonicalCapacity& a, const CanonicalCapacity& b) noexcept {
  return a.values == b.values && a.bytes == b.bytes && a.elements == b.elements &&
         a.members == b.members && a.digit_scratch == b.digit_scratch && a.work32 == b.work32 &&
         a.work64 == b.work64 && a.set_keys == b.set_keys && a.set_slots == b.set_slots &&
         a.open == b.open && a.journal == b.journal;
}

// One set's view of the canonical budget: what every other set of the session tree holds (those
// of the nested states included) is fixed while this one works, and the state's total follows
// this set's meters when the view ends. While the exact walk notes growth, a change that grew
// the set, or closed an open value (which the rollback reopens with whatever it grew), is noted
// with the capacities the set had before it.
class SetBudget {
 public:
  // `noted` is false for the changes that only take back or settle others: they grow nothing.
  SetBudget(SessionState& state, CanonicalSet& set, bool noted = true) noexcept
      : state_(state),
        set_(set),
        before_(set_bytes(set)),
        others_(state.canonical_share.tree_total() > before_
                    ? state.canonical_share.tree_total() - before_
                    : 0),
        limit_(state.limits.canonical_bytes),
        log_(noted && state.budget != nullptr ? state.budget->canonical_growth : nullptr) {
    if (log_ != nullptr) note_before();
  }
  SetBudget(const SetBudget&) = delete;
  SetBudget& operator=(const SetBudget&) = delete;
  ~SetBudget() {
    if (log_ != nullptr) note_after();
    const std::uint64_t own =
        state_.canonical_in_use > before_ ? state_.canonical_in_use - before_ : 0;
    set_state_canonical(state_, saturating_add(own, set_bytes(set_)));
  }

  CanonicalStore& store() noexcept { return set_.store; }
  CanonicalBuilder& builder() noexcept { return set_.builder; }
  std::uint64_t limit() const noexcept { return limit_; }
  // The budget the store's meter is charged against: what the others and the builder leave.
  std::uint64_t store_limit() const noexcept {
    const std::uint64_t used = saturating_add(others_, set_.builder.meter.current);
    return used >= limit_ ? 0 : limit_ - used;
  }
  // The bytes held beside the store, and beside the builder, for the store's own operations.
  std::uint64_t beside_store() const noexcept {
    return saturating_add(others_, set_.builder.meter.current);
  }
  std::uint64_t beside_builder() const noexcept {
    return saturating_add(others_, set_.store.meter.current);
  }

 private:
  void note_before() noexcept {
    kept_ = canonical_capacity(set_.builder, set_.store);
    open_first_ = log_->open.size();
    const std::vector<CanonicalOpen>& open = set_.builder.open;
    if (log_->open.size() + open.size() > log_->open.capacity() &&
        !try_reserve(log_->open,
                     std::max(2 * log_->open.capacity(), log_->open.size() + open.size()))) {
      log_->failed = true;
      log_ = nullptr;
      return;
    }
    for (const CanonicalOpen& entry : open) {
      log_->open.push_back({entry.elements.capacity(), entry.members.capacity()});
    }
  }

  void note_after() noexcept {
    const std::vector<CanonicalOpen>& open = set_.builder.open;
    const std::uint64_t count = log_->open.size() - open_first_;
    bool changed =
        open.size() < count || !same_capacity(kept_, canonical_capacity(set_.builder, set_.store));
    for (std::uint64_t i = 0; !changed && i < count; ++i) {
      const CanonicalOpenCapacity& was = log_->open[open_first_ + i];
      changed =
          was.elements != open[i].elements.capacity() || was.members != open[i].members.capacity();
    }
    if (!changed) {
      log_->open.resize(open_first_);
      return;
    }
    if (log_->entries.size() == log_->entries.capacity() &&
        !try_reserve(log_->entries, std::max<std::size_t>(2 * log_->entries.capacity(), 8))) {
      log_->failed = true;
      log_->open.resize(open_first_);
      return;
    }
    log_->entries.push_back(
        CanonicalGrowth{&state_, &set_, log_->stamp, kept_, open_first_, count});
  }

  SessionState& state_;
  CanonicalSet& set_;
  std::uint64_t before_;
  std::uint64_t others_;
  std::uint64_t limit_;
  CanonicalGrowthLog* log_;
  CanonicalCapacity kept_;
  std::uint64_t open_first_ = 0;
};

// The builder of one item: the bytes of its JSON text in, its canonical value out. The frames
// have already checked the text's syntax; anything else it meets is an internal inconsistency,
// reported as CanonicalBytes with observed u64 max.
class ItemBuilder {
 public:
  explicit ItemBuilder(SetBudget& budget) noexcept
      : budget_(budget), store_(budget.store()), builder_(budget.builder()) {}
  // A builder of its own over the set's store: values it finishes land in the store, beside
  // the set's items, and its meter starts at the set builder's bytes, so that both are counted.
  ItemBuilder(SetBudget& budget, CanonicalBuilder& own) noexcept
      : budget_(budget), store_(budget.store()), builder_(own) {}

  LimitResult<void> byte(std::uint8_t b) {
    for (;;) {
      if (builder_.open.empty()) {
        if ((builder_.root & kCanonicalRootDone) != 0) {
          return is_space(b) ? LimitResult<void>{} : fault();
        }
        if (is_space(b)) return {};
        if (auto r = open_scalar(); !r) return r;
      }
      CanonicalOpen& top = builder_.open.back();
      switch (top.kind) {
        case CanonicalOpen::Kind::Scalar: {
          auto taken = scalar_byte(b);
          if (!taken) return std::unexpected(taken.error());
          if (*taken) return {};
          continue;  // a number ended before `b`: the entry below takes it
        }
        case CanonicalOpen::Kind::Array:
          if (is_space(b) || b == ',') return {};
          if (b == ']') return finish_array();
          if (auto r = open_scalar(); !r) return r;
          continue;
        case CanonicalOpen::Kind::Object:
          return object_byte(b);
      }
      return fault();
    }
  }

  // Ends the item: a number still open as its only value is finished; the root must be complete.
  LimitResult<std::uint32_t> finish_item() {
    if (builder_.open.size() == 1 && builder_.open.back().kind == CanonicalOpen::Kind::Scalar &&
        (builder_.open.back().scalar_state & 0xFF) == kNumberText) {
      if (auto r = finish_number(); !r) return std::unexpected(r.error());
    }
    if (!builder_.open.empty() || (builder_.root & kCanonicalRootDone) == 0) return fault();
    return static_cast<std::uint32_t>(builder_.root);
  }

 private:
  std::unexpected<StructuredRuntimeError> fault() const {
    return limit_error(LimitKind::CanonicalBytes, kNoCount, budget_.limit());
  }

  LimitResult<void> journal(CanonicalJournalEntry entry) {
    return canonical_journal_push(builder_, budget_.beside_builder(), budget_.limit(),
                                  std::move(entry));
  }
  LimitResult<void> reserve_journal() {
    return canonical_reserve_journal(builder_.journal, builder_.meter, budget_.beside_builder(),
                                     budget_.limit());
  }
  std::uint64_t builder_room() const noexcept {
    const std::uint64_t used = budget_.beside_builder();
    return used >= budget_.limit() ? 0 : budget_.limit() - used;
  }

  LimitResult<void> open_scalar() {
    if (auto r = charged_reserve(builder_.meter, builder_room(), builder_.open, 1,
                                 kCanonicalOpenSlot, LimitKind::CanonicalBytes);
        !r) {
      return r;
    }
    CanonicalJournalEntry entry;
    entry.kind = CanonicalJournalKind::Opened;
    if (auto r = journal(std::move(entry)); !r) return r;
    builder_.open.emplace_back();  // within the capacity reserved above
    return {};
  }

  // The top entry's scalar fields, journalled when they change.
  LimitResult<void> set_scalar(std::uint64_t state, std::uint64_t start) {
    CanonicalOpen& top = builder_.open.back();
    if (top.scalar_state == state && top.scalar_start == start) return {};
    CanonicalJournalEntry entry;
    entry.kind = CanonicalJournalKind::ScalarFields;
    entry.scalar_start = top.scalar_start;
    entry.scalar_state = top.scalar_state;
    if (auto r = journal(std::move(entry)); !r) return r;
    builder_.open.back().scalar_state = state;
    builder_.open.back().scalar_start = start;
    return {};
  }

  // Journals the top entry as `kind` (Reopen or Replace), moved into the entry: room for the
  // entry first, so that nothing has changed when this fails.
  LimitResult<void> journal_top(CanonicalJournalKind kind) {
    if (auto r = reserve_journal(); !r) return r;
    const CanonicalOpen& top = builder_.open.back();
    if (top.kind == CanonicalOpen::Kind::Scalar && top.elements.capacity() == 0 &&
        top.members.capacity() == 0) {
      // A scalar holds nothing but its fields: they go in the entry itself.
      CanonicalJournalEntry entry;
      entry.kind = kind;
      entry.scalar = true;
      entry.key_state = top.key_state;
      entry.key_offset = top.key_offset;
      entry.key_length = top.key_length;
      entry.scalar_start = top.scalar_start;
      entry.scalar_state = top.scalar_state;
      builder_.journal.push_back(std::move(entry));  // within the capacity reserved above
      return {};
    }
    auto* saved = new (std::nothrow) CanonicalOpen(std::move(builder_.open.back()));
    if (saved == nullptr) {
      return limit_error(LimitKind::AllocationBytes, sizeof(CanonicalOpen), budget_.limit());
    }
    CanonicalJournalEntry entry;
    entry.kind = kind;
    entry.saved.reset(saved);
    builder_.journal.push_back(std::move(entry));  // within the capacity reserved above
    return {};
  }

  // Moves the top entry into the journal, from which a rollback reopens it.
  LimitResult<void> close_top() {
    if (auto r = journal_top(CanonicalJournalKind::Reopen); !r) return r;
    builder_.open.pop_back();
    return {};
  }

  // The scalar on top becomes a container of `kind`.
  LimitResult<void> become(CanonicalOpen::Kind kind) {
    if (auto r = journal_top(CanonicalJournalKind::Replace); !r) return r;
    builder_.open.back() = CanonicalOpen{};
    builder_.open.back().kind = kind;
    return {};
  }

  LimitResult<void> push_arena(std::uint8_t b) {
    const char c = static_cast<char>(b);
    return canonical_push_bytes(store_, store_.meter, budget_.store_limit(), {&c, 1});
  }

  // Closes the top entry and hands `value` to the entry below, or makes it the root.
  LimitResult<void> finish_value(const CanonicalValue& value) {
    auto index = canonical_push_value(store_, store_.meter, budget_.store_limit(), value);
    if (!index) return std::unexpected(index.error());
    if (auto r = close_top(); !r) return r;
    return canonical_finish_container(builder_, budget_.beside_builder(), budget_.limit(), *index);
  }

  // Ok(true): taken; Ok(false): a number ended before `b`, which goes to the entry below.
  LimitResult<bool> scalar_byte(std::uint8_t b) {
    const CanonicalOpen& top = builder_.open.back();
    const auto type = static_cast<std::uint8_t>(top.scalar_state & 0xFF);
    const auto done = [](LimitResult<void> r) -> LimitResult<bool> {
      if (!r) return std::unexpected(r.error());
      return true;
    };
    switch (type) {
      case kValueStart:
        if (is_space(b)) return true;
        if (b == 't') return done(set_scalar(scalar_word(kTrue, 1), 0));
        if (b == 'f') return done(set_scalar(scalar_word(kFalse, 1), 0));
        if (b == 'n') return done(set_scalar(scalar_word(kNull, 1), 0));
        if (b == '"') return done(set_scalar(scalar_word(kStringValue), store_.bytes.size()));
        if (b == '[') return done(become(CanonicalOpen::Kind::Array));
        if (b == '{') return done(become(CanonicalOpen::Kind::Object));
        if (b == '-' || (b >= '0' && b <= '9')) {
          if (auto r = set_scalar(scalar_word(kNumberText), store_.bytes.size()); !r) {
            return std::unexpected(r.error());
          }
          return done(push_arena(b));
        }
        return fault();
      case kTrue:
      case kFalse:
      case kNull: {
        const std::string_view text = literal_text(type);
        const std::uint64_t position = (top.scalar_state >> 8) & 0xFF;
        if (position >= text.size() || static_cast<std::uint8_t>(text[position]) != b) {
          return fault();
        }
        if (position + 1 < text.size()) {
          return done(set_scalar(scalar_word(static_cast<ScalarType>(type), position + 1), 0));
        }
        CanonicalValue value;
        value.kind = type == kNull ? CanonicalKind::Null : CanonicalKind::Bool;
        value.flag = type == kTrue;
        return done(finish_value(value));
      }
      case kNumberText:
        if (is_number_byte(b)) return done(push_arena(b));
        if (auto r = finish_number(); !r) return std::unexpected(r.error());
        return false;
      case kStringValue:
      case kStringKey: {
        const bool escaped = (top.scalar_state & kEscaped) != 0;
        if (b == '"' && !escaped) return done(finish_string(type == kStringKey));
        const std::uint64_t next =
            (top.scalar_state & ~kEscaped) | (!escaped && b == '\\' ? kEscaped : 0);
        if (auto r = set_scalar(next, top.scalar_start); !r) return std::unexpected(r.error());
        return done(push_arena(b));
      }
      default:
        return fault();
    }
  }

  LimitResult<void> finish_number() {
    auto number = canonical_push_number(store_, store_.meter, budget_.store_limit(),
                                        builder_.open.back().scalar_start);
    if (!number) return std::unexpected(number.error());
    CanonicalValue value;
    value.kind = CanonicalKind::Number;
    value.flag = number->negative;
    value.exponent_negative = number->exponent_negative;
    value.first = number->digits_offset;
    value.count = number->digits_length;
    value.exponent_offset = number->exponent_offset;
    value.exponent_length = number->exponent_length;
    return finish_value(value);
  }

  // Decodes the string's raw body (escapes resolved) into the arena, once, at its closing quote.
  LimitResult<void> finish_string(bool key) {
    const std::uint64_t start = builder_.open.back().scalar_start;
    if (start > store_.bytes.size()) return fault();
    const std::uint64_t raw = store_.bytes.size() - start;
    std::vector<char>& decoded = store_.digit_scratch;
    decoded.clear();
    // Decoding never lengthens a body: an escape is longer than its character's UTF-8.
    if (auto r = charged_reserve(store_.meter, budget_.store_limit(), decoded, raw, 1,
                                 LimitKind::CanonicalBytes);
        !r) {
      return r;
    }
    JsonStringDecoder decoder;
    for (std::uint64_t i = 0; i < raw; ++i) {
      const std::uint32_t c =
          decode_string_byte(decoder, static_cast<std::uint8_t>(store_.bytes[start + i]));
      if (c == JsonStringDecoder::invalid) return fault();
      if (c == JsonStringDecoder::needs_more) continue;
      std::uint8_t utf8[4];
      const std::size_t n = encode_utf8(c, utf8);
      if (decoded.size() + n > decoded.capacity()) return fault();
      decoded.insert(decoded.end(), utf8, utf8 + n);
    }
    if (!decoder.is_at_boundary()) return fault();
    // A body without escapes is its own decoded text: the value points at it.
    std::uint64_t offset = start;
    if (std::string_view(decoded.data(), decoded.size()) !=
        std::string_view(store_.bytes.data() + start, raw)) {
      offset = store_.bytes.size();
      if (auto r = canonical_push_bytes(store_, store_.meter, budget_.store_limit(),
                                        {decoded.data(), decoded.size()});
          !r) {
        return r;
      }
    }
    if (offset + decoded.size() > UINT32_MAX) return fault();
    const auto length = static_cast<std::uint32_t>(decoded.size());
    if (key) {
      if (auto r = close_top(); !r) return r;
      return canonical_mark_top(builder_, budget_.beside_builder(), budget_.limit(),
                                static_cast<std::uint32_t>(offset), length);
    }
    CanonicalValue value;
    value.kind = CanonicalKind::String;
    value.first = static_cast<std::uint32_t>(offset);
    value.count = length;
    return finish_value(value);
  }

  LimitResult<void> finish_array() {
    const std::vector<std::uint32_t>& elements = builder_.open.back().elements;
    const std::uint64_t first = store_.elements.size();
    if (first + elements.size() > UINT32_MAX) return fault();
    if (auto r = canonical_push_u32s(store_, store_.meter, budget_.store_limit(), elements); !r) {
      return r;
    }
    CanonicalValue value;
    value.kind = CanonicalKind::Array;
    value.first = static_cast<std::uint32_t>(first);
    value.count = static_cast<std::uint32_t>(builder_.open.back().elements.size());
    return finish_value(value);
  }

  LimitResult<void> finish_object() {
    const std::vector<CanonicalMember>& members = builder_.open.back().members;
    const std::uint64_t first = store_.members.size();
    if (first + members.size() > UINT32_MAX) return fault();
    if (auto r = canonical_push_members(store_, store_.meter, budget_.store_limit(), members);
        !r) {
      return r;
    }
    sort_canonical_members(store_, first);
    CanonicalValue value;
    value.kind = CanonicalKind::Object;
    value.first = static_cast<std::uint32_t>(first);
    value.count = static_cast<std::uint32_t>(builder_.open.back().members.size());
    return finish_value(value);
  }

  LimitResult<void> object_byte(std::uint8_t b) {
    CanonicalOpen& top = builder_.open.back();
    if (is_space(b)) return {};
    switch (top.key_state) {
      case 0:
        if (b == ',') return {};
        if (b == '}') return finish_object();
        if (b != '"') return fault();
        if (auto r = open_scalar(); !r) return r;
        return set_scalar(scalar_word(kStringKey), store_.bytes.size());
      case 1: {
        if (b != ':') return fault();
        CanonicalJournalEntry entry;
        entry.kind = CanonicalJournalKind::KeyState;
        entry.key_state = top.key_state;
        entry.key_offset = top.key_offset;
        entry.key_length = top.key_length;
        if (auto r = journal(std::move(entry)); !r) return r;
        builder_.open.back().key_state = 2;
        return {};
      }
      default:
        // After the colon: the member's value begins.
        if (auto r = open_scalar(); !r) return r;
        return byte(b);
    }
  }

  SetBudget& budget_;
  CanonicalStore& store_;
  CanonicalBuilder& builder_;
};

// An item leaving the frame for the journal: its live contains cursor is held until the commit
// releases it (nested_state.hpp).
void hold_item_cursor(SessionState& state, const std::optional<ArrayItemState>& item) noexcept {
  if (item.has_value() && item->contains_verdict == kContainsByCursor) {
    hold_cursor(state.slab, item->contains_cursor);
  }
}

CanonicalSet& canonical_set_of(Frame::Array& array) {
  if (array.unique == nullptr) internal_fault(kFaultNoSet);
  return *array.unique;
}

// Steps the item's contains cursor with `byte`; a cursor that refuses it settles the item as not
// matching (the cursor stays owned by the journal entry until the commit releases it).
LimitResult<void> step_contains_cursor(SessionState& state, std::uint64_t frame,
                                       std::uint8_t byte) {
  if (auto r = reserve_undo(state, 1); !r) return r;
  const CursorRef cursor = array_frame_at(state, frame).item->contains_cursor;
  auto mark = snapshot_cursor(state.slab, cursor);
  if (!mark) return std::unexpected(mark.error());
  auto outcome = step_cursor(state, cursor, byte);
  if (!outcome) return std::unexpected(outcome.error());
  ArrayItemState& item = *array_frame_at(state, frame).item;
  if (*outcome == kCursorDead) {
    push_undo_entry<UndoEntry::ArrayItemCursor>(state, UndoEntry::FrameField{frame},
                                                item.contains_verdict, cursor);
    if (item.contains_verdict == kContainsByCursor) hold_cursor(state.slab, cursor);
    item.contains_verdict = kContainsCannotMatch;
  } else {
    push_undo_entry<UndoEntry::ArrayItemCursorMark>(state, UndoEntry::CursorRestore{cursor, *mark});
  }
  return {};
}

// Feeds `byte` to the builder of the array frame at `frame`, journalled as one mark.
LimitResult<void> feed_builder(SessionState& state, std::uint64_t frame, std::uint8_t byte) {
  if (auto r = reserve_undo(state, 1); !r) return r;
  CanonicalSet& set = canonical_set_of(array_frame_at(state, frame));
  SetBudget budget(state, set);
  const CanonicalMark mark = canonical_mark(set.builder, set.store);
  ItemBuilder builder(budget);
  if (auto r = builder.byte(byte); !r) {
    canonical_rollback(set.builder, set.store, mark);
    return r;
  }
  push_undo_entry<UndoEntry::UniqueItemsBuilderMark>(state, UndoEntry::FrameField{frame}, mark);
  return {};
}

// The contains subschema's verdict on the item that just completed.
bool item_matches_contains(const SessionState& state, const ArrayPlan& plan,
                           const ArrayItemState& item) noexcept {
  if (!plan.contains.has_value()) return false;
  switch (item.contains_verdict) {
    case kContainsMatches:
      return true;
    case kContainsByCursor:
      return cursor_is_accepting(state.slab, item.contains_cursor);
    default:
      return false;
  }
}

// The most automaton states `item_meets_contains_number` looks through.
constexpr std::size_t kNumberReaderStates = 64;

// An item read by a Regular frame whose automaton takes no point and no exponent from here on
// (an integer's spelling), under a contains subschema that is one number plan: whether some
// completion the item can still take is a value the contains plan accepts. The two are judged
// apart otherwise: `[500` under items integer and contains 5 would be taken, as 500e-2 is 5,
// though the item's automaton takes no exponent. True wherever that is not known.
bool item_meets_contains_number(const SessionState& state, const Frame* item,
                                CursorRef cursor) noexcept {
  const auto* regular = item != nullptr ? std::get_if<Frame::Regular>(&item->value) : nullptr;
  if (regular == nullptr) return true;
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr || entry->kind == 0) return true;
  const SessionState* contains = nested_state_of(state.slab, cursor);
  if (contains == nullptr || contains->frames.size() != 1 || contains->value_complete != 0) {
    return true;
  }
  const auto* number = std::get_if<Frame::Number>(&contains->frames.front().value);
  if (number == nullptr) return true;
  const ByteDfa& dfa = regular_dfa_of(*state.plan, regular->node);
  // The states the number's own bytes reach from here: none may take a point or an exponent.
  constexpr std::string_view kNumberBytes = "0123456789-+";
  std::uint32_t seen[kNumberReaderStates];
  std::size_t count = 0;
  seen[count++] = regular->state;
  for (std::size_t at = 0; at < count; ++at) {
    for (const char c : std::string_view(".eE")) {
      if (dfa.step(seen[at], static_cast<std::uint8_t>(c))) return true;
    }
    for (const char c : kNumberBytes) {
      const auto to = dfa.step(seen[at], static_cast<std::uint8_t>(c));
      if (!to || std::find(seen, seen + count, *to) != seen + count) continue;
      if (count == kNumberReaderStates) return true;
      seen[count++] = *to;
    }
  }
  bool can_append = false;
  for (char c = '0'; c <= '9' && !can_append; ++c) {
    can_append = dfa.step(regular->state, static_cast<std::uint8_t>(c)).has_value();
  }
  return digit_completion_meets(number->lexer, number_plan_of(*contains->plan, number->node),
                                can_append);
}

// Whether the item can still turn out to match (the `e` of the viability bound). `item`: the
// frame reading it, when there is one.
std::uint32_t item_may_match(const SessionState& state, const Frame::Array& array,
                             const Frame* item) noexcept {
  if (!array.item.has_value()) return 0;
  switch (array.item->contains_verdict) {
    case kContainsMatches:
      return 1;
    case kContainsByCursor: {
      const CursorRef cursor = array.item->contains_cursor;
      if (!cursor_is_accepting(state.slab, cursor) &&
          !cursor_can_take_value_byte(state.slab, cursor)) {
        return 0;
      }
      return item_meets_contains_number(state, item, cursor) ? 1 : 0;
    }
    default:
      return 0;
  }
}

// Each set's operations are bounded by what the others leave of `canonical_bytes`; a refusal is
// reported against the state's budget itself, its shortfall unchanged.
template <class T>
LimitResult<T> against_budget(const SessionState& state, LimitResult<T> result) {
  if (!result && result.error().kind == LimitKind::CanonicalBytes) {
    result.error().limit = state.limits.canonical_bytes;
  }
  return result;
}

LimitResult<void> feed_observers(SessionState& state, std::uint64_t frame, std::uint8_t byte) {
  // Once per document byte, for the first frame that reports consuming it.
  if (state.canonical_pending != 0) return {};
  state.canonical_pending = 1;
  if (state.observed_arrays == 0) return feed_dependent_obligations(state, frame, byte);
  const std::uint64_t end = std::min<std::uint64_t>(frame, state.frames.size());
  for (std::uint64_t i = 0; i < end; ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array == nullptr || !array->item.has_value()) continue;
    if (array->item->contains_verdict == kContainsByCursor) {
      if (auto r = step_contains_cursor(state, i, byte); !r) return r;
    }
    if (array_frame_at(state, i).item->builder.has_value()) {
      if (auto r = feed_builder(state, i, byte); !r) return r;
    }
  }
  if (state.dependent_objects == 0) return {};
  return feed_dependent_obligations(state, frame, byte);
}

LimitResult<bool> judge_element(SessionState& state, std::uint64_t frame) {
  if (frame == 0 || frame > state.frames.size()) return true;
  const std::uint64_t index = frame - 1;
  auto* array = std::get_if<Frame::Array>(&state.frames[index].value);
  if (array == nullptr || !array->item.has_value()) return true;
  const ArrayPlan& plan = array_plan_at(state, index);
  const bool matched = item_matches_contains(state, plan, *array->item);
  if (array->item->builder.has_value()) {
    if (auto r = reserve_undo(state, 2); !r) return std::unexpected(r.error());
    CanonicalSet& set = canonical_set_of(*array);
    SetBudget budget(state, set);
    const CanonicalMark mark = canonical_mark(set.builder, set.store);
    ItemBuilder builder(budget);
    auto value = builder.finish_item();
    if (!value) {
      canonical_rollback(set.builder, set.store, mark);
      return std::unexpected(value.error());
    }
    // From here the state's rollback undoes the builder's work.
    push_undo_entry<UndoEntry::UniqueItemsBuilderMark>(state, UndoEntry::FrameField{index}, mark);
    const std::uint64_t limit = budget.limit();
    auto key = canonical_hash(set.store, budget.beside_store(), limit, *value);
    if (!key) return std::unexpected(key.error());
    auto duplicate =
        canonical_set_find_equal(set.store, budget.beside_store(), limit, *key, *value);
    if (!duplicate) return std::unexpected(duplicate.error());
    if (*duplicate) return false;
    if (auto r = canonical_set_insert(set.store, budget.beside_store(), *key, *value, limit); !r) {
      return std::unexpected(r.error());
    }
    UndoEntry::UniqueItemsSetChanged changed;
    changed.frame = index;
    changed.key = *key;
    changed.value = *value;
    changed.inserted = true;
    push_undo(state, UndoEntry{changed});
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  Frame::Array& done = array_frame_at(state, index);
  hold_item_cursor(state, done.item);
  push_undo_entry<UndoEntry::UniqueItemsBuilderSnapshot>(state, UndoEntry::FrameField{index},
                                                         std::move(done.item));
  done.item.reset();
  if (!matched) return true;
  if (done.contains_count == UINT32_MAX) {
    return limit_error(LimitKind::ArrayLength, kNoCount, state.limits.array_length);
  }
  if (plan.contains->max_contains.has_value() &&
      done.contains_count >= *plan.contains->max_contains) {
    return false;
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  push_undo_entry<UndoEntry::ArrayContainsCount>(state, UndoEntry::FrameField{index},
                                                 done.contains_count);
  ++done.contains_count;
  // An item contains matched is evaluated for an enclosing unevaluatedItems.
  if (done.item_count != 0 && annotation_node_marked(state.plan->annotation_nodes, done.node)) {
    const AnnotationTarget target{AnnotationTarget::Kind::ArrayFrame, index};
    if (auto r = mark_evaluated(state, target, done.item_count - 1u); !r) {
      return std::unexpected(r.error());
    }
  }
  return true;
}

}  // namespace

LimitResult<void> feed_item_observers(SessionState& state, std::uint64_t frame,
                                      std::uint8_t byte) {
  return against_budget(state, feed_observers(state, frame, byte));
}

LimitResult<bool> judge_array_element(SessionState& state, std::uint64_t frame) {
  return against_budget(state, judge_element(state, frame));
}

bool array_element_complete(const SessionState& state, std::uint64_t frame) noexcept {
  if (frame == 0 || frame > state.frames.size()) return false;
  const auto* array = std::get_if<Frame::Array>(&state.frames[frame - 1].value);
  return array != nullptr && array->unique != nullptr && array->item.has_value() &&
         array->item->builder.has_value() &&
         (array->unique->builder.root & kCanonicalRootDone) != 0;
}

LimitResult<void> begin_array_item(SessionState& state, std::uint64_t frame,
                                   const ArrayPlan& plan, std::uint8_t lead) {
  if (!plan.unique_items && !plan.contains.has_value()) return {};
  ArrayItemState item;
  if (plan.contains.has_value()) {
    const ContainsPlan& contains = *plan.contains;
    switch (contains.policy) {
      case ContainsPolicy::True:
        item.contains_verdict = kContainsMatches;
        break;
      case ContainsPolicy::False:
        item.contains_verdict = kContainsCannotMatch;
        break;
      case ContainsPolicy::Schema:
        // Without bounds to keep, the subschema decides nothing, unless an enclosing
        // unevaluatedItems counts the items it matches.
        if (contains.min_contains == 0 && !contains.max_contains.has_value() &&
            !annotation_node_marked(state.plan->annotation_nodes,
                                    array_frame_at(state, frame).node)) {
          break;
        }
        // An item of a class the subschema matches whole matches whatever follows its first
        // byte: counted now, so that one too many is refused there.
        if ((value_class_of_lead(lead) & contains.covered_classes) != 0) {
          item.contains_verdict = kContainsMatches;
          break;
        }
        auto cursor = install_candidate_here(state, contains.node);
        if (!cursor) return std::unexpected(cursor.error());
        item.contains_verdict = kContainsByCursor;
        item.contains_cursor = *cursor;
        break;
    }
  }
  const bool had_item = array_frame_at(state, frame).item.has_value();
  const std::uint64_t entries = 1 + (plan.unique_items ? 1 : 0) + (had_item ? 1 : 0);
  if (auto r = reserve_undo(state, entries); !r) {
    if (item.contains_verdict == kContainsByCursor) {
      release_owned_cursor(state, item.contains_cursor);
    }
    return r;
  }
  Frame::Array& array = array_frame_at(state, frame);
  if (plan.unique_items) {
    CanonicalSet& set = canonical_set_of(array);
    const CanonicalMark mark = canonical_mark(set.builder, set.store);
    push_undo_entry<UndoEntry::UniqueItemsBuilderMark>(state, UndoEntry::FrameField{frame}, mark);
    // The builder starts the item with no value; the mark brings the last item's root back.
    set.builder.root = 0;
    item.builder = mark;
  }
  if (had_item) {
    hold_item_cursor(state, array.item);
    push_undo_entry<UndoEntry::UniqueItemsBuilderSnapshot>(state, UndoEntry::FrameField{frame},
                                                           std::move(array.item));
  }
  array.item = std::move(item);
  push_undo_entry<UndoEntry::ArrayItemStarted>(state, UndoEntry::FrameField{frame});
  return {};
}

bool contains_bounds_viable(SessionState& state) noexcept {
  for (std::size_t i = 0; i < state.frames.size(); ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array == nullptr) continue;
    const ArrayPlan* plan = array_plan_of(*state.plan, array->node);
    if (plan == nullptr || !plan->contains.has_value()) continue;
    const ContainsPlan& contains = *plan->contains;
    const std::uint32_t count = array->contains_count;
    if (contains.max_contains.has_value()) {
      if (count > *contains.max_contains) return false;
      if (count == *contains.max_contains && array->item.has_value() &&
          array->item->contains_verdict == kContainsMatches) {
        return false;
      }
    }
    const Frame* item_frame = i + 1 < state.frames.size() ? &state.frames[i + 1] : nullptr;
    const std::uint64_t left = contains_places_after(*plan, array->item_count);
    const std::uint64_t best =
        saturating_add<std::uint64_t>(saturating_add<std::uint64_t>(count, left),
                                      item_may_match(state, *array, item_frame));
    if (best < contains.min_contains) return false;
  }
  return true;
}

bool canonical_set_has_number(const Frame::Array& array, i128 mantissa,
                              std::uint32_t scale) noexcept {
  if (array.unique == nullptr) return false;
  const CanonicalStore& store = array.unique->store;
  // The constant's digits and the position of its leading one; a stored number is its digits D
  // (no zero at either end) times ten to its exponent.
  const DecimalDigits want = decimal_digits_of(mantissa, scale);
  const bool negative = mantissa < 0;
  const auto position_matches = [&](const CanonicalValue& v) {
    if (v.exponent_length > 18) return false;
    std::int64_t exponent = 0;
    for (std::uint32_t i = 0; i < v.exponent_length; ++i) {
      exponent = exponent * 10 + (store.bytes[v.exponent_offset + i] - '0');
    }
    if (v.exponent_negative) exponent = -exponent;
    return exponent + std::int64_t{v.count} - 1 == want.lead;
  };
  for (const auto& [key, values] : store.value_set) {
    for (const std::uint32_t index : values) {
      if (index >= store.values.size()) continue;
      const CanonicalValue& v = store.values[index];
      if (v.kind != CanonicalKind::Number || v.count != want.count) continue;
      if (want.count == 0) return true;  // zero, of either sign
      if (v.flag != negative || std::uint64_t{v.first} + v.count > store.bytes.size()) continue;
      bool same = true;
      for (std::uint32_t i = 0; i < v.count && same; ++i) {
        same = store.bytes[v.first + i] - '0' == want.digits[i];
      }
      if (same && position_matches(v)) return true;
    }
  }
  return false;
}

bool unique_items_viable(SessionState& state) noexcept {
  for (std::uint64_t i = 0; i < state.frames.size(); ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array == nullptr || array->unique == nullptr || !array->item.has_value() ||
        !array->item->builder.has_value() ||
        (array->unique->builder.root & kCanonicalRootDone) == 0) {
      continue;
    }
    // The item's value as its close would file it, looked up and then taken back: the set and
    // the builder stand as before, whatever the answer.
    CanonicalSet& set = canonical_set_of(array_frame_at(state, i));
    SetBudget budget(state, set);
    const CanonicalMark mark = canonical_mark(set.builder, set.store);
    ItemBuilder builder(budget);
    bool duplicate = false;
    if (auto value = builder.finish_item()) {
      const std::uint64_t limit = budget.limit();
      // A limit met on the way says nothing about the value: it is left to the close.
      if (auto key = canonical_hash(set.store, budget.beside_store(), limit, *value)) {
        auto found =
            canonical_set_find_equal(set.store, budget.beside_store(), limit, *key, *value);
        duplicate = found.has_value() && *found;
      }
    }
    canonical_rollback(set.builder, set.store, mark);
    if (duplicate) return false;
  }
  return true;
}

bool canonical_set_has_literal(SessionState& state, std::uint64_t frame,
                               std::string_view text) noexcept {
  if (frame >= state.frames.size()) return false;
  auto* array = std::get_if<Frame::Array>(&state.frames[frame].value);
  if (array == nullptr || array->unique == nullptr || array->unique->store.value_set.empty()) {
    return false;
  }
  // The literal read as an item would be, by a builder of its own, looked up and then taken
  // back: the set and the item's builder stand as before, whatever the answer.
  CanonicalSet& set = *array->unique;
  SetBudget budget(state, set);
  const CanonicalMark mark = canonical_mark(set.builder, set.store);
  CanonicalBuilder own;
  own.meter.current = set.builder.meter.current;
  ItemBuilder builder(budget, own);
  bool held = true;
  for (const char c : text) {
    if (!builder.byte(static_cast<std::uint8_t>(c))) {
      held = false;
      break;
    }
  }
  // A limit met on the way says nothing about the value: the literal counts as not held.
  if (held) {
    held = false;
    if (auto value = builder.finish_item()) {
      const std::uint64_t limit = budget.limit();
      if (auto key = canonical_hash(set.store, budget.beside_store(), limit, *value)) {
        auto found =
            canonical_set_find_equal(set.store, budget.beside_store(), limit, *key, *value);
        held = found.has_value() && *found;
      }
    }
  }
  canonical_rollback(set.builder, set.store, mark);
  return held;
}

bool canonical_set_has_string(const Frame::Array& array,
                              std::span<const std::uint8_t> text) noexcept {
  if (array.unique == nullptr) return false;
  return canonical_set_contains_string(
      array.unique->store,
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

namespace {

// Whether the canonical budget left to the state's tree holds the growth of the set's arena by
// `bytes` bytes and of its builder's journal by `bytes` entries, at the doubling the growth rule
// takes when nothing caps it, with neither meter exhausted.
bool builder_holds_growth(const SessionState& state, const CanonicalSet& set,
                          std::uint64_t bytes) noexcept {
  const CanonicalBuilder& builder = set.builder;
  if (set.store.meter.exhausted || builder.meter.exhausted) return false;
  // The capacity `n` more elements reach from `length`/`capacity`, one at a time, when every
  // growth doubles (or adds the one element an empty array needs).
  const auto reached = [](std::uint64_t length, std::uint64_t capacity,
                          std::uint64_t n) -> std::optional<std::uint64_t> {
    const auto needed = checked_add(length, n);
    if (!needed) return std::nullopt;
    while (capacity < *needed) {
      if (capacity > UINT64_MAX / 2) return std::nullopt;
      capacity = std::max(capacity + 1, 2 * capacity);
    }
    return capacity;
  };
  const auto arena = reached(set.store.bytes.size(), set.store.bytes.capacity(), bytes);
  const auto journal = reached(builder.journal.size(), builder.journal.capacity(), bytes);
  if (!arena || !journal) return false;
  const auto journal_bytes =
      checked_mul(*journal - builder.journal.capacity(), kCanonicalJournalSlot);
  const auto growth = journal_bytes ? checked_add(*arena - set.store.bytes.capacity(),
                                                  *journal_bytes)
                                    : std::nullopt;
  // Every other set of the tree holds what the tree's total adds to this one's.
  const std::uint64_t held = std::max(state.canonical_share.tree_total(), set_bytes(set));
  const std::uint64_t limit = state.limits.canonical_bytes;
  return growth && held <= limit && *growth <= limit - held;
}

}  // namespace

bool unique_string_item_takes_content(const SessionState& state, const Frame::Array& array,
                                      std::uint64_t bytes, bool nested) noexcept {
  if (array.unique == nullptr || !array.item.has_value() || !array.item->builder.has_value()) {
    return false;
  }
  const CanonicalSet& set = *array.unique;
  const CanonicalBuilder& builder = set.builder;
  if (builder.open.empty()) return false;
  const std::uint64_t type = builder.open.back().scalar_state & 0xFF;
  const bool string = nested ? type == kStringValue || type == kStringKey
                             : builder.open.size() == 1 && type == kStringValue;
  if (!string || builder.open.back().kind != CanonicalOpen::Kind::Scalar ||
      (builder.open.back().scalar_state & kEscaped) != 0) {
    return false;
  }
  return builder_holds_growth(state, set, bytes);
}

bool unique_item_builder_ignores_whitespace(const Frame::Array& array) noexcept {
  if (array.unique == nullptr || !array.item.has_value() || !array.item->builder.has_value()) {
    return false;
  }
  const CanonicalBuilder& builder = array.unique->builder;
  // Before the item's value, after the whole of it, and between an array's or an object's
  // members, whitespace changes nothing of the builder.
  if (builder.open.empty() || builder.open.back().kind != CanonicalOpen::Kind::Scalar) return true;
  return (builder.open.back().scalar_state & 0xFF) == kValueStart;
}

bool unique_item_takes_number_bytes(const SessionState& state, const Frame::Array& array,
                                    std::uint64_t bytes) noexcept {
  if (array.unique == nullptr || !array.item.has_value() || !array.item->builder.has_value()) {
    return false;
  }
  const CanonicalSet& set = *array.unique;
  const CanonicalBuilder& builder = set.builder;
  if (builder.open.empty() || builder.open.back().kind != CanonicalOpen::Kind::Scalar ||
      (builder.open.back().scalar_state & 0xFF) != kNumberText ||
      (builder.root & kCanonicalRootDone) != 0) {
    return false;
  }
  return builder_holds_growth(state, set, bytes);
}

std::optional<std::string_view> unique_item_text(const Frame::Array& array) noexcept {
  if (array.unique == nullptr || !array.item.has_value() || !array.item->builder.has_value()) {
    return std::nullopt;
  }
  const CanonicalSet& set = *array.unique;
  const CanonicalBuilder& builder = set.builder;
  if (builder.open.size() != 1 || builder.open.back().kind != CanonicalOpen::Kind::Scalar ||
      (builder.open.back().scalar_state & 0xFF) != kStringValue ||
      builder.open.back().scalar_start > set.store.bytes.size()) {
    return std::nullopt;
  }
  const std::uint64_t start = builder.open.back().scalar_start;
  return std::string_view(set.store.bytes.data() + start, set.store.bytes.size() - start);
}

bool held_string_values(const Frame::Array& array, std::vector<std::string_view>& out) noexcept {
  if (array.unique == nullptr) return true;
  const CanonicalStore& store = array.unique->store;
  for (const auto& [key, indices] : store.value_set) {
    for (const std::uint32_t index : indices) {
      if (index >= store.values.size()) continue;
      const CanonicalValue& value = store.values[index];
      if (value.kind != CanonicalKind::String ||
          std::uint64_t{value.first} + value.count > store.bytes.size()) {
        continue;
      }
      if (!try_reserve(out, out.size() + 1)) return false;
      out.emplace_back(store.bytes.data() + value.first, value.count);
    }
  }
  return true;
}

void undo_canonical_mark(SessionState& state, std::uint64_t frame, const CanonicalMark& mark) {
  CanonicalSet& set = canonical_set_of(array_frame_at(state, frame));
  SetBudget budget(state, set, false);
  canonical_rollback(set.builder, set.store, mark);
}

void undo_canonical_insert(SessionState& state, const UndoEntry::UniqueItemsSetChanged& entry) {
  CanonicalSet& set = canonical_set_of(array_frame_at(state, entry.frame));
  SetBudget budget(state, set, false);
  auto& table = set.store.value_set;
  const auto found = table.find(entry.key);
  // The value went in last, at the end of its key's list.
  if (found == table.end() || found->second.empty() || found->second.back() != entry.value) {
    internal_fault(kFaultNoSet);
  }
  found->second.pop_back();
  set.store.meter.credit(4);
  if (found->second.empty()) table.erase(found);
}

void settle_canonical_journal(SessionState& state, CanonicalSet& set) noexcept {
  SetBudget budget(state, set, false);
  canonical_settle_journal(set.builder);
}

std::uint64_t give_back_canonical_growth(SessionState& state, Frame::Array& array,
                                         const CanonicalCapacity* kept,
                                         std::span<const CanonicalOpenCapacity> open) noexcept {
  if (array.unique == nullptr) return 0;
  CanonicalSet& set = *array.unique;
  const std::uint64_t credited = canonical_give_back(
      set.builder, set.store, kept != nullptr ? *kept : CanonicalCapacity{}, open);
  if (credited != 0) {
    set_state_canonical(state,
                        state.canonical_in_use > credited ? state.canonical_in_use - credited : 0);
  }
  return credited;
}

void release_canonical_set(SessionState& state, CanonicalSet& set) noexcept {
  const std::uint64_t held = set_bytes(set);
  set_state_canonical(state, state.canonical_in_use > held ? state.canonical_in_use - held : 0);
}

}  // namespace velquarix
