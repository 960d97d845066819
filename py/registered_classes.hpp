#pragma once
// The module's classes in registration order. Each entry is added to the module under its name
// by the execution step; the classes of the compile-bind-session facade, the vocabulary and the
// structured matcher join this table with the engine records they wrap.

#include <cstdint>
#include <memory>
#include <span>

#include "core/ir/schema_ir.hpp"
#include "core/runtime/index_artifact.hpp"
#include "py/classes.hpp"

namespace velquarix {

// A frozen class whose instances come only from other calls. Its methods join with the calls
// that serve them.
struct FrozenWithoutConstructor {
  static constexpr bool kBorrowFlag = false;
  static PyMethodDef* methods() { return nullptr; }
  static constexpr newfunc constructor() { return nullptr; }
};

// The queries and mask calls of PyIndex (py/index.cpp).
[[nodiscard]] PyMethodDef* index_methods() noexcept;

struct PyIndexTraits : FrozenWithoutConstructor {
  using Payload = std::shared_ptr<const IndexArtifact>;
  static PyMethodDef* methods() { return index_methods(); }
  static constexpr const char* kName = "velquarix._native.PyIndex";
  static constexpr const char* kDoc =
      "A read-only, frozen handle to a compiled artifact. State and token ids cross the wall as "
      "ints\nfrom 0 to 2**32 - 1; a forged state id is DEAD-equivalent, never a crash.";
};
using PyIndexClass = PyClass<PyIndexTraits>;

// The seven read-only methods of PySchemaIR (py/schema_ir.cpp).
[[nodiscard]] PyMethodDef* schema_ir_methods() noexcept;

struct PySchemaIRTraits : FrozenWithoutConstructor {
  using Payload = std::shared_ptr<const SchemaIR>;
  static PyMethodDef* methods() { return schema_ir_methods(); }
  static constexpr const char* kName = "velquarix._native.PySchemaIR";
  static constexpr const char* kDoc =
      "A frozen typed IR handle exposing read-only structure (version, content address, "
      "diagnostics,\nVQIR bytes).";
};
using PySchemaIRClass = PyClass<PySchemaIRTraits>;

// The view keeps the artifact, and so its packed table, alive while a buffer is exported.
struct MaskTableViewPayload {
  std::shared_ptr<const IndexArtifact> artifact;
  std::uint64_t row_count = 0;      // the automaton's state count
  std::uint64_t words_per_row = 0;  // ceil(mask width / 32)
};

// The properties and the buffer slots of PyMaskTableView (py/index.cpp).
[[nodiscard]] std::span<const PyType_Slot> mask_table_view_slots() noexcept;

struct PyMaskTableViewTraits : FrozenWithoutConstructor {
  using Payload = MaskTableViewPayload;
  static std::span<const PyType_Slot> extra_slots() { return mask_table_view_slots(); }
  static constexpr const char* kName = "velquarix._native.PyMaskTableView";
  static constexpr const char* kDoc =
      "Read-only zero-copy view of a packed table. It holds its own reference to the artifact, "
      "which\nkeeps the buffer alive.";
};
using PyMaskTableViewClass = PyClass<PyMaskTableViewTraits>;

struct ClassRegistration {
  const char* name;      // the attribute name in the module
  PyObject* (*type)();   // the once-per-process type getter
};

[[nodiscard]] std::span<const ClassRegistration> registered_classes() noexcept;

}  // namespace velquarix
