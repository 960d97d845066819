#pragma once
// An owned reference to a Python object: released when the owner goes, handed over with
// release(). Only ever held while the interpreter lock is held; an owner unwound while the thread
// is without the lock (the interpreter ending it at exit) leaves the reference alone.

#include <utility>

#include "py/lock_state.hpp"
#include "py/python_api.hpp"

namespace velquarix {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null allowed: a failed call).
  explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef old(std::exchange(object_, other.release()));
    return *this;
  }
  ~PyRef() {
    if (!t_interpreter_lock_released) Py_XDECREF(object_);
  }

  // A new reference to a borrowed one.
  [[nodiscard]] static PyRef borrowed(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  [[nodiscard]] explicit operator bool() const noexcept { return object_ != nullptr; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace velquarix
