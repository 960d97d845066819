/*
 * Compiles a root schema text, together with the documents of a resource registry, into schema IR.
 * The root text is registered, the resource graph is built and checked against the caller's size
 * limits, and the root location is found. Custom meta-schemas and their vocabularies are checked
 * for the root and for every other resource. Each resource then gets draft flags and each anchor a
 * dense index. Finally the root and every resource root are lowered through one `LoweringContext`.
 * The order is needed: the root's location and validation result must exist before the
 * per-resource checks, which skip the root and inherit its result.
 */
#include "core/frontend/resources/resource_entry.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/resources/graph_construction.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/frontend/resources/resource_lowering.hpp"
#include "core/frontend/uri_reference.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kSchema = "$schema";
constexpr std::string_view kSchemaPointer = "/$schema";
constexpr std::string_view kVocabulary = "$vocabulary";
constexpr std::string_view kVocabularyPointer = "/$vocabulary";
constexpr std::string_view kValidationVocabulary =
    "https://json-schema.org/draft/2020-12/vocab/validation";

// The vocabularies a custom meta-schema may require. A required entry outside this list fails with
// Unsupported.
constexpr std::array<std::string_view, 7> kKnownVocabularies = {
    "https://json-schema.org/draft/2020-12/vocab/core",
    "https://json-schema.org/draft/2020-12/vocab/applicator",
    kValidationVocabulary,
    "https://json-schema.org/draft/2020-12/vocab/unevaluated",
    "https://json-schema.org/draft/2020-12/vocab/content",
    "https://json-schema.org/draft/2020-12/vocab/meta-data",
    "https://json-schema.org/draft/2020-12/vocab/format-annotation",
};

// Stage L1 errors with a fixed message: `limit` gives InternalLimitExceeded and `malformed` gives
// Malformed.
[[gnu::noinline]] std::unexpected<EngineError> limit(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, message);
}

[[gnu::noinline]] std::unexpected<EngineError> malformed(std::string_view message) {
  return fail(ErrorCode::Malformed, Stage::L1, message);
}

// A schema location of the graph and the schema node it names.
struct LocatedSchema {
  // Kept beside the node so callers can compare the location with the root's and set the context's
  // current document.
  std::uint32_t location = 0;
  std::uint32_t document = 0;
  AstNode node;
};

// Follows `location` to its node; `missing_location` is the error of an id beyond the graph.
Result<LocatedSchema> locate(const ResourceGraph& graph, std::uint32_t location,
                             std::unexpected<EngineError> (*missing_location)()) {
  // Checks the location id, then the document id, then navigates the stored pointer from the
  // document root. Navigation errors pass through unchanged; the caller chooses the error for an
  // out-of-range location.
  if (location >= graph.locations.size()) return missing_location();
  const SchemaLocation& l = graph.locations[location];
  if (l.document >= graph.documents.size()) return malformed("document ID is invalid");
  auto node = navigate_document_pointer(graph.documents[l.document].tree.root(), l.pointer);
  if (!node) return std::unexpected(std::move(node.error()));
  return LocatedSchema{location, l.document, *node};
}

std::unexpected<EngineError> invalid_location() {
  return malformed("schema location ID is invalid");
}
std::unexpected<EngineError> invalid_root_location() {
  return limit("root location");
}

// The root location of resource `resource`, followed to its node.
Result<LocatedSchema> locate_resource_root(const ResourceGraph& graph, std::uint32_t resource) {
  // A resource id outside the table fails with Malformed. A root location outside the table
  // reports through `invalid_root_location` instead.
  if (resource >= graph.resources.size()) return malformed("root resource ID is invalid");
  return locate(graph, graph.resources[resource].root_location, invalid_root_location);
}

// Step 8: the root schema, by retrieval URI or as the one anonymous document with the root's bytes.
Result<LocatedSchema> find_root(const ResourceGraph& graph, std::string_view text,
                                std::optional<std::string_view> retrieval_uri) {
  if (retrieval_uri) {
    // The retrieval URI is normalised the same way registration normalised it, so the lookup key
    // matches the `canonical_index` entry.
    auto normalised = parse_retrieval_uri(*retrieval_uri);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    const auto it = graph.canonical_index.find(std::string_view(*normalised));
    if (it == graph.canonical_index.end()) {
      return fail(EngineError::make(ErrorCode::ReferenceResolution, Stage::L1,
                                    "root retrieval URI is not registered")
                      .with_observed(*normalised));
    }
    return locate_resource_root(graph, it->second);
  }
  // Without a retrieval URI, the root is the anonymous document whose bytes equal `text` and that
  // has a location at the empty pointer. A second match is refused as ambiguous rather than
  // picking one.
  std::optional<std::uint32_t> found;
  for (const GraphDocument& document : graph.documents) {
    if (document.retrieval_uri || shared_view(document.text) != text) continue;
    const auto root = document.pointer_index.find(std::string_view());
    if (root == document.pointer_index.end()) continue;
    if (found) return malformed("anonymous root document is ambiguous");
    found = root->second;
  }
  if (!found) return malformed("anonymous root document is not registered");
  return locate(graph, *found, invalid_location);
}

// Step 9: a "$schema" that names no known dialect must name a registered meta-schema whose
// required vocabularies are implemented. Returns whether the validation vocabulary is in force.
// `at` is the pointer of the schema's "$schema" member: "/$schema" at the root, the resource
// root's pointer followed by "/$schema" for the other resources, which get the same checks.
Result<bool> check_custom_meta_schema(const ResourceGraph& graph, AstNode root,
                                      std::string_view at = kSchemaPointer) {
  const auto declared = find_schema_uri(root);
  // No "$schema", or a known dialect, needs no meta-schema lookup, and the validation vocabulary
  // counts as in force.
  if (!declared || is_known_dialect_uri(*declared)) return true;
  const auto meta_schema_error = [&](ErrorCode code, std::string_view message) {
    return fail(EngineError::make(code, Stage::L1, message).with_pointer(at).with_keyword(kSchema));
  };
  // Trailing "#" characters are dropped before the lookup, since `canonical_index` keys carry no
  // fragment; a URI ending "meta##" is looked up as "meta".
  std::string_view key = *declared;
  while (!key.empty() && key.back() == '#') key.remove_suffix(1);
  const auto it = graph.canonical_index.find(key);
  if (it == graph.canonical_index.end()) {
    return fail(
        EngineError::make(ErrorCode::Unsupported, Stage::L1, "custom metaschema is not registered")
            .with_pointer(at)
            .with_keyword(kSchema)
            .with_observed(*declared));
  }
  auto meta = locate_resource_root(graph, it->second);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!meta->node.is_object()) {
    return meta_schema_error(ErrorCode::Malformed, "metaschema must be an object");
  }
  const auto vocabularies = find_member(meta->node.members(), kVocabulary);
  if (!vocabularies || !vocabularies->is_object()) {
    return meta_schema_error(ErrorCode::Unsupported,
                             "custom metaschema does not declare $vocabulary");
  }
  bool validation = false;
  // Every value must be a boolean. The validation vocabulary turns validation on whether it is
  // required or optional. Any other unknown vocabulary fails only when required (true); optional
  // unknown ones are ignored.
  for (const AstMember m : vocabularies->members()) {
    if (!m.value.is_bool()) {
      return fail(EngineError::make(ErrorCode::Malformed, Stage::L1,
                                    "vocabulary requirement must be boolean")
                      .with_pointer(kVocabularyPointer)
                      .with_keyword(kVocabulary));
    }
    if (m.key == kValidationVocabulary) {
      validation = true;
    } else if (m.value.bool_value() && !is_known_vocabulary(m.key)) {
      return fail(EngineError::make(ErrorCode::Unsupported, Stage::L1,
                                    "required vocabulary is not implemented")
                      .with_pointer(at)
                      .with_keyword(kSchema)
                      .with_observed(m.key));
    }
  }
  return validation;
}

// The root's meta-schema checks for every other resource, nested or registered, so that none is
// lowered as if a keyword of a dialect it cannot honour were absent. Returns each resource's
// validation vocabulary: its own meta-schema's where it names a custom one, else the root's.
Result<std::unordered_map<std::uint32_t, bool>> check_resource_meta_schemas(
    const ResourceGraph& graph, std::uint32_t root_location, bool root_validation) {
  // One entry per resource, keyed by resource id. The root's own resource is skipped because the
  // caller has already checked it with the default pointer.
  std::unordered_map<std::uint32_t, bool> out;
  std::string at;
  try {
    out.reserve(graph.resources.size());
    for (std::size_t r = 0; r < graph.resources.size(); ++r) {
      auto root = locate(graph, graph.resources[r].root_location, invalid_location);
      if (!root) return std::unexpected(std::move(root.error()));
      bool validation = root_validation;
      if (root->location != root_location) {
        // For a resource rooted at "/$defs/a", errors point at "/$defs/a/$schema".
        at.assign(graph.locations[root->location].pointer).append(kSchemaPointer);
        auto checked = check_custom_meta_schema(graph, root->node, at);
        if (!checked) return std::unexpected(std::move(checked.error()));
        // Only a resource declaring its own "$schema" overrides the inherited value. With a known
        // dialect `checked` is true, so such a resource has validation on even when the root's
        // custom meta-schema left it off.
        if (find_schema_uri(root->node)) validation = *checked;
      }
      out.insert_or_assign(static_cast<std::uint32_t>(r), validation);
    }
  } catch (const std::bad_alloc&) {
    return limit("resource dialect mapping");
  } catch (const std::length_error&) {
    return limit("resource dialect mapping");
  }
  return out;
}

// A schema's own "$schema" chooses its draft flags; without one the given flags are inherited.
DraftFlags flags_of(AstNode schema, DraftFlags otherwise) noexcept {
  const auto uri = find_schema_uri(schema);
  return uri ? classify_legacy_draft(*uri) : otherwise;
}

// Step 12: the root location, then every resource root in graph order.
Result<NodeId> lower_roots(LoweringContext& context, const ResourceGraph& graph,
                           std::uint32_t root_location) {
  // The root is lowered first so its node id is what gets returned. Every resource root is then
  // lowered in graph order, after checking that its root location exists and lies in the
  // resource's own document.
  auto root = lower_location(context, root_location);
  if (!root) return root;
  for (const SchemaResource& resource : graph.resources) {
    if (resource.root_location >= graph.locations.size()) return limit("resource root");
    if (graph.locations[resource.root_location].document != resource.document) {
      return limit("resource root document");
    }
    auto lowered = lower_location(context, resource.root_location);
    if (!lowered) return lowered;
  }
  return root;
}

}  // namespace

// Linear search over the seven entries, comparing exact bytes.
bool is_known_vocabulary(std::string_view uri) noexcept {
  return std::find(kKnownVocabularies.begin(), kKnownVocabularies.end(), uri) !=
         kKnownVocabularies.end();
}

Result<ResourceDialectMap> map_resource_dialects(const ResourceGraph& graph,
                                                 DraftFlags root_flags) {
  ResourceDialectMap out;
  try {
    out.reserve(graph.resources.size());
  } catch (const std::bad_alloc&) {
    return limit("resource dialect mapping");
  } catch (const std::length_error&) {
    return limit("resource dialect mapping");
  }
  for (std::size_t r = 0; r < graph.resources.size(); ++r) {
    // Each resource is classified by the "$schema" of its own root node, falling back to the root
    // schema's flags.
    auto root = locate(graph, graph.resources[r].root_location, invalid_location);
    if (!root) return std::unexpected(std::move(root.error()));
    // Within the reservation: one entry per resource.
    out.insert_or_assign(static_cast<std::uint32_t>(r), flags_of(root->node, root_flags));
  }
  return out;
}

// Gives anchors consecutive numbers. Resources are taken in graph order, and within each resource
// the static list comes before the dynamic one, each sorted by name. Example: static anchors named
// "b" and "a" and a dynamic "c" become a→0, b→1, c→2, and the next resource starts at 3.
Result<AnchorIndexMap> map_anchors(const ResourceGraph& graph) {
  AnchorIndexMap out;
  std::vector<std::uint32_t> ids;
  try {
    out.reserve(graph.anchors.size());
  } catch (const std::bad_alloc&) {
    return limit("anchor mapping");
  } catch (const std::length_error&) {
    return limit("anchor mapping");
  }
  const auto name = [&](std::uint32_t id) {
    // An id outside the anchor table has the empty name, so it sorts before every named anchor of
    // its list.
    return id < graph.anchors.size() ? shared_view(graph.anchors[id].name) : std::string_view();
  };
  std::uint32_t counter = 0;
  try {
    for (const SchemaResource& resource : graph.resources) {
      for (const auto* list : {&resource.static_anchors, &resource.dynamic_anchors}) {
        // Positions in the list, by name; equal names (only ids beyond the table) keep their
        // list order.
        ids.resize(list->size());
        // Positions are sorted rather than ids, so ties can fall back to the position in the list.
        for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
        std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
          const std::string_view x = name((*list)[a]);
          const std::string_view y = name((*list)[b]);
          return x != y ? x < y : a < b;
        });
        // Replaces each sorted position with the anchor id stored there.
        for (std::uint32_t& i : ids) i = (*list)[i];
        // If the same id appears again later, `insert_or_assign` keeps the later number.
        for (const std::uint32_t id : ids) out.insert_or_assign(id, counter++);
      }
    }
  } catch (const std::bad_alloc&) {
    return limit("anchor mapping");
  } catch (const std::length_error&) {
    return limit("anchor mapping");
  }
  return out;
}

Result<std::shared_ptr<const SchemaIR>> compile_schema_with_resources(
    std::string_view text, std::optional<std::string_view> retrieval_uri,
    const LoweringOptions& options, const ResourceLimits& limits, ResourceRegistry registry) {
  // The root text is copied into shared storage and registered, so the registry holds every
  // document, as `prepare_graph_builder` requires.
  SharedString root_text = try_make_shared_string(text);
  if (!root_text) return resource_size_error();
  if (auto registered = register_resource(registry, retrieval_uri, std::move(root_text));
      !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  auto builder = prepare_graph_builder(std::move(registry));
  if (!builder) return std::unexpected(std::move(builder.error()));
  auto built = build_resource_graph(std::move(*builder));
  if (!built) return std::unexpected(std::move(built.error()));
  const ResourceGraph graph = std::move(*built);
  // These checks use the caller's `limits`; the build itself ran under the limits carried by the
  // registry.
  if (graph.retained_bytes > limits.max_graph_bytes) {
    return limit("retained schema-resource graph");
  }
  if (graph.peak_build_bytes > limits.max_build_bytes) {
    return limit("peak schema-resource graph construction");
  }

  // Matched against the caller's original text, whose bytes equal the registered copy's.
  auto root = find_root(graph, text, retrieval_uri);
  if (!root) return std::unexpected(std::move(root.error()));
  // The root's check uses the default "/$schema" pointer; its result becomes the fallback for
  // every other resource.
  auto validation_vocabulary = check_custom_meta_schema(graph, root->node);
  if (!validation_vocabulary) return std::unexpected(std::move(validation_vocabulary.error()));
  auto resource_validation =
      check_resource_meta_schemas(graph, root->location, *validation_vocabulary);
  if (!resource_validation) return std::unexpected(std::move(resource_validation.error()));
  // The root's flags default to an empty `DraftFlags` when it declares no "$schema".
  const DraftFlags root_flags = flags_of(root->node, DraftFlags{});
  auto dialects = map_resource_dialects(graph, root_flags);
  if (!dialects) return std::unexpected(std::move(dialects.error()));
  auto anchors = map_anchors(graph);
  if (!anchors) return std::unexpected(std::move(anchors.error()));

  LoweringContext context(options);
  // The context keeps a pointer to the local graph, so every use of it happens before this
  // function returns.
  context.resource_graph = &graph;
  context.resource_dialects = std::move(*dialects);
  context.dynamic_anchor_indices = std::move(*anchors);
  context.document_root = root->node;
  context.current_document = root->document;
  context.draft_flags = root_flags;
  context.validation_vocabulary = *validation_vocabulary;
  context.resource_validation = std::move(*resource_validation);

  auto lowered = lower_roots(context, graph, root->location);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  // The lowered root node and the root's retrieval URI complete the IR.
  return finish_resource_lowering(std::move(context), *lowered, retrieval_uri);
}

}  // namespace velquarix
