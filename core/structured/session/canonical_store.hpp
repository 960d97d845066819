#pragma once
// Canonical values: JSON values stored so that two texts denoting the same value (other member
// order, other number notation, escaped or plain characters) become identical records. A
// `CanonicalStore` holds the finished records, their arenas and the set of values already seen; a
// `CanonicalBuilder` holds the values still open and a journal that undoes every change back to a
// `CanonicalMark`. Store and builder each charge their own meter, and together they never hold
// more than the session's `canonical_bytes`: every store operation is given as its limit the budget
// minus the builder's bytes, and the builder's operations the budget minus the store's bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/structured/session/charge_meter.hpp"

namespace velquarix {

enum class CanonicalKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One value record. `first`/`count` are the string content in bytes, the element run in
// elements, or the member run in members; a number keeps its significant digits there and its
// exponent digits in `exponent_offset`/`exponent_length`. `flag` is a bool's value or a number's
// negative sign.
struct CanonicalValue {
  CanonicalKind kind = CanonicalKind::Null;
  bool flag = false;
  bool exponent_negative = false;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t exponent_offset = 0;
  std::uint32_t exponent_length = 0;
  friend bool operator==(const CanonicalValue&, const CanonicalValue&) = default;
};

struct CanonicalMember {
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
  std::uint32_t value = 0;
  friend bool operator==(const CanonicalMember&, const CanonicalMember&) = default;
};

// Accounting sizes of the charged arrays.
inline constexpr std::uint64_t kCanonicalValueSlot = 20;
inline constexpr std::uint64_t kCanonicalMemberSlot = 12;
inline constexpr std::uint64_t kCanonicalJournalSlot = 40;
inline constexpr std::uint64_t kCanonicalSetSlot = 48;
inline constexpr std::uint64_t kCanonicalOpenSlot = 64;

// The value set's keys are already keyed hashes: the table uses them as they are.
struct CanonicalKeyHash {
  [[nodiscard]] std::size_t operator()(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(key);
  }
};

struct CanonicalStore {
  std::vector<CanonicalValue> values;
  std::vector<char> bytes;
  std::vector<std::uint32_t> elements;
  std::vector<CanonicalMember> members;
  std::vector<char> digit_scratch;
  std::vector<std::uint32_t> work32;
  std::vector<std::uint64_t> work64;
  ChargeMeter meter;
  // Key → every value index whose hash landed on that key (collisions share the list).
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>, CanonicalKeyHash> value_set;
  std::uint64_t set_slots_charged = 0;
  // The keys of `canonical_hash`, drawn per store so that crafted items cannot force collisions.
  std::uint64_t hash_k0 = 0;
  std::uint64_t hash_k1 = 0;

  CanonicalStore() noexcept;
};

// An open value of the builder.
struct CanonicalOpen {
  enum class Kind : std::uint8_t { Array, Object, Scalar };
  Kind kind = Kind::Scalar;
  // Objects: 0 no key, 1 key recorded, 2 key complete; the pending key in bytes.
  std::uint8_t key_state = 0;
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
  std::vector<std::uint32_t> elements;
  std::vector<CanonicalMember> members;
  // Scalars: the start of its text in bytes and the lexer's running state, owned by the caller.
  std::uint64_t scalar_start = 0;
  std::uint64_t scalar_state = 0;
};

enum class CanonicalJournalKind : std::uint8_t {
  Reopen,       // push `saved` back onto the open stack
  Replace,      // put `saved` back in place of the top entry
  ScalarFields, // restore the top scalar's start and state
  KeyState,     // restore the top object's key state and pending key
  ElementCount, // shorten the top array's elements to `count`
  MemberCount,  // shorten the top object's members to `count`
  Root,         // clear the root
  Opened,       // drop the top entry
};

struct CanonicalJournalEntry {
  CanonicalJournalKind kind = CanonicalJournalKind::Root;
  std::uint8_t key_state = 0;
  // Reopen and Replace of a scalar that holds no storage: its fields are kept here, not in
  // `saved`, so that closing or replacing it allocates nothing.
  bool scalar = false;
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
  std::uint64_t count = 0;
  std::uint64_t scalar_start = 0;
  std::uint64_t scalar_state = 0;
  std::unique_ptr<CanonicalOpen> saved;
};

// The root word: bit 32 set when the outermost value is finished, its value index below.
inline constexpr std::uint64_t kCanonicalRootDone = std::uint64_t{1} << 32;

struct CanonicalBuilder {
  std::vector<CanonicalOpen> open;
  std::vector<CanonicalJournalEntry> journal;
  std::uint64_t root = 0;
  ChargeMeter meter;
};

// Everything `canonical_rollback` needs to return to a moment. The exhausted flags are kept too:
// a growth refused after the mark must not leave a meter exhausted once its effects are undone.
struct CanonicalMark {
  std::uint64_t root = 0;
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
  std::uint64_t elements = 0;
  std::uint64_t members = 0;
  std::uint64_t journal = 0;
  bool store_exhausted = false;
  bool builder_exhausted = false;
};

[[nodiscard]] CanonicalMark canonical_mark(const CanonicalBuilder& builder,
                                           const CanonicalStore& store) noexcept;

// The number fields of a canonical number record.
struct CanonicalNumber {
  bool negative = false;
  bool exponent_negative = false;
  std::uint32_t digits_offset = 0;
  std::uint32_t digits_length = 0;
  std::uint32_t exponent_offset = 0;
  std::uint32_t exponent_length = 0;
};

[[nodiscard]] LimitResult<void> canonical_push_bytes(CanonicalStore& store, ChargeMeter& meter,
                                                     std::uint64_t limit,
                                                     std::string_view bytes) noexcept;
[[nodiscard]] LimitResult<std::uint32_t> canonical_push_value(CanonicalStore& store,
                                                              ChargeMeter& meter,
                                                              std::uint64_t limit,
                                                              const CanonicalValue& value) noexcept;
[[nodiscard]] LimitResult<void> canonical_push_u32s(CanonicalStore& store, ChargeMeter& meter,
                                                    std::uint64_t limit,
                                                    std::span<const std::uint32_t> indices) noexcept;
[[nodiscard]] LimitResult<void> canonical_push_members(
    CanonicalStore& store, ChargeMeter& meter, std::uint64_t limit,
    std::span<const CanonicalMember> members) noexcept;
// Canonicalises the raw number text lying in bytes from `start` to the end.
[[nodiscard]] LimitResult<CanonicalNumber> canonical_push_number(CanonicalStore& store,
                                                                 ChargeMeter& meter,
                                                                 std::uint64_t limit,
                                                                 std::uint64_t start) noexcept;
// Appends minuend − subtrahend (decimal digit strings, minuend ≥ subtrahend) without leading
// zeros; `out` must already have room for the minuend's length.
void decimal_sub_digits(std::vector<char>& out, std::string_view minuend,
                        std::string_view subtrahend) noexcept;
// Orders members[first..] by key bytes, stably (a key that prefixes another first).
void sort_canonical_members(CanonicalStore& store, std::uint64_t first) noexcept;

[[nodiscard]] LimitResult<void> canonical_reserve_journal(std::vector<CanonicalJournalEntry>& journal,
                                                          ChargeMeter& meter,
                                                          std::uint64_t store_bytes,
                                                          std::uint64_t limit) noexcept;
[[nodiscard]] LimitResult<void> canonical_journal_push(CanonicalBuilder& builder,
                                                       std::uint64_t store_bytes,
                                                       std::uint64_t limit,
                                                       CanonicalJournalEntry entry) noexcept;
[[nodiscard]] LimitResult<void> canonical_mark_top(CanonicalBuilder& builder,
                                                   std::uint64_t store_bytes, std::uint64_t limit,
                                                   std::uint32_t key_offset,
                                                   std::uint32_t key_length) noexcept;
[[nodiscard]] LimitResult<void> canonical_finish_container(CanonicalBuilder& builder,
                                                           std::uint64_t store_bytes,
                                                           std::uint64_t limit,
                                                           std::uint32_t value) noexcept;
void canonical_rollback(CanonicalBuilder& builder, CanonicalStore& store,
                        const CanonicalMark& mark) noexcept;

// Forgets the journal once no rollback can reach back past it (a commit): the containers it kept
// for reopening are freed and credited. Its capacity stays, charged.
void canonical_settle_journal(CanonicalBuilder& builder) noexcept;

// The capacities of the charged arrays of a store and its builder at one moment, and the keys
// and slots of its value set. The open values' own arrays are kept apart, one pair per value.
struct CanonicalCapacity {
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
  std::uint64_t elements = 0;
  std::uint64_t members = 0;
  std::uint64_t digit_scratch = 0;
  std::uint64_t work32 = 0;
  std::uint64_t work64 = 0;
  std::uint64_t set_keys = 0;
  std::uint64_t set_slots = 0;
  std::uint64_t open = 0;
  std::uint64_t journal = 0;
};
struct CanonicalOpenCapacity {
  std::uint64_t elements = 0;
  std::uint64_t members = 0;
};

[[nodiscard]] CanonicalCapacity canonical_capacity(const CanonicalBuilder& builder,
                                                   const CanonicalStore& store) noexcept;

// Shrinks every charged array of the store and the builder back to its capacity in `kept`, or to
// its length where that is longer, the open values' arrays to `open` (those past its end to
// their lengths), and the value set to its slots in `kept` when it holds no more keys than then;
// crediting each meter what was charged for the storage given back. Rollback keeps the capacity
// its changes grew, charged; given back, the set answers as one that never grew it. A shrink the
// allocator refuses keeps that array as it is. The bytes credited.
std::uint64_t canonical_give_back(CanonicalBuilder& builder, CanonicalStore& store,
                                  const CanonicalCapacity& kept,
                                  std::span<const CanonicalOpenCapacity> open) noexcept;

// The set key `canonical_hash` gives a string value of these decoded bytes.
[[nodiscard]] std::uint64_t canonical_string_key(const CanonicalStore& store,
                                                 std::string_view bytes) noexcept;
// Whether the set holds a string value of exactly these decoded bytes.
[[nodiscard]] bool canonical_set_contains_string(const CanonicalStore& store,
                                                 std::string_view bytes) noexcept;
// Whether the set holds the literal null (kind Null) or the boolean `flag` (kind Bool).
[[nodiscard]] bool canonical_set_contains_literal(const CanonicalStore& store, CanonicalKind kind,
                                                  bool flag) noexcept;
[[nodiscard]] LimitResult<void> canonical_reserve_u32_slot(CanonicalStore& store,
                                                           std::uint64_t builder_bytes,
                                                           std::uint64_t limit) noexcept;
[[nodiscard]] LimitResult<void> canonical_reserve_u64_slot(CanonicalStore& store,
                                                           std::uint64_t builder_bytes,
                                                           std::uint64_t limit) noexcept;
// Adds `value` to the list of `key`; values already under the key stay (a hash collision loses
// nothing).
[[nodiscard]] LimitResult<void> canonical_set_insert(CanonicalStore& store,
                                                     std::uint64_t builder_bytes,
                                                     std::uint64_t key, std::uint32_t value,
                                                     std::uint64_t limit) noexcept;

// Structural equality of two values, walked with the store's 64-bit work list (no recursion).
[[nodiscard]] LimitResult<bool> canonical_equal(CanonicalStore& store, std::uint64_t builder_bytes,
                                                std::uint64_t limit, std::uint32_t a,
                                                std::uint32_t b) noexcept;
// The store's keyed hash (SipHash-1-3) of a value; equal values hash equally.
[[nodiscard]] LimitResult<std::uint64_t> canonical_hash(CanonicalStore& store,
                                                        std::uint64_t builder_bytes,
                                                        std::uint64_t limit,
                                                        std::uint32_t value) noexcept;
// Whether a value equal to `value` (other than `value` itself) is in the set under `key`.
[[nodiscard]] LimitResult<bool> canonical_set_find_equal(CanonicalStore& store,
                                                         std::uint64_t builder_bytes,
                                                         std::uint64_t limit, std::uint64_t key,
                                                         std::uint32_t value) noexcept;

}  // namespace velquarix
