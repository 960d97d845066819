/*
 * Turns a registry into a resource graph in two phases. prepare_graph_builder sorts the registry's
 * documents into a fixed order, checks the registry's own bytes against the build budget, parses
 * each document within the node and byte budgets still left, and appends it to a fresh builder.
 * build_resource_graph then gives each document a canonical resource and walks its schema
 * locations. It then discovers reference targets, reorders resources by canonical URI while
 * remapping stored ids, resolves references, and assembles the graph. The builder's estimate is
 * charged against `max_build_bytes` between steps, and the first error is returned as is.
 */
#include "core/frontend/resources/graph_construction.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/resources/container_capacity.hpp"
#include "core/frontend/resources/reference_resolution.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/frontend/resources/resource_registration.hpp"
#include "core/frontend/resources/schema_walk.hpp"
#include "core/frontend/uri_reference.hpp"
#include "core/frontend/walk_item.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Marks a remap slot that no resource has been assigned to.
constexpr std::uint32_t kNoResource = std::numeric_limits<std::uint32_t>::max();
// Charges of the resource ordering, per unit of the taken array's capacity, per pair and per
// remap entry; and of the final resource records.
constexpr std::uint64_t kTakenResourceCharge = 136;
constexpr std::uint64_t kResourcePairCharge = 144;
constexpr std::uint64_t kRemapEntryCharge = 4;
constexpr std::uint64_t kFinalResourceCharge = 120;

template <class F>
bool allocating(F&& step) noexcept {
  // Unlike the builder's helper, this catches any exception, so anything thrown by a sort or a
  // shrink reports as a failed step.
  try {
    step();
    return true;
  } catch (...) {
    return false;
  }
}

SharedString share(std::string&& text) {
  // Returns null when the allocation throws; callers turn null into the size error.
  try {
    return std::make_shared<const std::string>(std::move(text));
  } catch (...) {
    return nullptr;
  }
}

// 64-bit overflow-checked products and sums of the charges.
Result<std::uint64_t> product(std::uint64_t unit, std::uint64_t count) {
  // An overflowing product becomes the size error rather than wrapping.
  const auto p = checked_mul(unit, count);
  if (!p) return resource_size_error();
  return *p;
}

Result<void> document_pass(GraphBuilder& builder) {
  const std::size_t count = builder.documents.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Document ids must fit 32 bits.
    if (i > kU32Max) return resource_size_error();
    const auto d = static_cast<std::uint32_t>(i);
    const AstNode root = builder.documents[d].tree.root();
    const SharedString retrieval = builder.documents[d].retrieval_uri;
    auto rules = document_identifier_rules(root);
    if (!rules) return fail(std::move(rules.error()));
    auto id = find_identity_keyword(root, rules->keyword);
    if (!id) return fail(std::move(id.error()));
    // When ref_hides_identifier holds, the identifier is ignored and the document is named only by
    // its retrieval URI, if it has one.
    if (ref_hides_identifier(root, *rules)) id->reset();

    // Starts as the retrieval URI, which may be null; a null canonical URI leaves the resource
    // anonymous.
    SharedString canonical = retrieval;
    if (*id) {
      // A document without retrieval URI resolves against the default base; an identifier that
      // names only that base leaves the document anonymous.
      const std::string_view base = retrieval ? std::string_view(*retrieval) : kDefaultBaseUri;
      SharedString named;
      // Legacy rules resolve the identifier as a plain URI reference. Otherwise
      // resolve_schema_identifier yields a string, which must be wrapped in a shared string.
      if (rules->legacy) {
        auto resolved = resolve_uri_reference(base, **id);
        if (!resolved) return fail(std::move(resolved.error()));
        named = std::move(resolved->uri);
      } else {
        auto uri = resolve_schema_identifier(base, **id);
        if (!uri) return fail(std::move(uri.error()));
        named = share(std::move(*uri));
        if (!named) return resource_size_error();
      }
      // With a retrieval URI, the resolved identifier always becomes the canonical URI. Without
      // one, an identifier resolving exactly to kDefaultBaseUri leaves canonical null.
      if (retrieval || *named != kDefaultBaseUri) canonical = std::move(named);
    }
    auto r = register_canonical_resource(builder, d, canonical);
    if (!r) return fail(std::move(r.error()));
    // When the canonical URI is a different string, the retrieval URI is registered as an alias of
    // the same resource, so both URIs find it.
    if (retrieval && (!canonical || *canonical != *retrieval)) {
      if (auto alias = register_retrieval_alias(builder, retrieval, *r); !alias) return alias;
    }

    // The walk starts at the root, at depth 0, marked as an already-registered resource root and
    // carrying the document's rules.
    WalkItem item;
    item.node = root;
    item.base_uri = canonical;
    item.resource = *r;
    item.depth = 0;
    item.registered_root = true;
    item.rules = *rules;
    WalkList list;
    if (auto pushed = push_walk_item(list, std::move(item)); !pushed) return pushed;
    if (auto walked = walk_schema_locations(builder, d, list); !walked) return walked;
  }
  return {};
}

Result<void> order_resources(GraphBuilder& builder) {
  // The taken array leaves the builder's tally, so its capacity is charged below as an explicit
  // extra.
  std::vector<SchemaResource> taken = take_schema_resources(builder);
  const std::uint64_t n = taken.size();
  std::vector<std::uint32_t> order;
  if (!try_reserve(order, taken.size())) return resource_size_error();
  for (std::size_t i = 0; i < taken.size(); ++i) order.push_back(static_cast<std::uint32_t>(i));
  {
    // For example, 10 resources in an array of capacity 16 add 136×16 + 144×10 = 3616 to the
    // estimate before sorting begins.
    auto a = product(kTakenResourceCharge, taken.capacity());
    if (!a) return fail(std::move(a.error()));
    auto b = product(kResourcePairCharge, n);
    if (!b) return fail(std::move(b.error()));
    const auto extra = checked_add(*a, *b);
    if (!extra) return resource_size_error();
    if (auto charged = charge_build_bytes(builder, *extra); !charged) return charged;
  }
  // Anonymous resources come first, in creation order; named ones follow in ascending URI order.
  // Since canonical URIs are unique, no two named resources compare equal.
  const auto before = [&](std::uint32_t x, std::uint32_t y) {
    const SharedString& ux = taken[x].canonical_uri;
    const SharedString& uy = taken[y].canonical_uri;
    if (!ux || !uy) {
      if (ux || uy) return !ux;  // anonymous first
      return x < y;              // among them creation order
    }
    return std::string_view(*ux) < std::string_view(*uy);  // canonical URIs are unique
  };
  if (!allocating([&] { std::sort(order.begin(), order.end(), before); })) {
    return resource_size_error();
  }

  std::vector<std::uint32_t> remap;
  // `remap` starts with every slot unassigned. Reserving `resources` up front means the pushes
  // below do not reallocate, and the reserved capacity is already counted live at 136 per unit.
  if (!try_resize(remap, taken.size(), kNoResource)) return resource_size_error();
  if (!try_reserve(builder.resources, taken.size())) return resource_size_error();
  {
    // The taken array is not in this extra because the reserved `resources` now carries the
    // 136-per-unit term itself. The pairs are charged again, plus 4 per remap entry.
    auto a = product(kResourcePairCharge, n);
    if (!a) return fail(std::move(a.error()));
    auto b = product(kRemapEntryCharge, n);
    if (!b) return fail(std::move(b.error()));
    const auto extra = checked_add(*a, *b);
    if (!extra) return resource_size_error();
    if (auto charged = charge_build_bytes(builder, *extra); !charged) return charged;
  }
  // For canonical URIs "b", "a" and none at old ids 0, 1 and 2, the order is [2, 1, 0]. That gives
  // remap[2]=0, remap[1]=1 and remap[0]=2. Each push re-adds the resource's per-entry bytes.
  for (const std::uint32_t old_id : order) {
    auto new_id = push_schema_resource(builder, std::move(taken[old_id]));
    if (!new_id) return fail(std::move(new_id.error()));
    remap[old_id] = *new_id;
  }
  const auto rewrite = [&](std::uint32_t& id) -> bool {
    // Rejects ids past the old count and slots never assigned.
    if (id >= remap.size() || remap[id] == kNoResource) return false;
    id = remap[id];
    return true;
  };
  // Locations, anchors and the values of `canonical_index` are the only places this pass rewrites
  // ids, so every one must map to a new resource.
  for (SchemaLocation& l : builder.locations) {
    if (!rewrite(l.resource)) return resource_invariant_error("resource remap is invalid");
  }
  for (GraphAnchor& a : builder.anchors) {
    if (!rewrite(a.resource)) return resource_invariant_error("resource remap is invalid");
  }
  for (auto& entry : builder.canonical_index) {
    if (!rewrite(entry.second)) return resource_invariant_error("resource remap is invalid");
  }
  // Charges again without an extra, so the estimate covers the reordered builder.
  return charge_build_bytes(builder, 0);
}

std::uint64_t optional_length(const SharedString& s) noexcept {
  return s ? s->size() + 16 : 0;
}

// The twelve terms of the finished graph's retained estimate. Each term fits 64 bits: it is a
// part of the build estimate, which has been charged within 64 bits.
Result<std::uint64_t> retained_estimate(const GraphBuilder& b) {
  std::array<std::uint64_t, 12> t{};
  t[0] = 104 * std::uint64_t{b.documents.size()};
  for (const GraphDocument& d : b.documents) {
    t[1] += shared_view(d.text).size() + 16 + optional_length(d.retrieval_uri) + d.ast_bytes +
            50 * counted_capacity(d.pointer_index) + 16;
  }
  t[2] = 120 * std::uint64_t{b.resources.size()};
  for (const SchemaResource& r : b.resources) {
    t[3] +=
        4 * std::uint64_t{r.static_anchors.size()} + 4 * std::uint64_t{r.dynamic_anchors.size()};
    t[3] += 50 * counted_capacity(r.fragment_index) + 16;
    for (const auto& entry : r.fragment_index) t[3] += entry.first.size();
    t[3] += 50 * counted_capacity(r.anchor_index) + 16;
    for (const auto& entry : r.anchor_index) t[3] += shared_view(entry.first).size();
    t[3] += optional_length(r.canonical_uri);
  }
  t[4] = 40 * std::uint64_t{b.locations.size()};
  for (const SchemaLocation& l : b.locations)
    t[5] += l.pointer.size() + optional_length(l.base_uri);
  t[6] = 32 * std::uint64_t{b.anchors.size()};
  for (const GraphAnchor& a : b.anchors) t[7] += shared_view(a.name).size() + 16;
  t[8] = 20 * std::uint64_t{b.resolved_references.size()};
  t[9] = 8 * std::uint64_t{b.locations.size()};
  t[10] = 50 * counted_capacity(b.canonical_index) + 16;
  for (const auto& entry : b.canonical_index) t[11] += shared_view(entry.first).size() + 16;
  return sum_graph_bytes(t);
}

template <class T>
void shrink(std::vector<T>& v) noexcept {
  (void)allocating([&] { v.shrink_to_fit(); });
}

Result<ResourceGraph> assemble(GraphBuilder& builder) {
  // The first charge brings the estimate current. The second adds 120 per resource for the final
  // records, so 1000 resources add 120000.
  if (auto charged = charge_build_bytes(builder, 0); !charged)
    return fail(std::move(charged.error()));
  {
    auto extra = product(kFinalResourceCharge, builder.resources.size());
    if (!extra) return fail(std::move(extra.error()));
    if (auto charged = charge_build_bytes(builder, *extra); !charged) {
      return fail(std::move(charged.error()));
    }
  }
  shrink_anchor_arrays(builder);
  auto estimate = retained_estimate(builder);
  if (!estimate) return fail(std::move(estimate.error()));
  // The graph budget is tested separately from the build budget, against the retained estimate.
  if (*estimate > builder.limits.max_graph_bytes) {
    return resource_limit_error(LimitKind::ResourceGraphBytes, *estimate,
                                builder.limits.max_graph_bytes);
  }
  ResourceGraph graph;
  graph.documents = std::move(builder.documents);
  graph.resources = std::move(builder.resources);
  graph.locations = std::move(builder.locations);
  graph.anchors = std::move(builder.anchors);
  graph.resolved_references = std::move(builder.resolved_references);
  graph.reference_slots = std::move(builder.reference_slots);
  graph.canonical_index = std::move(builder.canonical_index);
  shrink(graph.documents);
  shrink(graph.resources);
  shrink(graph.locations);
  shrink(graph.anchors);
  shrink(graph.resolved_references);
  shrink(graph.reference_slots);
  graph.retained_bytes = *estimate;
  // The reported peak is never below the retained estimate.
  graph.peak_build_bytes = std::max(builder.peak_build_bytes, *estimate);
  // References and `seen_uris` do not go into the graph; they are released here.
  builder.references = {};
  builder.seen_uris = {};
  return graph;
}

}  // namespace

Result<ResourceGraph> build_resource_graph(GraphBuilder builder) {
  // Reference resolution runs after the reorder, so it sees the remapped resource ids.
  if (auto ok = document_pass(builder); !ok) return fail(std::move(ok.error()));
  if (auto ok = discover_reference_targets(builder); !ok) return fail(std::move(ok.error()));
  if (auto ok = order_resources(builder); !ok) return fail(std::move(ok.error()));
  if (auto ok = resolve_references(builder); !ok) return fail(std::move(ok.error()));
  return assemble(builder);
}

Result<GraphBuilder> prepare_graph_builder(ResourceRegistry registry) {
  const ResourceLimits limits = registry.limits;
  std::vector<std::uint32_t> order;
  if (!try_reserve(order, registry.documents.size())) return resource_size_error();
  for (std::size_t i = 0; i < registry.documents.size(); ++i) {
    if (i > kU32Max) return resource_size_error();
    order.push_back(static_cast<std::uint32_t>(i));
  }
  // Documents without a retrieval URI come first, ordered by text and then by registration index;
  // the rest follow in ascending URI order. This makes the parse order independent of registration
  // order, apart from ties.
  const auto before = [&](std::uint32_t x, std::uint32_t y) {
    const RegistryEntry& a = registry.documents[x];
    const RegistryEntry& b = registry.documents[y];
    if (!a.retrieval_uri || !b.retrieval_uri) {
      if (a.retrieval_uri || b.retrieval_uri) return !a.retrieval_uri;
      const int order = shared_view(a.text).compare(shared_view(b.text));
      return order != 0 ? order < 0 : x < y;  // equal texts keep registration order
    }
    return std::string_view(*a.retrieval_uri) < std::string_view(*b.retrieval_uri);
  };
  if (!allocating([&] { std::sort(order.begin(), order.end(), before); })) {
    return resource_size_error();
  }

  auto registry_bytes = registry_build_bytes(registry);
  if (!registry_bytes) return fail(std::move(registry_bytes.error()));
  // The registry's own bytes are tested before any document is parsed.
  if (*registry_bytes > limits.max_build_bytes) {
    return resource_limit_error(LimitKind::ResourceBuildBytes, *registry_bytes,
                                limits.max_build_bytes);
  }

  GraphBuilder builder;
  builder.limits = limits;
  builder.total_uri_bytes = registry.total_uri_bytes;
  if (!try_reserve(builder.documents, order.size())) return resource_size_error();
  std::uint64_t nodes_used = 0;
  std::uint64_t bytes_used = 0;
  for (const std::uint32_t index : order) {
    const RegistryEntry& entry = registry.documents[index];
    // Each budget is the part of its limit still unused, clamped at zero. The byte budget is also
    // capped by the build budget left after the registry's bytes and the AST bytes so far. For
    // example, with a build maximum of 10000, registry bytes of 6000 and 3000 already used, the
    // cap is 1000.
    const std::uint64_t node_budget =
        limits.max_ast_nodes - std::min(nodes_used, limits.max_ast_nodes);
    std::uint64_t byte_budget = limits.max_ast_bytes - std::min(bytes_used, limits.max_ast_bytes);
    const std::uint64_t held = saturating_add(*registry_bytes, bytes_used);
    byte_budget =
        std::min(byte_budget, limits.max_build_bytes - std::min(held, limits.max_build_bytes));
    auto parsed = parse_document(shared_view(entry.text), node_budget, byte_budget);
    if (!parsed) return fail(std::move(parsed.error()));
    nodes_used += parsed->nodes_used;
    bytes_used += parsed->bytes_used;
    GraphDocument document;
    document.tree = std::move(parsed->root);
    // A missing text becomes an empty shared string, so every document holds text.
    document.text = entry.text ? entry.text : share(std::string());
    if (!document.text) return resource_size_error();
    document.retrieval_uri = entry.retrieval_uri;
    document.ast_bytes = parsed->bytes_used;
    auto id = add_graph_document(builder, std::move(document));
    if (!id) return fail(std::move(id.error()));
    if (entry.retrieval_uri) {
      // Only an error stops the loop; a repeated retrieval URI simply returns false.
      auto fresh = insert_seen_uri(builder, entry.retrieval_uri);
      if (!fresh) return fail(std::move(fresh.error()));
    }
  }
  builder.build_bytes = 0;
  // `build_bytes` is reset, and the peak is set to the registry's bytes plus all AST bytes, which
  // were held together while parsing. The charge then stores the real estimate and raises the peak
  // if that is higher.
  builder.peak_build_bytes = saturating_add(*registry_bytes, bytes_used);
  if (auto charged = charge_build_bytes(builder, 0); !charged)
    return fail(std::move(charged.error()));
  return builder;
}

}  // namespace velquarix
