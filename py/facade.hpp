#pragma once
// The compile-bind-session classes: `Compiler` -> `SchemaProgram` (bound to a
// `CompiledVocabulary`) -> `BoundSchema` -> `Session`. Each wraps the engine record of the same
// name; compiling, binding and the three session steps run without the interpreter lock.
//
// Only `Compiler` and `Session` carry a borrow flag. A compiler is only ever borrowed shared, so
// any number of threads compile on it at once (its caches build one key once). A session step
// borrows exclusively for its whole duration, the lockless part included, so a second caller
// fails at once instead of racing on the session.

#include <cstdint>
#include <vector>

#include "core/api/compiler.hpp"
#include "core/api/session.hpp"
#include "core/vocab/canonical.hpp"
#include "py/classes.hpp"
#include "py/registered_classes.hpp"

namespace velquarix {

struct PyCompilerTraits {
  using Payload = Compiler;
  static constexpr bool kBorrowFlag = true;
  static constexpr const char* kName = "velquarix._native.Compiler";
  static constexpr const char* kDoc =
      "Compiler(executable_cache_bytes=None, trie_cache_bytes=None, bind_policy=None)\n--\n\n"
      "The compile-bind-session facade: `Compiler` -> `SchemaProgram` -> `BoundSchema` ->\n"
      "`Session`. Wraps the engine's compile-bind-session interface directly; no routing logic "
      "lives here.";
  static PyMethodDef* methods();
  static newfunc constructor();
};
using PyCompilerClass = PyClass<PyCompilerTraits>;

struct PySchemaProgramTraits : FrozenWithoutConstructor {
  using Payload = SchemaProgram;
  static constexpr const char* kName = "velquarix._native.SchemaProgram";
  static constexpr const char* kDoc =
      "A compiled schema, vocabulary-independent and reusable across every vocabulary that needs "
      "it.";
  static PyMethodDef* methods();
};
using PySchemaProgramClass = PyClass<PySchemaProgramTraits>;

// A vocabulary handle without an artifact cache: binds build afresh each time.
struct PyCompiledVocabularyTraits : FrozenWithoutConstructor {
  using Payload = VocabularyHandle;
  static constexpr const char* kName = "velquarix._native.CompiledVocabulary";
  static constexpr const char* kDoc =
      "A prepared, reusable vocabulary; build once and reuse across binds.";
  static PyMethodDef* methods();
};
using PyCompiledVocabularyClass = PyClass<PyCompiledVocabularyTraits>;

struct PyBoundSchemaTraits : FrozenWithoutConstructor {
  using Payload = BoundSchema;
  static constexpr const char* kName = "velquarix._native.BoundSchema";
  static constexpr const char* kDoc =
      "A schema bound to one vocabulary; start as many independent sessions from it as needed.";
  static PyMethodDef* methods();
};
using PyBoundSchemaClass = PyClass<PyBoundSchemaTraits>;

// `scratch` receives the mask while the interpreter lock is released (Python code may resize
// the caller's buffer meanwhile); it is sized by the first write_mask and reused after.
struct SessionPayload {
  std::vector<std::uint8_t> scratch;
  Session session;
};

struct PySessionTraits {
  using Payload = SessionPayload;
  static constexpr bool kBorrowFlag = true;
  static constexpr const char* kName = "velquarix._native.Session";
  static constexpr const char* kDoc =
      "One generation sequence's mutable state. Never shared between concurrent sequences.";
  static PyMethodDef* methods();
  static constexpr newfunc constructor() { return nullptr; }
};
using PySessionClass = PyClass<PySessionTraits>;

}  // namespace velquarix
