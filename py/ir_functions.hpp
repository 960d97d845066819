#pragma once
// The module functions that make a `PySchemaIR` without compiling or binding anything: three
// JSON Schema lowerings (alone, with caller-supplied resources, with a resolver map), the bare
// regex lowering and the wire decoder, in registration order.

#include <span>

#include "py/python_api.hpp"

namespace velquarix {

[[nodiscard]] std::span<PyMethodDef> ir_function_defs() noexcept;

}  // namespace velquarix
