#include "core/frontend/resources/reference_resolution.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  const bool same_document =
      !parsed->scheme && !parsed->authority && parsed->path.empty() && !parsed->query;
  if (!same_document) {
    // Another document, named absolutely or relative to the default base of a document without
    // retrieval URI: found only when some resource carries that URI.
    const std::optional<std::string_view> base =
        parsed->scheme ? std::nullopt : std::optional<std::string_view>(kDefaultBaseUri);
    auto resolved = resolve_uri_reference(base, o.text);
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

// A JSON Pointer fragment one occurrence names, in the resource it names it in: a schema location
// the discovery pass may still have to make. Its document pointer is the resource root's pointer
// followed by the fragment; it is not stored, since many fragments may share one long root pointer.
struct PointerTarget {
  std::uint32_t resource = 0;
  std::uint32_t document = 0;
  std::uint32_t root_location = 0;
  std::string fragment;
};

// The document pointer of a target as its two parts.
struct PointerParts {
  std::string_view root;
  std::string_view fragment;
};

PointerParts parts_of(const GraphBuilder& builder, const PointerTarget& t) noexcept {
  return {builder.locations[t.root_location].pointer, t.fragment};
}

// Bytewise order of two pointers given as parts: an ancestor (a prefix) comes first.
bool pointer_before(PointerParts a, PointerParts b) noexcept {
  std::size_t i = 0;
  const std::size_t na = a.root.size() + a.fragment.size();
  const std::size_t nb = b.root.size() + b.fragment.size();
  const auto at = [](PointerParts p, std::size_t k) {
    return k < p.root.size() ? p.root[k] : p.fragment[k - p.root.size()];
  };
  for (; i < na && i < nb; ++i) {
    const auto x = static_cast<unsigned char>(at(a, i));
    const auto y = static_cast<unsigned char>(at(b, i));
    if (x != y) return x < y;
  }
  return na < nb;
}

// Steps 1 to 5 of one occurrence: its pointer target, unless there is nothing to make. An
// occurrence whose URI names no resource (yet) is reported through `unknown`.
Result<std::optional<PointerTarget>> pointer_target(const GraphBuilder& builder,
                                                    const Occurrence& o, BaseForm& base_form,
                                                    bool& unknown) {
  unknown = false;
  if (o.location >= builder.locations.size()) {
    return resource_invariant_error("reference location is invalid");
  }
  auto target = find_target_resource(builder, o, base_form);
  if (!target) return fail(std::move(target.error()));
  if (!target->resource) {
    unknown = true;
    return std::nullopt;
  }
  if (!is_pointer_fragment(target->fragment)) return std::nullopt;
  if (auto escapes = check_pointer_escapes(*target->fragment); !escapes) {
    return fail(std::move(escapes.error()));
  }
  const std::uint32_t r = *target->resource;
  if (r >= builder.resources.size()) return resource_invariant_error("resource ID is invalid");
  const SchemaResource& resource = builder.resources[r];
  if (resource.fragment_index.contains(std::string_view(*target->fragment))) return std::nullopt;
  if (resource.root_location >= builder.locations.size()) {
    return resource_invariant_error("resource root is invalid");
  }
  if (resource.document >= builder.documents.size()) {
    return resource_invariant_error("document ID is invalid");
  }
  return PointerTarget{r, resource.document, resource.root_location, std::move(*target->fragment)};
}

// Enters fragment -> location m into resource r's `fragment_index`.
Result<void> enter_fragment(GraphBuilder& builder, std::uint32_t r, std::string_view fragment,
                            std::uint32_t m) {
  if (auto room = check_build_headroom(builder, kFragmentQuickCharge + fragment.size()); !room) {
    return room;
  }
  auto fresh = index_resource_fragment(builder, r, fragment, m);
  if (!fresh) return fail(std::move(fresh.error()));
  if (!*fresh) return resource_invariant_error("duplicate schema location inside one resource");
  return charge_build_bytes(builder, 0);
}

// The location that holds `pointer` in document d's index, if any.
std::optional<std::uint32_t> location_at(const GraphBuilder& builder, std::uint32_t d,
                                         std::string_view pointer) {
  const auto& index = builder.documents[d].pointer_index;
  const auto found = index.find(pointer);
  if (found == index.end()) return std::nullopt;
  return found->second;
}

// The nearest proper ancestor of `pointer` that is a schema location of document d, looked for no
// higher than `floor` (a location's pointer that is a prefix of `pointer`).
std::optional<std::uint32_t> nearest_ancestor(const GraphBuilder& builder, std::uint32_t d,
                                              std::string_view pointer, std::string_view floor) {
  while (pointer.size() > floor.size()) {
    pointer = pointer.substr(0, pointer.rfind('/'));
    if (pointer.size() < floor.size()) break;
    if (auto l = location_at(builder, d, pointer)) return l;
  }
  return std::nullopt;
}

// Steps 6 and 7 of one target. A pointer the walk never reached becomes a location of the
// innermost walked resource whose region holds it (the resource of its nearest ancestor
// location), with that ancestor's base, so that it and the references below it read the same
// way whichever reference finds it first; the naming resource then indexes it under its fragment.
Result<void> make_location(GraphBuilder& builder, const PointerTarget& t,
                           PointerNavigationIndex& navigation) {
  const std::uint32_t r = t.resource;
  if (builder.resources[r].fragment_index.contains(std::string_view(t.fragment))) return {};
  std::string pointer;
  try {
    const std::string& root = builder.locations[t.root_location].pointer;
    pointer.reserve(root.size() + t.fragment.size());
    pointer = root;
    pointer += t.fragment;
  } catch (...) {
    return resource_size_error();
  }
  const std::uint32_t d = t.document;
  if (const auto m = location_at(builder, d, pointer)) {
    return enter_fragment(builder, r, t.fragment, *m);
  }

  const AstNode document_root = builder.documents[d].tree.root();
  auto rules = document_identifier_rules(document_root);
  if (!rules) return fail(std::move(rules.error()));
  const auto node = navigate_document_pointer(document_root, pointer, navigation);
  if (!node || !(node->is_object() || node->is_bool())) return {};

  const std::string_view root_pointer = builder.locations[t.root_location].pointer;
  std::uint32_t owner = r;
  SharedString base = builder.resources[r].canonical_uri;
  std::string_view owner_root = root_pointer;
  if (const auto a = nearest_ancestor(builder, d, pointer, root_pointer)) {
    const SchemaLocation& ancestor = builder.locations[*a];
    if (ancestor.resource >= builder.resources.size()) {
      return resource_invariant_error("resource ID is invalid");
    }
    const SchemaResource& holder = builder.resources[ancestor.resource];
    if (holder.root_location < builder.locations.size()) {
      const std::string_view holder_root = builder.locations[holder.root_location].pointer;
      if (pointer.starts_with(holder_root)) {
        owner = ancestor.resource;
        base = ancestor.base_uri;
        owner_root = holder_root;
      }
    }
  }
  WalkItem item;
  try {
    item.relative_pointer.assign(std::string_view(pointer).substr(owner_root.size()));
  } catch (...) {
    return resource_size_error();
  }
  item.pointer = std::move(pointer);
  item.node = *node;
  item.base_uri = std::move(base);
  item.resource = owner;
  item.depth = 0;
  item.registered_root = true;
  item.rules = *rules;
  // The walk registers its starting position first: the pointer is in no index yet.
  const std::size_t m = builder.locations.size();
  WalkList list;
  if (auto pushed = push_walk_item(list, std::move(item)); !pushed) return pushed;
  if (auto walked = walk_schema_locations(builder, d, list); !walked) return walked;
  if (owner == r) return {};
  if (m >= builder.locations.size()) return resource_invariant_error("resource root is invalid");
  return enter_fragment(builder, r, t.fragment, static_cast<std::uint32_t>(m));
}

// Makes the locations of one batch of targets, ancestors before their descendants whatever order
// the references came in, so that a region a reference opens is known to every target inside it.
Result<void> make_locations(GraphBuilder& builder, std::vector<PointerTarget>& batch,
                            PointerNavigationIndex& navigation) {
  std::uint64_t held = 0;
  for (const PointerTarget& t : batch) held += sizeof(PointerTarget) + t.fragment.capacity();
  if (auto charged = charge_build_bytes(builder, held); !charged) return charged;
  const auto before = [&](const PointerTarget& a, const PointerTarget& b) {
    if (a.document != b.document) return a.document < b.document;
    const PointerParts pa = parts_of(builder, a);
    const PointerParts pb = parts_of(builder, b);
    if (pointer_before(pa, pb)) return true;
    if (pointer_before(pb, pa)) return false;
    return a.resource != b.resource ? a.resource < b.resource : a.fragment < b.fragment;
  };
  try {
    std::sort(batch.begin(), batch.end(), before);
  } catch (...) {
    return resource_size_error();
  }
  for (const PointerTarget& t : batch) {
    if (auto ok = make_location(builder, t, navigation); !ok) return ok;
  }
  batch.clear();
  return {};
}

// Adds occurrence i's target to `batch`; when its URI names no resource yet and `unknown` is
// given, its index goes there instead.
Result<void> collect_target(GraphBuilder& builder, std::size_t i, BaseForm& base_form,
                            std::vector<PointerTarget>& batch, std::vector<std::size_t>* unknown) {
  auto o = copy_occurrence(builder, i);
  if (!o) return fail(std::move(o.error()));
  bool unnamed = false;
  auto target = pointer_target(builder, *o, base_form, unnamed);
  if (!target) return fail(std::move(target.error()));
  try {
    if (*target) batch.push_back(std::move(**target));
    if (unnamed && unknown) unknown->push_back(i);
  } catch (...) {
    return resource_size_error();
  }
  return {};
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
  std::vector<PointerTarget> batch;
  std::vector<std::size_t> unknown;
  // Rounds: the occurrences known when a round starts, then those of them whose URI only the
  // round's own walks registered. The walks append occurrences for the next round.
  std::size_t next = 0;
  while (next < builder.references.size()) {
    const std::size_t end = builder.references.size();
    unknown.clear();
    for (; next < end; ++next) {
      if (auto ok = collect_target(builder, next, base_form, batch, &unknown); !ok) return ok;
    }
    if (auto ok = make_locations(builder, batch, navigation); !ok) return ok;
    for (const std::size_t i : unknown) {
      if (auto ok = collect_target(builder, i, base_form, batch, nullptr); !ok) return ok;
    }
    if (auto ok = make_locations(builder, batch, navigation); !ok) return ok;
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
