#pragma once
// The one-call compile functions (a token list or a PyVocabulary in, a PyIndex out) and the two
// functions of the process-wide executable cache, in registration order.

#include <span>

#include "py/python_api.hpp"

namespace velquarix {

[[nodiscard]] std::span<PyMethodDef> compile_function_defs() noexcept;

}  // namespace velquarix
