// The methods of `PySchemaIR`: read-only looks at one frozen IR. All hold the interpreter lock;
// the canonical hash and the route table are filled once per IR, by whichever call asks first.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/canonical_hash.hpp"
#include "core/routing/routing.hpp"
#include "core/wire/wire_envelope.hpp"
#include "py/boundary.hpp"
#include "py/py_ref.hpp"
#include "py/registered_classes.hpp"

namespace velquarix {
namespace {

// Dereferences the shared payload; the reference stays valid while `self` is alive, since the
// payload holds the IR.
const SchemaIR& ir_of(PyObject* self) { return *PySchemaIRClass::payload(self); }

// Every method below runs its body through `guarded`, with null as the value `guarded` returns on
// failure, so the methods share one failure path.
template <class Body>
PyObject* method(Body&& body) {
  return guarded(std::forward<Body>(body), nullptr);
}

PyObject* text_object(std::string_view text) {
  // The length is passed explicitly, so the view need not be NUL-terminated and embedded NUL bytes
  // are kept.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* ir_version(PyObject* self, PyObject*) {
  return method([&] { return PyLong_FromUnsignedLong(ir_of(self).ir_version); });
}

PyObject* node_count(PyObject* self, PyObject*) {
  return method([&] {
    // `node_count()` is cast to `unsigned long long` for the conversion.
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(ir_of(self).node_count()));
  });
}

PyObject* is_supported(PyObject* self, PyObject*) {
  return method([&] { return PyBool_FromLong(ir_of(self).is_supported() ? 1 : 0); });
}

PyObject* requires_structured(PyObject* self, PyObject*) {
  return method([&] { return PyBool_FromLong(requires_structured_backend(ir_of(self)) ? 1 : 0); });
}

PyObject* canonical_hash(PyObject* self, PyObject*) {
  return method([&] {
    // The digest is taken by reference and copied into a new 32-byte bytes object.
    const Digest32& hash = compute_canonical_hash(ir_of(self));
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(hash.data()),
                                     static_cast<Py_ssize_t>(hash.size()));
  });
}

PyObject* to_wire(PyObject* self, PyObject*) {
  return method([&] {
    // A fresh envelope is encoded on every call and then copied into the returned bytes.
    const std::vector<std::uint8_t> wire = encode_wire(ir_of(self));
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(wire.data()),
                                     static_cast<Py_ssize_t>(wire.size()));
  });
}

// (reason name, JSON pointer) per diagnostic; a pointer outside the blob or not UTF-8 reads "".
PyObject* diagnostics(PyObject* self, PyObject*) {
  return method([&]() -> PyObject* {
    const SchemaIR& ir = ir_of(self);
    // The list is created at its final length and each slot is filled in order. On an early
    // return, the `PyRef` drops the list together with the items already placed.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(ir.diagnostics.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ir.diagnostics.size(); ++i) {
      const Diagnostic& d = ir.diagnostics[i];
      PyRef code(text_object(unsupported_reason_name(d.reason)));
      PyRef pointer(text_object(ir.str_at(d.pointer).value_or(std::string_view{})));
      if (!code || !pointer) return nullptr;
      // Packing adds its own references to both strings, so `code` and `pointer` can release
      // theirs at the end of the iteration.
      PyObject* pair = PyTuple_Pack(2, code.get(), pointer.get());
      if (pair == nullptr) return nullptr;
      // `PyList_SetItem` takes over the reference to `pair`, even when it fails.
      if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair) < 0) return nullptr;
    }
    // Hands the caller the list's only reference.
    return list.release();
  });
}

// The null record at the end marks where the interpreter stops reading this method table.
PyMethodDef kMethods[] = {
    {"ir_version", &ir_version, METH_NOARGS,
     "ir_version($self)\n--\n\nThe IR schema version."},
    {"node_count", &node_count, METH_NOARGS,
     "node_count($self)\n--\n\nThe number of arena nodes."},
    {"is_supported", &is_supported, METH_NOARGS,
     "is_supported($self)\n--\n\n"
     "Whether every occurrence is supported (no diagnostics), so the IR can be compiled."},
    {"requires_structured_backend", &requires_structured, METH_NOARGS,
     "requires_structured_backend($self)\n--\n\n"
     "Whether this IR needs `PyStructuredMatcher` instead of `compile_ir`/`compile_json_schema*`."},
    {"canonical_hash", &canonical_hash, METH_NOARGS,
     "canonical_hash($self)\n--\n\n"
     "The blake3 content address (32 bytes), stable across serialization."},
    {"to_wire", &to_wire, METH_NOARGS,
     "to_wire($self)\n--\n\n"
     "The serialized VQIR envelope: this is the validated wire data, not the typed object."},
    {"diagnostics", &diagnostics, METH_NOARGS,
     "diagnostics($self)\n--\n\n"
     "One `(machine_code, json_pointer)` pair per rejected occurrence."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the null-terminated table defined above.
PyMethodDef* schema_ir_methods() noexcept { return kMethods; }

}  // namespace velquarix
