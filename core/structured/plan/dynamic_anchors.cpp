// plan_dynamic_anchors: one pass over the resources' dynamic anchor runs, names interned through
// a transient hash index (never a scan of the names seen so far), then one sort.

#include "core/structured/plan/dynamic_anchors.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "core/ir/run_range.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/flat_string_map.hpp"
#include "core/structured/plan/plan_build_context.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Both arrays are made with room for every anchor record: 4 bytes of name id, 12 of entry.
constexpr std::uint64_t kBytesPerAnchor = 16;

bool entry_less(const DynamicAnchorEntry& a, const DynamicAnchorEntry& b) noexcept {
  return std::tie(a.name_id, a.resource, a.target) < std::tie(b.name_id, b.resource, b.target);
}

// Room for one more entry. Runs of different resources may overlap, so the anchor count is the
// usual bound, not a guaranteed one.
bool make_room(std::vector<DynamicAnchorEntry>& entries) noexcept {
  if (entries.size() < entries.capacity()) return true;
  return try_reserve(entries, std::max<std::size_t>(8, entries.size() * 2));
}

}  // namespace

Result<DynamicAnchorPlanning> plan_dynamic_anchors(const SchemaIR& ir) {
  const std::uint64_t anchor_count = ir.anchors.size();
  const auto retained = checked_mul(kBytesPerAnchor, anchor_count);
  if (!retained) return fail(plan_allocation_error());
  DynamicAnchorPlanning out;
  DynamicAnchorTable& table = out.table;
  if (!try_resize(table.anchor_name_ids, ir.anchors.size(), kNoDynamicAnchorName) ||
      !try_reserve(table.entries, ir.anchors.size())) {
    return fail(plan_allocation_error());
  }
  // Name bytes to name id; the keys view the IR's blob, which outlives the call.
  FlatStringMap<std::string_view, std::uint32_t> names;
  for (std::size_t i = 0; i < ir.resources.size(); ++i) {
    if (i > kU32Max) return fail(plan_allocation_error());
    const Run run = ir.resources[i].dynamic_anchors;
    if (!run_in_range(run, ir.anchors.size())) {
      return fail(malformed_structured_ir("dynamic anchor run is invalid"));
    }
    for (std::uint32_t k = 0; k < run.count; ++k) {
      const std::size_t at = std::size_t{run.start} + k;
      const IrAnchor& anchor = ir.anchors[at];
      const auto name = ir.str_at(anchor.name);
      if (!name) return fail(malformed_structured_ir("dynamic anchor name is invalid"));
      std::uint32_t id = 0;
      if (const auto found = names.find(*name); found != names.end()) {
        id = found->second;
      } else {
        if (names.size() > kU32Max) return fail(plan_allocation_error());
        id = static_cast<std::uint32_t>(names.size());
        try {
          names.emplace(*name, id);
        } catch (const std::bad_alloc&) {
          return fail(plan_allocation_error());
        } catch (const std::length_error&) {
          return fail(plan_allocation_error());
        }
      }
      if (!make_room(table.entries)) return fail(plan_allocation_error());
      table.anchor_name_ids[at] = id;
      table.entries.push_back({id, static_cast<std::uint32_t>(i), anchor.target});
    }
  }
  std::sort(table.entries.begin(), table.entries.end(), entry_less);
  out.retained_bytes = *retained;
  return out;
}

std::span<const DynamicAnchorEntry> dynamic_anchor_run(std::span<const DynamicAnchorEntry> entries,
                                                       std::uint32_t name_id) noexcept {
  const auto first =
      std::partition_point(entries.begin(), entries.end(),
                           [name_id](const DynamicAnchorEntry& e) { return e.name_id < name_id; });
  const auto last =
      std::partition_point(first, entries.end(),
                           [name_id](const DynamicAnchorEntry& e) { return e.name_id == name_id; });
  return {first, last};
}

const DynamicAnchorEntry* find_dynamic_anchor(std::span<const DynamicAnchorEntry> entries,
                                              std::uint32_t name_id,
                                              std::uint32_t resource) noexcept {
  const auto it = std::partition_point(
      entries.begin(), entries.end(), [name_id, resource](const DynamicAnchorEntry& e) {
        return std::tie(e.name_id, e.resource) < std::tie(name_id, resource);
      });
  if (it == entries.end() || it->name_id != name_id || it->resource != resource) return nullptr;
  return &*it;
}

}  // namespace velquarix
