#include "tests/py_embedded/interpreter.hpp"

#include <gtest/gtest.h>

namespace velquarix::testing {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    PyImport_AppendInittab("_native", &PyInit__native);
    Py_InitializeEx(0);
  }
  // The interpreter is left running: the module's type objects are meant to outlive it.
};

[[maybe_unused]] ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

}  // namespace

PyRef eval(const char* expression) {
  PyRef globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef value(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  if (!value) PyErr_Print();
  EXPECT_TRUE(value) << expression;
  return value;
}

std::string text_of(PyObject* object) {
  PyRef text(PyObject_Str(object));
  const char* data = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return "<error>";
  }
  return data;
}

std::string run_script(const std::string& script) {
  const std::string expression =
      "(lambda g: (exec(" + std::string("\"\"\"") + script + "\"\"\", g), g['result'])[1])({})";
  PyRef value = eval(expression.c_str());
  return value ? text_of(value.get()) : "<error>";
}

Raised take_raised() {
  Raised raised;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return raised;
  PyErr_NormalizeException(&type, &value, &traceback);
  // Builtin exceptions by bare name, the others as module "." name.
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  const std::string module_name = module ? text_of(module.get()) : "";
  PyErr_Clear();
  raised.type = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (module_name != "builtins" && !module_name.empty()) {
    raised.type = module_name + "." + raised.type;
  }
  raised.text = text_of(value);
  PyRef notes(PyObject_GetAttrString(value, "__notes__"));
  if (!notes) {
    PyErr_Clear();
  } else {
    for (Py_ssize_t i = 0; i < PyList_Size(notes.get()); ++i) {
      raised.notes.push_back(text_of(PyList_GetItem(notes.get(), i)));
    }
  }
  raised.value = PyRef(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return raised;
}

}  // namespace velquarix::testing

// The interpreter and the extensions it imports (numpy) keep their objects until the process
// ends; only this module's allocations are of interest to the leak checker.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython\nleak:_multiarray_umath\n";
}
