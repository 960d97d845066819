// The methods of `PyStructuredMatcher`.
//
// The constructor copies its two engine records (the IR and the vocabulary handle) while it holds
// the interpreter lock, then builds without it: the executable (process-wide cache), the plan
// (the executable's own, or one compiled from the IR when the executable is a byte DFA), the
// root session, the vocabulary's trie (process-wide trie cache) and the vocabulary's structured
// token catalogue, which the mask's shortcuts read. The catalogue's build waits for a
// vocabulary-build permit, and a permit holder may be a thread that needs the interpreter lock to
// finish (a token list whose items are Python objects). Waiting here, without the lock, costs
// nothing; a mask call, which holds the lock, then finds the cell filled and never waits for a
// permit (waiting there would stall the interpreter until the gate's time-out).
//
// Every method holds the lock for its whole run; a mask or a commit is one token's work.

#include "py/structured_matcher.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/index/cache.hpp"
#include "core/index/slice.hpp"
#include "core/runtime/executable_cache.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "py/arguments.hpp"
#include "py/boundary.hpp"
#include "py/errors.hpp"
#include "py/method_defs.hpp"
#include "py/registered_classes.hpp"
#include "py/vocabulary.hpp"

namespace velquarix {

template class PyClass<PyStructuredMatcherTraits>;

namespace {

using Matcher = PyStructuredMatcherClass;

PyObject* raise_structured(const StructuredError& error) {
  return raise_velquarix_error(structured_error_to_py(error));
}

std::unexpected<StructuredError> engine_failure(EngineError error) {
  return std::unexpected(StructuredError{std::move(error)});
}

// The plan for `ir`: the cached executable's when it is structured, else a fresh one.
Result<std::shared_ptr<const StructuredPlanHandle>> plan_for(std::shared_ptr<const SchemaIR> ir) {
  Result<ExecutablePtr> executable = get_or_build_executable(process_executable_cache(), ir);
  if (!executable) return std::unexpected(std::move(executable.error()));
  const ExecutableBackend* backend = (*executable)->backend.get();
  if (backend != nullptr) {
    if (const auto* plan = backend->plan(); plan != nullptr && *plan != nullptr) return *plan;
  }
  // A byte-DFA executable keeps no plan; the structured backend compiles its own.
  return compile_structured_plan(std::move(ir));
}

// Steps 3 to 6 of the constructor, without the interpreter lock.
StructuredResult<StructuredMatcherPayload> build_matcher(std::shared_ptr<const SchemaIR> ir,
                                                         VocabularyHandle vocabulary) {
  auto plan = plan_for(std::move(ir));
  if (!plan) return engine_failure(std::move(plan.error()));
  StructuredResult<StructuredSession> session = new_structured_session(*plan);
  if (!session) return std::unexpected(std::move(session.error()));
  const Digest32 fingerprint = vocabulary.fingerprint;
  auto trie = get_or_build_trie(shared_trie_cache(),
                                TrieSource(std::cref(*vocabulary.canonical)), fingerprint);
  if (!trie) return engine_failure(std::move(trie.error()));
  // Filled here, without the lock; null means the vocabulary has none, which is final.
  (void)get_or_build_structured_token_catalogue(vocabulary);
  return StructuredMatcherPayload{std::move(*session), std::move(*plan), std::move(vocabulary),
                                  BoundTrie{std::move(*trie), fingerprint}};
}

constexpr const char* kConstructorParameters[] = {"ir", "vocabulary"};

PyObject* matcher_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[2];
        if (!match_tuple_arguments({"PyStructuredMatcher.__new__()", kConstructorParameters, 2, 2},
                                   args, kwargs, slots)) {
          return nullptr;
        }
        PyObject* ir_type = PySchemaIRClass::type();
        if (ir_type == nullptr) return nullptr;
        if (!PyType_IsSubtype(Py_TYPE(slots[0]), reinterpret_cast<PyTypeObject*>(ir_type))) {
          raise_downcast_error(slots[0], "PySchemaIR");
          note_argument("ir");
          return nullptr;
        }
        const VocabularyPayload* vocabulary = extract_vocabulary(slots[1]);
        if (vocabulary == nullptr) return nullptr;
        std::shared_ptr<const SchemaIR> ir = PySchemaIRClass::payload(slots[0]);
        VocabularyHandle handle = vocabulary->handle;
        StructuredResult<StructuredMatcherPayload> built = without_interpreter_lock(
            [&] { return build_matcher(std::move(ir), std::move(handle)); });
        if (!built) return raise_structured(built.error());
        return Matcher::create(std::move(*built));
      },
      nullptr);
}

template <class Read>
PyObject* query(PyObject* self, Read read) {
  return read_shared<Matcher>(self, read);
}

PyObject* reset(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        ExclusiveBorrow borrow(Matcher::flag(self));
        if (!borrow.ok()) return nullptr;
        StructuredMatcherPayload& payload = Matcher::payload(self);
        StructuredResult<StructuredSession> fresh = new_structured_session(payload.plan);
        if (!fresh) return raise_structured(fresh.error());
        payload.session = std::move(*fresh);
        Py_RETURN_NONE;
      },
      nullptr);
}

// `eos_legal` is the same operation under its own name.
PyObject* is_finished(PyObject* self, PyObject*) {
  return query(self, [](const StructuredMatcherPayload& p) {
    return PyBool_FromLong(p.session.root->accepting != 0);
  });
}

PyObject* is_dead(PyObject* self, PyObject*) {
  return query(self, [](const StructuredMatcherPayload& p) {
    return PyBool_FromLong(p.session.root->dead != 0);
  });
}

PyObject* mask_vocab_size(PyObject* self, PyObject*) {
  return query(self, [](const StructuredMatcherPayload& p) {
    return PyLong_FromUnsignedLongLong(p.vocabulary.canonical->mask_width());
  });
}

PyObject* backend_name(PyObject* self, PyObject*) {
  return query(self, [](const StructuredMatcherPayload&) {
    return PyUnicode_FromString("incremental");
  });
}

PyObject* retained_plan_bytes(PyObject* self, PyObject*) {
  return query(self, [](const StructuredMatcherPayload& p) {
    return PyLong_FromUnsignedLongLong(p.plan->plan->retained_bytes);
  });
}

PyObject* retained_session_bytes(PyObject* self, PyObject*) {
  return query(self, [](const StructuredMatcherPayload& p) {
    return PyLong_FromUnsignedLongLong(retained_bytes(*p.session.root));
  });
}

PyObject* peak_session_bytes(PyObject* self, PyObject*) {
  return query(self, [](const StructuredMatcherPayload& p) {
    const SessionState& root = *p.session.root;
    return PyLong_FromUnsignedLongLong(std::max(root.meter.peak, retained_bytes(root)));
  });
}

constexpr const char* kOutParameters[] = {"out"};

PyObject* compute_mask_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"PyStructuredMatcher.compute_mask_into()", kOutParameters, 1, 1},
                             args, nargs, kwnames, slots)) {
          return nullptr;
        }
        ExclusiveBorrow borrow(Matcher::flag(self));
        if (!borrow.ok()) return nullptr;
        OutputBuffer out;
        if (!out.acquire(slots[0], "out")) return nullptr;
        StructuredMatcherPayload& payload = Matcher::payload(self);
        // The lock is held and the buffer exported throughout: `out` cannot move under the walk.
        StructuredResult<void> masked = compute_structured_mask(
            payload.session, payload.vocabulary, payload.trie.trie.get(), out.bytes());
        if (!masked) return raise_structured(masked.error());
        Py_RETURN_NONE;
      },
      nullptr);
}

constexpr const char* kTokenParameters[] = {"token"};

PyObject* commit_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        if (!match_arguments({"PyStructuredMatcher.commit_token()", kTokenParameters, 1, 1}, args,
                             nargs, kwnames, slots)) {
          return nullptr;
        }
        ExclusiveBorrow borrow(Matcher::flag(self));
        if (!borrow.ok()) return nullptr;
        std::uint32_t id = 0;
        if (!argument_u32(slots[0], "token", id)) return nullptr;
        StructuredMatcherPayload& payload = Matcher::payload(self);
        const auto bytes = lookup_token_bytes(*payload.vocabulary.canonical, id);
        if (!bytes) Py_RETURN_FALSE;
        StructuredResult<bool> taken = commit_token_bytes(payload.session, *bytes);
        if (!taken) return raise_structured(taken.error());
        return PyBool_FromLong(*taken ? 1 : 0);
      },
      nullptr);
}

PyMethodDef kMethods[] = {
    {"reset", as_method(&reset), METH_NOARGS,
     "reset($self)\n--\n\nReturns to the empty prefix (a fresh matcher over the same IR)."},
    {"is_finished", as_method(&is_finished), METH_NOARGS,
     "is_finished($self)\n--\n\nStopping now yields a complete, valid instance."},
    {"is_dead", as_method(&is_dead), METH_NOARGS,
     "is_dead($self)\n--\n\n"
     "The position has reached a permanent dead end: neither accepting now nor extendable."},
    {"eos_legal", as_method(&is_finished), METH_NOARGS,
     "eos_legal($self)\n--\n\nEOS is legal exactly where the position accepts."},
    {"mask_vocab_size", as_method(&mask_vocab_size), METH_NOARGS,
     "mask_vocab_size($self)\n--\n\nThe mask width this matcher's vocabulary serves."},
    {"backend_name", as_method(&backend_name), METH_NOARGS,
     "backend_name($self)\n--\n\nRuntime backend selected for this matcher."},
    {"retained_plan_bytes", as_method(&retained_plan_bytes), METH_NOARGS,
     "retained_plan_bytes($self)\n--\n\n"},
    {"retained_session_bytes", as_method(&retained_session_bytes), METH_NOARGS,
     "retained_session_bytes($self)\n--\n\n"
     "Bytes currently retained by the mutable sequence state."},
    {"peak_session_bytes", as_method(&peak_session_bytes), METH_NOARGS,
     "peak_session_bytes($self)\n--\n\n"
     "Peak charged bytes observed by the mutable sequence state."},
    {"compute_mask_into", as_method(&compute_mask_into), kFastCall,
     "compute_mask_into($self, out)\n--\n\n"
     "Fills `out` (a caller-owned writable buffer: a `bytearray`, a `memoryview` or a numpy row "
     "of\nexactly `4 * ceil(mask_vocab_size / 32)` bytes) with the little-endian allowed-token "
     "mask at\nthe current position."},
    {"commit_token", as_method(&commit_token), kFastCall,
     "commit_token($self, token)\n--\n\n"
     "Appends `token`'s bytes if that keeps the position accepting or extendable; returns "
     "whether\nit was applied. An unknown token id is always rejected, never a crash."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* PyStructuredMatcherTraits::methods() { return kMethods; }
newfunc PyStructuredMatcherTraits::constructor() { return &matcher_new; }

}  // namespace velquarix
