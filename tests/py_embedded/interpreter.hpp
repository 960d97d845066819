#pragma once
// An interpreter embedded in the test process, with the extension registered as the built-in
// module "_native", and small helpers to make Python values and read the raised exception.

// The tests use the full C API (to run Python text), so Python.h comes in before the extension's
// headers ask for the limited one.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "py/py_ref.hpp"
#include "py/python_api.hpp"

extern "C" PyObject* PyInit__native();

namespace velquarix::testing {

// The value of a Python expression (asserts that it evaluates).
PyRef eval(const char* expression);

// The current exception, taken out of the interpreter: its type name (module-qualified unless a
// builtin), its str(), and its notes.
struct Raised {
  std::string type;
  std::string text;
  std::vector<std::string> notes;
  PyRef value;
};
Raised take_raised();

// str(object), "<error>" when that fails.
std::string text_of(PyObject* object);

// Runs `script` (Python statements, no triple double quotes) in a fresh namespace and returns
// str() of its variable `result`; "<error>" when the script fails.
std::string run_script(const std::string& script);

}  // namespace velquarix::testing
