/*
 * Maps a JSON pointer in the current document to a schema location through that document's pointer
 * index, then to the location's resource. With no graph, an out-of-range document or an unindexed
 * pointer, both functions give none.
 */
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/resources/resource_graph.hpp"

namespace velquarix {

std::optional<std::uint32_t> find_schema_location(const LoweringContext& context,
                                                  std::string_view pointer) noexcept {
  const ResourceGraph* graph = context.resource_graph;
  if (graph == nullptr || context.current_document >= graph->documents.size()) return std::nullopt;
  const auto& index = graph->documents[context.current_document].pointer_index;
  const auto it = index.find(pointer);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::uint32_t>> find_location_resource(const LoweringContext& context,
                                                            std::string_view pointer) {
  const auto location = find_schema_location(context, pointer);
  if (!location) return std::nullopt;
  // An index entry pointing past the location table is reported as an internal limit error, not as
  // none.
  if (*location >= context.resource_graph->locations.size()) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "schema location");
  }
  return context.resource_graph->locations[*location].resource;
}

}  // namespace velquarix
