#pragma once
// The IR validator: every IR that enters the engine (finished from a builder or decoded from wire
// bytes) passes here. It fails closed at the first failed check and never reads out of bounds,
// whatever the arrays hold.

#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

[[nodiscard]] Result<void> validate_ir(const SchemaIR& ir);

// The canonical-URI check of the retrieval URI and of every resource URI: an absolute URI without
// fragment that equals its normal form (core/primitives/uri_normalize.hpp). Malformed at L2.
[[nodiscard]] Result<void> check_resource_uri(std::string_view text);

}  // namespace velquarix
