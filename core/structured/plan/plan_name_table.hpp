#pragma once
// PlanNameTable: a plan's immutable map from names (property names, dependentSchemas triggers,
// dependentRequired names) to 32-bit values.
//
// Layout. All key bytes sit in one blob; one slot per distinct key (blob offset, length, value),
// the slots ascending bytewise by key. An exact key is one binary search, and the keys that start
// with a given prefix are one contiguous range of slots, found by two binary searches, which is
// what the session's key probes need while a key is still being read. Lookups never allocate.
//
// Capacity. `capacity` is the number of entries the table was made to hold, as the planner
// requested it (the property count, the trigger count, twice the pair count). The plan-byte
// charges count 48 bytes per entry of that figure, whatever the vectors' real reservations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

struct PlanNameSlot {
  std::uint64_t offset = 0;  // into the blob
  std::uint32_t length = 0;
  std::uint32_t value = 0;
};

// Half-open range of slot indices.
struct PlanNameRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  friend bool operator==(const PlanNameRange&, const PlanNameRange&) = default;
};

class PlanNameTable {
 public:
  // A key in IR order and its value: the input of `build`.
  struct Input {
    std::string_view key;
    std::uint32_t value = 0;
  };

  PlanNameTable() = default;

  // The table of `inputs`; when a key occurs more than once the value of its last occurrence
  // stands. `capacity` is recorded as given. A refused allocation or a blob past 2^64 is the
  // plan allocation error.
  [[nodiscard]] static Result<PlanNameTable> build(std::span<const Input> inputs,
                                                   std::uint64_t capacity);

  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  [[nodiscard]] bool empty() const noexcept { return slots_.empty(); }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  // Sum of the distinct keys' byte lengths.
  [[nodiscard]] std::uint64_t key_bytes() const noexcept { return blob_.size(); }

  [[nodiscard]] std::string_view key(std::size_t slot) const noexcept {
    const PlanNameSlot& s = slots_[slot];
    return std::string_view(blob_).substr(s.offset, s.length);
  }
  [[nodiscard]] std::uint32_t value(std::size_t slot) const noexcept { return slots_[slot].value; }

  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key).has_value(); }
  // The slots whose keys start with `prefix` (all of them for an empty prefix).
  [[nodiscard]] PlanNameRange prefix_range(std::string_view prefix) const noexcept;

 private:
  std::string blob_;
  std::vector<PlanNameSlot> slots_;
  std::uint64_t capacity_ = 0;
};

// The sum of the table's key lengths plus `base`; nothing when the sum overflows 64 bits.
[[nodiscard]] std::optional<std::uint64_t> map_key_bytes(const PlanNameTable& names,
                                                         std::uint64_t base) noexcept;

}  // namespace velquarix
