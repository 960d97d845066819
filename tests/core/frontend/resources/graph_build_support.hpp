/*
 * Test helpers that turn document texts into a resource graph in three steps: registry_of
 * registers each source into a fresh registry under the given limits, build_graph passes that
 * registry to prepare_graph_builder and then to build_resource_graph, and build_one wraps a single
 * text that has no retrieval URI. Each step's error is returned unchanged and ends the chain, so a
 * test sees the error of the first stage that failed.
 */
#pragma once
// Building resource graphs from document texts the way the multi-document lowering does:
// register, prepare the builder, build.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/resources/graph_construction.hpp"
#include "core/frontend/resources/resource_registry.hpp"

namespace velquarix::testing_support {

// A nullopt retrieval_uri registers the document without any retrieval URI.
struct DocumentSource {
  std::optional<std::string> retrieval_uri;
  std::string text;
};

// A registry under `limits` holding `documents`, registered in the order given.
inline Result<ResourceRegistry> registry_of(const std::vector<DocumentSource>& documents,
                                            const ResourceLimits& limits) {
  ResourceRegistry registry;
  registry.limits = limits;
  for (const DocumentSource& d : documents) {
    std::optional<std::string_view> uri;
    if (d.retrieval_uri) uri = *d.retrieval_uri;
    // The text is copied into a new shared const string, so the registry does not depend on the
    // caller's vector.
    auto index = register_resource(registry, uri, std::make_shared<const std::string>(d.text));
    // The first failed registration ends the loop, and the registry built so far is discarded.
    if (!index) return fail(std::move(index.error()));
  }
  return registry;
}

inline Result<ResourceGraph> build_graph(const std::vector<DocumentSource>& documents,
                                         const ResourceLimits& limits = default_resource_limits()) {
  auto registry = registry_of(documents, limits);
  if (!registry) return fail(std::move(registry.error()));
  // The registry is moved into the builder and is not used again.
  auto builder = prepare_graph_builder(std::move(*registry));
  if (!builder) return fail(std::move(builder.error()));
  return build_resource_graph(std::move(*builder));
}

inline Result<ResourceGraph> build_one(std::string_view text,
                                       const ResourceLimits& limits = default_resource_limits()) {
  return build_graph({DocumentSource{std::nullopt, std::string(text)}}, limits);
}

}  // namespace velquarix::testing_support
