// The sorted name table of object plans: built once by sorting the keys, read by binary search.

#include "core/structured/plan/plan_name_table.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {

Result<PlanNameTable> PlanNameTable::build(std::span<const Input> inputs, std::uint64_t capacity) {
  PlanNameTable table;
  table.capacity_ = capacity;
  if (inputs.empty()) return table;
  try {
    // Input positions sorted by key, equal keys in input order, so the last of a run is the
    // occurrence whose value stands.
    std::vector<std::size_t> order(inputs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const int by_key = inputs[a].key.compare(inputs[b].key);
      return by_key != 0 ? by_key < 0 : a < b;
    });
    std::uint64_t blob_bytes = 0;
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && inputs[order[i]].key == inputs[order[i + 1]].key) continue;
      const auto sum = checked_add<std::uint64_t>(blob_bytes, inputs[order[i]].key.size());
      if (!sum) return fail(plan_allocation_error());
      blob_bytes = *sum;
      ++distinct;
    }
    if (!try_reserve(table.blob_, blob_bytes) || !try_reserve(table.slots_, distinct)) {
      return fail(plan_allocation_error());
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && inputs[order[i]].key == inputs[order[i + 1]].key) continue;
      const Input& in = inputs[order[i]];
      table.slots_.push_back(
          PlanNameSlot{table.blob_.size(), static_cast<std::uint32_t>(in.key.size()), in.value});
      table.blob_.append(in.key);
    }
  } catch (const std::bad_alloc&) {
    return fail(plan_allocation_error());
  } catch (const std::length_error&) {
    return fail(plan_allocation_error());
  }
  return table;
}

std::optional<std::uint32_t> PlanNameTable::find(std::string_view key) const noexcept {
  std::size_t lo = 0;
  std::size_t hi = slots_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int order = this->key(mid).compare(key);
    if (order == 0) return slots_[mid].value;
    if (order < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

PlanNameRange PlanNameTable::prefix_range(std::string_view prefix) const noexcept {
  // Keys with the prefix follow every key below it and precede every key whose leading bytes
  // compare above it: two partition points over the sorted slots.
  const auto partition = [&](std::size_t lo, auto&& before) {
    std::size_t hi = slots_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(key(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  const std::size_t first = partition(0, [&](std::string_view k) { return k < prefix; });
  const std::size_t last =
      partition(first, [&](std::string_view k) { return k.substr(0, prefix.size()) <= prefix; });
  return PlanNameRange{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

std::optional<std::uint64_t> map_key_bytes(const PlanNameTable& names,
                                           std::uint64_t base) noexcept {
  return checked_add<std::uint64_t>(names.key_bytes(), base);
}

}  // namespace velquarix
