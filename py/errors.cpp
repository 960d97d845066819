#include "py/errors.hpp"

#include <optional>
#include <string>

#include "py/boundary.hpp"

namespace velquarix {
namespace {

constexpr const char* kVelquarixErrorDoc =
    "A VelQuarix error. `args` is always the 7-tuple `(code, stage, pointer, keyword, observed, "
    "message, limit)`; every field but `code`, `stage`, and `message` may be `None`. `code` is "
    "the stable machine contract; `message` is advisory text.";

ProcessObject g_velquarix_error;
ProcessObject g_internal_failure;

PyObject* text_or_none(const std::optional<std::string>& text) {
  if (!text) return Py_NewRef(Py_None);
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* text(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

}  // namespace

PyObject* velquarix_error_type() {
  return g_velquarix_error.get_or_create([] {
    // Named where pickle finds it, so an error raised in a worker process reaches its parent
    // as itself; the inherited __reduce__ rebuilds it from its 7-tuple.
    return PyErr_NewExceptionWithDoc("velquarix._native.VelquarixError", kVelquarixErrorDoc,
                                     PyExc_Exception, nullptr);
  });
}

PyObject* internal_failure_type() {
  return g_internal_failure.get_or_create([] {
    return PyErr_NewExceptionWithDoc(
        "velquarix._native.InternalFailure",
        "An unexpected failure inside the engine. Derived from BaseException: it is not an "
        "error of the input, and the call that raised it was abandoned.",
        PyExc_BaseException, nullptr);
  });
}

void raise_internal_failure(const char* message) {
  PyObject* type = internal_failure_type();
  // Creating the class failed: its error is already set and says more than a fallback would.
  if (type == nullptr) return;
  PyErr_SetString(type, message);
}

RaisedError error_args_into_tuple(const EngineErrorArgs& args) {
  RaisedError raised;
  raised.type = velquarix_error_type();
  if (raised.type == nullptr) return raised;
  // Tuple order differs from the record: message moves to sixth place.
  PyObject* items[7] = {text(args.code),           text(args.stage),
                        text_or_none(args.pointer), text_or_none(args.keyword),
                        text_or_none(args.observed), text(args.message),
                        text_or_none(args.limit)};
  bool complete = true;
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyRef tuple(complete ? PyTuple_New(7) : nullptr);
  for (Py_ssize_t i = 0; i < 7; ++i) {
    if (!tuple) {
      Py_XDECREF(items[i]);
    } else {
      PyTuple_SetItem(tuple.get(), i, items[i]);  // steals the item
    }
  }
  raised.args = std::move(tuple);
  return raised;
}

PyObject* raise_velquarix_error(const EngineErrorArgs& args) {
  RaisedError raised = error_args_into_tuple(args);
  if (raised.args) PyErr_SetObject(raised.type, raised.args.get());
  return nullptr;
}

}  // namespace velquarix
