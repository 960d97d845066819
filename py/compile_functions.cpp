// The one-call compile functions. The token-list roads build a vocabulary afresh per call and use
// no executable or artifact cache, only the shared trie; the vocabulary roads go through the
// process-wide executable cache, then the vocabulary's own artifact cache, so concurrent callers
// of one schema and vocabulary share one build.
//
// Every input is copied out of its Python object (or referenced, for a vocabulary's shared parts)
// before the interpreter lock is released for the compile and the bind; the bind mode is checked
// before any token or schema work.

#include "py/compile_functions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/bind_steps.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/gates/build_memory_gate.hpp"
#include "core/gates/memory_permit.hpp"
#include "core/index/cache.hpp"
#include "core/runtime/artifact_cache.hpp"
#include "core/runtime/executable_cache.hpp"
#include "core/vocab/buffer_build.hpp"
#include "core/wire/wire_envelope.hpp"
#include "py/arguments.hpp"
#include "py/bind_mode.hpp"
#include "py/boundary.hpp"
#include "py/errors.hpp"
#include "py/ir_functions.hpp"
#include "py/method_defs.hpp"
#include "py/registered_classes.hpp"
#include "py/token_ingestion.hpp"
#include "py/vocabulary.hpp"

namespace velquarix {
namespace {

// A new PyIndex for a bound artifact, or the failure raised as VelquarixError.
PyObject* index_or_raise(Result<IndexArtifact> bound) {
  // The engine failure is wrapped as a BindingError and converted before it is raised. On success
  // the artifact moves into a shared const pointer owned by the new PyIndex.
  if (!bound) return raise_velquarix_error(binding_error_to_py(BindingError{bound.error()}));
  return PyIndexClass::create(std::make_shared<const IndexArtifact>(std::move(*bound)));
}

// The cache already hands back a shared pointer, so the PyIndex takes that pointer as it is and
// builds no new artifact.
PyObject* cached_index_or_raise(Result<std::shared_ptr<const IndexArtifact>> bound) {
  if (!bound) return raise_velquarix_error(binding_error_to_py(BindingError{bound.error()}));
  return PyIndexClass::create(std::move(*bound));
}

// The bind-mode text when given (None is refused); converted with the other arguments.
bool bind_mode_text(PyObject* slot, std::optional<std::string>& text) {
  // A null slot means the argument was not given, and `text` stays empty. Otherwise an empty
  // string is placed first and filled by the conversion.
  return slot == nullptr || argument_text(slot, "bind_mode", text.emplace());
}

// The parsed mode, "byte_trie" when none was given; false with the error set. Runs before any
// token or schema work, so an unknown mode is reported first.
bool parse_mode(const std::optional<std::string>& text, BindMode& mode) {
  // Set before the early return, so `mode` holds a defined value on every path that returns true.
  mode = BindMode::Packed;
  if (!text) return true;
  auto parsed = parse_bind_mode(*text);
  if (!parsed) {
    // The parse's own error is raised, so an unknown mode is reported without any other argument's
    // message.
    raise_velquarix_error(parsed.error());
    return false;
  }
  mode = *parsed;
  return true;
}

// The token-list road after the arguments are converted and the bind mode parsed: the tokens
// ingested under a build permit, then, without the lock, the IR made by `lower`, the vocabulary
// built, the permit given back, the shared trie fetched and the IR compiled and bound.
template <class Lower>
PyObject* compile_with_tokens(PyObject* tokens, std::uint32_t eos,
                              std::optional<std::uint64_t> width, BindMode mode, Lower lower) {
  // Ingestion reads Python objects, so it runs while the lock is still held. A failure returns
  // with its error already set and nothing to give back.
  std::optional<PackedTokenBuffers> buffers = ingest_token_list(tokens);
  if (!buffers) return nullptr;
  Result<IndexArtifact> bound = without_interpreter_lock([&]() -> Result<IndexArtifact> {
    // Moving the buffers into the work makes it their owner, so they and any permit left in them
    // are freed before the lock is taken back.
    PackedTokenBuffers owned = std::move(*buffers);
    Result<std::shared_ptr<const SchemaIR>> ir = lower();
    if (!ir) {
      // The permit is given back on this early exit as well, so a failed lowering holds no build
      // memory.
      release_memory_permit(std::move(owned.permit));
      return std::unexpected(std::move(ir.error()));
    }
    Result<VocabularyHandle> vocabulary =
        build_vocabulary_from_packed(owned.token_bytes, owned.byte_offsets, owned.token_ids,
                                     owned.id_offsets, eos, width, owned.permit);
    // Given back right after the build, whatever its outcome, so the trie fetch and the compile
    // run without the build permit.
    release_memory_permit(std::move(owned.permit));
    if (!vocabulary) return std::unexpected(std::move(vocabulary.error()));
    // The trie is looked up by the vocabulary's fingerprint. A vocabulary built afresh from the
    // same tokens therefore reuses the shared trie, and `std::cref` passes the canonical
    // vocabulary without copying it.
    auto trie = get_or_build_trie(shared_trie_cache(), std::cref(*vocabulary->canonical),
                                  vocabulary->fingerprint);
    if (!trie) return std::unexpected(std::move(trie.error()));
    // The first dereference opens the Result and the second the shared pointer to the IR.
    return compile_and_bind(**ir, *vocabulary, mode,
                            BoundTrie{std::move(*trie), vocabulary->fingerprint});
  });
  // Runs after the lock is back, because creating the PyIndex or raising needs the interpreter.
  return index_or_raise(std::move(bound));
}

// The vocabulary road after the arguments are converted: without the lock, the executable from
// the process-wide cache by `executable`, then the artifact from the vocabulary's cache under the
// requested mode (the key holds the mode asked for, not the one an adaptive fallback binds).
template <class Executable>
PyObject* compile_with_vocabulary(const VocabularyPayload& vocabulary, BindMode mode,
                                  Executable executable) {
  // Both are copied while the lock is held, so the lock-free work reads only these locals and
  // never the Python-owned payload.
  const VocabularyHandle handle = vocabulary.handle;
  const std::shared_ptr<ArtifactCache> artifacts = vocabulary.artifacts;
  auto bound = without_interpreter_lock([&]() -> Result<std::shared_ptr<const IndexArtifact>> {
    Result<ExecutablePtr> compiled = executable(process_executable_cache());
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const SchemaExecutable& exe = **compiled;
    // The key combines the executable's semantic bytes, the vocabulary fingerprint, its mask width
    // and the requested mode. The same schema bound under two modes therefore gets two entries.
    auto key = make_artifact_key(*exe.semantic_bytes, handle.fingerprint,
                                 handle.canonical->mask_width(), mode);
    if (!key) return std::unexpected(std::move(key.error()));
    // The binding is passed as a callback, so the artifact cache decides whether
    // `bind_with_handle` runs for this key.
    return get_or_bind_artifact(*artifacts, *key,
                                [&] { return bind_with_handle(exe, handle, mode); });
  });
  return cached_index_or_raise(std::move(bound));
}

// Matched slots for absent optional arguments are left null, which `bind_mode_text` and the
// optional converters read as not given.
PyObject* compile_ir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        static constexpr const char* kNames[] = {"ir_wire", "eos_token_id", "tokens",
                                                 "bind_mode", "logits_vocab_size"};
        PyObject* slots[5];
        if (!match_arguments({"compile_ir()", kNames, 5, 3}, args, nargs, kwnames, slots)) {
          return nullptr;
        }
        std::vector<std::uint8_t> wire;
        std::uint32_t eos = 0;
        std::optional<std::string> mode_text;
        std::optional<std::uint64_t> width;
        BindMode mode = BindMode::Packed;
        // The `||` chain stops at the first failed conversion, so the first bad argument in this
        // order is the one reported. `parse_mode` comes last, and still before
        // `compile_with_tokens` ingests any token.
        if (!extract_wire_bytes(slots[0], "ir_wire", wire) ||
            !argument_u32(slots[1], "eos_token_id", eos) || !bind_mode_text(slots[3], mode_text) ||
            !optional_u64(slots[4], "logits_vocab_size", width) || !parse_mode(mode_text, mode)) {
          return nullptr;
        }
        // `wire` is captured by reference and decoded inside the lock-free work. It stays alive
        // because this frame outlives the call.
        return compile_with_tokens(slots[2], eos, width, mode, [&] { return decode_wire(wire); });
      },
      nullptr);
}

PyObject* compile_json_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        static constexpr const char* kNames[] = {"schema",        "eos_token_id", "tokens",
                                                 "assume_closed", "bind_mode",
                                                 "logits_vocab_size"};
        PyObject* slots[6];
        if (!match_arguments({"compile_json_schema()", kNames, 6, 3}, args, nargs, kwnames,
                             slots)) {
          return nullptr;
        }
        std::string schema;
        std::uint32_t eos = 0;
        bool assume_closed = false;
        std::optional<std::string> mode_text;
        std::optional<std::uint64_t> width;
        BindMode mode = BindMode::Packed;
        if (!argument_text(slots[0], "schema", schema) ||
            !argument_u32(slots[1], "eos_token_id", eos) ||
            !optional_bool(slots[3], "assume_closed", assume_closed) ||
            !bind_mode_text(slots[4], mode_text) ||
            !optional_u64(slots[5], "logits_vocab_size", width) || !parse_mode(mode_text, mode)) {
          return nullptr;
        }
        return compile_with_tokens(
            slots[2], eos, width, mode, [&]() -> Result<std::shared_ptr<const SchemaIR>> {
              // The schema is compiled inside the lock-free work, and only its IR is moved out.
              // `assume_closed` reaches the compiler through the lowering options.
              auto compiled = compile_schema(schema, binding_lowering_options(assume_closed));
              if (!compiled) return std::unexpected(std::move(compiled.error()));
              return std::move(compiled->ir);
            });
      },
      nullptr);
}

PyObject* compile_json_schema_with_vocabulary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        static constexpr const char* kNames[] = {"vocabulary", "schema", "assume_closed",
                                                 "bind_mode"};
        PyObject* slots[4];
        if (!match_arguments({"compile_json_schema_with_vocabulary()", kNames, 4, 2}, args,
                             nargs, kwnames, slots)) {
          return nullptr;
        }
        // A null result ends the call through the condition below, before the schema text is
        // converted.
        const VocabularyPayload* vocabulary = extract_vocabulary(slots[0]);
        std::string schema;
        bool assume_closed = false;
        std::optional<std::string> mode_text;
        BindMode mode = BindMode::Packed;
        if (vocabulary == nullptr || !argument_text(slots[1], "schema", schema) ||
            !optional_bool(slots[2], "assume_closed", assume_closed) ||
            !bind_mode_text(slots[3], mode_text) || !parse_mode(mode_text, mode)) {
          return nullptr;
        }
        // The callback gets the process-wide executable cache inside the lock-free work and
        // captures the schema text by reference.
        return compile_with_vocabulary(*vocabulary, mode, [&](ExecutableCache& cache) {
          return get_or_compile_schema(cache, schema, binding_lowering_options(assume_closed));
        });
      },
      nullptr);
}

PyObject* compile_ir_with_vocabulary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        static constexpr const char* kNames[] = {"vocabulary", "ir_wire", "bind_mode"};
        PyObject* slots[3];
        if (!match_arguments({"compile_ir_with_vocabulary()", kNames, 3, 2}, args, nargs,
                             kwnames, slots)) {
          return nullptr;
        }
        const VocabularyPayload* vocabulary = extract_vocabulary(slots[0]);
        std::vector<std::uint8_t> wire;
        std::optional<std::string> mode_text;
        BindMode mode = BindMode::Packed;
        if (vocabulary == nullptr || !extract_wire_bytes(slots[1], "ir_wire", wire) ||
            !bind_mode_text(slots[2], mode_text) || !parse_mode(mode_text, mode)) {
          return nullptr;
        }
        return compile_with_vocabulary(*vocabulary, mode, [&](ExecutableCache& cache) {
          return get_or_decode_ir(cache, wire);
        });
      },
      nullptr);
}

// The second argument is unused (METH_NOARGS), and the snapshot is taken with the lock held.
PyObject* executable_cache_stats(PyObject*, PyObject*) {
  return guarded(
      [] {
        const CacheStats stats = snapshot_executable_cache_stats(process_executable_cache());
        // Each count is widened to unsigned long long to match "K". The tuple order is the one the
        // docstring lists.
        return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(stats.hits),
                             static_cast<unsigned long long>(stats.misses),
                             static_cast<unsigned long long>(stats.evictions),
                             static_cast<unsigned long long>(stats.oversized_bypasses),
                             static_cast<unsigned long long>(stats.entries),
                             static_cast<unsigned long long>(stats.bytes));
      },
      nullptr);
}

PyObject* clear_executable_cache(PyObject*, PyObject*) {
  return guarded(
      []() -> PyObject* {
        // Purged with the lock held, and None is returned whatever the cache held.
        purge_executable_cache(process_executable_cache());
        Py_RETURN_NONE;
      },
      nullptr);
}

// Each docstring starts with "name(args)\n--\n\n", the form CPython reads as the function's text
// signature. The table has no null sentinel because it is handed out as a span of its own size.
PyMethodDef kCompileFunctions[] = {
    {"compile_ir", as_method(&compile_ir), kFastCall,
     "compile_ir(ir_wire, eos_token_id, tokens, bind_mode=\"byte_trie\", "
     "logits_vocab_size=None)\n--\n\n"
     "Compiles a typed IR into a `PyIndex`. Byte-DFA only: prefer "
     "`Compiler.compile_json_schema(...).bind(...)`."},
    {"compile_json_schema", as_method(&compile_json_schema), kFastCall,
     "compile_json_schema(schema, eos_token_id, tokens, assume_closed=False, "
     "bind_mode=\"byte_trie\", logits_vocab_size=None)\n--\n\n"
     "Compiles JSON Schema text into a `PyIndex`. Byte-DFA only: prefer "
     "`Compiler.compile_json_schema(...).bind(...)`."},
    {"compile_json_schema_with_vocabulary", as_method(&compile_json_schema_with_vocabulary),
     kFastCall,
     "compile_json_schema_with_vocabulary(vocabulary, schema, assume_closed=False, "
     "bind_mode=\"byte_trie\")\n--\n\n"
     "Compiles with an existing vocabulary. Byte-DFA only: prefer "
     "`Compiler.compile_json_schema(...).bind(...)`."},
    {"compile_ir_with_vocabulary", as_method(&compile_ir_with_vocabulary), kFastCall,
     "compile_ir_with_vocabulary(vocabulary, ir_wire, bind_mode=\"byte_trie\")\n--\n\n"
     "Compiles validated VQIR with an existing vocabulary and both cache tiers."},
    {"executable_cache_stats", as_method(&executable_cache_stats), METH_NOARGS,
     "executable_cache_stats()\n--\n\n"
     "Process-wide executable-cache stats: (hits, misses, evictions, oversized_bypasses, "
     "entries, bytes)."},
    {"clear_executable_cache", as_method(&clear_executable_cache), METH_NOARGS,
     "clear_executable_cache()\n--\n\n"
     "Drops every cached executable from the process-wide cache, releasing their retained "
     "bytes."},
};

}  // namespace

// The span covers exactly the six entries above.
std::span<PyMethodDef> compile_function_defs() noexcept { return kCompileFunctions; }

}  // namespace velquarix
