/*
 * Grows the resource graph held in a GraphBuilder: schema resources under canonical URIs,
 * retrieval aliases, and anchors that must be plain names. Each function checks counts, duplicates
 * and byte budgets before it changes the builder, reserves room with check_build_headroom, and
 * appends through the builder's push and index functions. It then calls charge_build_bytes with no
 * extra, which charges the whole estimate. Canonical URIs and retrieval aliases share
 * `canonical_index`, so an alias can never take a URI that already names a different resource.
 */
#include "core/frontend/resources/resource_registration.hpp"

#include <limits>
#include <utility>

#include "core/frontend/resources/resource_errors.hpp"
#include "core/primitives/checked_math.hpp"

namespace velquarix {
namespace {

// Resource and anchor ids are 32-bit, so a count past this value cannot become the next id.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool is_ascii_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Every refusal here is a stage L1 error that carries the offending text as its observed value.
std::unexpected<EngineError> refusal(ErrorCode code, std::string_view message,
                                     std::string_view observed) {
  return fail(EngineError::make(code, Stage::L1, message).with_observed(observed));
}

}  // namespace

// The first byte is checked on its own because digits and punctuation are allowed only after it.
// For example, "a1.b" passes, while "1a" and "" fail.
bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || !is_ascii_letter(name.front())) return false;
  for (const char c : name.substr(1)) {
    const bool ok = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::uint32_t> register_canonical_resource(GraphBuilder& builder, std::uint32_t document,
                                                  SharedString canonical_uri) {
  const ResourceLimits& limits = builder.limits;
  const std::uint64_t n = builder.resources.size();
  // `n` is the current count, so the new resource would be number n + 1. That is the observed
  // value, saturated so it cannot wrap.
  if (n >= limits.max_resources) {
    return resource_limit_error(LimitKind::ResourceCount, saturating_add<std::uint64_t>(n, 1),
                                limits.max_resources);
  }
  // `n` becomes the new resource's id, so it must fit in 32 bits.
  if (n > kU32Max) return resource_size_error();

  if (canonical_uri) {
    const std::string_view uri = *canonical_uri;
    // The duplicate test comes before the length tests, so a repeated URI is reported as
    // DuplicateResource even when it is also too long.
    if (builder.canonical_index.contains(uri)) {
      return refusal(ErrorCode::DuplicateResource, "duplicate canonical schema-resource URI", uri);
    }
    if (uri.size() > limits.max_uri_bytes) {
      return resource_limit_error(LimitKind::UriBytes, uri.size(), limits.max_uri_bytes);
    }
    // `*fresh` is true only for a URI not seen before, so the same URI met again adds nothing to
    // the URI total.
    auto fresh = insert_seen_uri(builder, canonical_uri);
    if (!fresh) return fail(std::move(fresh.error()));
    if (*fresh) {
      const auto total = checked_add<std::uint64_t>(builder.total_uri_bytes, uri.size());
      if (!total) return resource_size_error();
      builder.total_uri_bytes = *total;
      if (*total > limits.max_total_uri_bytes) {
        return resource_limit_error(LimitKind::UriBytes, *total, limits.max_total_uri_bytes);
      }
    }
    // The URI is indexed under `n`, the resource count before the append, which is the id the new
    // resource takes.
    auto indexed = index_canonical_uri(builder, canonical_uri, static_cast<std::uint32_t>(n));
    if (!indexed) return fail(std::move(indexed.error()));
  }

  if (auto room = check_build_headroom(builder, kResourceQuickCharge); !room)
    return fail(std::move(room.error()));
  SchemaResource resource;
  resource.canonical_uri = std::move(canonical_uri);
  resource.document = document;
  // Zero is a placeholder until the walk registers the position with an empty relative pointer,
  // which then overwrites `root_location`.
  resource.root_location = 0;
  auto id = push_schema_resource(builder, std::move(resource));
  if (!id) return id;
  // The extra is zero because the appended record is already part of the builder's estimate, and
  // this call charges that estimate in full.
  if (auto charged = charge_build_bytes(builder, 0); !charged)
    return fail(std::move(charged.error()));
  return id;
}

Result<void> register_retrieval_alias(GraphBuilder& builder, SharedString uri,
                                      std::uint32_t resource) {
  // A URI that already names this same resource is accepted without change. Registering the same
  // alias twice is therefore harmless.
  const auto found = builder.canonical_index.find(shared_view(uri));
  if (found != builder.canonical_index.end()) {
    if (found->second == resource) return {};
    return refusal(ErrorCode::DuplicateResource,
                   "retrieval URI collides with another schema resource", shared_view(uri));
  }
  // Aliases and canonical URIs go into the same index, so a later canonical registration of this
  // URI fails as a duplicate.
  auto indexed = index_canonical_uri(builder, std::move(uri), resource);
  if (!indexed) return fail(std::move(indexed.error()));
  return charge_build_bytes(builder, 0);
}

Result<void> register_anchor(GraphBuilder& builder, std::uint32_t resource, std::uint32_t location,
                             std::string_view name, bool is_dynamic) {
  const ResourceLimits& limits = builder.limits;
  if (!is_plain_name(name)) {
    return refusal(ErrorCode::Malformed, "invalid schema anchor name", name);
  }
  if (resource >= builder.resources.size()) {
    return resource_invariant_error("resource ID is invalid");
  }
  const SchemaResource& owner = builder.resources[resource];
  // Static and dynamic anchors count against one shared per-resource limit.
  const std::uint64_t k = owner.static_anchors.size() + owner.dynamic_anchors.size();
  if (k >= limits.max_anchors_per_resource) {
    return resource_limit_error(LimitKind::AnchorCount, saturating_add<std::uint64_t>(k, 1),
                                limits.max_anchors_per_resource);
  }
  const std::uint64_t a = builder.anchors.size();
  if (a >= limits.max_total_anchors) {
    return resource_limit_error(LimitKind::AnchorCount, saturating_add<std::uint64_t>(a, 1),
                                limits.max_total_anchors);
  }
  // `anchor_index` holds both kinds, so a name used once as static and once as dynamic in the same
  // resource is refused.
  if (owner.anchor_index.contains(name)) {
    return refusal(ErrorCode::DuplicateAnchor, "duplicate static or dynamic anchor in one resource",
                   name);
  }
  // The charge is 32 plus the name's length. For example, the anchor "item" is checked against a
  // charge of 36 bytes.
  const auto charge = checked_add<std::uint64_t>(kAnchorQuickCharge, name.size());
  if (!charge) return resource_size_error();
  if (auto room = check_build_headroom(builder, *charge); !room)
    return fail(std::move(room.error()));
  // `a`, the current anchor count, becomes the new anchor's id.
  if (a > kU32Max) return resource_size_error();

  SharedString shared_name = try_make_shared_string(name);
  if (!shared_name) return resource_size_error();
  auto id = append_graph_anchor(
      builder, GraphAnchor{std::move(shared_name), resource, location, is_dynamic});
  if (!id) return fail(std::move(id.error()));
  return charge_build_bytes(builder, 0);
}

}  // namespace velquarix
