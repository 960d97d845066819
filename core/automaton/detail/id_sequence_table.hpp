#pragma once
// A table of u32 sequences numbered by first insertion, with a hash index from contents to
// number: the subset table of subset construction and the tuple table of the product.
//
// Sequences sit back to back in one pool (sequence i at pool[offsets[i] .. offsets[i + 1])), and
// the index is an open-addressed table of sequence numbers with linear probing, at most half
// full, doubling when it would pass that. Numbers depend only on the order of insertion, never on
// the hash, so no hash order reaches a result. The hash is keyed by the process seed because the
// contents follow from the caller's automata.
//
// Every growth is fallible; `intern` says which storage was refused and leaves the table as it
// was (an entry is either fully added or not at all).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/automaton/detail/growth.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix::detail {

class IdSequenceTable {
 public:
  enum class Outcome : std::uint8_t { Found, Added, PoolRefused, IndexRefused };
  struct Interned {
    Outcome outcome = Outcome::Found;
    std::uint32_t id = 0;
  };

  // Room for `sequences` entries holding `ids` ids in all, and an index sized for `sequences`.
  [[nodiscard]] bool reserve_entries(std::size_t sequences, std::size_t ids) noexcept {
    return try_reserve(offsets_, sequences + 1) && try_reserve(hashes_, sequences) &&
           try_reserve(pool_, ids);
  }
  [[nodiscard]] bool reserve_index(std::size_t sequences) noexcept {
    std::size_t capacity = 16;
    while (capacity < 2 * sequences) capacity *= 2;
    return capacity <= slots_.size() || rebuild_index(capacity);
  }

  [[nodiscard]] std::size_t size() const noexcept { return hashes_.size(); }
  [[nodiscard]] std::size_t pool_size() const noexcept { return pool_.size(); }
  [[nodiscard]] std::span<const std::uint32_t> at(std::uint32_t id) const noexcept {
    return {pool_.data() + offsets_[id], static_cast<std::size_t>(offsets_[id + 1] - offsets_[id])};
  }

  // The number of a sequence equal to `seq`, adding it with the next number when none is. A new
  // entry is only added when `may_add` is true; otherwise `Added` is answered without storing
  // (the caller's cap refuses it).
  [[nodiscard]] Interned intern(std::span<const std::uint32_t> seq, bool may_add = true) noexcept {
    const std::uint64_t h = hash(seq);
    if (slots_.empty() && !rebuild_index(16)) return {Outcome::IndexRefused, 0};
    std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    while (slots_[slot] != 0) {
      const std::uint32_t id = slots_[slot] - 1;
      if (hashes_[id] == h && equal(at(id), seq)) return {Outcome::Found, id};
      slot = (slot + 1) & mask;
    }
    const auto id = static_cast<std::uint32_t>(hashes_.size());
    if (!may_add) return {Outcome::Added, id};
    if (2 * (indexed_ + 1) > slots_.size()) {
      if (!rebuild_index(2 * slots_.size())) return {Outcome::IndexRefused, 0};
      mask = slots_.size() - 1;
      slot = static_cast<std::size_t>(h) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
    }
    if (!store(seq, h)) return {Outcome::PoolRefused, 0};
    slots_[slot] = id + 1;
    indexed_ += 1;
    return {Outcome::Added, id};
  }

  // Adds `seq` with the next number without indexing it: for sequences the caller finds by other
  // means (and never looks up through `intern`).
  [[nodiscard]] Interned append_unindexed(std::span<const std::uint32_t> seq) noexcept {
    const auto id = static_cast<std::uint32_t>(hashes_.size());
    if (!store(seq, kUnindexed)) return {Outcome::PoolRefused, 0};
    return {Outcome::Added, id};
  }

 private:
  // Marks an entry that `rebuild_index` leaves out; `hash` never yields it.
  static constexpr std::uint64_t kUnindexed = ~std::uint64_t{0};

  bool store(std::span<const std::uint32_t> seq, std::uint64_t h) noexcept {
    if (offsets_.empty()) {
      if (!try_reserve(offsets_, 16)) return false;
      offsets_.push_back(0);
    }
    if (!grow(pool_, pool_.size() + seq.size()) || !grow(offsets_, offsets_.size() + 1) ||
        !grow(hashes_, hashes_.size() + 1)) {
      return false;
    }
    // Within the capacities just made sure of.
    if (seq.size() == 1) {
      pool_.push_back(seq[0]);
    } else {
      pool_.insert(pool_.end(), seq.begin(), seq.end());
    }
    offsets_.push_back(pool_.size());
    hashes_.push_back(h);
    return true;
  }

  static bool equal(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  static std::uint64_t hash(std::span<const std::uint32_t> seq) noexcept {
    static const std::uint64_t seed = process_hash_seed().k0;
    std::uint64_t h = seed ^ (seq.size() * 0x9E3779B97F4A7C15ULL);
    for (const std::uint32_t v : seq) {
      h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 29;
    }
    h ^= h >> 32;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    return h == kUnindexed ? 0 : h;
  }

  bool rebuild_index(std::size_t capacity) noexcept {
    std::vector<std::uint32_t> slots;
    if (!try_resize(slots, capacity)) return false;
    const std::size_t mask = capacity - 1;
    for (std::size_t id = 0; id < hashes_.size(); ++id) {
      if (hashes_[id] == kUnindexed) continue;
      std::size_t slot = static_cast<std::size_t>(hashes_[id]) & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = static_cast<std::uint32_t>(id + 1);
    }
    slots_.swap(slots);
    return true;
  }

  std::vector<std::uint32_t> pool_;
  std::vector<std::size_t> offsets_;  // size() + 1 entries once the first is added
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;  // sequence number + 1; 0 is an empty slot
  std::size_t indexed_ = 0;           // entries in the index
};

}  // namespace velquarix::detail
