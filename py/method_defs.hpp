#pragma once
// What every method table of the module shares: the calling-convention flags of a method that
// takes parameters, and the cast that stores a function of any convention in a method record.

#include "py/python_api.hpp"

namespace velquarix {

// Parameters by position and by keyword, as fast calls with keyword names.
inline constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// Fast-call and no-argument functions are stored as PyCFunction; the flags tell the interpreter
// their real type.
template <class F>
PyCFunction as_method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace velquarix
