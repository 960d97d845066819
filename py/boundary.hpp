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
// lock, so it needs no queue of deferred reference releases.
//
// Process-wide objects (type objects, exception classes) are made once, by `ProcessObject`. A
// thread that finds another creating one waits with the interpreter lock released; the creator
// holds the lock while it creates. So a creation in progress never deadlocks against the lock.

#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "py/python_api.hpp"

namespace velquarix {

// The internal-failure exception class, "velquarix._native.InternalFailure"; null with a Python
// error set when the interpreter refuses to make it.
[[nodiscard]] PyObject* internal_failure_type();
// Raises the internal-failure exception with `message`. Needs the lock.
void raise_internal_failure(const char* message);

// Runs `body` (returning a new reference, null with an error set, or an int status) and turns an
// escaping C++ exception into the internal-failure exception. `failure` is what is returned then.
template <class Body>
auto guarded(Body&& body, std::invoke_result_t<Body> failure) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("internal failure");
  }
  return failure;
}

// Releases the interpreter lock for its lifetime.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() noexcept : saved_(PyEval_SaveThread()) {}
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;
  ~InterpreterLockReleased() { PyEval_RestoreThread(saved_); }

  // Takes the lock back for the lifetime of the returned guard (the creator of a process
  // object needs it inside the once-only cell).
  class Reacquired {
   public:
    explicit Reacquired(InterpreterLockReleased& outer) noexcept : outer_(outer) {
      PyEval_RestoreThread(outer_.saved_);
    }
    Reacquired(const Reacquired&) = delete;
    Reacquired& operator=(const Reacquired&) = delete;
    ~Reacquired() { outer_.saved_ = PyEval_SaveThread(); }

   private:
    InterpreterLockReleased& outer_;
  };

 private:
  PyThreadState* saved_;
};

template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
  InterpreterLockReleased released;
  return std::forward<Work>(work)();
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
    {
      InterpreterLockReleased released;
      try {
        std::call_once(flag_, [&] {
          InterpreterLockReleased::Reacquired held(released);
          PyObject* made = create();
          if (made == nullptr) throw CreationFailed{};
          object_.store(made, std::memory_order_release);
        });
      } catch (const CreationFailed&) {
        failed = true;
      }
    }
    return failed ? nullptr : object_.load(std::memory_order_acquire);
  }

 private:
  std::once_flag flag_;
  std::atomic<PyObject*> object_{nullptr};
};

}  // namespace velquarix
