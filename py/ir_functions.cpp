// The IR functions. The three schema lowerings copy every input out of its Python object, then
// lower with the interpreter lock released: nothing is called back into Python meanwhile, so a
// resolver map is read whole first. The regex lowering and the wire decoder keep the lock.
// Unsupported constructs of a schema are diagnostics inside the returned IR; of a regex, errors.

#include "py/ir_functions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/bind_steps.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/regex/regex_ir.hpp"
#include "core/wire/payload_codec.hpp"
#include "core/wire/wire_envelope.hpp"
#include "py/arguments.hpp"
#include "py/method_defs.hpp"
#include "py/boundary.hpp"
#include "py/errors.hpp"
#include "py/registered_classes.hpp"

namespace velquarix {
namespace {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// A new PySchemaIR for a lowering's result, or the engine error raised.
PyObject* ir_or_raise(Result<std::shared_ptr<const SchemaIR>> ir) {
  // A failed lowering is converted by `engine_error_to_py` and raised, and the raise call's result
  // is returned; a successful one moves its shared pointer into a new `PySchemaIR`, so the IR
  // itself is not copied.
  if (!ir) return raise_velquarix_error(engine_error_to_py(ir.error()));
  return PySchemaIRClass::create(std::move(*ir));
}

// Copies of the arguments of the two resource-aware lowerings.
struct ResourceLowering {
  // The schema text, copied out of its Python argument so the lowering can read it without the
  // interpreter lock.
  std::string schema;
  // Empty when the argument is omitted or None, and always empty for the external-refs form.
  std::optional<std::string> retrieval_uri;
  // (URI, text) pairs: the `resources` map of one form, the `resolver` map of the other.
  TextPairs resources;
  bool assume_closed = false;
  // Never set by the external-refs form, which takes no limits.
  std::optional<std::uint64_t> max_document_bytes;
  std::optional<std::uint64_t> max_total_input_bytes;
};

// Every input is already a plain C++ value in `in`, so the lambda touches no Python object while
// the lock is released. The `ResourceDocument` list is built inside the unlocked region from
// `in.resources`, which outlives the call.
PyObject* lower_with_resources(const ResourceLowering& in) {
  auto ir = without_interpreter_lock([&] {
    std::vector<ResourceDocument> documents;
    documents.reserve(in.resources.size());
    for (const auto& [uri, text] : in.resources) documents.push_back({uri, text});
    return resource_schema_to_ir(in.schema, in.retrieval_uri, documents, in.assume_closed,
                                 in.max_document_bytes, in.max_total_input_bytes);
  });
  return ir_or_raise(std::move(ir));
}

// Parameter names in slot order. The 2 and 1 given to `match_arguments` are the slot count and,
// matching the docstring's signature, the count of leading parameters that have no default.
constexpr const char* kSchemaToIrParameters[] = {"schema", "assume_closed"};

PyObject* schema_to_ir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        // An omitted optional argument leaves its slot null; `optional_bool` is handed the slot as
        // it is.
        PyObject* slots[2];
        if (!match_arguments({"schema_to_ir()", kSchemaToIrParameters, 2, 1}, args, nargs,
                             kwnames, slots)) {
          return nullptr;
        }
        std::string schema;
        bool assume_closed = false;
        if (!argument_text(slots[0], "schema", schema) ||
            !optional_bool(slots[1], "assume_closed", assume_closed)) {
          return nullptr;
        }
        // The explicit return type lets both the `unexpected` error and the bare shared pointer
        // convert to one `Result`. Only the IR is kept from the compile result; unsupported
        // constructs arrive as diagnostics inside it, not as an error.
        auto lowered = without_interpreter_lock([&]() -> Result<std::shared_ptr<const SchemaIR>> {
          auto result = compile_schema(schema, binding_lowering_options(assume_closed));
          if (!result) return std::unexpected(std::move(result.error()));
          return std::move(result->ir);
        });
        return ir_or_raise(std::move(lowered));
      },
      nullptr);
}

// Six slots, of which only `schema` is required.
constexpr const char* kWithResourcesParameters[] = {
    "schema",        "retrieval_uri",      "resources",
    "assume_closed", "max_document_bytes", "max_total_input_bytes"};

PyObject* schema_to_ir_with_resources(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[6];
        if (!match_arguments({"schema_to_ir_with_resources()", kWithResourcesParameters, 6, 1},
                             args, nargs, kwnames, slots)) {
          return nullptr;
        }
        ResourceLowering in;
        if (!argument_text(slots[0], "schema", in.schema)) return nullptr;
        // None and omission both leave `retrieval_uri` empty. `emplace()` engages the optional
        // first so `argument_text` writes into a real string.
        if (slots[1] != nullptr && slots[1] != Py_None) {
          if (!argument_text(slots[1], "retrieval_uri", in.retrieval_uri.emplace())) {
            return nullptr;
          }
        }
        // None or omission leaves the resource list empty; otherwise every pair must convert, or
        // the call fails with the error set.
        if (slots[2] != nullptr && slots[2] != Py_None &&
            !argument_text_map(slots[2], "resources", in.resources)) {
          return nullptr;
        }
        // The checks short-circuit: the first one that fails stops the call, with its error
        // already set.
        if (!optional_bool(slots[3], "assume_closed", in.assume_closed) ||
            !optional_u64(slots[4], "max_document_bytes", in.max_document_bytes) ||
            !optional_u64(slots[5], "max_total_input_bytes", in.max_total_input_bytes)) {
          return nullptr;
        }
        return lower_with_resources(in);
      },
      nullptr);
}

// Three slots, of which the first two, `schema` and `resolver`, are required.
constexpr const char* kExternalRefsParameters[] = {"schema", "resolver", "assume_closed"};

PyObject* schema_to_ir_with_external_refs(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[3];
        if (!match_arguments({"schema_to_ir_with_external_refs()", kExternalRefsParameters, 3, 2},
                             args, nargs, kwnames, slots)) {
          return nullptr;
        }
        ResourceLowering in;
        // The resolver map is read whole into `in.resources` here, under the lock, before any
        // lowering starts. `retrieval_uri` and both limits keep their empty defaults.
        if (!argument_text(slots[0], "schema", in.schema) ||
            !argument_text_map(slots[1], "resolver", in.resources) ||
            !optional_bool(slots[2], "assume_closed", in.assume_closed)) {
          return nullptr;
        }
        return lower_with_resources(in);
      },
      nullptr);
}

constexpr const char* kRegexParameters[] = {"regex"};

PyObject* regex_ir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        std::string regex;
        if (!match_arguments({"regex_ir()", kRegexParameters, 1, 1}, args, nargs, kwnames,
                             slots) ||
            !argument_text(slots[0], "regex", regex)) {
          return nullptr;
        }
        // The lowering runs with the lock held. Passing `false` gives the options that
        // `schema_to_ir` uses when `assume_closed` is False.
        return ir_or_raise(regex_to_ir(regex, binding_lowering_options(false)));
      },
      nullptr);
}

constexpr const char* kWireParameters[] = {"bytes"};

PyObject* ir_from_wire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        std::vector<std::uint8_t> wire;
        if (!match_arguments({"ir_from_wire()", kWireParameters, 1, 1}, args, nargs, kwnames,
                             slots) ||
            !extract_wire_bytes(slots[0], "bytes", wire)) {
          return nullptr;
        }
        // Decoding also keeps the lock; `wire` is this call's own copy of the input.
        return ir_or_raise(decode_wire(wire));
      },
      nullptr);
}

// No null record ends this table: it is exposed as a span, and the execution step walks exactly
// its five entries. Each docstring opens with the signature line and "--", the form CPython reads
// as `__text_signature__`.
PyMethodDef kIrFunctions[] = {
    {"schema_to_ir", as_method(&schema_to_ir), kFastCall,
     "schema_to_ir(schema, assume_closed=False)\n--\n\n"
     "Builds a frozen typed IR from JSON Schema text. A malformed schema raises "
     "`VelquarixError`;\nan unsupported schema returns an IR whose `diagnostics()` are non-empty "
     "(it will not compile)."},
    {"schema_to_ir_with_resources", as_method(&schema_to_ir_with_resources), kFastCall,
     "schema_to_ir_with_resources(schema, retrieval_uri=None, resources=None, "
     "assume_closed=False, max_document_bytes=None, max_total_input_bytes=None)\n--\n\n"
     "Builds one frozen IR from a root schema and already-supplied in-memory schema resources."},
    {"schema_to_ir_with_external_refs", as_method(&schema_to_ir_with_external_refs), kFastCall,
     "schema_to_ir_with_external_refs(schema, resolver, assume_closed=False)\n--\n\n"
     "Compatibility spelling for an absolute-URI resolver map with no root retrieval URI."},
    {"regex_ir", as_method(&regex_ir), kFastCall,
     "regex_ir(regex)\n--\n\n"
     "Builds a frozen typed IR from a bare regex string (the migration shim)."},
    {"ir_from_wire", as_method(&ir_from_wire), kFastCall,
     "ir_from_wire(bytes)\n--\n\n"
     "Decodes validated VQIR bytes back into a frozen typed IR. Fails closed on any tampering."},
};

}  // namespace

std::span<PyMethodDef> ir_function_defs() noexcept { return kIrFunctions; }

bool extract_wire_bytes(PyObject* object, const char* name, std::vector<std::uint8_t>& out) {
  // No wire form is longer than a full envelope around the largest payload; a longer argument is
  // refused before it is copied or read.
  constexpr std::uint64_t kMaxWireBytes = std::uint64_t{MAX_WIRE_PAYLOAD} + kWireMinEnvelopeBytes;
  // Raises a Malformed error at stage L2 that names both the offered count and the cap. It serves
  // the bytes and bytearray path directly and is passed as the item cap's callback for other
  // sequences.
  const auto refuse = [](std::uint64_t count) {
    raise_velquarix_error(engine_error_to_py(EngineError::make(
        ErrorCode::Malformed, Stage::L2,
        "wire input of " + std::to_string(count) + " bytes exceeds the size cap of " +
            std::to_string(kMaxWireBytes) + " bytes")));
  };
  const char* data = nullptr;
  Py_ssize_t size = 0;
  // Bytes and bytearray are read straight from their buffers; every other object goes through the
  // item-by-item path.
  if (PyBytes_Check(object)) {
    data = PyBytes_AsString(object);
    size = PyBytes_Size(object);
  } else if (PyByteArray_Check(object)) {
    data = PyByteArray_AsString(object);
    size = PyByteArray_Size(object);
  } else {
    // Any other sequence: each item must be an int from 0 to 255, checked as it is read.
    auto values = extract_bounded_u32_list(object, name, 0xFF, ItemCap{kMaxWireBytes, refuse});
    // On failure, the error set by `extract_bounded_u32_list` is left for the caller.
    if (!values) return false;
    // Each value is at most 0xFF, so narrowing it to `uint8_t` keeps it unchanged.
    out.assign(values->begin(), values->end());
    return true;
  }
  // A null buffer or a negative size is refused as it stands.
  if (data == nullptr || size < 0) return false;
  // The size is checked before any byte is copied. With a cap of `MAX_WIRE_PAYLOAD +
  // kWireMinEnvelopeBytes`, a buffer one byte longer than that is refused without being read.
  if (static_cast<std::uint64_t>(size) > kMaxWireBytes) {
    refuse(static_cast<std::uint64_t>(size));
    // The argument's name is noted after the error is raised, so the note lands on that error.
    note_argument(name);
    return false;
  }
  // The whole buffer is copied, so later changes to a bytearray do not reach `out`.
  out.assign(data, data + size);
  return true;
}

}  // namespace velquarix
