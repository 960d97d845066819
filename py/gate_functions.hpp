#pragma once
// The memory-gate and trie-cache statistics functions of the module, in registration order.

#include <span>

#include "py/python_api.hpp"

namespace velquarix {

[[nodiscard]] std::span<PyMethodDef> gate_function_defs() noexcept;

}  // namespace velquarix
