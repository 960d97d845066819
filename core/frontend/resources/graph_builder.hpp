#pragma once
// The working state of one resource-graph build, and the estimate of every byte it holds.
//
// The build must stay within `max_build_bytes` at every step, so after each change the builder's
// estimate E is brought up to date and checked (`charge_build_bytes`). E is a fixed sum over
// everything the builder holds ("capacity" is `counted_capacity`, container_capacity.hpp):
//   documents   104 per unit of capacity; per document: text length + 16, retrieval URI length
//               + 16 when present, `ast_bytes`, 50 per unit of `pointer_index` capacity + 16, and
//               the lengths of its `pointer_index` keys;
//   resources   136 per unit of capacity; per resource: 4 per unit of capacity of each anchor
//               array, 50 per unit of `fragment_index` capacity + 16 plus the lengths of its keys,
//               50 per unit of `anchor_index` capacity + 16 plus the lengths of its keys,
//               canonical URI length + 16 when present;
//   locations   40 per unit of capacity; per location: pointer length, base URI length + 16 when
//               present;
//   anchors     32 per unit of capacity; per anchor: name length + 16;
//   references  40 per unit of capacity; per occurrence: text length + 16, base URI length + 16
//               when present;
//   resolved_references 20 per unit of capacity; reference_slots 8 per unit of capacity;
//   canonical_index 50 per unit of capacity + 16; per key: its length + 16;
//   seen_uris   34 per unit of capacity + 16; per key: its length + 16.
//
// Recomputing that sum after every change would be quadratic (10^5 locations, each followed by a
// sum over all of them). Instead the builder keeps a running total of every per-entry term, and
// reads the capacities of its top-level containers when it charges, so a charge costs O(1) and
// equals the sum above exactly. The running totals are 128-bit: a true sum past 64 bits fails as
// an overflow, exactly as an overflow-checked 64-bit summation of the same terms would.
//
// The rule that keeps the totals right: entries that carry per-entry bytes enter the builder only
// through the functions below (documents, resources, locations, anchors, reference occurrences,
// `pointer_index`, `fragment_index`, `canonical_index`, `seen_uris` entries). Containers without
// per-entry bytes (`resolved_references`, `reference_slots`) and the capacity of every top-level
// array may be changed directly, and so may fields that no term reads: ids (the remap of resource
// ids, `root_location`), the counters, and the values of the maps. `recompute_build_bytes` sums the
// terms from scratch, for tests that check this rule.
//
// Every failure is stage L1: budgets "schema resource limit exceeded" with their `LimitKind`;
// overflow, ids past 32 bits and refused allocations "schema resource size overflow or allocation
// failure" without a limit. A failure leaves the builder unusable; callers drop the build.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/resource_graph.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "core/frontend/resources/shared_string.hpp"

namespace velquarix {

namespace detail {

using WideBytes = unsigned __int128;

// Running totals of the per-entry terms of the build estimate (the parts of each term that are not
// a top-level container's capacity).
struct BuildByteTally {
  WideBytes documents = 0;       // per document, with its `pointer_index`
  WideBytes resources = 0;       // per resource, with its anchor arrays and maps
  WideBytes locations = 0;       // per location
  WideBytes anchors = 0;         // per anchor
  WideBytes references = 0;      // per reference occurrence
  WideBytes canonical_keys = 0;  // per `canonical_index` key
  WideBytes seen_keys = 0;       // per `seen_uris` key
};

}  // namespace detail

struct GraphBuilder {
  std::vector<GraphDocument> documents;
  // During the build each resource's anchor arrays are growable; final assembly shrinks them.
  std::vector<SchemaResource> resources;
  std::vector<SchemaLocation> locations;
  std::vector<GraphAnchor> anchors;
  std::vector<ReferenceOccurrence> references;
  std::vector<ResolvedReference> resolved_references;
  std::vector<ReferenceSlots> reference_slots;
  SharedStringMap<std::uint32_t> canonical_index;
  // Every URI already counted against `max_total_uri_bytes`.
  SharedStringSet seen_uris;
  ResourceLimits limits;
  // The last build-bytes estimate stored by `charge_build_bytes`.
  std::uint64_t build_bytes = 0;
  std::uint64_t peak_build_bytes = 0;
  std::uint64_t total_uri_bytes = 0;
  // The shared ResolutionWork counter of the walk and the resolution pass.
  std::uint64_t resolution_work = 0;

  detail::BuildByteTally tally;
};

// Fixed charges of the quick checks that precede a growth, so that it is refused before it
// allocates; the full estimate follows the append.
inline constexpr std::uint64_t kResourceQuickCharge = 136;  // one resource
inline constexpr std::uint64_t kAnchorQuickCharge = 32;     // + name length
inline constexpr std::uint64_t kLocationQuickCharge = 40;   // + both pointer lengths
inline constexpr std::uint64_t kReferenceQuickCharge = 40;  // + text length
inline constexpr std::uint64_t kFragmentQuickCharge = 24;   // + fragment length

// --- Changes that carry per-entry bytes -------------------------------------------------------

// Appends a document (its `pointer_index` may already hold entries); returns its id.
[[nodiscard]] Result<std::uint32_t> add_graph_document(GraphBuilder& builder,
                                                       GraphDocument document);

// Appends a resource; returns its id. Its maps and arrays may already hold entries.
[[nodiscard]] Result<std::uint32_t> push_schema_resource(GraphBuilder& builder,
                                                         SchemaResource resource);

// Takes every resource out of the builder (for reordering), leaving `resources` empty with no
// capacity. Put them back with `push_schema_resource`.
[[nodiscard]] std::vector<SchemaResource> take_schema_resources(GraphBuilder& builder) noexcept;

// Enters pointer -> location into the document's `pointer_index`. Returns false, changing
// nothing, when the pointer is there already; Malformed "document ID is invalid" for an unknown
// document.
[[nodiscard]] Result<bool> index_document_pointer(GraphBuilder& builder, std::uint32_t document,
                                                  std::string_view pointer, std::uint32_t location);

// Enters relative pointer -> location into the resource's `fragment_index`. Returns false,
// changing nothing, when it is there already; Malformed "resource ID is invalid" for an unknown
// resource.
[[nodiscard]] Result<bool> index_resource_fragment(GraphBuilder& builder, std::uint32_t resource,
                                                   std::string_view relative_pointer,
                                                   std::uint32_t location);

// Appends a location; returns its id.
[[nodiscard]] Result<std::uint32_t> append_schema_location(GraphBuilder& builder,
                                                           SchemaLocation location);

// Appends a reference occurrence; returns its index.
[[nodiscard]] Result<std::uint32_t> append_reference_occurrence(GraphBuilder& builder,
                                                                ReferenceOccurrence occurrence);

// Appends a resolved reference; returns its id.
[[nodiscard]] Result<std::uint32_t> append_resolved_reference(GraphBuilder& builder,
                                                              const ResolvedReference& reference);

// Appends an anchor, adds its id to its resource's static or dynamic array and enters its name
// into the resource's `anchor_index` (the two share the name). The caller has checked the name
// and the budgets (`register_anchor`); Malformed "resource ID is invalid" for an unknown resource.
[[nodiscard]] Result<std::uint32_t> append_graph_anchor(GraphBuilder& builder, GraphAnchor anchor);

// Enters uri -> resource into `canonical_index`, replacing nothing: returns false when the URI is
// there already.
[[nodiscard]] Result<bool> index_canonical_uri(GraphBuilder& builder, SharedString uri,
                                               std::uint32_t resource);

// Inserts a URI into `seen_uris`; returns whether it was new.
[[nodiscard]] Result<bool> insert_seen_uri(GraphBuilder& builder, SharedString uri);

// Turns every resource's anchor arrays into exact-size arrays (final assembly).
void shrink_anchor_arrays(GraphBuilder& builder) noexcept;

// --- Accounting -------------------------------------------------------------------------------

// Brings the estimate E up to date, stores it in `build_bytes`, raises `peak_build_bytes` to
// E + extra, and fails with ResourceBuildBytes (observed E + extra) when that exceeds
// `max_build_bytes`; the peak is raised even then. An overflow fails and changes nothing.
[[nodiscard]] Result<void> charge_build_bytes(GraphBuilder& builder, std::uint64_t extra);

// The quick check before a growth: `build_bytes` + charge against `max_build_bytes`
// (ResourceBuildBytes, observed the sum; an overflowing sum fails with the size message).
[[nodiscard]] Result<void> check_build_headroom(const GraphBuilder& builder, std::uint64_t charge);

// The estimate E from the running totals, in O(1).
[[nodiscard]] Result<std::uint64_t> running_build_bytes(const GraphBuilder& builder);

// The estimate E summed from scratch over every entry, with 64-bit overflow checks; equal to
// `running_build_bytes` whenever the rule above has been kept.
[[nodiscard]] Result<std::uint64_t> recompute_build_bytes(const GraphBuilder& builder);

// The sum of the twelve terms of the finished graph's retained-bytes estimate, or the size error
// when it overflows 64 bits.
[[nodiscard]] Result<std::uint64_t> sum_graph_bytes(const std::array<std::uint64_t, 12>& terms);

}  // namespace velquarix
