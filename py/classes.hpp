#pragma once
// The machinery behind the module's classes: one heap type per class, made from its spec once
// per process and shared by every module object (a re-import, another interpreter); instances
// that carry an engine payload; and the borrow flag of the mutable classes.
//
// No class is a base type (subclassing raises TypeError), none takes part in cyclic garbage
// collection, none has an instance dictionary or weak-reference list. A class without a
// constructor disallows instantiation, so calling it raises the interpreter's TypeError; its
// instances come only from `create`.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "py/boundary.hpp"
#include "py/borrow_flag.hpp"
#include "py/python_api.hpp"

namespace velquarix {

// What a class declares: the payload type, whether it carries a borrow flag, and its spec
// pieces. `Traits` provides:
//   using Payload = ...;                  the engine record the instance holds
//   static constexpr bool kBorrowFlag;    true for the mutable classes
//   static constexpr const char* kName;   "velquarix._native.<class>"
//   static constexpr const char* kDoc;    docstring (signature form for a constructor)
//   static PyMethodDef* methods();        null-terminated table, or null
//   static newfunc constructor();         null for a class without one
// and may provide `static std::span<const PyType_Slot> extra_slots();` for further slots
// (properties, the buffer protocol).
template <class Traits>
class PyClass {
 public:
  using Payload = typename Traits::Payload;

  struct NoFlag {};
  struct Instance {
    PyObject head;
    Payload payload;
    [[no_unique_address]] std::conditional_t<Traits::kBorrowFlag, BorrowFlag, NoFlag> flag;
  };

  // The type object (borrowed), created on first use; null with an error set on refusal.
  static PyObject* type() {
    static ProcessObject cell;
    return cell.get_or_create([] { return make_type(); });
  }

  // A new instance holding `payload`; on a failed allocation the payload is released and the
  // allocation error is returned.
  static PyObject* create(Payload payload) {
    auto* type_object = reinterpret_cast<PyTypeObject*>(type());
    if (type_object == nullptr) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type_object, Py_tp_alloc));
    PyObject* self = alloc(type_object, 0);
    if (self == nullptr) return nullptr;
    auto* instance = reinterpret_cast<Instance*>(self);
    std::construct_at(&instance->payload, std::move(payload));
    std::construct_at(&instance->flag);
    return self;
  }

  static Payload& payload(PyObject* self) noexcept {
    return reinterpret_cast<Instance*>(self)->payload;
  }

  static BorrowFlag& flag(PyObject* self) noexcept
    requires Traits::kBorrowFlag
  {
    return reinterpret_cast<Instance*>(self)->flag;
  }

 private:
  static void dealloc(PyObject* self) {
    PyTypeObject* type_object = Py_TYPE(self);
    auto* instance = reinterpret_cast<Instance*>(self);
    std::destroy_at(&instance->flag);
    std::destroy_at(&instance->payload);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type_object, Py_tp_free));
    free_slot(self);
    Py_DECREF(type_object);  // instances of a heap type own a reference to it
  }

  static PyObject* make_type() {
    static PyType_Slot slots[12] = {};
    int n = 0;
    slots[n++] = {Py_tp_doc, const_cast<char*>(Traits::kDoc)};
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)};
    if (PyMethodDef* methods = Traits::methods()) slots[n++] = {Py_tp_methods, methods};
    if (newfunc constructor = Traits::constructor()) {
      slots[n++] = {Py_tp_new, reinterpret_cast<void*>(constructor)};
    }
    if constexpr (requires { Traits::extra_slots(); }) {
      for (const PyType_Slot& slot : Traits::extra_slots()) {
        if (n + 1 >= static_cast<int>(std::size(slots))) break;
        slots[n++] = slot;
      }
    }
    slots[n] = {0, nullptr};
    static PyType_Spec spec = {
        Traits::kName,
        static_cast<int>(sizeof(Instance)),
        0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT |
                                  (Traits::constructor() == nullptr
                                       ? Py_TPFLAGS_DISALLOW_INSTANTIATION
                                       : 0)),
        slots,
    };
    return PyType_FromSpec(&spec);
  }
};

// A borrow taken for one call and given back when the call ends. `ok()` is false with
// RuntimeError "Already borrowed" / "Already mutably borrowed" set when the borrow clashed;
// nothing is given back then.
enum class BorrowKind : std::uint8_t { Shared, Exclusive };

// Sets the RuntimeError of a clash.
void raise_borrow_clash(BorrowOutcome outcome);

template <BorrowKind kKind>
class Borrow {
 public:
  explicit Borrow(BorrowFlag& flag) noexcept {
    const BorrowOutcome outcome =
        kKind == BorrowKind::Shared ? flag.borrow_shared() : flag.borrow_exclusive();
    if (outcome == BorrowOutcome::Taken) {
      flag_ = &flag;
    } else {
      raise_borrow_clash(outcome);
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (flag_ == nullptr) return;
    if constexpr (kKind == BorrowKind::Shared) {
      flag_->release_shared();
    } else {
      flag_->release_exclusive();
    }
  }
  [[nodiscard]] bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_ = nullptr;
};

using SharedBorrow = Borrow<BorrowKind::Shared>;
using ExclusiveBorrow = Borrow<BorrowKind::Exclusive>;

// The body of a mutable class's read-only method: under a shared borrow, `read` maps the
// instance's payload to a new reference.
template <class Class, class Read>
PyObject* read_shared(PyObject* self, Read&& read) {
  return guarded(
      [&]() -> PyObject* {
        SharedBorrow borrow(Class::flag(self));
        if (!borrow.ok()) return nullptr;
        return read(std::as_const(Class::payload(self)));
      },
      nullptr);
}

}  // namespace velquarix
