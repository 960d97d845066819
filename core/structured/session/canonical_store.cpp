/*
 * Keeps JSON-like values in a canonical form inside a shared store: numbers become significant
 * digits plus a signed decimal exponent, object members are sorted by key, and values are hashed
 * with a keyed SipHash-1-3 and indexed in a hash set that maps a hash to the value indices holding
 * it. Each growth is reserved and charged to a ChargeMeter before it happens, and the store's and
 * the builder's charges are each checked against the limit minus the other side's bytes. A builder
 * holds a stack of open containers and a journal of undo entries. `canonical_mark` records sizes
 * and `canonical_rollback` truncates back to them, replaying the journal newest first.
 * `canonical_capacity` and `canonical_give_back` shrink storage back to recorded capacities and
 * credit the meters.
 */
#include "core/structured/session/canonical_store.hpp"

#include <algorithm>
#include <new>
#include <random>
#include <type_traits>

#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

namespace {

// Offsets, lengths and value indices in the store are 32-bit, so sizes are checked against this
// before each narrowing cast.
constexpr std::uint64_t kU32Max = 0xFFFF'FFFFULL;

// The error for any fault in this file that has no meaningful observed count: malformed number
// text, a container in the wrong state, an index or offset that would not fit in 32 bits.
[[nodiscard]] auto canonical_fault(std::uint64_t limit) {
  return limit_error(LimitKind::CanonicalBytes, kNoCount, limit);
}

// Reserves room for `additional` more elements, each charged at `size` bytes, against `limit` on
// `meter`; every push below calls this first so the following insert stays within the reserved
// capacity.
template <class T>
[[nodiscard]] LimitResult<void> grow(ChargeMeter& meter, std::uint64_t limit, std::vector<T>& array,
                                     std::uint64_t additional, std::uint64_t size) noexcept {
  return charged_reserve(meter, limit, array, additional, size, LimitKind::CanonicalBytes);
}

// The other side's bytes must leave room under the budget before anything is charged here.
[[nodiscard]] LimitResult<std::uint64_t> remaining(std::uint64_t other, std::uint64_t limit) noexcept {
  // For example, other = 30 and limit = 100 leave 70 for this side; other = 120 fails, reporting
  // 120 as observed.
  if (other > limit) return limit_error(LimitKind::CanonicalBytes, other, limit);
  return limit - other;
}

// Adds two decimal magnitudes (no leading zeros) into `out`.
void decimal_add_digits(std::vector<char>& out, std::string_view a, std::string_view b) noexcept {
  // Digits are pushed least significant first after `start`, then that tail is reversed. For "95"
  // + "7": 5+7 gives '2' carry 1, 9+1 gives '0' carry 1, the final carry adds '1', and reversing
  // yields "102". Two empty inputs append nothing, which is zero.
  const std::size_t start = out.size();
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  if (carry != 0) out.push_back('1');
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

// Without leading zeros, a longer magnitude is larger; at equal length, character order equals
// numeric order, so "12" is not less than "9" and "13" is less than "31".
[[nodiscard]] bool magnitude_less(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// A view into `bytes`; any later growth of `bytes` may reallocate it, so views must not be held
// across a push.
[[nodiscard]] std::string_view store_text(const CanonicalStore& store, std::uint32_t offset,
                                          std::uint32_t length) noexcept {
  return {store.bytes.data() + offset, length};
}

// The bytes an open container's arrays are charged at; credited back to the builder meter whenever
// such an entry is dropped or overwritten.
[[nodiscard]] std::uint64_t open_storage(const CanonicalOpen& entry) noexcept {
  return entry.elements.capacity() * 4 + entry.members.capacity() * kCanonicalMemberSlot;
}

// The scalar an entry journalled with its fields inline stood for.
CanonicalOpen scalar_of(const CanonicalJournalEntry& entry) noexcept {
  CanonicalOpen open;
  open.kind = CanonicalOpen::Kind::Scalar;
  open.key_state = entry.key_state;
  open.key_offset = entry.key_offset;
  open.key_length = entry.key_length;
  open.scalar_start = entry.scalar_start;
  open.scalar_state = entry.scalar_state;
  return open;
}

}  // namespace

// Keys start from the process-wide seed mixed with fixed constants, so they are set even if no
// random source answers.
CanonicalStore::CanonicalStore() noexcept {
  const HashSeed& fallback = process_hash_seed();
  hash_k0 = fallback.k0 ^ 0x9E3779B97F4A7C15ULL;
  hash_k1 = fallback.k1 ^ 0xC2B2AE3D27D4EB4FULL;
  // `std::random_device` may throw when the platform has no source; the catch keeps the
  // seed-derived keys.
  try {
    std::random_device rd;
    // Each key joins two draws, one shifted into the high half and one XORed into the low half.
    hash_k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    hash_k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No random source: the process key, varied per store, still unknown to callers.
    hash_k0 ^= reinterpret_cast<std::uintptr_t>(this);
  }
}

// A snapshot of every length a rollback truncates to, the root word and both meters' exhausted
// flags; meter counts are not part of it.
CanonicalMark canonical_mark(const CanonicalBuilder& builder, const CanonicalStore& store) noexcept {
  return {builder.root,           store.values.size(),  store.bytes.size(),
          store.elements.size(),  store.members.size(), builder.journal.size(),
          store.meter.exhausted,  builder.meter.exhausted};
}

// The bytes are appended only after `grow` succeeds.
LimitResult<void> canonical_push_bytes(CanonicalStore& store, ChargeMeter& meter,
                                       std::uint64_t limit, std::string_view bytes) noexcept {
  if (auto grown = grow(meter, limit, store.bytes, bytes.size(), 1); !grown) return grown;
  store.bytes.insert(store.bytes.end(), bytes.begin(), bytes.end());
  return {};
}

// Returns the new value's index. The check refuses only when the current size could not itself be
// a 32-bit index.
LimitResult<std::uint32_t> canonical_push_value(CanonicalStore& store, ChargeMeter& meter,
                                                std::uint64_t limit,
                                                const CanonicalValue& value) noexcept {
  // With size equal to kU32Max the new index kU32Max still fits; from 2^32 on it would not.
  if (store.values.size() > kU32Max) return canonical_fault(limit);
  if (auto grown = grow(meter, limit, store.values, 1, kCanonicalValueSlot); !grown) {
    return std::unexpected(grown.error());
  }
  store.values.push_back(value);
  return static_cast<std::uint32_t>(store.values.size() - 1);
}

// Appends element indices of a finished array; each is charged at 4 bytes.
LimitResult<void> canonical_push_u32s(CanonicalStore& store, ChargeMeter& meter,
                                      std::uint64_t limit,
                                      std::span<const std::uint32_t> indices) noexcept {
  if (auto grown = grow(meter, limit, store.elements, indices.size(), 4); !grown) return grown;
  store.elements.insert(store.elements.end(), indices.begin(), indices.end());
  return {};
}

// Appends finished object members at kCanonicalMemberSlot bytes each; `sort_canonical_members`
// orders them afterwards.
LimitResult<void> canonical_push_members(CanonicalStore& store, ChargeMeter& meter,
                                         std::uint64_t limit,
                                         std::span<const CanonicalMember> members) noexcept {
  if (auto grown = grow(meter, limit, store.members, members.size(), kCanonicalMemberSlot);
      !grown) {
    return grown;
  }
  store.members.insert(store.members.end(), members.begin(), members.end());
  return {};
}

// Both inputs are magnitudes without leading zeros, and the minuend must not be smaller; callers
// choose the order with `magnitude_less`.
void decimal_sub_digits(std::vector<char>& out, std::string_view minuend,
                        std::string_view subtrahend) noexcept {
  // For "102" − "7": 2−7 borrows, giving '5'; 0−1 borrows, giving '9'; 1−1 gives '0'. Reversed
  // that is "095", and stripping leading zeros leaves "95". Equal inputs leave all zeros, stripped
  // to an empty result, which is zero.
  const std::size_t start = out.size();
  int borrow = 0;
  for (std::size_t i = 0; i < minuend.size(); ++i) {
    int d = (minuend[minuend.size() - 1 - i] - '0') - borrow;
    if (i < subtrahend.size()) d -= subtrahend[subtrahend.size() - 1 - i] - '0';
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + d + 10 * borrow));
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  std::size_t zeros = 0;
  while (start + zeros < out.size() && out[start + zeros] == '0') ++zeros;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(start),
            out.begin() + static_cast<std::ptrdiff_t>(start + zeros));
}

// Reads the number text that already sits in `bytes` from `start` to the end and appends its
// canonical form there: significant digits D and exponent E with value D × 10^E. Numerically equal
// spellings such as "1.50", "15e-1" and "0.15E1" give the same digits "15" and exponent −1.
LimitResult<CanonicalNumber> canonical_push_number(CanonicalStore& store, ChargeMeter& meter,
                                                   std::uint64_t limit,
                                                   std::uint64_t start) noexcept {
  // A start past the end of `bytes` is refused before any work is done.
  if (start > store.bytes.size()) return canonical_fault(limit);
  const std::uint64_t length = store.bytes.size() - start;
  // Keeps 3 * length + 42 below kNoCount. That reserve covers the significant digits (at most
  // length), the implied exponent (at most 20 digits) and the sum or difference of exponents (at
  // most one more than the longer), so the later pushes onto the scratch stay within capacity.
  if (length > (kNoCount - 42) / 3) return canonical_fault(limit);
  std::vector<char>& scratch = store.digit_scratch;
  scratch.clear();
  // The scratch is charged to the same meter as the store and reused between calls.
  if (auto grown = grow(meter, limit, scratch, 3 * length + 42, 1); !grown) {
    return std::unexpected(grown.error());
  }
  const std::string_view text(store.bytes.data() + start, length);
  std::size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  auto is_digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  const std::size_t int_begin = at;
  while (is_digit(at)) ++at;
  const std::size_t int_end = at;
  // At least one integer digit is required; ".5" and "-" are refused.
  if (int_end == int_begin) return canonical_fault(limit);
  std::size_t frac_begin = at, frac_end = at;
  if (at < text.size() && text[at] == '.') {
    frac_begin = ++at;
    while (is_digit(at)) ++at;
    frac_end = at;
    // A '.' must be followed by a digit, so "1." is refused.
    if (frac_end == frac_begin) return canonical_fault(limit);
  }
  bool exp_negative = false;
  std::string_view exp_digits;
  // The exponent sign is optional; "1e5" and "1e+5" parse alike.
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) exp_negative = text[at++] == '-';
    const std::size_t exp_begin = at;
    while (is_digit(at)) ++at;
    if (at == exp_begin) return canonical_fault(limit);
    // Leading exponent zeros are dropped so that the decimal helpers get magnitudes without
    // leading zeros; "e000" leaves an empty magnitude, meaning zero.
    exp_digits = text.substr(exp_begin, at - exp_begin);
    while (!exp_digits.empty() && exp_digits.front() == '0') exp_digits.remove_prefix(1);
  }
  // Any byte left over makes the whole text invalid.
  if (at != text.size()) return canonical_fault(limit);

  // Significant digits, leading zeros dropped, then trailing zeros counted off.
  for (std::size_t i = int_begin; i < int_end; ++i) {
    if (!scratch.empty() || text[i] != '0') scratch.push_back(text[i]);
  }
  // Fraction digits continue the same digit string, so a leading zero is dropped only while
  // nothing has been kept yet.
  for (std::size_t i = frac_begin; i < frac_end; ++i) {
    if (!scratch.empty() || text[i] != '0') scratch.push_back(text[i]);
  }
  // For "0.0120": the integer "0" is dropped, the fraction gives "120", and one trailing zero is
  // counted off, leaving "12" with trailing = 1.
  std::uint64_t trailing = 0;
  while (!scratch.empty() && scratch.back() == '0') {
    scratch.pop_back();
    ++trailing;
  }
  const std::size_t digits_length = scratch.size();
  CanonicalNumber number;
  // Every zero spelling (-0, 0.0, 0e9) gives zero-length digits and exponent at the current end of
  // `bytes`, and `negative` is never set here.
  if (digits_length == 0) {
    // Zero: one form whatever its sign or exponent.
    if (store.bytes.size() > kU32Max) return canonical_fault(limit);
    number.digits_offset = number.exponent_offset = static_cast<std::uint32_t>(store.bytes.size());
    return number;
  }
  // Implied exponent t − f as a signed decimal string.
  const std::uint64_t fraction = frac_end - frac_begin;
  // Implied exponent = trailing − fraction. For "0.0120" that is 1 − 4 = −3, and 12 × 10^−3 is the
  // value.
  const bool implied_negative = trailing < fraction;
  std::uint64_t implied = implied_negative ? fraction - trailing : trailing - fraction;
  const std::size_t implied_at = scratch.size();
  // An empty magnitude is zero.
  while (implied != 0) {
    scratch.push_back(static_cast<char>('0' + implied % 10));
    implied /= 10;
  }
  std::reverse(scratch.begin() + static_cast<std::ptrdiff_t>(implied_at), scratch.end());
  const std::size_t implied_length = scratch.size() - implied_at;
  const std::size_t result_at = scratch.size();
  const std::string_view implied_digits(scratch.data() + implied_at, implied_length);
  bool result_negative = false;
  // When the signs agree or either side is zero, the magnitudes add and the sign comes from the
  // non-empty exponent. For "120e2": digits "12" with implied +1 plus exponent +2 give 3.
  if (implied_digits.empty() || exp_digits.empty() || implied_negative == exp_negative) {
    decimal_add_digits(scratch, exp_digits, implied_digits);
    result_negative = exp_digits.empty() ? implied_negative : exp_negative;
  } else if (magnitude_less(implied_digits, exp_digits)) {
    // Signs differ and the written exponent is larger. For "1.5e3": implied −1 against +3 gives 3
    // − 1 = 2, positive, so 15 × 10^2 = 1500.
    decimal_sub_digits(scratch, exp_digits, implied_digits);
    result_negative = exp_negative;
  } else {
    decimal_sub_digits(scratch, implied_digits, exp_digits);
    result_negative = implied_negative;
  }
  const std::size_t result_length = scratch.size() - result_at;
  if (result_length == 0) result_negative = false;

  // Digits and exponent are appended contiguously after the original text, with the exponent right
  // behind the digits.
  const std::uint64_t digits_offset = store.bytes.size();
  const std::uint64_t exponent_offset = digits_offset + digits_length;
  // The end of the exponent must fit in 32 bits, because both offsets and lengths are stored
  // narrowed.
  if (exponent_offset + result_length > kU32Max) return canonical_fault(limit);
  if (auto grown = grow(meter, limit, store.bytes, digits_length + result_length, 1); !grown) {
    return std::unexpected(grown.error());
  }
  store.bytes.insert(store.bytes.end(), scratch.begin(),
                     scratch.begin() + static_cast<std::ptrdiff_t>(digits_length));
  store.bytes.insert(store.bytes.end(), scratch.begin() + static_cast<std::ptrdiff_t>(result_at),
                     scratch.end());
  number.negative = negative;
  number.exponent_negative = result_negative;
  number.digits_offset = static_cast<std::uint32_t>(digits_offset);
  number.digits_length = static_cast<std::uint32_t>(digits_length);
  number.exponent_offset = static_cast<std::uint32_t>(exponent_offset);
  number.exponent_length = static_cast<std::uint32_t>(result_length);
  return number;
}

namespace {

using MemberIt = std::vector<CanonicalMember>::iterator;

template <class Less>
void insertion_sort_members(MemberIt begin, MemberIt end, Less less) noexcept {
  if (begin == end) return;
  for (auto i = begin + 1; i != end; ++i) {
    const CanonicalMember moving = *i;
    auto j = i;
    // Only a strictly smaller key moves left past its neighbour, so equal keys keep their order.
    for (; j != begin && less(moving, *(j - 1)); --j) *j = *(j - 1);
    *j = moving;
  }
}

// Merges two sorted neighbouring runs in place, keeping equal keys in their order, without a
// buffer: the sort allocates nothing, so it can neither fail nor hold memory no budget sees.
// The recursion halves the shorter side's share each level: its depth is logarithmic.
template <class Less>
void merge_members_in_place(MemberIt begin, MemberIt middle, MemberIt end, Less less) noexcept {
  const auto left = middle - begin;
  const auto right = end - middle;
  if (left == 0 || right == 0) return;
  // One element on each side: a swap only when the right one is strictly smaller, which keeps
  // stability.
  if (left + right == 2) {
    if (less(*middle, *begin)) std::iter_swap(begin, middle);
    return;
  }
  MemberIt cut_left;
  MemberIt cut_right;
  // The longer side is cut at its middle. In the other side, lower_bound (when cutting left) or
  // upper_bound (when cutting right) finds the cut that keeps equal keys from the left run ahead
  // of those from the right run.
  if (left > right) {
    cut_left = begin + left / 2;
    cut_right = std::lower_bound(middle, end, *cut_left, less);
  } else {
    cut_right = middle + right / 2;
    cut_left = std::upper_bound(begin, middle, *cut_right, less);
  }
  // The rotate places [cut_left, middle) after [middle, cut_right); `joined` is where the two
  // recursive merges meet.
  const MemberIt joined = std::rotate(cut_left, middle, cut_right);
  merge_members_in_place(begin, cut_left, joined, less);
  merge_members_in_place(joined, cut_right, end, less);
}

}  // namespace

// Sorts members from `first` to the end of the store by their key bytes, stably, using no
// allocation.
void sort_canonical_members(CanonicalStore& store, std::uint64_t first) noexcept {
  // An empty or one-member tail is already sorted.
  if (first >= store.members.size() || store.members.size() - first < 2) return;
  auto key = [&](const CanonicalMember& m) {
    return store_text(store, m.key_offset, m.key_length);
  };
  auto less = [&](const CanonicalMember& a, const CanonicalMember& b) { return key(a) < key(b); };
  const auto begin = store.members.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = store.members.end();
  // Sorted runs of a few members by insertion, then merged pairwise in place.
  constexpr std::ptrdiff_t kRun = 20;
  const std::ptrdiff_t count = end - begin;
  for (std::ptrdiff_t at = 0; at < count; at += kRun) {
    insertion_sort_members(begin + at, begin + std::min(count, at + kRun), less);
  }
  // Bottom-up pairwise merges. With count = 50 the runs are [0,20), [20,40) and [40,50); width 20
  // merges the first two and leaves [40,50) alone, then width 40 merges [0,40) with [40,50).
  for (std::ptrdiff_t width = kRun; width < count; width *= 2) {
    for (std::ptrdiff_t at = 0; at + width < count; at += 2 * width) {
      merge_members_in_place(begin + at, begin + at + width, begin + std::min(count, at + 2 * width),
                             less);
    }
  }
}

// The journal is charged to the builder meter, with room equal to the limit minus the store's
// bytes.
LimitResult<void> canonical_reserve_journal(std::vector<CanonicalJournalEntry>& journal,
                                            ChargeMeter& meter, std::uint64_t store_bytes,
                                            std::uint64_t limit) noexcept {
  auto room = remaining(store_bytes, limit);
  if (!room) return std::unexpected(room.error());
  return grow(meter, *room, journal, 1, kCanonicalJournalSlot);
}

// Appends one undo entry, reserving its slot first.
LimitResult<void> canonical_journal_push(CanonicalBuilder& builder, std::uint64_t store_bytes,
                                         std::uint64_t limit,
                                         CanonicalJournalEntry entry) noexcept {
  if (auto reserved = canonical_reserve_journal(builder.journal, builder.meter, store_bytes, limit);
      !reserved) {
    // A refused entry is dropped together with any saved open container it carried, so that
    // container's charged storage is credited back.
    if (entry.saved) builder.meter.credit(open_storage(*entry.saved));
    return reserved;
  }
  builder.journal.push_back(std::move(entry));
  return {};
}

// Sets the pending key of the object on top of the open stack to state 1, journalling the old key
// fields first so that a refused journal push leaves the top unchanged.
LimitResult<void> canonical_mark_top(CanonicalBuilder& builder, std::uint64_t store_bytes,
                                     std::uint64_t limit, std::uint32_t key_offset,
                                     std::uint32_t key_length) noexcept {
  if (builder.open.empty() || builder.open.back().kind != CanonicalOpen::Kind::Object) {
    return canonical_fault(limit);
  }
  CanonicalOpen& top = builder.open.back();
  CanonicalJournalEntry entry;
  entry.kind = CanonicalJournalKind::KeyState;
  entry.key_state = top.key_state;
  entry.key_offset = top.key_offset;
  entry.key_length = top.key_length;
  if (auto pushed = canonical_journal_push(builder, store_bytes, limit, std::move(entry)); !pushed) {
    return pushed;
  }
  top.key_state = 1;
  top.key_offset = key_offset;
  top.key_length = key_length;
  return {};
}

// Attaches a finished value: with nothing open it becomes the root, tagged with
// kCanonicalRootDone; on an array it is appended; on an object it becomes a member under the
// pending key. A scalar on top is a fault.
LimitResult<void> canonical_finish_container(CanonicalBuilder& builder, std::uint64_t store_bytes,
                                             std::uint64_t limit, std::uint32_t value) noexcept {
  auto room = remaining(store_bytes, limit);
  if (!room) return std::unexpected(room.error());
  // The root is journalled so that a rollback can clear it.
  if (builder.open.empty()) {
    CanonicalJournalEntry entry;
    entry.kind = CanonicalJournalKind::Root;
    if (auto pushed = canonical_journal_push(builder, store_bytes, limit, std::move(entry));
        !pushed) {
      return pushed;
    }
    builder.root = kCanonicalRootDone | value;
    return {};
  }
  CanonicalOpen& top = builder.open.back();
  switch (top.kind) {
    case CanonicalOpen::Kind::Array: {
      // The element slot is reserved before journalling, so the push_back below cannot fail after
      // its undo entry is written.
      if (auto grown = grow(builder.meter, *room, top.elements, 1, 4); !grown) return grown;
      CanonicalJournalEntry entry;
      entry.kind = CanonicalJournalKind::ElementCount;
      // The length before the append, which a rollback shortens the array back to.
      entry.count = top.elements.size();
      if (auto pushed = canonical_journal_push(builder, store_bytes, limit, std::move(entry));
          !pushed) {
        return pushed;
      }
      top.elements.push_back(value);
      return {};
    }
    case CanonicalOpen::Kind::Object: {
      // A member is added only while the top's key state is 2.
      if (top.key_state != 2) return canonical_fault(limit);
      if (auto grown = grow(builder.meter, *room, top.members, 1, kCanonicalMemberSlot); !grown) {
        return grown;
      }
      // Both entries' slots first, so that the change is journalled whole or not at all.
      if (auto grown = grow(builder.meter, *room, builder.journal, 2, kCanonicalJournalSlot);
          !grown) {
        return grown;
      }
      CanonicalJournalEntry count;
      count.kind = CanonicalJournalKind::MemberCount;
      count.count = top.members.size();
      CanonicalJournalEntry key;
      key.kind = CanonicalJournalKind::KeyState;
      key.key_state = top.key_state;
      key.key_offset = top.key_offset;
      key.key_length = top.key_length;
      builder.journal.push_back(std::move(count));
      builder.journal.push_back(std::move(key));
      // The member takes the pending key, after which the key state returns to 0 for the next key.
      top.members.push_back({top.key_offset, top.key_length, value});
      top.key_state = 0;
      return {};
    }
    case CanonicalOpen::Kind::Scalar:
      break;
  }
  return canonical_fault(limit);
}

// Returns the builder and store to `mark`. Store arrays are truncated to their marked lengths and
// are never lengthened, and journal entries past the mark are undone newest first.
void canonical_rollback(CanonicalBuilder& builder, CanonicalStore& store,
                        const CanonicalMark& mark) noexcept {
  auto shorten = [](auto& array, std::uint64_t length) {
    if (array.size() > length) array.resize(static_cast<std::size_t>(length));
  };
  shorten(store.values, mark.values);
  shorten(store.bytes, mark.bytes);
  shorten(store.elements, mark.elements);
  shorten(store.members, mark.members);
  // The journal is undone in reverse, so each entry sees the top of the open stack as it was when
  // the entry was written.
  while (builder.journal.size() > mark.journal) {
    CanonicalJournalEntry entry = std::move(builder.journal.back());
    builder.journal.pop_back();
    switch (entry.kind) {
      // A container closed after the mark returns to the top of the open stack, rebuilt from
      // inline scalar fields or moved out of `saved`.
      case CanonicalJournalKind::Reopen:
        // The slot was there when the entry was closed; capacity stays on rollback.
        if (entry.scalar) {
          builder.open.push_back(scalar_of(entry));
        } else if (entry.saved) {
          builder.open.push_back(std::move(*entry.saved));
        }
        break;
      // The current top is credited before it is overwritten with the version saved when it was
      // replaced.
      case CanonicalJournalKind::Replace:
        if ((entry.scalar || entry.saved) && !builder.open.empty()) {
          builder.meter.credit(open_storage(builder.open.back()));
          builder.open.back() = entry.scalar ? scalar_of(entry) : std::move(*entry.saved);
        }
        break;
      case CanonicalJournalKind::ScalarFields:
        if (!builder.open.empty()) {
          builder.open.back().scalar_start = entry.scalar_start;
          builder.open.back().scalar_state = entry.scalar_state;
        }
        break;
      case CanonicalJournalKind::KeyState:
        if (!builder.open.empty()) {
          builder.open.back().key_state = entry.key_state;
          builder.open.back().key_offset = entry.key_offset;
          builder.open.back().key_length = entry.key_length;
        }
        break;
      case CanonicalJournalKind::ElementCount:
        if (!builder.open.empty()) shorten(builder.open.back().elements, entry.count);
        break;
      case CanonicalJournalKind::MemberCount:
        if (!builder.open.empty()) shorten(builder.open.back().members, entry.count);
        break;
      case CanonicalJournalKind::Root:
        builder.root = 0;
        break;
      // A container opened after the mark is popped and its charged storage credited.
      case CanonicalJournalKind::Opened:
        if (!builder.open.empty()) {
          builder.meter.credit(open_storage(builder.open.back()));
          builder.open.pop_back();
        }
        break;
    }
  }
  // Only the exhausted flags are restored, not the meters' counts.
  builder.root = mark.root;
  store.meter.exhausted = mark.store_exhausted;
  builder.meter.exhausted = mark.builder_exhausted;
}

std::uint64_t canonical_string_key(const CanonicalStore& store, std::string_view bytes) noexcept {
  // The fold `canonical_hash` makes of a lone string record.
  const std::uint64_t head =
      (std::uint64_t{static_cast<std::uint8_t>(CanonicalKind::String)} << 56) | bytes.size();
  // `canonical_hash` starts from 0, so its single fold of a string record reduces to this call,
  // letting a string be looked up before it is pushed as a value.
  return siphash13_after_word(store.hash_k0, store.hash_k1, head, bytes);
}

bool canonical_set_contains_string(const CanonicalStore& store, std::string_view bytes) noexcept {
  // Only the bucket of the string's own key can hold it.
  const auto found = store.value_set.find(canonical_string_key(store, bytes));
  // No bucket for the key means no stored string with these bytes.
  if (found == store.value_set.end()) return false;
  for (const std::uint32_t index : found->second) {
    // The set's lists are not trimmed by a rollback, so an index past the end of `values` is
    // skipped.
    if (index >= store.values.size()) continue;
    const CanonicalValue& value = store.values[index];
    if (value.kind == CanonicalKind::String && value.count == bytes.size() &&
        store_text(store, value.first, value.count) == bytes) {
      return true;
    }
  }
  return false;
}

bool canonical_set_contains_literal(const CanonicalStore& store, CanonicalKind kind,
                                    bool flag) noexcept {
  // The fold `canonical_hash` makes of a lone null or boolean record: its head word alone.
  const std::uint64_t head =
      (std::uint64_t{static_cast<std::uint8_t>(kind)} << 56) | (std::uint64_t{flag} << 48);
  const auto found =
      store.value_set.find(siphash13_after_word(store.hash_k0, store.hash_k1, head, {}));
  if (found == store.value_set.end()) return false;
  for (const std::uint32_t index : found->second) {
    if (index >= store.values.size()) continue;
    const CanonicalValue& value = store.values[index];
    // Null matches on kind alone; Bool also needs the same flag.
    if (value.kind == kind && (kind != CanonicalKind::Bool || value.flag == flag)) return true;
  }
  return false;
}

namespace {

// Moves the elements of `v` into storage of `capacity` slots, or of its length where that is
// longer; the slots given back, none when the allocator refuses.
template <class T>
std::uint64_t shrink_slots(std::vector<T>& v, std::uint64_t capacity) noexcept {
  // The target never drops below the current length, so no element is lost.
  if (capacity < v.size()) capacity = v.size();
  if (v.capacity() <= capacity) return 0;
  std::vector<T> smaller;
  // A failed reservation gives back nothing and leaves `v` as it was.
  if (capacity > 0 && !try_reserve(smaller, static_cast<std::size_t>(capacity))) return 0;
  const std::uint64_t before = v.capacity();
  for (T& element : v) smaller.push_back(std::move(element));  // within the capacity reserved
  v.swap(smaller);
  // For capacity 64 and a target of 16, the count returned is 64 minus whatever capacity the new
  // buffer actually got.
  return before - v.capacity();
}

// The value set back to `slots` buckets (0: none charged, the empty table's) when it holds no
// more keys than `keys`, the count that filled those buckets then: its nodes move over without a
// rehash. The bytes its charge falls by.
std::uint64_t shrink_value_set(CanonicalStore& store, std::uint64_t keys,
                               std::uint64_t slots) noexcept {
  auto& table = store.value_set;
  // Nothing is given back when the charged buckets already fit the recorded count, or when the
  // table now holds more keys than it did then.
  if (store.set_slots_charged <= slots || table.size() > keys) return 0;
  using Table = std::remove_reference_t<decltype(table)>;
  try {
    Table smaller;
    // A zero target is honoured only for an empty table, which is swapped for a fresh default one.
    if (slots > 0) {
      smaller.rehash(static_cast<std::size_t>(slots));
      // Buckets the policy would not give back exactly stay as they are.
      if (smaller.bucket_count() != slots) return 0;
    } else if (!table.empty()) {
      return 0;
    }
    while (!table.empty()) smaller.insert(table.extract(table.begin()));
    table.swap(smaller);
  } catch (...) {
    return 0;
  }
  // The charge becomes the new bucket count, or 0 for the default table; the difference times
  // kCanonicalSetSlot is the credit.
  const std::uint64_t charged = slots > 0 ? table.bucket_count() : 0;
  const std::uint64_t freed = store.set_slots_charged - charged;
  store.set_slots_charged = charged;
  return saturating_mul(freed, kCanonicalSetSlot);
}

}  // namespace

// Records capacities, the set's key count and its charged bucket count, for `canonical_give_back`
// to shrink back to later.
CanonicalCapacity canonical_capacity(const CanonicalBuilder& builder,
                                     const CanonicalStore& store) noexcept {
  CanonicalCapacity kept;
  kept.values = store.values.capacity();
  kept.bytes = store.bytes.capacity();
  kept.elements = store.elements.capacity();
  kept.members = store.members.capacity();
  kept.digit_scratch = store.digit_scratch.capacity();
  kept.work32 = store.work32.capacity();
  kept.work64 = store.work64.capacity();
  kept.set_keys = store.value_set.size();
  kept.set_slots = store.set_slots_charged;
  kept.open = builder.open.capacity();
  kept.journal = builder.journal.capacity();
  return kept;
}

// Shrinks each array back to its recorded capacity, credits the freed slots at their per-slot
// bytes to the owning meter, and returns the total bytes credited.
std::uint64_t canonical_give_back(CanonicalBuilder& builder, CanonicalStore& store,
                                  const CanonicalCapacity& kept,
                                  std::span<const CanonicalOpenCapacity> open) noexcept {
  // The scratches hold nothing between two operations: what the last one left is dropped.
  store.digit_scratch.clear();
  store.work32.clear();
  store.work64.clear();
  std::uint64_t to_store = 0;
  to_store += shrink_slots(store.values, kept.values) * kCanonicalValueSlot;
  to_store += shrink_slots(store.bytes, kept.bytes);
  to_store += shrink_slots(store.elements, kept.elements) * 4;
  to_store += shrink_slots(store.members, kept.members) * kCanonicalMemberSlot;
  to_store += shrink_slots(store.digit_scratch, kept.digit_scratch);
  to_store += shrink_slots(store.work32, kept.work32) * 4;
  to_store += shrink_slots(store.work64, kept.work64) * 8;
  to_store += shrink_value_set(store, kept.set_keys, kept.set_slots);
  std::uint64_t to_builder = 0;
  for (std::size_t i = 0; i < builder.open.size(); ++i) {
    // An open container beyond the recorded list gets a zero capacity, so it is shrunk to its
    // current length.
    const CanonicalOpenCapacity was = i < open.size() ? open[i] : CanonicalOpenCapacity{};
    to_builder += shrink_slots(builder.open[i].elements, was.elements) * 4;
    to_builder += shrink_slots(builder.open[i].members, was.members) * kCanonicalMemberSlot;
  }
  // The open stack itself is shrunk after its entries' arrays, which are moved with it.
  to_builder += shrink_slots(builder.open, kept.open) * kCanonicalOpenSlot;
  to_builder += shrink_slots(builder.journal, kept.journal) * kCanonicalJournalSlot;
  // Each meter is credited only when it has something to receive.
  if (to_store != 0) store.meter.credit(to_store);
  if (to_builder != 0) builder.meter.credit(to_builder);
  return to_store + to_builder;
}

// Drops the journal, crediting every saved open container it held; a rollback can no longer undo
// entries written before this call.
void canonical_settle_journal(CanonicalBuilder& builder) noexcept {
  for (const CanonicalJournalEntry& entry : builder.journal) {
    if (entry.saved) builder.meter.credit(open_storage(*entry.saved));
  }
  builder.journal.clear();
}

// Reserves one slot of `work32`, the stack `canonical_hash` walks with, charged to the store
// meter.
LimitResult<void> canonical_reserve_u32_slot(CanonicalStore& store, std::uint64_t builder_bytes,
                                             std::uint64_t limit) noexcept {
  auto room = remaining(builder_bytes, limit);
  if (!room) return std::unexpected(room.error());
  return grow(store.meter, *room, store.work32, 1, 4);
}

// Reserves one slot of `work64`, the pair stack `canonical_equal` walks with.
LimitResult<void> canonical_reserve_u64_slot(CanonicalStore& store, std::uint64_t builder_bytes,
                                             std::uint64_t limit) noexcept {
  auto room = remaining(builder_bytes, limit);
  if (!room) return std::unexpected(room.error());
  return grow(store.meter, *room, store.work64, 1, 8);
}

// Adds `value` to the list under `key` in the value set, charging any new buckets and the 4 bytes
// of the list entry.
LimitResult<void> canonical_set_insert(CanonicalStore& store, std::uint64_t builder_bytes,
                                       std::uint64_t key, std::uint32_t value,
                                       std::uint64_t limit) noexcept {
  auto room = remaining(builder_bytes, limit);
  if (!room) return std::unexpected(room.error());
  try {
    auto& table = store.value_set;
    // Grow the table before the key goes in, so that the slots gained are charged first. A
    // growth doubles the slots at least: one that cannot fit is refused before it allocates.
    if (!table.contains(key)) {
      // For example, 8 keys in 8 buckets with a maximum load of 1.0: a ninth key exceeds the load,
      // so a growth costing at least 8 × kCanonicalSetSlot is checked against the room first.
      const auto wanted = static_cast<double>(table.size() + 1);
      if (wanted > static_cast<double>(table.bucket_count()) * table.max_load_factor()) {
        const std::uint64_t at_least = std::max<std::uint64_t>(table.bucket_count(), 1);
        const std::uint64_t cost = saturating_mul(at_least, kCanonicalSetSlot);
        if (store.meter.exhausted || cost > *room || store.meter.current > *room - cost) {
          const std::uint64_t over = saturating_add(store.meter.current, cost);
          return limit_error(LimitKind::CanonicalBytes, over > *room ? over - *room : cost,
                             limit);
        }
      }
      table.reserve(table.size() + 1);
    }
    const std::uint64_t slots = table.bucket_count();
    // Any buckets gained by `reserve` are charged, and the count charged is updated before the
    // charge so that a later give-back matches it.
    if (slots > store.set_slots_charged) {
      const std::uint64_t gained = slots - store.set_slots_charged;
      store.set_slots_charged = slots;
      if (auto charged = store.meter.charge(saturating_mul(gained, kCanonicalSetSlot), *room,
                                            LimitKind::CanonicalBytes);
          !charged) {
        return charged;
      }
    }
    // The value's place in its list, refused before anything is charged: a charge that overran
    // would stay counted with nothing stored to credit it, and a rollback, which puts back the
    // meter's exhausted flag but not its count, would leave those bytes charged for good.
    const std::uint64_t over = saturating_add(store.meter.current, std::uint64_t{4});
    if (store.meter.exhausted || over > *room) {
      return limit_error(LimitKind::CanonicalBytes, over > *room ? over - *room : 4, limit);
    }
    // `operator[]` creates an empty list for a new key.
    std::vector<std::uint32_t>& list = table[key];
    if (list.size() == list.capacity() &&
        !try_reserve(list, std::max<std::size_t>(2 * list.capacity(), 1))) {
      // A list created just now that could not get room is erased, so no empty list is left under
      // a key.
      if (list.empty()) table.erase(key);
      return canonical_fault(*room);
    }
    list.push_back(value);  // within the capacity reserved
    if (auto charged = store.meter.charge(4, *room, LimitKind::CanonicalBytes); !charged) {
      return charged;  // not reached: the room was checked above
    }
  } catch (const std::bad_alloc&) {
    return canonical_fault(*room);
  }
  return {};
}

// Decides structural equality of two stored values with an explicit stack of index pairs in
// `work64`, each push reserving its slot against the room. Identical indices are equal without
// inspection, and the first difference returns false.
LimitResult<bool> canonical_equal(CanonicalStore& store, std::uint64_t builder_bytes,
                                  std::uint64_t limit, std::uint32_t a, std::uint32_t b) noexcept {
  auto& work = store.work64;
  work.clear();
  auto push = [&](std::uint32_t x, std::uint32_t y) -> LimitResult<void> {
    if (auto reserved = canonical_reserve_u64_slot(store, builder_bytes, limit); !reserved) {
      return reserved;
    }
    work.push_back((std::uint64_t{x} << 32) | y);
    return {};
  };
  if (auto pushed = push(a, b); !pushed) return std::unexpected(pushed.error());
  while (!work.empty()) {
    const std::uint64_t pair = work.back();
    work.pop_back();
    const auto ia = static_cast<std::uint32_t>(pair >> 32);
    const auto ib = static_cast<std::uint32_t>(pair);
    // Same index, same value: this pair needs no further work.
    if (ia == ib) continue;
    // An index outside `values` is a fault rather than an inequality.
    if (ia >= store.values.size() || ib >= store.values.size()) return canonical_fault(limit);
    const CanonicalValue va = store.values[ia];
    const CanonicalValue vb = store.values[ib];
    // Kind and count are compared first, so array lengths and member counts also match before any
    // child is indexed.
    if (va.kind != vb.kind || va.count != vb.count) return false;
    switch (va.kind) {
      case CanonicalKind::Null:
        break;
      case CanonicalKind::Bool:
        if (va.flag != vb.flag) return false;
        break;
      case CanonicalKind::Number:
        // Numbers compare sign, exponent sign, digit bytes and exponent bytes, which are unique
        // for each numeric value once canonicalised.
        if (va.flag != vb.flag || va.exponent_negative != vb.exponent_negative ||
            store_text(store, va.first, va.count) != store_text(store, vb.first, vb.count) ||
            store_text(store, va.exponent_offset, va.exponent_length) !=
                store_text(store, vb.exponent_offset, vb.exponent_length)) {
          return false;
        }
        break;
      case CanonicalKind::String:
        if (store_text(store, va.first, va.count) != store_text(store, vb.first, vb.count)) {
          return false;
        }
        break;
      case CanonicalKind::Array:
        for (std::uint32_t i = 0; i < va.count; ++i) {
          if (auto pushed = push(store.elements[va.first + i], store.elements[vb.first + i]);
              !pushed) {
            return std::unexpected(pushed.error());
          }
        }
        break;
      case CanonicalKind::Object:
        // Keys first, all of them, before any value is compared.
        for (std::uint32_t i = 0; i < va.count; ++i) {
          const CanonicalMember& ma = store.members[va.first + i];
          const CanonicalMember& mb = store.members[vb.first + i];
          if (store_text(store, ma.key_offset, ma.key_length) !=
              store_text(store, mb.key_offset, mb.key_length)) {
            return false;
          }
        }
        // Member keys sit at the same positions in both sorted lists, so equal objects pair their
        // values by index.
        for (std::uint32_t i = 0; i < va.count; ++i) {
          if (auto pushed = push(store.members[va.first + i].value, store.members[vb.first + i].value);
              !pushed) {
            return std::unexpected(pushed.error());
          }
        }
        break;
    }
  }
  return true;
}

// Hashes a stored value in pre-order with an explicit stack in `work32`, folding each record's
// head word and then its bytes into a running SipHash-1-3 keyed by the store.
LimitResult<std::uint64_t> canonical_hash(CanonicalStore& store, std::uint64_t builder_bytes,
                                          std::uint64_t limit, std::uint32_t value) noexcept {
  auto& work = store.work32;
  work.clear();
  if (auto reserved = canonical_reserve_u32_slot(store, builder_bytes, limit); !reserved) {
    return std::unexpected(reserved.error());
  }
  work.push_back(value);
  // Starting from 0 makes a lone string's hash equal `canonical_string_key`.
  std::uint64_t hash = 0;
  // Pre-order: each record folds in its kind, flags and count, then its own bytes; children are
  // visited in order, so the sequence determines the value.
  auto fold = [&](std::uint64_t word, std::string_view bytes) {
    hash = siphash13_after_word(store.hash_k0, store.hash_k1, hash ^ word, bytes);
  };
  while (!work.empty()) {
    const std::uint32_t index = work.back();
    work.pop_back();
    if (index >= store.values.size()) return canonical_fault(limit);
    const CanonicalValue v = store.values[index];
    // Head word: kind in the top byte, the flag and the exponent sign below it, and the count in
    // the low bits.
    const std::uint64_t head = (std::uint64_t{static_cast<std::uint8_t>(v.kind)} << 56) |
                               (std::uint64_t{v.flag} << 48) |
                               (std::uint64_t{v.exponent_negative} << 40) | v.count;
    switch (v.kind) {
      case CanonicalKind::Null:
      case CanonicalKind::Bool:
        fold(head, {});
        break;
      case CanonicalKind::Number:
        fold(head, store_text(store, v.first, v.count));
        // The exponent is folded with its own length so that digit and exponent bytes cannot trade
        // places and collide.
        fold(v.exponent_length, store_text(store, v.exponent_offset, v.exponent_length));
        break;
      case CanonicalKind::String:
        fold(head, store_text(store, v.first, v.count));
        break;
      case CanonicalKind::Array:
      case CanonicalKind::Object:
        fold(head, {});
        // Pushed in reverse so that they pop in order.
        for (std::uint32_t i = v.count; i-- > 0;) {
          std::uint32_t child = 0;
          if (v.kind == CanonicalKind::Array) {
            child = store.elements[v.first + i];
          } else {
            child = store.members[v.first + i].value;
          }
          if (auto reserved = canonical_reserve_u32_slot(store, builder_bytes, limit); !reserved) {
            return std::unexpected(reserved.error());
          }
          work.push_back(child);
        }
        // An object's keys are folded right after its head, in sorted order, before any of its
        // children are popped.
        if (v.kind == CanonicalKind::Object) {
          for (std::uint32_t i = 0; i < v.count; ++i) {
            const CanonicalMember& m = store.members[v.first + i];
            fold(m.key_length, store_text(store, m.key_offset, m.key_length));
          }
        }
        break;
    }
  }
  return hash;
}

// Returns true when another index under `key` holds a value equal to `value`; the index `value`
// itself and indices past the end of `values` are skipped.
LimitResult<bool> canonical_set_find_equal(CanonicalStore& store, std::uint64_t builder_bytes,
                                           std::uint64_t limit, std::uint64_t key,
                                           std::uint32_t value) noexcept {
  const auto found = store.value_set.find(key);
  if (found == store.value_set.end()) return false;
  // The list is not changed by a comparison, but index by index keeps it valid all the same.
  for (std::size_t i = 0; i < found->second.size(); ++i) {
    const std::uint32_t other = found->second[i];
    if (other == value || other >= store.values.size()) continue;
    auto equal = canonical_equal(store, builder_bytes, limit, other, value);
    if (!equal) return std::unexpected(equal.error());
    if (*equal) return true;
  }
  return false;
}

}  // namespace velquarix
