#pragma once
// The module functions that make a `PySchemaIR` without compiling or binding anything: three
// JSON Schema lowerings (alone, with caller-supplied resources, with a resolver map), the bare
// regex lowering and the wire decoder, in registration order.

#include <cstdint>
#include <span>
#include <vector>

#include "py/python_api.hpp"

namespace velquarix {

[[nodiscard]] std::span<PyMethodDef> ir_function_defs() noexcept;

// VQIR wire bytes from a bytes or bytearray object (copied whole) or any other sequence (never a
// str) of ints 0 to 255; false with the error set, noting `name`.
[[nodiscard]] bool extract_wire_bytes(PyObject* object, const char* name,
                                      std::vector<std::uint8_t>& out);

}  // namespace velquarix
