#include "py/classes.hpp"

namespace velquarix {
namespace {

void raise_clash(BorrowOutcome outcome) {
  PyErr_SetString(PyExc_RuntimeError, outcome == BorrowOutcome::AlreadyBorrowed
                                          ? "Already borrowed"
                                          : "Already mutably borrowed");
}

}  // namespace

SharedBorrow::SharedBorrow(BorrowFlag& flag) noexcept {
  const BorrowOutcome outcome = flag.borrow_shared();
  if (outcome == BorrowOutcome::Taken) {
    flag_ = &flag;
  } else {
    raise_clash(outcome);
  }
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) noexcept {
  const BorrowOutcome outcome = flag.borrow_exclusive();
  if (outcome == BorrowOutcome::Taken) {
    flag_ = &flag;
  } else {
    raise_clash(outcome);
  }
}

}  // namespace velquarix
