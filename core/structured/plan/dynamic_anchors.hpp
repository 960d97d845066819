#pragma once
// The dynamic-anchor table of a plan: every dynamic anchor of the IR named by a dense name id,
// and per name the resources that declare it with their target nodes, so that a session resolves
// a $dynamicRef at run time by one binary search.
//
// Name ids are dense from 0, in order of first appearance while the resources are walked in
// order and each resource's dynamic anchor run in order; byte-equal names share one id. `entries`
// is sorted by (name id, resource, target), so all entries of a name form one contiguous run and
// (name id, resource) is found by one binary search. Built by `plan_dynamic_anchors` only when
// the IR has a DynamicRef node; otherwise both arrays are empty.

#include <cstdint>
#include <span>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// The name id of an anchor that belongs to no dynamic anchor run.
inline constexpr std::uint32_t kNoDynamicAnchorName = 0xFFFF'FFFF;

struct DynamicAnchorEntry {
  std::uint32_t name_id = 0;
  std::uint32_t resource = 0;  // index into the IR's resource records
  NodeId target = 0;
  friend bool operator==(const DynamicAnchorEntry&, const DynamicAnchorEntry&) = default;
};

struct DynamicAnchorTable {
  // One per IR anchor record: its name id, or kNoDynamicAnchorName. Its length sizes a session's
  // scope binding slots.
  std::vector<std::uint32_t> anchor_name_ids;
  // One per anchor of every dynamic anchor run, ascending by (name id, resource, target).
  std::vector<DynamicAnchorEntry> entries;
};

struct DynamicAnchorPlanning {
  DynamicAnchorTable table;
  // Plan bytes the table costs: 16 per IR anchor record (both arrays are made with room for
  // every anchor).
  std::uint64_t retained_bytes = 0;
};

// Builds the table. Malformed ("invalid structured IR") with the details "dynamic anchor run is
// invalid" and "dynamic anchor name is invalid"; overflows, refused allocations and counts past
// 32 bits are the plan allocation error.
[[nodiscard]] Result<DynamicAnchorPlanning> plan_dynamic_anchors(const SchemaIR& ir);

// The entries of `name_id`, in resource order; empty when it has none.
[[nodiscard]] std::span<const DynamicAnchorEntry> dynamic_anchor_run(
    std::span<const DynamicAnchorEntry> entries, std::uint32_t name_id) noexcept;

// The entry of (name id, resource) with the smallest target, or null.
[[nodiscard]] const DynamicAnchorEntry* find_dynamic_anchor(
    std::span<const DynamicAnchorEntry> entries, std::uint32_t name_id,
    std::uint32_t resource) noexcept;

}  // namespace velquarix
