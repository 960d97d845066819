// libFuzzer target for the resource graph: schema documents registered, parsed and built into a
// graph under small budgets.
//
// An input is up to four documents separated by NUL bytes. The first is registered without a
// retrieval URI, the others under http://f.test/<index>.json, so references between them resolve.
//
// Oracles besides the sanitizers:
// - a built graph keeps every invariant of the graph records (ids in range, resource roots,
//   unique pointers and fragments, anchors in their resources' indexes, one slot per resolved
//   reference, resource order, retained bytes within the peak), checked by the test code of
//   tests/core/frontend/resources/graph_invariants.hpp;
// - a failure has stage L1 and a message of the road's tables (parser, registry, URI helpers,
//   walk, resolution, construction); an invariant message ("resource ID is invalid" and the like)
//   is a fault, since a correct build never reaches one.
//
// Build and run: fuzz/README.md. The front-end unit tests include this file with
// VQ_FUZZ_NO_ENTRY_POINT defined and replay seeds through `one_input`.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/resources/graph_construction.hpp"
#include "core/frontend/resources/resource_registry.hpp"
#include "tests/core/frontend/resources/graph_invariants.hpp"

namespace velquarix::resource_graph_fuzz {
namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kTableMessages[] = {
    // budgets and sizes
    "schema resource limit exceeded",
    "schema resource size overflow or allocation failure",
    // the document parser
    "JSON nesting is too deep",
    "control byte in a string",
    "expected ',' or ']' in an array",
    "expected ',' or '}' in an object",
    "expected ':' after an object key",
    "expected a JSON value",
    "expected a digit",
    "expected an object key",
    "invalid UTF-8 lead byte",
    "invalid UTF-8",
    "invalid hex digit",
    "invalid literal",
    "invalid low surrogate",
    "invalid string escape",
    "schema AST resource limit exceeded",
    "schema AST size overflow",
    "trailing bytes after the JSON document",
    "truncated UTF-8 sequence",
    "truncated unicode escape",
    "unexpected low surrogate",
    "unpaired high surrogate",
    "unterminated string",
    // registry, URIs and keywords
    "duplicate retrieval URI",
    "$id must not contain a non-empty fragment",
    "URI fragment is not valid UTF-8 after percent decoding",
    "URI reference cannot be resolved against its base",
    "invalid URI reference",
    "invalid absolute URI reference",
    "invalid base URI",
    "relative URI reference has no usable base",
    "duplicate schema keyword",
    "schema identifier, anchor, or reference must be a string",
    "JSON Pointer contains an invalid escape",
    // resources and anchors
    "duplicate canonical schema-resource URI",
    "retrieval URI collides with another schema resource",
    "invalid schema anchor name",
    "duplicate static or dynamic anchor in one resource",
    // walk and resolution
    "duplicate physical schema location",
    "duplicate schema location inside one resource",
    "schema resource is not registered",
    "JSON Pointer does not identify a schema location",
    "plain-name anchor is not registered in the resource",
};

ResourceLimits small_limits() {
  ResourceLimits l;
  l.max_documents = 8;
  l.max_resources = 64;
  l.max_total_input_bytes = 2 * 1024 * 1024;
  l.max_document_bytes = 1024 * 1024 + 1024;
  l.max_ast_nodes = 200'000;
  l.max_ast_bytes = 16 * 1024 * 1024;
  l.max_uri_bytes = 512;
  l.max_total_uri_bytes = 64 * 1024;
  l.max_anchors_per_resource = 64;
  l.max_total_anchors = 256;
  l.max_references = 4096;
  l.max_schema_locations = 8192;
  l.max_resolution_work = 40'000;
  l.max_graph_bytes = 8 * 1024 * 1024;
  l.max_build_bytes = 24 * 1024 * 1024;
  l.max_resource_depth = 8;
  return l;
}

}  // namespace

int one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> documents;
  std::size_t start = 0;
  while (documents.size() < 3) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) break;
    documents.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  documents.push_back(input.substr(start));

  ResourceRegistry registry;
  registry.limits = small_limits();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    std::optional<std::string> uri;
    if (i > 0) uri = "http://f.test/" + std::to_string(i) + ".json";
    auto text = std::make_shared<const std::string>(documents[i]);
    auto index = register_resource(registry, uri, std::move(text));
    require(index.has_value());  // the limits admit every input the fuzzer gives
  }
  auto builder = prepare_graph_builder(std::move(registry));
  Result<ResourceGraph> graph = builder ? build_resource_graph(std::move(*builder))
                                        : Result<ResourceGraph>(fail(builder.error()));
  if (graph) {
    require(graph_checks::graph_invariant_violation(*graph).empty());
    require(graph->retained_bytes <= small_limits().max_graph_bytes);
    require(graph->peak_build_bytes <= small_limits().max_build_bytes);
    return 0;
  }
  const EngineError& e = graph.error();
  require(e.stage == Stage::L1);
  require(std::find(std::begin(kTableMessages), std::end(kTableMessages), e.message) !=
          std::end(kTableMessages));
  if (e.message == "schema resource limit exceeded") {
    require(e.code == ErrorCode::InternalLimitExceeded && e.limit.has_value() &&
            e.limit->observed > e.limit->maximum);
  }
  if (e.message == "schema resource size overflow or allocation failure") {
    require(e.code == ErrorCode::InternalLimitExceeded && !e.limit.has_value());
  }
  return 0;
}

}  // namespace velquarix::resource_graph_fuzz

#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquarix::resource_graph_fuzz::one_input(data, size);
}
#endif
