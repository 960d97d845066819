#pragma once
// How a call crosses between the interpreter and the engine.
//
// Entry: every method, constructor, module function and the execution step run their body
// through `guarded`, so no C++ exception reaches the interpreter: one that escapes a body is
// raised as the module's internal-failure exception (derived from BaseException, so a plain
// `except Exception` does not swallow it), with the exception's text as its argument.
//
// Lock release: `without_interpreter_lock` runs engine work with the interpreter lock released
// and takes it back however the work ends. The work must not touch any Python object; its inputs
// are copied or extracted first. This module never drops a Python reference without holding the
// lock, so it needs no queue of deferred reference releases. A thread that the interpreter ends
// while it waits for the lock back (at exit) leaks the references its frames still own instead.
//
// Process-wide objects (type objects, exception classes) are made once, by `ProcessObject`. A
// thread that finds another creating one waits with the interpreter lock released; the creator
// holds the lock while it creates. So a creation in progress never deadlocks against the lock.

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/lock_state.hpp"
#include "py/python_api.hpp"

namespace velquarix {

// The internal-failure exception class, "velquarix._native.InternalFailure"; null with a Python
// error set when the interpreter refuses to make it.
[[nodiscard]] PyObject* internal_failure_type();
// Raises the internal-failure exception with `message`. Needs the lock.
void raise_internal_failure(const char* message);

// Runs `body` (returning a new reference, null with an error set, or an int status) and turns an
// escaping C++ exception into the internal-failure exception. `failure` is what is returned then.
//
// Not noexcept, and the forced unwind is let through: a thread that CPython ends while it waits
// to take the lock back (a daemon thread at interpreter exit) is unwound by `pthread_exit` from
// inside `PyEval_RestoreThread`, through every frame up to the thread's start. A noexcept frame
// on that path, or a catch-all that swallows the unwind, would end the whole process instead.
template <class Body>
auto guarded(Body&& body, std::invoke_result_t<Body> failure) {
  try {
    return std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("internal failure");
  }
  return failure;
}

// Releases the interpreter lock (`PyEval_SaveThread`), recording it for this thread.
[[nodiscard]] inline PyThreadState* release_interpreter_lock() noexcept {
  t_interpreter_lock_released = true;
  return PyEval_SaveThread();
}

// Takes the lock back. When the interpreter is shutting down, CPython does not return from here:
// it ends the thread by a forced unwind, which must find no noexcept frame above this one.
inline void reacquire_interpreter_lock(PyThreadState* saved) {
  PyEval_RestoreThread(saved);
  t_interpreter_lock_released = false;
}

// Runs `work` with the interpreter lock released and takes the lock back however the work ends.
// The work must not touch any Python object; its inputs are copied or extracted first. An
// exception of the work is held while the lock is taken back and rethrown after, so the
// reacquisition never runs during an unwind (where a forced unwind would terminate).
template <class Work>
auto without_interpreter_lock(Work&& work) -> std::invoke_result_t<Work> {
  using Value = std::invoke_result_t<Work>;
  PyThreadState* saved = release_interpreter_lock();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Value>) {
    try {
      std::forward<Work>(work)();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    reacquire_interpreter_lock(saved);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Value> value;
    try {
      value.emplace(std::forward<Work>(work)());
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    reacquire_interpreter_lock(saved);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
}

// One Python object per process, created on first need and never destroyed.
class ProcessObject {
 public:
  // The object (borrowed), calling `create` (returning a new reference or null with an error
  // set) under the interpreter lock the first time. Null with the error set when creation fails;
  // a later call tries again.
  template <class Create>
  PyObject* get_or_create(Create&& create) {
    if (PyObject* ready = object_.load(std::memory_order_acquire)) return ready;
    struct CreationFailed {};
    bool failed = false;
    // No guard objects here: the lock is taken back by plain calls, so that a forced unwind out
    // of a reacquisition meets no destructor that would try to take the lock once more.
    PyThreadState* saved = release_interpreter_lock();
    try {
      std::call_once(flag_, [&] {
        reacquire_interpreter_lock(saved);
        PyObject* made = nullptr;
        try {
          made = create();
        } catch (const abi::__forced_unwind&) {
          throw;
        } catch (...) {
          PyErr_NoMemory();
        }
        if (made != nullptr) object_.store(made, std::memory_order_release);
        saved = release_interpreter_lock();
        if (made == nullptr) throw CreationFailed{};
      });
    } catch (const CreationFailed&) {
      failed = true;
    }
    reacquire_interpreter_lock(saved);
    return failed ? nullptr : object_.load(std::memory_order_acquire);
  }

 private:
  std::once_flag flag_;
  std::atomic<PyObject*> object_{nullptr};
};

}  // namespace velquarix
