#pragma once
// A flat hash map keyed by caller text: entries in one insertion-ordered array, found through an
// open-addressing table of 32-bit slots.
//
// Layout. `entries_` holds (key, value) pairs in insertion order together with 32 bits of each
// key's seeded hash (SeededStringHash: the keys come from callers' documents). The slot table has
// a power-of-two size S and is at most half full. An empty slot is 0; a used one holds
// (entry + 1) in its low log2(S) bits and, above them, the same bits of the entry's hash. A probe
// starts at hash mod S and steps linearly; the high bits filter nearly every foreign entry before
// its key is read, and growth re-inserts every entry from its stored hash without hashing a key
// again. Lookups take a `std::string_view` and never allocate.
//
// Capacity. The table grows (S doubles, at least 8) when an insert would take the size past S/2,
// and `entries_` is reserved to exactly S/2 at the same moment, so "capacity" in the sense of the
// standard hash containers, `bucket_count() * max_load_factor()` = S/2, is the number of entries
// held before the next growth, and the memory held is that capacity times (one entry + two
// slots). An insert that fails to allocate throws (std::bad_alloc or std::length_error) and
// leaves the map as it was (the string-view form may keep the key's bytes in its arena). A
// moved-from map is empty and may be used again.
//
// Keys. `FlatStringMap<std::string, V>` owns each key in its entry.
// `FlatStringMap<std::string_view, V>` copies each key once into an arena of blocks that never
// move, and its entries view them; that form is move-only. Keys and values are read as
// `entry.first` / `entry.second` or through a structured binding; a key must never be changed
// through an iterator.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

// One entry of a FlatStringMap: the key, the value and the stored hash bits (not part of the
// entry's tuple view, so `auto& [key, value]` binds the two).
template <class K, class V>
struct FlatStringEntry {
  K first;
  V second;

  template <std::size_t I>
  [[nodiscard]] auto& get() & noexcept {
    if constexpr (I == 0) {
      return first;
    } else {
      return second;
    }
  }
  template <std::size_t I>
  [[nodiscard]] const auto& get() const& noexcept {
    if constexpr (I == 0) {
      return first;
    } else {
      return second;
    }
  }

  std::uint32_t hash_bits = 0;
};

namespace detail {

// Key bytes of the string-view form: blocks that are never moved or freed while the map lives.
class FlatKeyArena {
 public:
  FlatKeyArena() = default;
  // A moved-from arena is empty and usable again: it must not keep writing into a block that now
  // belongs to another map.
  FlatKeyArena(FlatKeyArena&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        cursor_(std::exchange(other.cursor_, nullptr)),
        room_(std::exchange(other.room_, 0)),
        next_block_(std::exchange(other.next_block_, kFirstBlock)) {
    other.blocks_.clear();
  }
  FlatKeyArena& operator=(FlatKeyArena&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      cursor_ = std::exchange(other.cursor_, nullptr);
      room_ = std::exchange(other.room_, 0);
      next_block_ = std::exchange(other.next_block_, kFirstBlock);
    }
    return *this;
  }
  FlatKeyArena(const FlatKeyArena&) = delete;
  FlatKeyArena& operator=(const FlatKeyArena&) = delete;

  // A stable copy of `text`; throws std::bad_alloc, leaving the arena usable and unchanged in
  // content.
  [[nodiscard]] std::string_view store(std::string_view text) {
    if (text.empty()) return std::string_view();
    if (text.size() > room_) {
      const std::size_t size = std::max(text.size(), next_block_);
      // Reserve the block list first, so that a new block is never lost.
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      cursor_ = blocks_.back().get();
      room_ = size;
      next_block_ = std::min<std::size_t>(next_block_ * 2, kMaxBlock);
    }
    std::memcpy(cursor_, text.data(), text.size());
    const std::string_view stored(cursor_, text.size());
    cursor_ += text.size();
    room_ -= text.size();
    return stored;
  }

 private:
  static constexpr std::size_t kFirstBlock = 256;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cursor_ = nullptr;
  std::size_t room_ = 0;
  std::size_t next_block_ = kFirstBlock;
};

struct NoKeyArena {};

}  // namespace detail

template <class K, class V>
class FlatStringMap {
  static_assert(std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>);
  static constexpr bool kArenaKeys = std::is_same_v<K, std::string_view>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = FlatStringEntry<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatStringMap() = default;
  FlatStringMap(FlatStringMap&&) noexcept = default;
  FlatStringMap& operator=(FlatStringMap&&) noexcept = default;
  FlatStringMap(const FlatStringMap&) requires(!kArenaKeys) = default;
  FlatStringMap& operator=(const FlatStringMap&) requires(!kArenaKeys) = default;

  [[nodiscard]] iterator begin() noexcept { return entries_.begin(); }
  [[nodiscard]] iterator end() noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

  // The slot count S and the load bound 1/2: their product is the capacity (see above).
  [[nodiscard]] std::size_t bucket_count() const noexcept { return slots_.size(); }
  [[nodiscard]] float max_load_factor() const noexcept { return 0.5f; }

  [[nodiscard]] iterator find(std::string_view key) noexcept {
    const std::size_t at = locate(key, hash_of(key));
    return at == kAbsent ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  [[nodiscard]] const_iterator find(std::string_view key) const noexcept {
    const std::size_t at = locate(key, hash_of(key));
    return at == kAbsent ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  [[nodiscard]] bool contains(std::string_view key) const noexcept {
    return locate(key, hash_of(key)) != kAbsent;
  }
  [[nodiscard]] std::size_t count(std::string_view key) const noexcept {
    return contains(key) ? 1 : 0;
  }
  [[nodiscard]] V& at(std::string_view key) {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatStringMap::at");
    return it->second;
  }
  [[nodiscard]] const V& at(std::string_view key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatStringMap::at");
    return it->second;
  }

  // Grows once so that `n` entries fit without a further growth.
  void reserve(std::size_t n) {
    if (n <= slots_.size() / 2) return;
    std::size_t count = std::max<std::size_t>(8, slots_.size());
    while (count / 2 < n) {
      if (count >= kMaxSlots) throw std::length_error("FlatStringMap size");
      count *= 2;
    }
    rebuild(count);
  }

  // Inserts key -> value unless the key is present; returns the entry and whether it is new.
  template <class Value>
  std::pair<iterator, bool> emplace(std::string_view key, Value&& value) {
    const std::uint32_t hash = hash_of(key);
    if (const std::size_t at = locate(key, hash); at != kAbsent) {
      return {entries_.begin() + static_cast<std::ptrdiff_t>(at), false};
    }
    // Everything that may throw happens before the map changes.
    value_type entry{make_key(key), V(std::forward<Value>(value)), hash};
    if (entries_.size() >= slots_.size() / 2) grow();
    if (entries_.size() == entries_.capacity()) entries_.reserve(slots_.size() / 2);
    const std::size_t index = entries_.size();
    entries_.push_back(std::move(entry));
    place(hash, index);
    return {entries_.begin() + static_cast<std::ptrdiff_t>(index), true};
  }

 private:
  static constexpr std::size_t kAbsent = ~std::size_t{0};
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 32;

  [[nodiscard]] static std::uint32_t hash_of(std::string_view key) noexcept {
    return static_cast<std::uint32_t>(SeededStringHash{}(key));
  }

  [[nodiscard]] K make_key(std::string_view key) {
    if constexpr (kArenaKeys) {
      return arena_.store(key);
    } else {
      return std::string(key);
    }
  }

  [[nodiscard]] std::size_t locate(std::string_view key, std::uint32_t hash) const noexcept {
    if (slots_.empty()) return kAbsent;
    const std::uint64_t mask = slots_.size() - 1;
    const std::uint64_t high = hash & ~mask;
    for (std::uint64_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      // Terminates: at least half of the slots are empty.
      if (slot == 0) return kAbsent;
      if ((slot & ~mask) != high) continue;
      const std::size_t index = (slot & mask) - 1;
      const value_type& e = entries_[index];
      if (e.hash_bits == hash && std::string_view(e.first) == key) return index;
    }
  }

  void place(std::uint32_t hash, std::size_t index) noexcept {
    const std::uint64_t mask = slots_.size() - 1;
    std::uint64_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>((hash & ~mask) | (index + 1));
  }

  // Doubles the table and reserves the entries to the new capacity; on a throw nothing changed.
  void grow() {
    const std::size_t count = std::max<std::size_t>(8, slots_.size() * 2);
    if (count > kMaxSlots) throw std::length_error("FlatStringMap size");
    rebuild(count);
  }

  void rebuild(std::size_t count) {
    std::vector<std::uint32_t> fresh(count, 0);
    entries_.reserve(count / 2);
    slots_.swap(fresh);
    for (std::size_t i = 0; i < entries_.size(); ++i) place(entries_[i].hash_bits, i);
  }

  std::vector<value_type> entries_;
  std::vector<std::uint32_t> slots_;
  [[no_unique_address]] std::conditional_t<kArenaKeys, detail::FlatKeyArena, detail::NoKeyArena>
      arena_;
};

}  // namespace velquarix

template <class K, class V>
struct std::tuple_size<velquarix::FlatStringEntry<K, V>> : std::integral_constant<std::size_t, 2> {
};
template <class K, class V>
struct std::tuple_element<0, velquarix::FlatStringEntry<K, V>> {
  using type = K;
};
template <class K, class V>
struct std::tuple_element<1, velquarix::FlatStringEntry<K, V>> {
  using type = V;
};
