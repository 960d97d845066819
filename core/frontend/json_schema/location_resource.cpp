#include "core/frontend/json_schema/lower_schema.hpp"

namespace velquarix {

// No context carries a resource graph until the resource path builds one, so no pointer names a
// resource location yet and the lowering switches nothing.
Result<std::optional<std::uint32_t>> find_location_resource(const LoweringContext& context,
                                                            std::string_view pointer) {
  (void)context;
  (void)pointer;
  return std::nullopt;
}

}  // namespace velquarix
