// The extension module `velquarix._native`: its one exported entry point, its definition and the
// execution step that adds the classes, `VelquarixError` and the module functions.
//
// Multi-phase initialisation with no module state: the type objects and the exception class are
// process-wide (made once, shared by every module object), and every engine object the functions
// reach is a process-wide one created on first use. Importing does nothing else.
//
// The execution step appends each name to the module's `__all__` just before it sets the
// attribute, so after a successful import `__all__` lists the classes, "VelquarixError" and the
// functions in registration order. A failure ends the step; names already added stay.

#include <span>
#include <string>

#include "py/arguments.hpp"
#include "py/boundary.hpp"
#include "py/compile_functions.hpp"
#include "py/errors.hpp"
#include "py/gate_functions.hpp"
#include "py/ir_functions.hpp"
#include "py/py_ref.hpp"
#include "py/registered_classes.hpp"

namespace velquarix {
namespace {

// Appends `name` to `__all__` (made empty when missing), then sets the attribute.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    raise_downcast_error(all.get(), "list");
    return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

// A class the interpreter would not make: RuntimeError naming it, the refusal as its cause.
void raise_class_failure(const char* name) {
  PyObject* type = nullptr;
  PyObject* cause = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  if (cause != nullptr && traceback != nullptr) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  const std::string text = std::string("An error occurred while initializing class ") + name;
  PyRef error(PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str()));
  if (!error) {
    Py_XDECREF(cause);
    return;
  }
  if (cause != nullptr) PyException_SetCause(error.get(), cause);  // steals `cause`
  PyErr_SetObject(PyExc_RuntimeError, error.get());
}

// The module functions in registration order; each group keeps its own order.
const std::span<PyMethodDef> kFunctionGroups[] = {
    ir_function_defs(),
    compile_function_defs(),
    gate_function_defs(),
};

int exec_module(PyObject* module) {
  return guarded(
      [module]() -> int {
        if (!PyModule_Check(module)) {
          raise_downcast_error(module, "module");
          return -1;
        }
        for (const ClassRegistration& entry : registered_classes()) {
          PyObject* type = entry.type();
          if (type == nullptr) {
            raise_class_failure(entry.name);
            return -1;
          }
          if (!add_to_module(module, entry.name, type)) return -1;
        }
        PyObject* error_type = velquarix_error_type();
        if (error_type == nullptr) {
          PyErr_Clear();
          raise_internal_failure("Failed to initialize new exception type.");
          return -1;
        }
        if (!add_to_module(module, "VelquarixError", error_type)) return -1;

        PyRef module_name(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        for (std::span<PyMethodDef> group : kFunctionGroups) {
          for (PyMethodDef& def : group) {
            PyRef function(PyCFunction_NewEx(&def, module, module_name.get()));
            if (!function) return -1;
            PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
            if (!name) return -1;
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
            if (text == nullptr || !add_to_module(module, text, function.get())) return -1;
          }
        }
        return 0;
      },
      -1);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "The compiled extension module (`velquarix._native`), re-exported by the pure-Python package.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velquarix

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&velquarix::kModule); }
