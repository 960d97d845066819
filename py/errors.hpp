#pragma once
// `VelquarixError` and the raising of an `EngineErrorArgs` record as one.

#include "py/error_args.hpp"
#include "py/py_ref.hpp"
#include "py/python_api.hpp"

namespace velquarix {

// The exception class (borrowed), created once per process with the qualified name
// "velquarix._native.VelquarixError" and base Exception; null with an error set if the
// interpreter refuses.
[[nodiscard]] PyObject* velquarix_error_type();

// The exception class and its 7-tuple (code, stage, pointer, keyword, observed, message, limit),
// absent fields None. A null tuple means an error is set.
struct RaisedError {
  PyObject* type = nullptr;  // borrowed
  PyRef args;
};
[[nodiscard]] RaisedError error_args_into_tuple(const EngineErrorArgs& args);

// Sets `VelquarixError(*tuple)` as the current error; returns null for the caller to return.
PyObject* raise_velquarix_error(const EngineErrorArgs& args);

}  // namespace velquarix
