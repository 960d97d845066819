#include "core/frontend/resources/reference_resolution.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/frontend/resources/resource_registration.hpp"
#include "core/frontend/resources/schema_walk.hpp"
#include "core/frontend/uri_reference.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/uri_normalize.hpp"

namespace velquarix {
namespace {

// Where an occurrence's URI leads: the resource (none when `canonical_index` does not hold the
// URI) and the decoded fragment (none when the reference has no "#").
struct TargetResource {
  std::optional<std::uint32_t> resource;
  std::optional<std::string> fragment;
};

// The fields of one occurrence, copied: the passes append to the occurrence vector while they
// read it.
struct Occurrence {
  std::string text;
  SharedString base_uri;
  std::uint32_t location = 0;
  bool is_dynamic = false;
};

Result<Occurrence> copy_occurrence(const GraphBuilder& builder, std::size_t index) {
  const ReferenceOccurrence& source = builder.references[index];
  Occurrence out;
  try {
    out.text = source.text;
  } catch (...) {
    return resource_size_error();
  }
  out.base_uri = source.base_uri;
  out.location = source.location;
  out.is_dynamic = source.is_dynamic;
  return out;
}

// Whether a base URI is already an absolute URI in normal form without fragment, and the resource
// `canonical_index` maps it to, remembered for the last base seen: the occurrences of one resource
// share one base text. Within one pass an entry of `canonical_index` is never replaced or removed
// (entries are only added, and the remap happens between the passes), so a resource once found
// stays the answer; a miss is not remembered, since a walk of the discovery pass may add the URI.
class BaseForm {
 public:
  bool canonical(const SharedString& base) noexcept {
    if (base != last_) {
      last_ = base;  // held, so that its address is never reused for another text meanwhile
      canonical_ = is_canonical_absolute_uri_without_fragment(*base);
      resource_.reset();
    }
    return canonical_;
  }
  // The resource of the base last passed to `canonical`.
  std::optional<std::uint32_t> resource(const GraphBuilder& builder) {
    if (!resource_) {
      const auto found = builder.canonical_index.find(shared_view(last_));
      if (found != builder.canonical_index.end()) resource_ = found->second;
    }
    return resource_;
  }

 private:
  SharedString last_;
  bool canonical_ = false;
  std::optional<std::uint32_t> resource_;
};

// The caller has checked that `location` is in range.
Result<TargetResource> find_target_resource(const GraphBuilder& builder, const Occurrence& o,
                                            BaseForm& base_form) {
  TargetResource out;
  const auto lookup = [&](std::string_view uri) {
    const auto found = builder.canonical_index.find(uri);
    if (found != builder.canonical_index.end()) out.resource = found->second;
  };
  const auto parsed = parse_uri_reference(o.text);
  if (o.base_uri) {
    // A same-document reference ("" or "#...") resolves to its base with the reference's
    // fragment; against a base in normal form that is the base text itself, and the fragment
    // decodes to the same bytes whether or not its percent escapes were normalised first.
    if (parsed && !parsed->scheme && !parsed->authority && parsed->path.empty() && !parsed->query &&
        base_form.canonical(o.base_uri)) {
      out.resource = base_form.resource(builder);
      if (parsed->fragment) {
        auto fragment = decode_uri_fragment(*parsed->fragment, o.text);
        if (!fragment) return fail(std::move(fragment.error()));
        out.fragment = std::move(*fragment);
      }
      return out;
    }
    auto resolved = resolve_uri_reference(std::string_view(*o.base_uri), o.text);
    if (!resolved) return fail(std::move(resolved.error()));
    lookup(shared_view(resolved->uri));
    out.fragment = std::move(resolved->fragment);
    return out;
  }
  if (!parsed) {
    return fail(EngineError::make(ErrorCode::InvalidUri, Stage::L1, "invalid URI reference")
                    .with_observed(o.text));
  }
  if (parsed->scheme) {
    auto resolved = resolve_uri_reference(std::nullopt, o.text);
    if (!resolved) return fail(std::move(resolved.error()));
    lookup(shared_view(resolved->uri));
    out.fragment = std::move(resolved->fragment);
    return out;
  }
  auto fragment = resolve_fragment_reference(o.text);
  if (!fragment) return fail(std::move(fragment.error()));
  out.resource = builder.locations[o.location].resource;
  out.fragment = std::move(*fragment);
  return out;
}

bool is_pointer_fragment(const std::optional<std::string>& fragment) noexcept {
  return fragment && !fragment->empty() && fragment->front() == '/';
}

// Discovery of one occurrence's pointer target.
Result<void> discover_one(GraphBuilder& builder, const Occurrence& o, BaseForm& base_form,
                          PointerNavigationIndex& navigation) {
  if (o.location >= builder.locations.size()) {
    return resource_invariant_error("reference location is invalid");
  }
  auto target = find_target_resource(builder, o, base_form);
  if (!target) return fail(std::move(target.error()));
  if (!target->resource || !is_pointer_fragment(target->fragment)) return {};
  const std::string& fragment = *target->fragment;
  if (auto escapes = check_pointer_escapes(fragment); !escapes) return escapes;
  const std::uint32_t r = *target->resource;
  if (r >= builder.resources.size()) return resource_invariant_error("resource ID is invalid");
  if (builder.resources[r].fragment_index.contains(std::string_view(fragment))) return {};

  const std::uint32_t root = builder.resources[r].root_location;
  if (root >= builder.locations.size()) return resource_invariant_error("resource root is invalid");
  const std::uint32_t d = builder.resources[r].document;
  if (d >= builder.documents.size()) return resource_invariant_error("document ID is invalid");
  std::string pointer;
  try {
    pointer.reserve(builder.locations[root].pointer.size() + fragment.size());
    pointer = builder.locations[root].pointer;
    pointer += fragment;
  } catch (...) {
    return resource_size_error();
  }

  const auto& pointer_index = builder.documents[d].pointer_index;
  if (const auto found = pointer_index.find(std::string_view(pointer));
      found != pointer_index.end()) {
    const std::uint32_t m = found->second;
    if (auto room = check_build_headroom(builder, kFragmentQuickCharge + fragment.size()); !room) {
      return room;
    }
    auto fresh = index_resource_fragment(builder, r, fragment, m);
    if (!fresh) return fail(std::move(fresh.error()));
    if (!*fresh) return resource_invariant_error("duplicate schema location inside one resource");
    return charge_build_bytes(builder, 0);
  }

  const AstNode document_root = builder.documents[d].tree.root();
  auto rules = document_identifier_rules(document_root);
  if (!rules) return fail(std::move(rules.error()));
  const auto node = navigate_document_pointer(document_root, pointer, navigation);
  if (!node || !(node->is_object() || node->is_bool())) return {};
  WalkItem item;
  item.pointer = std::move(pointer);
  try {
    item.relative_pointer = fragment;
  } catch (...) {
    return resource_size_error();
  }
  item.node = *node;
  item.base_uri = builder.resources[r].canonical_uri;
  item.resource = r;
  item.depth = 0;
  item.registered_root = true;
  item.rules = *rules;
  WalkList list;
  if (auto pushed = push_walk_item(list, std::move(item)); !pushed) return pushed;
  return walk_schema_locations(builder, d, list);
}

EngineError at_reference(EngineError&& e, std::string_view pointer, std::string_view keyword) {
  return std::move(e).with_pointer(pointer).with_keyword(keyword);
}

std::unexpected<EngineError> reference_failure(std::string_view message, std::string_view text) {
  return fail(
      EngineError::make(ErrorCode::ReferenceResolution, Stage::L1, message).with_observed(text));
}

// Steps 4 and 5 of one occurrence: kind, target and resource; failures without pointer.
Result<ResolvedReference> resolve_target(const GraphBuilder& builder, const Occurrence& o,
                                         BaseForm& base_form) {
  auto target = find_target_resource(builder, o, base_form);
  if (!target) return fail(std::move(target.error()));
  if (!target->resource) return reference_failure("schema resource is not registered", o.text);
  const std::uint32_t r = *target->resource;
  if (r >= builder.resources.size())
    return resource_invariant_error("resolved resource ID is invalid");
  const SchemaResource& resource = builder.resources[r];
  ResolvedReference out;
  out.resource = r;
  out.location = o.location;
  out.is_dynamic = o.is_dynamic;
  const std::optional<std::string>& fragment = target->fragment;
  if (!fragment || fragment->empty()) {
    out.target_kind = TargetKind::ResourceRoot;
    out.target = resource.root_location;
  } else if (fragment->front() == '/') {
    if (auto escapes = check_pointer_escapes(*fragment); !escapes) {
      return fail(std::move(escapes.error()));
    }
    const auto found = resource.fragment_index.find(std::string_view(*fragment));
    if (found == resource.fragment_index.end()) {
      return reference_failure("JSON Pointer does not identify a schema location", o.text);
    }
    out.target_kind = TargetKind::PointerFragment;
    out.target = found->second;
  } else {
    const auto found = is_plain_name(*fragment)
                           ? resource.anchor_index.find(std::string_view(*fragment))
                           : resource.anchor_index.end();
    if (found == resource.anchor_index.end()) {
      return reference_failure("plain-name anchor is not registered in the resource", o.text);
    }
    out.target_kind = TargetKind::PlainNameAnchor;
    out.target = found->second;
  }
  return out;
}

}  // namespace

Result<void> discover_reference_targets(GraphBuilder& builder) {
  BaseForm base_form;
  // Many references may point into members of one object that no walked keyword reaches; the
  // member index keeps finding them linear in their number. It lives only for this pass.
  PointerNavigationIndex navigation;
  // The walks started here append occurrences; the bound is read afresh each time.
  for (std::size_t i = 0; i < builder.references.size(); ++i) {
    auto o = copy_occurrence(builder, i);
    if (!o) return fail(std::move(o.error()));
    if (auto ok = discover_one(builder, *o, base_form, navigation); !ok) return ok;
  }
  return {};
}

Result<void> resolve_references(GraphBuilder& builder) {
  const std::size_t count = builder.references.size();
  if (!try_reserve(builder.resolved_references, count)) return resource_size_error();
  if (!try_resize(builder.reference_slots, builder.locations.size())) return resource_size_error();

  std::string error_pointer;
  BaseForm base_form;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto work = charge_resolution_work(builder); !work) return work;
    if (i >= builder.references.size())
      return resource_invariant_error("reference index is invalid");
    auto o = copy_occurrence(builder, i);
    if (!o) return fail(std::move(o.error()));
    if (o->location >= builder.locations.size()) {
      return resource_invariant_error("reference location is invalid");
    }
    const SchemaLocation& location = builder.locations[o->location];
    if (location.resource >= builder.resources.size()) {
      return resource_invariant_error("reference resource is invalid");
    }
    if (builder.resources[location.resource].document != location.document) {
      return resource_invariant_error("resource and schema location documents differ");
    }
    const std::string_view keyword = o->is_dynamic ? "$dynamicRef" : "$ref";
    try {
      error_pointer.assign(location.pointer);
      error_pointer += '/';
      error_pointer += keyword;
    } catch (...) {
      return resource_size_error();
    }
    auto resolved = resolve_target(builder, *o, base_form);
    if (!resolved) return fail(at_reference(std::move(resolved.error()), error_pointer, keyword));

    auto id = append_resolved_reference(builder, *resolved);
    if (!id) return fail(std::move(id.error()));
    if (o->location >= builder.reference_slots.size()) {
      return resource_invariant_error("reference location index is invalid");
    }
    ReferenceSlots& slots = builder.reference_slots[o->location];
    std::uint32_t& slot = o->is_dynamic ? slots.dynamic_reference : slots.static_reference;
    if (slot != kNoReference) {
      return resource_invariant_error("duplicate reference occurrence at one schema location");
    }
    slot = *id;
  }
  return charge_build_bytes(builder, 0);
}

}  // namespace velquarix
