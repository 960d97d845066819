/*
 * Keeps a byte estimate of everything a graph build holds, and keeps it current as entries arrive.
 * Each mutator appends or inserts one entry and adds that entry's own bytes to the matching
 * 128-bit running total in `tally`. When a nested container's capacity changes, the mutator
 * charges the difference between its capacity before and after. `running_build_bytes` combines
 * those totals with the live capacities of the top-level containers. `recompute_build_bytes` sums
 * the same terms from scratch with 64-bit checks, so tests can compare the two.
 * `charge_build_bytes` stores the running estimate, raises the peak and checks the budget;
 * `check_build_headroom` tests a planned charge against the last stored estimate only.
 */
#include "core/frontend/resources/graph_builder.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/frontend/resources/container_capacity.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix {
namespace {

using detail::WideBytes;

// kU32Max bounds entry ids; kU64Max bounds the 128-bit estimate before it is narrowed to 64 bits.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Runs one growth step; false when its allocation is refused. The standard containers leave
// themselves unchanged when a single-element insert throws.
template <class F>
bool allocating(F&& step) noexcept {
  // Only bad_alloc and length_error become false. Because the function is noexcept, any other
  // exception thrown by the step ends in std::terminate.
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Widening before multiplying keeps products such as unit times capacity from wrapping at 64 bits.
WideBytes wide(std::uint64_t v) noexcept {
  return static_cast<WideBytes>(v);
}

// Moves `unit` per unit of capacity from `before` to `after` in a running total. Modular 128-bit
// arithmetic: the total is right again once both halves are applied, whatever their order.
void recharge(WideBytes& total, std::uint64_t unit, std::uint64_t before,
              std::uint64_t after) noexcept {
  // For a map charged 50 per unit that grows from capacity 8 to 16, this adds 800 and then
  // subtracts 400, a net of 400. If the subtraction were applied first, the total could wrap below
  // zero for a moment. The modular arithmetic makes the final value the same either way.
  total += wide(unit) * wide(after);
  total -= wide(unit) * wide(before);
}

WideBytes optional_text_bytes(const SharedString& s) noexcept {
  // An absent string costs 0; a present 10-character string costs 26.
  return s ? wide(s->size()) + 16 : 0;
}

template <class Map>
WideBytes key_bytes(const Map& map) noexcept {
  // Counts only the key lengths, with no fixed amount per key. One branch reads owned std::string
  // keys directly; the other reads shared keys through shared_view.
  WideBytes sum = 0;
  for (const auto& entry : map) {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry.first)>, std::string>) {
      sum += entry.first.size();
    } else {
      sum += shared_view(entry.first).size();
    }
  }
  return sum;
}

WideBytes document_entry_bytes(const GraphDocument& d) noexcept {
  // Computed on the entry already stored in the vector, so any `pointer_index` entries the
  // document arrived with are charged once here. Later insertions are charged through
  // index_owned_key.
  return wide(shared_view(d.text).size()) + 16 + optional_text_bytes(d.retrieval_uri) +
         wide(d.ast_bytes) + wide(50) * counted_capacity(d.pointer_index) + 16 +
         key_bytes(d.pointer_index);
}

WideBytes resource_entry_bytes(const SchemaResource& r) noexcept {
  // The anchor arrays are charged by capacity rather than size, so later growth can be charged as
  // a capacity difference with recharge.
  return wide(4) * counted_capacity(r.static_anchors) +
         wide(4) * counted_capacity(r.dynamic_anchors) +
         wide(50) * counted_capacity(r.fragment_index) + 16 + key_bytes(r.fragment_index) +
         wide(50) * counted_capacity(r.anchor_index) + 16 + key_bytes(r.anchor_index) +
         optional_text_bytes(r.canonical_uri);
}

WideBytes location_entry_bytes(const SchemaLocation& l) noexcept {
  return wide(l.pointer.size()) + optional_text_bytes(l.base_uri);
}

WideBytes anchor_entry_bytes(const GraphAnchor& a) noexcept {
  return wide(shared_view(a.name).size()) + 16;
}

WideBytes reference_entry_bytes(const ReferenceOccurrence& r) noexcept {
  return wide(r.text.size()) + 16 + optional_text_bytes(r.base_uri);
}

// Appends to a top-level array (whose capacity is read live) and returns the new entry's id.
template <class T>
Result<std::uint32_t> append_entry(std::vector<T>& v, T&& value) {
  // The id is the size before the push. The capacity of the top-level vector is not added to any
  // tally, because running_build_bytes reads it live at every charge.
  const std::uint64_t id = v.size();
  if (id > kU32Max) return resource_size_error();
  // A refused push returns the size error, and the caller adds nothing to the tally.
  if (!allocating([&] { v.push_back(std::move(value)); })) return resource_size_error();
  return static_cast<std::uint32_t>(id);
}

// Inserts an owned-string key into a map charged 50 per unit of capacity plus its key lengths.
// One probe: a key already present leaves the map as it was (no rehash) and returns false.
Result<bool> index_owned_key(OwnedStringMap<std::uint32_t>& map, WideBytes& total,
                             std::string_view key, std::uint32_t value) {
  // Capacity is read before and after because an emplace may rehash. The difference is recharged
  // whether or not a key was inserted, so any change in capacity is always counted.
  const std::uint64_t before = counted_capacity(map);
  bool inserted = false;
  if (!allocating([&] { inserted = map.emplace(key, value).second; })) {
    return resource_size_error();
  }
  recharge(total, 50, before, counted_capacity(map));
  // A key's length is charged only when it was newly stored; a duplicate returns false and adds no
  // key bytes.
  if (inserted) total += key.size();
  return inserted;
}

}  // namespace

Result<std::uint32_t> add_graph_document(GraphBuilder& builder, GraphDocument document) {
  // On success the bytes are read from `documents.back()`, because `document` has been moved from.
  // On failure the error returns with the tally untouched.
  auto id = append_entry(builder.documents, std::move(document));
  if (!id) return id;
  builder.tally.documents += document_entry_bytes(builder.documents.back());
  return id;
}

Result<std::uint32_t> push_schema_resource(GraphBuilder& builder, SchemaResource resource) {
  auto id = append_entry(builder.resources, std::move(resource));
  if (!id) return id;
  builder.tally.resources += resource_entry_bytes(builder.resources.back());
  return id;
}

std::vector<SchemaResource> take_schema_resources(GraphBuilder& builder) noexcept {
  // The resources total drops to zero together with the taken entries. Each resource's bytes are
  // charged again when it comes back through push_schema_resource.
  builder.tally.resources = 0;
  return std::exchange(builder.resources, {});
}

Result<bool> index_document_pointer(GraphBuilder& builder, std::uint32_t document,
                                    std::string_view pointer, std::uint32_t location) {
  // The id is checked against the current size before indexing.
  if (document >= builder.documents.size()) {
    return resource_invariant_error("document ID is invalid");
  }
  // Pointer-index growth goes into `tally.documents`, the same total that document_entry_bytes
  // feeds, so recompute finds it under the document.
  return index_owned_key(builder.documents[document].pointer_index, builder.tally.documents,
                         pointer, location);
}

Result<bool> index_resource_fragment(GraphBuilder& builder, std::uint32_t resource,
                                     std::string_view relative_pointer, std::uint32_t location) {
  if (resource >= builder.resources.size()) {
    return resource_invariant_error("resource ID is invalid");
  }
  return index_owned_key(builder.resources[resource].fragment_index, builder.tally.resources,
                         relative_pointer, location);
}

Result<std::uint32_t> append_schema_location(GraphBuilder& builder, SchemaLocation location) {
  // The bytes are measured before `location` is moved, and they are added only when the append
  // succeeded.
  const WideBytes bytes = location_entry_bytes(location);
  auto id = append_entry(builder.locations, std::move(location));
  if (id) builder.tally.locations += bytes;
  return id;
}

Result<std::uint32_t> append_reference_occurrence(GraphBuilder& builder,
                                                  ReferenceOccurrence occurrence) {
  const WideBytes bytes = reference_entry_bytes(occurrence);
  auto id = append_entry(builder.references, std::move(occurrence));
  if (id) builder.tally.references += bytes;
  return id;
}

Result<std::uint32_t> append_resolved_reference(GraphBuilder& builder,
                                                const ResolvedReference& reference) {
  // Resolved references carry no per-entry bytes; only their 20 per unit of capacity counts, and
  // that is read live. The copy exists because append_entry takes an rvalue.
  ResolvedReference copy = reference;
  return append_entry(builder.resolved_references, std::move(copy));
}

Result<std::uint32_t> append_graph_anchor(GraphBuilder& builder, GraphAnchor anchor) {
  if (anchor.resource >= builder.resources.size()) {
    return resource_invariant_error("resource ID is invalid");
  }
  // This reference into `resources` stays valid while `anchors` grows, because that is a different
  // vector.
  SchemaResource& resource = builder.resources[anchor.resource];
  // The name and the dynamic flag are kept in locals because `anchor` is moved into the array
  // below. The name then becomes the `anchor_index` key.
  const SharedString name = anchor.name;
  const bool is_dynamic = anchor.is_dynamic;
  const WideBytes bytes = anchor_entry_bytes(anchor);
  auto id = append_entry(builder.anchors, std::move(anchor));
  if (!id) return id;
  // The anchor's own bytes go to `tally.anchors`. Its array slot and its index entry are charged
  // to `tally.resources`, which is where recompute counts them.
  builder.tally.anchors += bytes;

  std::vector<std::uint32_t>& list =
      is_dynamic ? resource.dynamic_anchors : resource.static_anchors;
  const std::uint64_t list_before = counted_capacity(list);
  if (!allocating([&] { list.push_back(*id); })) return resource_size_error();
  // At 4 per unit, an array that grows from capacity 4 to 8 adds 16.
  recharge(builder.tally.resources, 4, list_before, counted_capacity(list));

  const std::uint64_t index_before = counted_capacity(resource.anchor_index);
  bool inserted = false;
  // If this emplace is refused, the anchor and its array slot are already appended and charged.
  if (!allocating([&] { inserted = resource.anchor_index.emplace(name, *id).second; })) {
    return resource_size_error();
  }
  recharge(builder.tally.resources, 50, index_before, counted_capacity(resource.anchor_index));
  // A name already present keeps its earlier id, and its length is not charged twice.
  if (inserted) builder.tally.resources += shared_view(name).size();
  return id;
}

Result<bool> index_canonical_uri(GraphBuilder& builder, SharedString uri, std::uint32_t resource) {
  // The lookup runs first, so a duplicate returns false without moving `uri` or allocating. The
  // key length is captured before the move.
  if (builder.canonical_index.contains(shared_view(uri))) return false;
  const std::uint64_t key_length = shared_view(uri).size();
  if (!allocating([&] { builder.canonical_index.emplace(std::move(uri), resource); })) {
    return resource_size_error();
  }
  // Each key costs its length plus 16. The map's 50-per-capacity term is read live, so no recharge
  // is needed here.
  builder.tally.canonical_keys += wide(key_length) + 16;
  return true;
}

Result<bool> insert_seen_uri(GraphBuilder& builder, SharedString uri) {
  if (builder.seen_uris.contains(shared_view(uri))) return false;
  const std::uint64_t key_length = shared_view(uri).size();
  if (!allocating([&] { builder.seen_uris.insert(std::move(uri)); })) {
    return resource_size_error();
  }
  builder.tally.seen_keys += wide(key_length) + 16;
  return true;
}

void shrink_anchor_arrays(GraphBuilder& builder) noexcept {
  for (SchemaResource& resource : builder.resources) {
    for (auto* list : {&resource.static_anchors, &resource.dynamic_anchors}) {
      // Capacity is re-read after the shrink, because shrink_to_fit may keep the array as it was.
      const std::uint64_t before = counted_capacity(*list);
      // A refused shrink keeps the larger array, which the estimate then still counts.
      (void)allocating([&] { list->shrink_to_fit(); });
      recharge(builder.tally.resources, 4, before, counted_capacity(*list));
    }
  }
}

Result<std::uint64_t> running_build_bytes(const GraphBuilder& b) {
  const detail::BuildByteTally& t = b.tally;
  // The per-entry totals are exact modular values. Only the capacities of the top-level containers
  // are read here, so the cost does not depend on the number of entries.
  const WideBytes sum = wide(104) * counted_capacity(b.documents) + t.documents +
                        wide(136) * counted_capacity(b.resources) + t.resources +
                        wide(40) * counted_capacity(b.locations) + t.locations +
                        wide(32) * counted_capacity(b.anchors) + t.anchors +
                        wide(40) * counted_capacity(b.references) + t.references +
                        wide(20) * counted_capacity(b.resolved_references) +
                        wide(8) * counted_capacity(b.reference_slots) +
                        wide(50) * counted_capacity(b.canonical_index) + 16 + t.canonical_keys +
                        wide(34) * counted_capacity(b.seen_uris) + 16 + t.seen_keys;
  // Only the full sum is tested. Since every term is non-negative, it exceeds 64 bits exactly when
  // some 64-bit partial sum would.
  if (sum > wide(kU64Max)) return resource_size_error();
  return static_cast<std::uint64_t>(sum);
}

namespace {

// An overflow-checked 64-bit running sum: the literal form of the estimate.
class CheckedSum {
 public:
  // A failed add leaves `sum_` unchanged but clears `ok_`. From then on, result() fails no matter
  // what later adds do.
  void add(std::uint64_t v) noexcept {
    const auto next = checked_add(sum_, v);
    if (next) {
      sum_ = *next;
    } else {
      ok_ = false;
    }
  }
  // An overflowing product counts as an overflow of the sum.
  void times(std::uint64_t unit, std::uint64_t count) noexcept {
    const auto product = checked_mul(unit, count);
    if (product) {
      add(*product);
    } else {
      ok_ = false;
    }
  }
  void optional_text(const SharedString& s) noexcept {
    if (s) {
      add(s->size());
      add(16);
    }
  }
  // [[nodiscard]] because the only way to learn of an overflow is to read this result.
  [[nodiscard]] Result<std::uint64_t> result() const {
    if (!ok_) return resource_size_error();
    return sum_;
  }

 private:
  std::uint64_t sum_ = 0;
  bool ok_ = true;
};

}  // namespace

Result<std::uint64_t> recompute_build_bytes(const GraphBuilder& b) {
  // Visits every entry, so its cost is linear in the builder's contents. It checks each partial
  // sum at 64 bits and therefore fails in the same cases as running_build_bytes.
  CheckedSum s;
  s.times(104, counted_capacity(b.documents));
  for (const GraphDocument& d : b.documents) {
    s.add(shared_view(d.text).size());
    s.add(16);
    s.optional_text(d.retrieval_uri);
    s.add(d.ast_bytes);
    s.times(50, counted_capacity(d.pointer_index));
    s.add(16);
    // Owned-string keys are measured with size(); shared keys (`anchor_index`, `canonical_index`,
    // `seen_uris`) are measured through shared_view.
    for (const auto& [key, id] : d.pointer_index) s.add(key.size());
  }
  s.times(136, counted_capacity(b.resources));
  for (const SchemaResource& r : b.resources) {
    s.times(4, counted_capacity(r.static_anchors));
    s.times(4, counted_capacity(r.dynamic_anchors));
    s.times(50, counted_capacity(r.fragment_index));
    s.add(16);
    for (const auto& [key, id] : r.fragment_index) s.add(key.size());
    s.times(50, counted_capacity(r.anchor_index));
    s.add(16);
    for (const auto& [key, id] : r.anchor_index) s.add(shared_view(key).size());
    s.optional_text(r.canonical_uri);
  }
  s.times(40, counted_capacity(b.locations));
  for (const SchemaLocation& l : b.locations) {
    s.add(l.pointer.size());
    s.optional_text(l.base_uri);
  }
  s.times(32, counted_capacity(b.anchors));
  for (const GraphAnchor& a : b.anchors) {
    s.add(shared_view(a.name).size());
    s.add(16);
  }
  s.times(40, counted_capacity(b.references));
  for (const ReferenceOccurrence& r : b.references) {
    s.add(r.text.size());
    s.add(16);
    s.optional_text(r.base_uri);
  }
  s.times(20, counted_capacity(b.resolved_references));
  s.times(8, counted_capacity(b.reference_slots));
  s.times(50, counted_capacity(b.canonical_index));
  s.add(16);
  for (const auto& [key, id] : b.canonical_index) {
    s.add(shared_view(key).size());
    s.add(16);
  }
  s.times(34, counted_capacity(b.seen_uris));
  s.add(16);
  for (const SharedString& key : b.seen_uris) {
    s.add(shared_view(key).size());
    s.add(16);
  }
  return s.result();
}

Result<void> charge_build_bytes(GraphBuilder& builder, std::uint64_t extra) {
  // An error from the estimate or from adding `extra` returns before `build_bytes` or the peak
  // changes.
  const auto estimate = running_build_bytes(builder);
  if (!estimate) return fail(std::move(estimate.error()));
  const auto total = checked_add(*estimate, extra);
  if (!total) return resource_size_error();
  // `build_bytes` stores the estimate without `extra`, while the peak and the budget test include
  // it. For example, with an estimate of 900, extra 200 and a maximum of 1000, `build_bytes`
  // becomes 900, the peak rises to 1100, and the call fails with 1100 observed.
  builder.build_bytes = *estimate;
  if (*total > builder.peak_build_bytes) builder.peak_build_bytes = *total;
  if (*total > builder.limits.max_build_bytes) {
    return resource_limit_error(LimitKind::ResourceBuildBytes, *total,
                                builder.limits.max_build_bytes);
  }
  return {};
}

Result<void> check_build_headroom(const GraphBuilder& builder, std::uint64_t charge) {
  // Uses the stored `build_bytes`, so growth since the last charge is not seen. With 960 stored, a
  // location charge of 40 plus pointer lengths 10 gives 1010, which fails against a maximum of
  // 1000.
  const auto total = checked_add(builder.build_bytes, charge);
  if (!total) return resource_size_error();
  if (*total > builder.limits.max_build_bytes) {
    return resource_limit_error(LimitKind::ResourceBuildBytes, *total,
                                builder.limits.max_build_bytes);
  }
  return {};
}

Result<std::uint64_t> sum_graph_bytes(const std::array<std::uint64_t, 12>& terms) {
  CheckedSum s;
  // Each term goes through the checked sum, so an overflow anywhere among the twelve terms yields
  // the size error.
  for (const std::uint64_t term : terms) s.add(term);
  return s.result();
}

}  // namespace velquarix
