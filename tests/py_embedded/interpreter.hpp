#pragma once
// An interpreter embedded in the test process, with the extension registered as the built-in
// module "_native", and small helpers to make Python values and read the raised exception.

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

}  // namespace velquarix::testing
