#include "core/structured/session/key_set.hpp"

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>

#include "core/primitives/seeded_hash.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

// Room for `additional` more elements, doubling: the arena's capacity is not counted (its names
// are), so it grows without a charge.
template <class T>
bool reserve_uncharged(std::vector<T>& v, std::uint64_t additional) noexcept {
  const std::uint64_t needed = std::uint64_t{v.size()} + additional;
  if (needed <= v.capacity()) return true;
  if (needed > kMaxChargedAllocation / sizeof(T)) return false;
  const std::uint64_t doubled = std::min<std::uint64_t>(2 * std::uint64_t{v.capacity()},
                                                        kMaxChargedAllocation / sizeof(T));
  return try_reserve(v, static_cast<std::size_t>(std::max(needed, doubled)));
}

constexpr std::string_view kFaultKeyList = "key set entry to extend holds a list";
constexpr std::string_view kFaultKeyEntry = "key set undo names a present digest";

// Takes the span of the insertion being undone out of the byte-order list.
void forget_order(KeySet& keys, std::uint32_t span) {
  const auto at = std::find(keys.order.begin(), keys.order.end(), span);
  if (at == keys.order.end()) internal_fault(kFaultKeyEntry);
  keys.order.erase(at);
}

// Read and written by the thread that set it only (tests).
thread_local std::optional<std::uint64_t> forced_digest;

std::uint64_t home_slot(std::uint64_t digest, std::uint64_t capacity) noexcept {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(digest) * capacity) >> 64);
}

// The slot holding `digest`, or none. Probing stops at an empty slot or after a full cycle, so a
// table with every slot used still answers.
std::optional<std::uint64_t> find_slot(const KeySet& keys, std::uint64_t digest) noexcept {
  const std::uint64_t capacity = keys.slots.size();
  if (capacity == 0) return std::nullopt;
  std::uint64_t i = home_slot(digest, capacity);
  for (std::uint64_t probes = 0; probes < capacity; ++probes) {
    const KeySetSlot& slot = keys.slots[i];
    if (slot.span_count == 0) return std::nullopt;
    if (slot.digest == digest) return i;
    if (++i == capacity) i = 0;
  }
  return std::nullopt;
}

std::uint64_t free_slot(const KeySet& keys, std::uint64_t digest) {
  const std::uint64_t capacity = keys.slots.size();
  std::uint64_t i = home_slot(digest, capacity);
  for (std::uint64_t probes = 0; probes < capacity; ++probes) {
    if (keys.slots[i].span_count == 0) return i;
    if (++i == capacity) i = 0;
  }
  internal_fault(kFaultKeyEntry);
}

bool span_equals(const KeyArena& arena, std::uint32_t span, std::span<const std::uint8_t> key) {
  if (span >= arena.spans.size()) internal_fault(kFaultKeyEntry);
  const KeySpan s = arena.spans[span];
  if (s.length != key.size()) return false;
  return std::equal(key.begin(), key.end(), arena.text.begin() + s.offset);
}

LimitResult<void> grow_table(KeySet& keys, std::uint64_t budget_left, ChargeMeter& meter) {
  const std::uint64_t capacity = keys.slots.size();
  if (keys.used + 1 <= capacity) return {};
  const GrowthVerdict verdict =
      grown_capacity(GrowthRequest{keys.used, capacity, 1, kKeySetSlotBytes}, meter.current,
                     budget_left);
  if (verdict.kind == GrowthVerdict::Kind::Overflow) {
    return limit_error(LimitKind::SessionBytes, kNoCount, budget_left);
  }
  if (verdict.kind == GrowthVerdict::Kind::OverBudget) {
    return limit_error(LimitKind::SessionBytes, verdict.value, budget_left);
  }
  if (meter.exhausted) return limit_error(LimitKind::SessionBytes, meter.current, budget_left);
  const std::uint64_t new_capacity = keys.used + verdict.value;
  const std::uint64_t added = saturating_mul(new_capacity - capacity, kKeySetSlotBytes);
  KeySet grown;
  try {
    grown.slots.resize(static_cast<std::size_t>(new_capacity));
  } catch (const std::bad_alloc&) {
    return limit_error(LimitKind::AllocationBytes, added, budget_left);
  }
  if (auto r = meter.charge(added, budget_left, LimitKind::SessionBytes); !r) return r;
  for (KeySetSlot& slot : keys.slots) {
    if (slot.span_count == 0) continue;
    grown.slots[free_slot(grown, slot.digest)] = std::move(slot);
  }
  grown.used = keys.used;
  grown.order = std::move(keys.order);
  keys = std::move(grown);
  // Room in the byte-ordered list for a key per slot, charged with the slots.
  if (keys.order.size() < new_capacity) {
    return charged_reserve(meter, budget_left, keys.order, new_capacity - keys.order.size(), 4);
  }
  return {};
}

}  // namespace

void detail::force_key_digest(std::optional<std::uint64_t> digest) noexcept {
  forced_digest = digest;
}

std::uint64_t key_digest(const SessionState& state, std::span<const std::uint8_t> key) noexcept {
  if (forced_digest.has_value()) [[unlikely]]
    return *forced_digest;
  return siphash13_after_word(
      state.hash_keys[0], state.hash_keys[1], key.size(),
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

bool key_set_contains(const KeyArena& arena, const KeySet& keys, std::span<const std::uint8_t> key,
                      std::uint64_t digest) noexcept {
  const auto found = find_slot(keys, digest);
  if (!found) return false;
  const KeySetSlot& slot = keys.slots[*found];
  const auto equals = [&](std::uint32_t span) {
    if (span >= arena.spans.size()) return false;
    const KeySpan s = arena.spans[span];
    if (s.length != key.size() || std::uint64_t{s.offset} + s.length > arena.text.size()) {
      return false;
    }
    return std::equal(key.begin(), key.end(), arena.text.begin() + s.offset);
  };
  if (slot.span_count == 1) return equals(slot.first_span);
  return std::any_of(slot.list.begin(), slot.list.end(), equals);
}

LimitResult<KeyLookup> key_set_lookup(const KeyArena& arena, const KeySet& keys,
                                      std::span<const std::uint8_t> key, std::uint64_t digest,
                                      const StructuredLimits& limits) {
  KeyLookup out;
  const auto found = find_slot(keys, digest);
  if (found) {
    const KeySetSlot& slot = keys.slots[*found];
    if (slot.span_count == 1) {
      if (span_equals(arena, slot.first_span, key)) return KeyLookup{.duplicate = true};
      out.entry = KeySetEntry::ToMany;
      out.existing = slot.first_span;
    } else {
      for (const std::uint32_t span : slot.list) {
        if (span_equals(arena, span, key)) return KeyLookup{.duplicate = true};
      }
      out.entry = KeySetEntry::ToManyPush;
    }
  }
  if (arena.text.size() > UINT32_MAX) {
    return limit_error(LimitKind::SessionBytes, kNoCount, limits.session_bytes);
  }
  if (key.size() > UINT32_MAX) return limit_error(LimitKind::KeyBytes, kNoCount, limits.key_bytes);
  if (arena.spans.size() > UINT32_MAX) {
    return limit_error(LimitKind::PropertyCount, kNoCount, limits.property_count);
  }
  out.span_index = static_cast<std::uint32_t>(arena.spans.size());
  out.offset = static_cast<std::uint32_t>(arena.text.size());
  out.length = static_cast<std::uint32_t>(key.size());
  return out;
}

namespace {
LimitResult<void> key_set_reserve_table(KeySet& keys, std::uint64_t digest, KeySetEntry entry,
                                        std::uint64_t budget_left, ChargeMeter& meter);
}  // namespace

LimitResult<void> key_set_reserve(KeyArena& arena, KeySet& keys, std::uint64_t digest,
                                  std::uint64_t key_length, KeySetEntry entry,
                                  std::uint64_t budget_left, ChargeMeter& meter) {
  if (!checked_add<std::uint64_t>(arena.text.size(), key_length)) {
    return limit_error(LimitKind::SessionBytes, kNoCount, budget_left);
  }
  // The arena is counted by its live names, not its capacity: a name costs its bytes and its
  // span, charged here and credited when it is cut off (a rollback, or the commit that compacts
  // the names of closed objects away), and out of the count while the object that owns it is
  // popped but kept for the token's rollback. So the count does not depend on how many closed
  // objects' names a token left in the arena, nor on the capacity they grew.
  const std::uint64_t name = saturating_add(key_length, kKeyNameSpanBytes);
  if (meter.exhausted || saturating_add(meter.current, name) > budget_left) {
    return limit_error(LimitKind::SessionBytes, name, budget_left);
  }
  if (!reserve_uncharged(arena.text, key_length) || !reserve_uncharged(arena.spans, 1)) {
    return limit_error(LimitKind::AllocationBytes, name, budget_left);
  }
  if (auto r = meter.charge(name, budget_left, LimitKind::SessionBytes); !r) return r;
  // The name is charged first, so that the table's growth is measured beside it; a refusal
  // below leaves no name, and gives its charge back.
  auto grown = key_set_reserve_table(keys, digest, entry, budget_left, meter);
  if (!grown) meter.credit(name);
  return grown;
}

namespace {

LimitResult<void> key_set_reserve_table(KeySet& keys, std::uint64_t digest, KeySetEntry entry,
                                        std::uint64_t budget_left, ChargeMeter& meter) {
  // The byte-ordered list grows with the table, so that it takes no charge of its own where
  // the table takes none; only keys sharing a digest can outgrow it.
  if (keys.order.size() >= keys.slots.size()) {
    if (auto r = charged_reserve(meter, budget_left, keys.order, 1, 4); !r) return r;
  }
  switch (entry) {
    case KeySetEntry::NewEntry:
      return grow_table(keys, budget_left, meter);
    case KeySetEntry::ToMany: {
      const auto found = find_slot(keys, digest);
      if (!found) internal_fault(kFaultKeyList);
      KeySetSlot& slot = keys.slots[*found];
      if (meter.exhausted || saturating_add<std::uint64_t>(meter.current, 8) > budget_left) {
        return limit_error(LimitKind::SessionBytes, 8, budget_left);
      }
      std::vector<std::uint32_t> list;
      if (!try_reserve(list, 2)) return limit_error(LimitKind::AllocationBytes, 8, budget_left);
      if (auto r = meter.charge(8, budget_left, LimitKind::SessionBytes); !r) return r;
      // The old list of the slot (empty: single entries keep none) is replaced; nothing to credit.
      slot.list = std::move(list);
      return {};
    }
    case KeySetEntry::ToManyPush: {
      const auto found = find_slot(keys, digest);
      if (!found || keys.slots[*found].span_count < 2) internal_fault(kFaultKeyList);
      return charged_reserve(meter, budget_left, keys.slots[*found].list, 1, 4);
    }
  }
  return {};
}

}  // namespace

LimitResult<bool> key_set_insert(SessionState& state, KeySet& keys, KeySetOwner owner,
                                 std::span<const std::uint8_t> key) {
  const std::uint64_t digest = key_digest(state, key);
  auto looked = key_set_lookup(state.key_arena, keys, key, digest, state.limits);
  if (!looked) return std::unexpected(looked.error());
  if (looked->duplicate) return false;
  if (auto r = reserve_undo(state, 2); !r) return std::unexpected(r.error());
  auto budget = session_budget_left(state);
  if (!budget) return std::unexpected(budget.error());
  if (auto r = key_set_reserve(state.key_arena, keys, digest, key.size(), looked->entry, *budget,
                               state.meter);
      !r) {
    return std::unexpected(r.error());
  }
  KeyArena& arena = state.key_arena;
  push_undo_entry<UndoEntry::KeyArenaTruncate>(state, static_cast<std::uint32_t>(arena.text.size()),
                                               static_cast<std::uint32_t>(arena.spans.size()));
  arena.text.insert(arena.text.end(), key.begin(), key.end());
  arena.spans.push_back(KeySpan{looked->offset, looked->length});
  const std::uint32_t span = looked->span_index;
  // Within the capacity reserved above. The undo of the table change below takes it out again.
  keys.order.insert(std::upper_bound(keys.order.begin(), keys.order.end(), key,
                                     [&arena](std::span<const std::uint8_t> k, std::uint32_t at) {
                                       return std::ranges::lexicographical_compare(
                                           k, key_span_bytes(arena, at));
                                     }),
                    span);
  switch (looked->entry) {
    case KeySetEntry::NewEntry: {
      KeySetSlot& slot = keys.slots[free_slot(keys, digest)];
      slot.digest = digest;
      slot.first_span = span;
      slot.span_count = 1;
      ++keys.used;
      if (owner.any_record) {
        push_undo_entry<UndoEntry::AnyObjectKeyAdded>(
            state, UndoEntry::AnyRecordField{static_cast<std::uint32_t>(owner.index)}, digest);
      } else {
        push_undo_entry<UndoEntry::ObjectKeyAdded>(state, UndoEntry::FrameField{owner.index},
                                                   digest);
      }
      break;
    }
    case KeySetEntry::ToMany: {
      KeySetSlot& slot = keys.slots[*find_slot(keys, digest)];
      KeySetSlot previous{slot.digest, slot.first_span, slot.span_count, {}};
      slot.list.push_back(slot.first_span);  // room for two was reserved
      slot.list.push_back(span);
      slot.span_count = 2;
      if (owner.any_record) {
        push_undo_entry<UndoEntry::AnyObjectKeyReplaced>(
            state, UndoEntry::AnyRecordField{static_cast<std::uint32_t>(owner.index)}, digest,
            std::move(previous));
      } else {
        push_undo_entry<UndoEntry::ObjectKeyReplaced>(state, UndoEntry::FrameField{owner.index},
                                                      digest, std::move(previous), 2);
      }
      break;
    }
    case KeySetEntry::ToManyPush: {
      KeySetSlot& slot = keys.slots[*find_slot(keys, digest)];
      const std::uint32_t count = slot.span_count;
      slot.list.push_back(span);
      ++slot.span_count;
      if (owner.any_record) {
        push_undo_entry<UndoEntry::AnyObjectKeyExtended>(
            state, UndoEntry::AnyRecordField{static_cast<std::uint32_t>(owner.index)}, digest,
            count);
      } else {
        push_undo_entry<UndoEntry::ObjectKeyExtended>(state, UndoEntry::FrameField{owner.index},
                                                      digest, count);
      }
      break;
    }
  }
  return true;
}

void key_set_undo_added(KeySet& keys, std::uint64_t digest) {
  const auto found = find_slot(keys, digest);
  if (!found) internal_fault(kFaultKeyEntry);
  // Backward-shift deletion: later slots of the probe run move up, so no run is broken.
  const std::uint64_t capacity = keys.slots.size();
  std::uint64_t hole = *found;
  forget_order(keys, keys.slots[hole].first_span);
  keys.slots[hole] = KeySetSlot{};
  std::uint64_t i = hole;
  for (;;) {
    if (++i == capacity) i = 0;
    KeySetSlot& slot = keys.slots[i];
    if (slot.span_count == 0) break;
    const std::uint64_t home = home_slot(slot.digest, capacity);
    // The slot may fill the hole when its home does not lie cyclically in (hole, i].
    const bool home_between = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!home_between) {
      keys.slots[hole] = std::move(slot);
      slot = KeySetSlot{};
      hole = i;
    }
  }
  keys.used -= keys.used != 0;
}

void key_set_undo_to_many(SessionState& state, KeySet& keys, std::uint64_t digest,
                          const KeySetSlot& previous) {
  const auto found = find_slot(keys, digest);
  if (!found) internal_fault(kFaultKeyEntry);
  KeySetSlot& slot = keys.slots[*found];
  if (!slot.list.empty()) forget_order(keys, slot.list.back());
  credit_session_bytes(state, saturating_mul<std::uint64_t>(4, slot.list.capacity()));
  std::vector<std::uint32_t>().swap(slot.list);
  slot.first_span = previous.first_span;
  slot.span_count = previous.span_count;
}

void key_set_undo_push(KeySet& keys, std::uint64_t digest, std::uint32_t count) {
  const auto found = find_slot(keys, digest);
  if (!found || keys.slots[*found].list.size() != std::uint64_t{count} + 1) {
    internal_fault(kFaultKeyEntry);
  }
  KeySetSlot& slot = keys.slots[*found];
  forget_order(keys, slot.list.back());
  slot.list.pop_back();  // the capacity stays, charged, for a later push
  slot.span_count = count;
}

std::uint64_t key_set_name_bytes(const KeyArena& arena, const KeySet& keys) noexcept {
  std::uint64_t bytes = 0;
  for (const std::uint32_t span : keys.order) {
    if (span >= arena.spans.size()) continue;
    bytes = saturating_add(bytes, saturating_add<std::uint64_t>(arena.spans[span].length,
                                                                kKeyNameSpanBytes));
  }
  return bytes;
}

std::span<const std::uint8_t> key_span_bytes(const KeyArena& arena, std::uint32_t span) noexcept {
  if (span >= arena.spans.size()) return {};
  const KeySpan s = arena.spans[span];
  if (std::uint64_t{s.offset} + s.length > arena.text.size()) return {};
  return {arena.text.data() + s.offset, s.length};
}

std::span<const std::uint32_t> keys_with_prefix(const KeyArena& arena, const KeySet& keys,
                                                std::span<const std::uint8_t> prefix,
                                                std::span<const std::uint8_t> extra) noexcept {
  // Compares a key's first |prefix| + |extra| bytes with prefix + extra: <0, 0 (the key begins
  // with them) or >0.
  const auto head_order = [&](std::uint32_t span) {
    std::span<const std::uint8_t> key = key_span_bytes(arena, span);
    for (const std::span<const std::uint8_t> part : {prefix, extra}) {
      const std::size_t n = std::min(key.size(), part.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (key[i] != part[i]) return key[i] < part[i] ? -1 : 1;
      }
      if (key.size() < part.size()) return -1;
      key = key.subspan(part.size());
    }
    return 0;
  };
  const auto first = std::partition_point(keys.order.begin(), keys.order.end(),
                                          [&](std::uint32_t span) { return head_order(span) < 0; });
  const auto last = std::partition_point(first, keys.order.end(),
                                         [&](std::uint32_t span) { return head_order(span) == 0; });
  return {keys.order.data() + (first - keys.order.begin()), static_cast<std::size_t>(last - first)};
}

void clear_key_set(SessionState& state, KeySet& keys) noexcept {
  for (KeySetSlot& slot : keys.slots) {
    if (slot.list.capacity() != 0) {
      credit_session_bytes(state, saturating_mul<std::uint64_t>(4, slot.list.capacity()));
    }
    slot = KeySetSlot{};
  }
  keys.order.clear();  // the capacity stays, charged
  keys.used = 0;
}

std::uint64_t shrink_key_set_table(KeySet& keys, std::uint64_t slots) noexcept {
  const std::uint64_t capacity = keys.slots.size();
  if (slots >= capacity) return 0;
  std::uint64_t occupied = 0;
  for (const KeySetSlot& slot : keys.slots) occupied += slot.span_count != 0;
  if (occupied > slots || keys.used != occupied) return 0;
  KeySet smaller;
  if (!try_reserve(smaller.slots, static_cast<std::size_t>(slots))) return 0;
  smaller.slots.resize(static_cast<std::size_t>(slots));
  std::uint64_t bytes = saturating_mul(kKeySetSlotBytes, capacity - slots);
  for (KeySetSlot& slot : keys.slots) {
    if (slot.span_count == 0) {
      // A vacant slot keeps no list; one that did is credited with the slot.
      bytes = saturating_add(bytes, saturating_mul<std::uint64_t>(4, slot.list.capacity()));
      continue;
    }
    // Room for every key was counted above, so the probe finds a free slot.
    smaller.slots[free_slot(smaller, slot.digest)] = std::move(slot);
  }
  keys.slots = std::move(smaller.slots);
  return bytes;
}

}  // namespace velquarix
