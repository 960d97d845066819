/*
 * Implements the Python methods of five extension classes and hands their method tables to the
 * PyClass instantiations. Data flows along a chain: a Compiler built from two cache budgets and a
 * bind policy compiles schema text into a SchemaProgram, which binds to a CompiledVocabulary to
 * give a BoundSchema, whose start_session opens a Session that writes masks and advances by token.
 * Every entry point runs its body inside guarded. Engine work runs inside
 * without_interpreter_lock, and engine failures leave as VelquarixError through the error_args
 * converters. Compiler methods hold a shared borrow of the object's flag and Session mutators an
 * exclusive one, for the whole call including the unlocked part.
 */
#include "py/facade.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/frontend/resources/resource_limits.hpp"
#include "py/arguments.hpp"
#include "py/bind_mode.hpp"
#include "py/boundary.hpp"
#include "py/errors.hpp"
#include "py/method_defs.hpp"
#include "py/vocabulary.hpp"

namespace velquarix {

// Explicit instantiations emit each class template's code in this file, where the traits hooks at
// the bottom are defined.
template class PyClass<PyCompilerTraits>;
template class PyClass<PySchemaProgramTraits>;
template class PyClass<PyCompiledVocabularyTraits>;
template class PyClass<PyBoundSchemaTraits>;
template class PyClass<PySessionTraits>;

namespace {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

PyObject* raise_engine(const EngineError& error) {
  // Always returns null, so a caller can return its result directly as the failed call's value.
  return raise_velquarix_error(engine_error_to_py(error));
}

PyObject* raise_session(const SessionError& error) {
  return raise_velquarix_error(session_error_to_py(error));
}

// ceil(width / 32) without overflow for any u64 width.
std::uint64_t mask_words(std::uint64_t width) noexcept {
  // Width 33 gives 1 + 1 = 2 words, 64 gives 2 + 0 = 2, and 0 gives 0; adding 31 before shifting
  // would wrap for widths near the u64 maximum.
  return (width >> 5) + ((width & 31) != 0 ? 1 : 0);
}

// A byte budget: None or absent gives the default.
bool budget(PyObject* slot, const char* name, std::uint64_t fallback, std::uint64_t& out) {
  // out takes the fallback before any parsing, so a None or absent slot leaves the default in
  // place and returns true.
  out = fallback;
  return slot == nullptr || slot == Py_None || argument_u64(slot, name, out);
}

// ---- Compiler ------------------------------------------------------------------------------

bool parse_bind_policy(PyObject* slot, BindPolicy& out) {
  // The default is stored first so that a None or absent slot returns true with it unchanged.
  out = BindPolicy::Adaptive;
  if (slot == nullptr || slot == Py_None) return true;
  std::string text;
  if (!argument_text(slot, "bind_policy", text)) return false;
  // Matching is exact and case-sensitive; "Eager" or " lazy" reach the ValueError below.
  if (text == "adaptive") return true;
  if (text == "eager") {
    out = BindPolicy::Eager;
    return true;
  }
  if (text == "lazy") {
    out = BindPolicy::Lazy;
    return true;
  }
  const std::string message =
      "bind_policy must be 'adaptive', 'eager' or 'lazy', got " + quoted_text(text);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

PyObject* new_compiler_object(std::uint64_t executable_bytes, std::uint64_t trie_bytes,
                              BindPolicy policy) {
  // An engine refusal of the budgets or policy is raised as VelquarixError and nothing is created.
  Result<Compiler> compiler = new_compiler(executable_bytes, trie_bytes, policy);
  if (!compiler) return raise_engine(compiler.error());
  return PyCompilerClass::create(std::move(*compiler));
}

constexpr const char* kCompilerParameters[] = {"executable_cache_bytes", "trie_cache_bytes",
                                               "bind_policy"};

// Both byte budgets fall back to kCompilerCacheBytes when omitted or None, and the policy falls
// back to adaptive. The || chain stops at the first argument that fails, leaving later ones
// unparsed.
PyObject* compiler_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[3];
        if (!match_tuple_arguments({"Compiler.__new__()", kCompilerParameters, 3, 0}, args,
                                   kwargs, slots)) {
          return nullptr;
        }
        std::uint64_t executable_bytes = 0;
        std::uint64_t trie_bytes = 0;
        BindPolicy policy = BindPolicy::Adaptive;
        if (!budget(slots[0], "executable_cache_bytes", kCompilerCacheBytes, executable_bytes) ||
            !budget(slots[1], "trie_cache_bytes", kCompilerCacheBytes, trie_bytes) ||
            !parse_bind_policy(slots[2], policy)) {
          return nullptr;
        }
        return new_compiler_object(executable_bytes, trie_bytes, policy);
      },
      nullptr);
}

PyObject* without_cache(PyObject*, PyObject*) {
  // Zero budgets for both caches with the adaptive policy, bypassing argument parsing entirely.
  return guarded([] { return new_compiler_object(0, 0, BindPolicy::Adaptive); }, nullptr);
}

PyObject* program_or_raise(Result<SchemaProgram> program) {
  if (!program) return raise_engine(program.error());
  return PySchemaProgramClass::create(std::move(*program));
}

constexpr const char* kCompileParameters[] = {"schema"};

PyObject* compile_json_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // The shared borrow is taken before the schema is read and held across the unlocked compile, so
  // the compiler reference stays covered for the whole call.
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"Compiler.compile_json_schema()", kCompileParameters, 1, 1}, args,
                             nargs, kwnames, slots)) {
          return nullptr;
        }
        SharedBorrow borrow(PyCompilerClass::flag(self));
        // When ok() is false the call returns null without compiling anything.
        if (!borrow.ok()) return nullptr;
        std::string schema;
        if (!argument_text(slots[0], "schema", schema)) return nullptr;
        const Compiler& compiler = PyCompilerClass::payload(self);
        return program_or_raise(
            without_interpreter_lock([&] { return compile_program(compiler, schema); }));
      },
      nullptr);
}

constexpr const char* kWithResourcesParameters[] = {
    "schema", "retrieval_uri", "resources", "max_document_bytes", "max_total_input_bytes"};

PyObject* compile_json_schema_with_resources(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  // Each optional argument keeps its default when absent or None. resources stays empty,
  // retrieval_uri stays unset, and both byte limits keep the values from default_resource_limits.
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[5];
        if (!match_arguments({"Compiler.compile_json_schema_with_resources()",
                              kWithResourcesParameters, 5, 1},
                             args, nargs, kwnames, slots)) {
          return nullptr;
        }
        SharedBorrow borrow(PyCompilerClass::flag(self));
        if (!borrow.ok()) return nullptr;
        std::string schema;
        std::optional<std::string> retrieval_uri;
        TextPairs resources;
        ResourceLimits limits = default_resource_limits();
        if (!argument_text(slots[0], "schema", schema)) return nullptr;
        if (slots[1] != nullptr && slots[1] != Py_None) {
          // emplace creates the string in the optional and hands it to argument_text to fill.
          if (!argument_text(slots[1], "retrieval_uri", retrieval_uri.emplace())) return nullptr;
        }
        if (slots[2] != nullptr && slots[2] != Py_None &&
            !argument_text_map(slots[2], "resources", resources)) {
          return nullptr;
        }
        if (!budget(slots[3], "max_document_bytes", limits.max_document_bytes,
                    limits.max_document_bytes) ||
            !budget(slots[4], "max_total_input_bytes", limits.max_total_input_bytes,
                    limits.max_total_input_bytes)) {
          return nullptr;
        }
        const Compiler& compiler = PyCompilerClass::payload(self);
        return program_or_raise(without_interpreter_lock([&] {
          // Registered in bytewise URI order, as the resource lowerings do, so which of several
          // refused documents is reported does not depend on the dict.
          std::ranges::sort(resources, {}, &std::pair<std::string, std::string>::first);
          std::vector<ResourceDocument> documents;
          // The reserve runs without the interpreter lock, so a bad_alloc is turned into an
          // InternalLimitExceeded result at stage L1 instead of escaping the lambda.
          try {
            documents.reserve(resources.size());
          } catch (const std::bad_alloc&) {
            return Result<SchemaProgram>(
                std::unexpected(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1,
                                                  "schema resource document allocation")));
          }
          // After the reserve, no push_back here reallocates, since the vector never grows past
          // resources.size().
          for (const auto& [uri, text] : resources) documents.push_back({uri, text});
          // The view points into retrieval_uri, which lives until this call returns.
          std::optional<std::string_view> uri;
          if (retrieval_uri) uri = *retrieval_uri;
          return compile_program_with_resources(compiler, schema, uri, documents, limits);
        }));
      },
      nullptr);
}

PyObject* cache_stats(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        SharedBorrow borrow(PyCompilerClass::flag(self));
        if (!borrow.ok()) return nullptr;
        // Reads a snapshot of the executable cache counters only; the trie cache is not reported.
        const CacheStats stats =
            snapshot_executable_cache_stats(*PyCompilerClass::payload(self).executable_cache);
        // Each counter is cast to unsigned long long to match the "K" format code, giving a
        // six-tuple in the order listed in the docstring.
        return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(stats.hits),
                             static_cast<unsigned long long>(stats.misses),
                             static_cast<unsigned long long>(stats.evictions),
                             static_cast<unsigned long long>(stats.oversized_bypasses),
                             static_cast<unsigned long long>(stats.entries),
                             static_cast<unsigned long long>(stats.bytes));
      },
      nullptr);
}

PyObject* clear_caches(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        SharedBorrow borrow(PyCompilerClass::flag(self));
        if (!borrow.ok()) return nullptr;
        const Compiler& compiler = PyCompilerClass::payload(self);
        // The executable cache is purged before the trie cache is cleared, both under the shared
        // borrow.
        purge_executable_cache(*compiler.executable_cache);
        clear_trie_cache(*compiler.trie_cache);
        Py_RETURN_NONE;
      },
      nullptr);
}

// Each table ends with an all-null sentinel entry. The "name(sig)\n--\n\n" docstring prefix is the
// CPython form that supplies a text signature.
PyMethodDef kCompilerMethods[] = {
    {"without_cache", as_method(&without_cache), METH_NOARGS | METH_STATIC,
     "without_cache()\n--\n\nA compiler that caches nothing; every compile is a fresh build."},
    {"compile_json_schema", as_method(&compile_json_schema), kFastCall,
     "compile_json_schema($self, schema)\n--\n\n"},
    {"compile_json_schema_with_resources", as_method(&compile_json_schema_with_resources),
     kFastCall,
     "compile_json_schema_with_resources($self, schema, retrieval_uri=None, resources=None, "
     "max_document_bytes=None, max_total_input_bytes=None)\n--\n\n"},
    {"cache_stats", as_method(&cache_stats), METH_NOARGS,
     "cache_stats($self)\n--\n\n"
     "`(hits, misses, evictions, oversized_bypasses, entries, bytes)`."},
    {"clear_caches", as_method(&clear_caches), METH_NOARGS, "clear_caches($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- SchemaProgram and CompiledVocabulary --------------------------------------------------

constexpr const char* kVocabularyParameters[] = {"vocabulary"};

PyObject* program_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"SchemaProgram.bind()", kVocabularyParameters, 1, 1}, args, nargs,
                             kwnames, slots)) {
          return nullptr;
        }
        // A null type means creating the class failed and its error is already set.
        PyObject* type = PyCompiledVocabularyClass::type();
        if (type == nullptr) return nullptr;
        // Subclasses are accepted; any other object raises a downcast error annotated with the
        // parameter name.
        if (!PyType_IsSubtype(Py_TYPE(slots[0]), reinterpret_cast<PyTypeObject*>(type))) {
          raise_downcast_error(slots[0], "CompiledVocabulary");
          note_argument("vocabulary");
          return nullptr;
        }
        const SchemaProgram& program = PySchemaProgramClass::payload(self);
        // No borrow is taken on either object here; the vocabulary handle is copied out of its
        // payload inside the unlocked lambda.
        Result<BoundSchema> bound = without_interpreter_lock([&] {
          const VocabularyHandle handle = PyCompiledVocabularyClass::payload(slots[0]);
          return bind_program(program, handle);
        });
        if (!bound) return raise_engine(bound.error());
        return PyBoundSchemaClass::create(std::move(*bound));
      },
      nullptr);
}

PyMethodDef kProgramMethods[] = {
    {"bind", as_method(&program_bind), kFastCall, "bind($self, vocabulary)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* from_vocabulary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"CompiledVocabulary.from_vocabulary()", kVocabularyParameters, 1, 1},
                             args, nargs, kwnames, slots)) {
          return nullptr;
        }
        const VocabularyPayload* vocabulary = extract_vocabulary(slots[0]);
        if (vocabulary == nullptr) return nullptr;
        // Reuses the handle that extract_vocabulary found rather than building a vocabulary anew;
        // a null result means an error is already set.
        return PyCompiledVocabularyClass::create(vocabulary->handle);
      },
      nullptr);
}

constexpr const char* kTokenParameters[] = {"token_id"};

PyObject* token_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"CompiledVocabulary.token_bytes()", kTokenParameters, 1, 1}, args,
                             nargs, kwnames, slots)) {
          return nullptr;
        }
        std::uint32_t id = 0;
        // The id must fit in 32 bits; an id absent from the vocabulary returns None rather than
        // raising.
        if (!argument_u32(slots[0], "token_id", id)) return nullptr;
        const auto bytes =
            lookup_token_bytes(*PyCompiledVocabularyClass::payload(self).canonical, id);
        if (!bytes) Py_RETURN_NONE;
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                         static_cast<Py_ssize_t>(bytes->size()));
      },
      nullptr);
}

PyObject* compiled_mask_vocab_size(PyObject* self, PyObject*) {
  // Takes no borrow; the vocabulary helper builds the Python integer directly.
  return guarded(
      [&] { return vocabulary_mask_vocab_size(PyCompiledVocabularyClass::payload(self)); },
      nullptr);
}

PyObject* compiled_eos_token_id(PyObject* self, PyObject*) {
  return guarded(
      [&] { return vocabulary_eos_token_id(PyCompiledVocabularyClass::payload(self)); }, nullptr);
}

PyMethodDef kCompiledVocabularyMethods[] = {
    {"from_vocabulary", as_method(&from_vocabulary), kFastCall | METH_STATIC,
     "from_vocabulary(vocabulary)\n--\n\n"
     "Wraps an existing `PyVocabulary`'s already-canonicalized handle; no rebuild."},
    {"token_bytes", as_method(&token_bytes), kFastCall, "token_bytes($self, token_id)\n--\n\n"},
    {"mask_vocab_size", as_method(&compiled_mask_vocab_size), METH_NOARGS,
     "mask_vocab_size($self)\n--\n\n"},
    {"eos_token_id", as_method(&compiled_eos_token_id), METH_NOARGS,
     "eos_token_id($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- BoundSchema ---------------------------------------------------------------------------

PyObject* start_session(PyObject* self, PyObject*) {
  // No borrow is taken; the session starts with an empty scratch buffer, which write_mask sizes on
  // its first use.
  return guarded(
      [&]() -> PyObject* {
        SessionResult<Session> session = open_session(PyBoundSchemaClass::payload(self));
        if (!session) return raise_session(session.error());
        return PySessionClass::create(SessionPayload{{}, std::move(*session)});
      },
      nullptr);
}

PyObject* bound_mask_word_count(PyObject* self, PyObject*) {
  return guarded(
      [&] {
        // A mask width of 50000 tokens gives 1562 full words plus one partial, so 1563.
        return PyLong_FromUnsignedLongLong(
            mask_words(PyBoundSchemaClass::payload(self).mask_width));
      },
      nullptr);
}

PyObject* bound_mask_vocab_size(PyObject* self, PyObject*) {
  return guarded(
      [&] { return PyLong_FromUnsignedLongLong(PyBoundSchemaClass::payload(self).mask_width); },
      nullptr);
}

PyObject* bound_eos_token_id(PyObject* self, PyObject*) {
  return guarded(
      [&] { return PyLong_FromUnsignedLong(PyBoundSchemaClass::payload(self).eos_token_id); },
      nullptr);
}

PyMethodDef kBoundSchemaMethods[] = {
    {"start_session", as_method(&start_session), METH_NOARGS, "start_session($self)\n--\n\n"},
    {"mask_word_count", as_method(&bound_mask_word_count), METH_NOARGS,
     "mask_word_count($self)\n--\n\n"},
    {"mask_vocab_size", as_method(&bound_mask_vocab_size), METH_NOARGS,
     "mask_vocab_size($self)\n--\n\n"},
    {"eos_token_id", as_method(&bound_eos_token_id), METH_NOARGS,
     "eos_token_id($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Session -------------------------------------------------------------------------------

constexpr const char* kOutParameters[] = {"out"};

// The buffer length must equal 4 bytes per mask word, so a width of 33 needs exactly 8 bytes. The
// length is checked both before and after the unlocked write, because the export is released in
// between.
PyObject* write_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"Session.write_mask()", kOutParameters, 1, 1}, args, nargs,
                             kwnames, slots)) {
          return nullptr;
        }
        ExclusiveBorrow borrow(PySessionClass::flag(self));
        if (!borrow.ok()) return nullptr;
        OutputBuffer out;
        if (!out.acquire(slots[0], "out")) return nullptr;
        SessionPayload& payload = PySessionClass::payload(self);
        // The byte length computed here for width 33 is 4 × 2 = 8.
        const std::uint64_t n = 4 * mask_words(payload.session.mask_width);
        const auto length = [&] { return static_cast<std::uint64_t>(out.bytes().size()); };
        if (length() != n) {
          return raise_velquarix_error(mask_buffer_length_error(n, length()));
        }
        try {
          payload.scratch.resize(n);  // allocates on the first call only
        } catch (const std::bad_alloc&) {
          return raise_engine(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                                "mask scratch allocation"));
        }
        // The export is given back while the lock is released (giving it back needs the lock),
        // and taken again after: Python code may resize or drop `out` meanwhile.
        out.release();
        SessionResult<void> written = without_interpreter_lock(
            [&] { return write_session_mask(payload.session, payload.scratch); });
        // On a session error the export is already released, so the call returns without taking it
        // again.
        if (!written) return raise_session(written.error());
        if (!out.acquire(slots[0], "out")) return nullptr;
        if (length() != n) {
          return raise_velquarix_error(mask_buffer_length_error(n, length()));
        }
        // A zero-width mask copies nothing, which also avoids passing a possibly null buffer
        // pointer to memcpy.
        if (n != 0) std::memcpy(out.bytes().data(), payload.scratch.data(), n);
        Py_RETURN_NONE;
      },
      nullptr);
}

PyObject* advance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The exclusive borrow is held across the unlocked advance, so no other call can use this
  // session meanwhile.
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"Session.advance()", kTokenParameters, 1, 1}, args, nargs,
                             kwnames, slots)) {
          return nullptr;
        }
        ExclusiveBorrow borrow(PySessionClass::flag(self));
        if (!borrow.ok()) return nullptr;
        std::uint32_t id = 0;
        if (!argument_u32(slots[0], "token_id", id)) return nullptr;
        Session& session = PySessionClass::payload(self).session;
        SessionResult<void> taken =
            without_interpreter_lock([&] { return advance_session(session, id); });
        if (!taken) return raise_session(taken.error());
        Py_RETURN_NONE;
      },
      nullptr);
}

PyObject* reset(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        ExclusiveBorrow borrow(PySessionClass::flag(self));
        if (!borrow.ok()) return nullptr;
        Session& session = PySessionClass::payload(self).session;
        // Runs under the exclusive borrow like advance; a refusal from the core is raised as a
        // session error.
        SessionResult<void> done = without_interpreter_lock([&] { return reset_session(session); });
        if (!done) return raise_session(done.error());
        Py_RETURN_NONE;
      },
      nullptr);
}

// A query under a shared borrow: `read` maps the core session to a new reference.
template <class Read>
PyObject* query(PyObject* self, Read read) {
  // read_shared takes the shared borrow and hands the payload to the lambda, which forwards only
  // the core session to read.
  return read_shared<PySessionClass>(self,
                                     [&](const SessionPayload& p) { return read(p.session); });
}

// Neither flag looks at `stopped`: after EOS they describe the state reached before it.
bool session_accepting(const Session& session) {
  // A regular session asks its DFA about the current state; the other backend, alternative 1 of
  // the variant, reads its root's accepting flag.
  if (const auto* regular = std::get_if<RegularSession>(&session.backend)) {
    return regular->artifact->dfa->is_accepting(regular->state);
  }
  return std::get<1>(session.backend)->session.root->accepting != 0;
}

bool session_dead(const Session& session) {
  if (const auto* regular = std::get_if<RegularSession>(&session.backend)) {
    const ByteDfa& dfa = *regular->artifact->dfa;
    // A state equal to the DFA's dead state, or any index at or past state_count, counts as dead.
    return regular->state == dfa.dead() || regular->state >= dfa.state_count();
  }
  return std::get<1>(session.backend)->session.root->dead != 0;
}

PyObject* is_accepting(PyObject* self, PyObject*) {
  return query(self, [](const Session& s) { return PyBool_FromLong(session_accepting(s)); });
}

PyObject* is_dead(PyObject* self, PyObject*) {
  return query(self, [](const Session& s) { return PyBool_FromLong(session_dead(s)); });
}

PyObject* is_stopped(PyObject* self, PyObject*) {
  return query(self, [](const Session& s) { return PyBool_FromLong(s.stopped); });
}

PyObject* session_mask_word_count(PyObject* self, PyObject*) {
  return query(self, [](const Session& s) {
    return PyLong_FromUnsignedLongLong(mask_words(s.mask_width));
  });
}

PyObject* session_mask_vocab_size(PyObject* self, PyObject*) {
  return query(self, [](const Session& s) { return PyLong_FromUnsignedLongLong(s.mask_width); });
}

PyObject* session_eos_token_id(PyObject* self, PyObject*) {
  return query(self, [](const Session& s) { return PyLong_FromUnsignedLong(s.eos_token_id); });
}

PyMethodDef kSessionMethods[] = {
    {"write_mask", as_method(&write_mask), kFastCall,
     "write_mask($self, out)\n--\n\n"
     "Fills `out` (a writable buffer of exactly `4 * mask_word_count()` bytes: a `bytearray`, a\n"
     "`memoryview`, a numpy `int32`/`uint32` row such as `bitmask[i]`) with the packed mask; no\n"
     "per-call heap allocation after warm-up."},
    {"advance", as_method(&advance), kFastCall, "advance($self, token_id)\n--\n\n"},
    {"reset", as_method(&reset), METH_NOARGS, "reset($self)\n--\n\n"},
    {"is_accepting", as_method(&is_accepting), METH_NOARGS, "is_accepting($self)\n--\n\n"},
    {"is_dead", as_method(&is_dead), METH_NOARGS, "is_dead($self)\n--\n\n"},
    {"is_stopped", as_method(&is_stopped), METH_NOARGS, "is_stopped($self)\n--\n\n"},
    {"mask_word_count", as_method(&session_mask_word_count), METH_NOARGS,
     "mask_word_count($self)\n--\n\n"},
    {"mask_vocab_size", as_method(&session_mask_vocab_size), METH_NOARGS,
     "mask_vocab_size($self)\n--\n\n"},
    {"eos_token_id", as_method(&session_eos_token_id), METH_NOARGS,
     "eos_token_id($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The traits hooks hand each PyClass instantiation its method table, and only Compiler a
// constructor.
PyMethodDef* PyCompilerTraits::methods() { return kCompilerMethods; }
newfunc PyCompilerTraits::constructor() { return &compiler_new; }
PyMethodDef* PySchemaProgramTraits::methods() { return kProgramMethods; }
PyMethodDef* PyCompiledVocabularyTraits::methods() { return kCompiledVocabularyMethods; }
PyMethodDef* PyBoundSchemaTraits::methods() { return kBoundSchemaMethods; }
PyMethodDef* PySessionTraits::methods() { return kSessionMethods; }

}  // namespace velquarix
