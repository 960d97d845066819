#pragma once
// The one measure of "capacity" that the resource road's byte estimates count.
//
// The estimates charge per unit of capacity, the number of entries a container holds before it
// must grow, so that room reserved but not yet used is paid for:
//   - a growable array: its `capacity()`;
//   - a hash map or set: bucket count times maximum load factor, rounded down. The standard hash
//     containers rehash exactly when an insert would take the size past that figure, so it is the
//     entries held plus the free insert room. A table that has not allocated yet (no entries and
//     only the one built-in bucket a new container starts with) counts 0: its first insert
//     allocates, and the figure then holds. The flat maps (flat_string_map.hpp) follow the same
//     rule with S slots and load bound 1/2: they grow exactly when the size would pass S/2, and
//     hold entry room for exactly S/2 entries, so one unit is one entry plus two 4-byte slots.
// The same function serves the build-bytes estimate of the graph builder and the retained-bytes
// estimate of the finished graph, so the two can never disagree on what a container costs.

#include <cmath>
#include <cstdint>
#include <vector>

namespace velquarix {

template <class T, class A>
[[nodiscard]] std::uint64_t counted_capacity(const std::vector<T, A>& v) noexcept {
  return static_cast<std::uint64_t>(v.capacity());
}

template <class C>
requires requires(const C& c) {
  c.bucket_count();
  c.max_load_factor();
}
[[nodiscard]] std::uint64_t counted_capacity(const C& c) noexcept {
  if (c.empty() && c.bucket_count() <= 1) return 0;
  const double room =
      std::floor(static_cast<double>(c.bucket_count()) * static_cast<double>(c.max_load_factor()));
  return static_cast<std::uint64_t>(room);
}

}  // namespace velquarix
