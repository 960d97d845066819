/*
 * Walks one parsed schema document from a WalkList the caller prepared, and registers each schema
 * position as a location of the resource graph. Each popped item is handled in a fixed order: it
 * charges one unit of resolution work, reads its identity keywords in one pass, and may open a new
 * resource from its identifier. It is skipped when its pointer is already a location of the same
 * resource. Otherwise it gets a location, its anchors, its reference occurrences and its queued
 * children, in that order. The walk list's size is charged against the build budget before each
 * child is queued and again after each position.
 */
#include "core/frontend/resources/schema_walk.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/frontend/resources/resource_registration.hpp"
#include "core/frontend/uri_reference.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/uri_normalize.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// The walk list's charge per unit of its capacity.
constexpr std::uint64_t kWalkItemCharge = 88;

// `None` marks a key whose value is not walked. `One` is a single schema value, `Array` holds
// schemas as array elements, and `Map` holds them as member values.
enum class ChildForm : std::uint8_t { None, One, Array, Map };

struct WalkedKeyword {
  std::string_view name;
  ChildForm form;
};

// These are the only keywords whose values are walked. Under `One`, a value that is neither an
// object nor a boolean is skipped, and that includes an array value of "items".
constexpr std::array<WalkedKeyword, 21> kWalkedKeywords{{
    {"additionalProperties", ChildForm::One},
    {"unevaluatedProperties", ChildForm::One},
    {"propertyNames", ChildForm::One},
    {"contentSchema", ChildForm::One},
    {"unevaluatedItems", ChildForm::One},
    {"if", ChildForm::One},
    {"then", ChildForm::One},
    {"else", ChildForm::One},
    {"not", ChildForm::One},
    {"items", ChildForm::One},
    {"contains", ChildForm::One},
    {"prefixItems", ChildForm::Array},
    {"allOf", ChildForm::Array},
    {"anyOf", ChildForm::Array},
    {"oneOf", ChildForm::Array},
    {"properties", ChildForm::Map},
    {"patternProperties", ChildForm::Map},
    {"dependentSchemas", ChildForm::Map},
    {"definitions", ChildForm::Map},
    {"$defs", ChildForm::Map},
    // Its object and boolean member values are schemas; its array values are name lists.
    {"dependencies", ChildForm::Map},
}};

// This is a linear scan of the table; any key not listed is `None`.
ChildForm child_form(std::string_view key) noexcept {
  for (const WalkedKeyword& k : kWalkedKeywords) {
    if (k.name == key) return k.form;
  }
  return ChildForm::None;
}

// Both objects and booleans count as schemas, so `true` and `false` children get locations too.
bool is_schema_node(AstNode node) noexcept {
  return node.is_object() || node.is_bool();
}

// Any exception becomes a null result, which callers turn into the size error.
SharedString share(std::string&& text) {
  try {
    return std::make_shared<const std::string>(std::move(text));
  } catch (...) {
    return nullptr;
  }
}

// The base an identifier resolves against: the inherited one, else the default base of a document
// without retrieval URI.
std::string_view base_or_default(const SharedString& base) noexcept {
  return base ? std::string_view(*base) : kDefaultBaseUri;
}

// Without an inherited base, an identifier that resolves to the default base itself names the
// anonymous resource the position is already in.
bool names_anonymous_base(const WalkItem& item, std::string_view uri) noexcept {
  // The test holds only when no base was inherited, so it is false inside an identified resource
  // even if the URIs match.
  return !item.base_uri && uri == kDefaultBaseUri;
}

// The five identity keywords of one position, found in one pass over its members; each is read
// through `identity_keyword_outcome`, so it answers exactly as `find_identity_keyword` would, and
// the steps below still read them, and fail, in their own order.
class IdentityKeywords {
 public:
  // Each name indexes the three arrays below, and `kCount` gives their length.
  enum Name : std::uint8_t { Id, Anchor, DynamicAnchor, Ref, DynamicRef, kCount };

  IdentityKeywords(AstNode node, std::string_view id_keyword) noexcept : names_{} {
    names_[Id] = id_keyword;
    names_[Anchor] = "$anchor";
    names_[DynamicAnchor] = "$dynamicAnchor";
    names_[Ref] = "$ref";
    names_[DynamicRef] = "$dynamicRef";
    // A single pass over the members checks every key against all five names. The first value is
    // kept, and any later occurrence only sets `repeated_`.
    for (const AstMember m : node.members()) {
      for (int k = 0; k < kCount; ++k) {
        if (m.key != names_[k]) continue;
        if (first_[k]) {
          repeated_[k] = true;
        } else {
          first_[k] = m.value;
        }
      }
    }
  }

  [[nodiscard]] bool present(Name name) const noexcept { return first_[name].has_value(); }

  [[nodiscard]] Result<std::optional<std::string_view>> get(Name name) const {
    // The recorded first value and repeat flag go to `identity_keyword_outcome`, so errors such as
    // repeats are raised only when that keyword is read.
    return identity_keyword_outcome(first_[name], repeated_[name], names_[name]);
  }

 private:
  std::string_view names_[kCount];
  std::optional<AstNode> first_[kCount];
  bool repeated_[kCount] = {};
};

// Step 2: the position's identifier, when it has one and it is read.
Result<void> read_identifier(GraphBuilder& builder, std::uint32_t document, WalkItem& item,
                             const IdentityKeywords& keywords) {
  auto id = keywords.get(IdentityKeywords::Id);
  if (!id) return fail(std::move(id.error()));
  // A position without an identifier keeps its inherited resource, base and depth.
  if (!*id) return {};
  const std::string_view identifier = **id;
  // In legacy rules, an identifier with a non-empty fragment does not open a resource. Its
  // fragment-free URI becomes an alias of the current resource, and register_anchors later turns a
  // plain-name fragment into an anchor.
  if (item.rules.legacy) {
    auto resolved = resolve_uri_reference(base_or_default(item.base_uri), identifier);
    if (!resolved) return fail(std::move(resolved.error()));
    if (resolved->fragment && !resolved->fragment->empty()) {
      // A fragment identifier names this position within the current resource.
      if (names_anonymous_base(item, *resolved->uri)) return {};
      if (auto alias = register_retrieval_alias(builder, resolved->uri, item.resource); !alias) {
        return alias;
      }
      item.base_uri = std::move(resolved->uri);
      return {};
    }
  }
  // This guard keeps the `depth + 1` below from wrapping. The limit check then refuses nesting
  // past `max_resource_depth`. For example, with a limit of 2, depths 0 and 1 open resources, and
  // depth 2 fails with observed 3.
  if (item.depth == kU32Max) return resource_size_error();
  if (item.depth >= builder.limits.max_resource_depth) {
    return resource_limit_error(LimitKind::ResourceDepth, std::uint64_t{item.depth} + 1,
                                builder.limits.max_resource_depth);
  }
  auto uri = resolve_schema_identifier(base_or_default(item.base_uri), identifier);
  if (!uri) return fail(std::move(uri.error()));
  // With no inherited base, an identifier that resolves to the default base leaves the position in
  // its anonymous resource, so no resource is opened.
  if (names_anonymous_base(item, *uri)) return {};
  SharedString canonical = share(std::move(*uri));
  if (!canonical) return resource_size_error();
  auto resource = register_canonical_resource(builder, document, canonical);
  if (!resource) return fail(std::move(resource.error()));
  item.resource = *resource;
  item.base_uri = std::move(canonical);
  // The position becomes the new resource's root. Its relative pointer is therefore empty, which
  // lets register_location record it as `root_location`.
  item.relative_pointer.clear();
  item.depth += 1;
  return {};
}

// Steps 4 and 5: registers the position as location l and returns l.
Result<std::uint32_t> register_location(GraphBuilder& builder, std::uint32_t document,
                                        const WalkItem& item) {
  const ResourceLimits& limits = builder.limits;
  const std::uint64_t count = builder.locations.size();
  if (count >= limits.max_schema_locations) {
    return resource_limit_error(LimitKind::SchemaLocationCount,
                                saturating_add<std::uint64_t>(count, 1),
                                limits.max_schema_locations);
  }
  // The quick charge grows with both pointers, so long pointers are refused before anything is
  // indexed.
  const std::uint64_t quick = kLocationQuickCharge + std::uint64_t{item.pointer.size()} +
                              std::uint64_t{item.relative_pointer.size()};
  if (auto room = check_build_headroom(builder, quick); !room) return fail(std::move(room.error()));
  if (count > kU32Max) return resource_size_error();
  const auto l = static_cast<std::uint32_t>(count);

  // A pointer already indexed for this document is refused here. The walk loop skips only pointers
  // registered in the same resource, so one reached under another resource fails at this point.
  auto fresh_pointer = index_document_pointer(builder, document, item.pointer, l);
  if (!fresh_pointer) return fail(std::move(fresh_pointer.error()));
  if (!*fresh_pointer) return resource_invariant_error("duplicate physical schema location");
  auto fresh_fragment = index_resource_fragment(builder, item.resource, item.relative_pointer, l);
  if (!fresh_fragment) return fail(std::move(fresh_fragment.error()));
  if (!*fresh_fragment) {
    return resource_invariant_error("duplicate schema location inside one resource");
  }
  auto appended = append_schema_location(
      builder, SchemaLocation{item.pointer, item.base_uri, document, item.resource});
  if (!appended) return fail(std::move(appended.error()));
  if (auto charged = charge_build_bytes(builder, 0); !charged) {
    return fail(std::move(charged.error()));
  }
  // An empty relative pointer means this position is the resource's root. This replaces the
  // placeholder 0 set in register_canonical_resource.
  if (item.relative_pointer.empty()) builder.resources[item.resource].root_location = l;
  return l;
}

// Step 6: the anchors declared at location l. `identifier_read` is false where a "$ref" hides the
// legacy identifier, anchor included.
Result<void> register_anchors(GraphBuilder& builder, const WalkItem& item, std::uint32_t l,
                              const IdentityKeywords& keywords, bool identifier_read) {
  // Static anchors are registered before dynamic ones, so a name declared as both is reported on
  // the dynamic one.
  for (const bool is_dynamic : {false, true}) {
    auto name =
        keywords.get(is_dynamic ? IdentityKeywords::DynamicAnchor : IdentityKeywords::Anchor);
    if (!name) return fail(std::move(name.error()));
    if (*name) {
      if (auto ok = register_anchor(builder, item.resource, l, **name, is_dynamic); !ok) return ok;
    }
  }
  // Only legacy rules turn the identifier's fragment into an anchor, and only when a sibling
  // "$ref" did not suppress the identifier.
  if (!item.rules.legacy || !identifier_read) return {};
  auto id = keywords.get(IdentityKeywords::Id);
  if (!id) return fail(std::move(id.error()));
  if (!*id) return {};
  auto resolved = resolve_uri_reference(base_or_default(item.base_uri), **id);
  if (!resolved) return fail(std::move(resolved.error()));
  // For example, "#foo" gives the anchor "foo" at this location. A pointer-like fragment such as
  // "/a" is not a plain name and adds no anchor.
  if (resolved->fragment && is_plain_name(*resolved->fragment)) {
    return register_anchor(builder, item.resource, l, *resolved->fragment, false);
  }
  return {};
}

// Step 7: the "$ref" and "$dynamicRef" occurrences at location l.
Result<void> record_references(GraphBuilder& builder, const WalkItem& item, std::uint32_t l,
                               const IdentityKeywords& keywords) {
  const ResourceLimits& limits = builder.limits;
  for (const bool is_dynamic : {false, true}) {
    const std::string_view keyword = is_dynamic ? "$dynamicRef" : "$ref";
    auto value = keywords.get(is_dynamic ? IdentityKeywords::DynamicRef : IdentityKeywords::Ref);
    if (!value) return fail(std::move(value.error()));
    if (!*value) continue;
    const std::string_view text = **value;
    // Each keyword is checked in this order: reference count, raw length, URI syntax, URI total,
    // then build headroom.
    const std::uint64_t count = builder.references.size();
    if (count >= limits.max_references) {
      return resource_limit_error(LimitKind::ReferenceCount,
                                  saturating_add<std::uint64_t>(count, 1), limits.max_references);
    }
    if (text.size() > limits.max_uri_bytes) {
      return resource_limit_error(LimitKind::UriBytes, text.size(), limits.max_uri_bytes);
    }
    if (!parse_uri_reference(text)) {
      return fail(EngineError::make(ErrorCode::InvalidUri, Stage::L1, "invalid URI reference")
                      .with_keyword(keyword)
                      .with_observed(text));
    }
    // The raw text is counted in full, so the same reference written twice is charged twice.
    const auto total = checked_add<std::uint64_t>(builder.total_uri_bytes, text.size());
    if (!total) return resource_size_error();
    builder.total_uri_bytes = *total;
    if (*total > limits.max_total_uri_bytes) {
      return resource_limit_error(LimitKind::UriBytes, *total, limits.max_total_uri_bytes);
    }
    if (auto room = check_build_headroom(builder, kReferenceQuickCharge + text.size()); !room) {
      return fail(std::move(room.error()));
    }
    ReferenceOccurrence occurrence;
    try {
      occurrence.text.assign(text);
    } catch (...) {
      return resource_size_error();
    }
    // The base is the one left by read_identifier. A non-legacy "$id" beside "$ref" therefore sets
    // the reference's base, while in legacy rules a sibling "$ref" keeps the inherited base.
    occurrence.base_uri = item.base_uri;
    occurrence.location = l;
    occurrence.is_dynamic = is_dynamic;
    auto appended = append_reference_occurrence(builder, std::move(occurrence));
    if (!appended) return fail(std::move(appended.error()));
    // Both "$ref" and "$dynamicRef" at one position are recorded, static first.
    if (auto charged = charge_build_bytes(builder, 0); !charged) return charged;
  }
  return {};
}

// The walk list's charge: `kWalkItemCharge` per unit of its capacity plus its queued pointers.
Result<std::uint64_t> walk_list_charge(std::uint64_t capacity, std::uint64_t pointer_bytes) {
  // For example, a capacity of 8 with 40 queued pointer bytes charges 88 × 8 + 40 = 744.
  const auto list_bytes = checked_mul<std::uint64_t>(kWalkItemCharge, capacity);
  if (!list_bytes) return resource_size_error();
  const auto charge = checked_add<std::uint64_t>(*list_bytes, pointer_bytes);
  if (!charge) return resource_size_error();
  return *charge;
}

// Queues one child of `parent`, charged before it is queued: the list as it will stand with the
// child (its capacity after any growth, its queued pointers and the child's own) must fit the
// build budget. Charging only once all children of a position were queued let one wide object
// under a long pointer hold width times pointer length past the budget before it was refused.
Result<void> queue_child(GraphBuilder& builder, WalkList& list, const WalkItem& parent,
                         AstNode child, std::string_view token, const WalkContext& context) {
  // The child's pointers extend the parent's pointers by `token`. It inherits base, resource,
  // depth and rules from `context`.
  auto made = make_child_location(child, parent.pointer, parent.relative_pointer, token, context);
  if (!made) return fail(std::move(made.error()));
  const auto queued =
      checked_add<std::uint64_t>(list.queued_pointer_bytes, walk_item_pointer_bytes(*made));
  if (!queued) return resource_size_error();
  // The capacity counted is the one after any growth this push causes, so a doubling is charged
  // before it happens.
  const auto charge = walk_list_charge(walk_list_capacity_after_push(list), *queued);
  if (!charge) return fail(std::move(charge.error()));
  if (auto room = check_build_headroom(builder, *charge); !room) {
    return fail(std::move(room.error()));
  }
  return push_walk_item(list, std::move(*made));
}

// Step 8: queues the children, last first, so that they are taken in document order.
Result<void> push_children(GraphBuilder& builder, WalkList& list, const WalkItem& item) {
  const AstNode node = item.node;
  if (!node.is_object()) return {};
  // Children inherit the values read_identifier may have just changed, so they fall under a
  // resource this position opened.
  const WalkContext context{item.base_uri, item.resource, item.depth, item.rules};
  std::string token;
  // The `i-- > 0` form counts down from size − 1 to 0 and runs no iterations for an empty object.
  for (std::size_t i = node.size(); i-- > 0;) {
    const AstMember member = node.member(i);
    const AstNode value = member.value;
    switch (child_form(member.key)) {
      case ChildForm::None:
        break;
      case ChildForm::One:
        if (is_schema_node(value)) {
          if (auto ok = queue_child(builder, list, item, value, member.key, context); !ok) {
            return ok;
          }
        }
        break;
      case ChildForm::Array:
        // The token is the keyword, "/", then the index, for example "allOf/2". The keywords of
        // this form need no escaping.
        for (std::size_t j = value.is_array() ? value.size() : 0; j-- > 0;) {
          const AstNode element = value.child(j);
          if (!is_schema_node(element)) continue;
          try {
            token.assign(member.key);
            token += '/';
            token += std::to_string(j);
          } catch (...) {
            return resource_size_error();
          }
          if (auto ok = queue_child(builder, list, item, element, token, context); !ok) {
            return ok;
          }
        }
        break;
      case ChildForm::Map:
        // Map keys are arbitrary property names, so both the keyword and the entry key pass
        // through append_escaped_token.
        for (std::size_t j = value.is_object() ? value.size() : 0; j-- > 0;) {
          const AstMember entry = value.member(j);
          if (!is_schema_node(entry.value)) continue;
          token.clear();
          // Room is reserved for the '/' first, so the push_back below cannot fail.
          if (!append_escaped_token(token, member.key) || !try_reserve(token, token.size() + 1)) {
            return resource_size_error();
          }
          token.push_back('/');
          if (!append_escaped_token(token, entry.key)) return resource_size_error();
          if (auto ok = queue_child(builder, list, item, entry.value, token, context); !ok) {
            return ok;
          }
        }
        break;
    }
  }
  return {};
}

}  // namespace

Result<void> charge_resolution_work(GraphBuilder& builder) {
  // This guard keeps the counter from wrapping before the post-increment.
  if (builder.resolution_work == kU64Max) return resource_size_error();
  // The test uses the count before this charge, so a limit L allows exactly L charges. For
  // example, with L = 3 the fourth charge sees 3 and fails with observed 4.
  const std::uint64_t before = builder.resolution_work++;
  if (before >= builder.limits.max_resolution_work) {
    return resource_limit_error(LimitKind::ResolutionWork, builder.resolution_work,
                                builder.limits.max_resolution_work);
  }
  return {};
}

IdentifierRules identifier_rules_for_schema(std::string_view schema_uri) noexcept {
  while (!schema_uri.empty() && schema_uri.back() == '#') schema_uri.remove_suffix(1);
  // Draft-04 uses "id", and drafts 06 and 07 use "$id", both with legacy rules. Any other or
  // unknown `$schema` gets "$id" without legacy rules.
  if (schema_uri == "http://json-schema.org/draft-04/schema") return {"id", true};
  if (schema_uri == "http://json-schema.org/draft-06/schema" ||
      schema_uri == "http://json-schema.org/draft-07/schema") {
    return {"$id", true};
  }
  return {"$id", false};
}

bool ref_hides_identifier(AstNode node, const IdentifierRules& rules) noexcept {
  // Only legacy rules let "$ref" hide siblings, and only an object can hold it.
  if (!rules.legacy || !node.is_object()) return false;
  for (const AstMember m : node.members()) {
    if (m.key == "$ref") return true;
  }
  return false;
}

Result<IdentifierRules> document_identifier_rules(AstNode root) {
  auto schema = find_identity_keyword(root, "$schema");
  if (!schema) return fail(std::move(schema.error()));
  // A root without "$schema" gets value-initialised rules.
  if (!*schema) return IdentifierRules{};
  return identifier_rules_for_schema(**schema);
}

Result<void> walk_schema_locations(GraphBuilder& builder, std::uint32_t document, WalkList& list) {
  while (!list.items.empty()) {
    WalkItem item = pop_walk_item(list);
    // Work is charged for every popped item, including ones skipped below as already registered.
    if (auto work = charge_resolution_work(builder); !work) return work;
    const IdentityKeywords keywords(item.node, item.rules.keyword);
    // Drafts 04 to 07 ignore every sibling of "$ref", so its identifier never sets the
    // reference's base.
    const bool identifier_read = !(item.rules.legacy && keywords.present(IdentityKeywords::Ref));
    // An item marked `registered_root` skips reading its identifier.
    if (!item.registered_root && identifier_read) {
      if (auto id = read_identifier(builder, document, item, keywords); !id) return id;
    }
    if (document >= builder.documents.size()) {
      return resource_invariant_error("document ID is invalid");
    }
    const auto& pointer_index = builder.documents[document].pointer_index;
    // A pointer already registered in the same resource is skipped. The bounds test keeps
    // `locations` from being indexed past its end.
    if (const auto seen = pointer_index.find(std::string_view(item.pointer));
        seen != pointer_index.end() && seen->second < builder.locations.size() &&
        builder.locations[seen->second].resource == item.resource) {
      continue;
    }
    auto l = register_location(builder, document, item);
    if (!l) return fail(std::move(l.error()));
    if (auto anchors = register_anchors(builder, item, *l, keywords, identifier_read); !anchors) {
      return anchors;
    }
    if (auto refs = record_references(builder, item, *l, keywords); !refs) return refs;
    if (auto children = push_children(builder, list, item); !children) return children;

    // After the children are queued, the walk list's full charge is passed as the extra on top of
    // the builder's estimate.
    const auto extra = walk_list_charge(list.items.capacity(), list.queued_pointer_bytes);
    if (!extra) return fail(std::move(extra.error()));
    if (auto charged = charge_build_bytes(builder, *extra); !charged) return charged;
  }
  return {};
}

}  // namespace velquarix
