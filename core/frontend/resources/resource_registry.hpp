#pragma once
// The caller-supplied schema documents of one multi-document lowering, before anything is parsed.
//
// What goes in: document texts, each with an optional retrieval URI. What comes out: the texts in
// registration order, the normalised retrieval URIs indexed to their registration index, and the
// running input and URI byte totals, all within the document, input and URI budgets. The registry
// neither parses nor interprets a text; an empty text is a document like any other.
//
// `register_resource` runs its checks in a fixed order, so a request that breaks several budgets
// reports the first one. A failed registration leaves the registry as it was: the totals are
// stored last, after every check and allocation has succeeded. Callers still abandon the whole
// request at the first failure.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "core/frontend/resources/shared_string.hpp"

namespace velquarix {

struct RegistryEntry {
  // The document text: exactly the caller's bytes, shared; the registry holds one reference.
  SharedString text;
  // The normalised retrieval URI, shared with the registry's `uri_index`; null when the document
  // was registered without one.
  SharedString retrieval_uri;
};

struct ResourceRegistry {
  // Registered documents; a document's index here is its registration index.
  std::vector<RegistryEntry> documents;
  // Normalised retrieval URI to registration index; documents without a URI are not in it.
  SharedStringMap<std::uint32_t> uri_index;
  // The budgets `register_resource` reads. An empty registry holds the limits in force.
  ResourceLimits limits;
  // Sum of the text lengths of all registered documents.
  std::uint64_t total_input_bytes = 0;
  // Sum of the lengths of all normalised retrieval URIs; the graph builder starts its own URI total
  // from it.
  std::uint64_t total_uri_bytes = 0;
};

// Registers one document and returns its registration index. The registry takes over `text` (a
// null text is taken as empty). Checks, in order: document count (DocumentCount), the document's
// length (InputBytes, `max_document_bytes`), the input total (InputBytes, `max_total_input_bytes`);
// with a URI: its normalisation (`parse_retrieval_uri`, errors unchanged), its normalised length
// (UriBytes, `max_uri_bytes`), the URI total (UriBytes, `max_total_uri_bytes`), and a URI
// registered before (DuplicateResource "duplicate retrieval URI", observed the normalised URI).
// Overflow, an index past 32 bits or a refused allocation fails with the size message. Stage L1.
[[nodiscard]] Result<std::uint32_t> register_resource(ResourceRegistry& registry,
                                                      std::optional<std::string_view> retrieval_uri,
                                                      SharedString text);

// The registry's own share of the build-bytes estimate, its first charge against
// `max_build_bytes`: 32 per unit of capacity of `documents`; per document its text length + 16,
// its retrieval URI's length + 16 when present, and 104 for the parsed record it will get; 50 per
// unit of capacity of `uri_index` + 16, and per key its length + 16. Capacity as
// `counted_capacity`. Fails with the size message on overflow.
[[nodiscard]] Result<std::uint64_t> registry_build_bytes(const ResourceRegistry& registry);

}  // namespace velquarix
