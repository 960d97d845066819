/*
 * Raises the RuntimeError for a borrow clash and instantiates both `Borrow` kinds in this one
 * translation unit.
 */
#include "py/classes.hpp"

namespace velquarix {

void raise_borrow_clash(BorrowOutcome outcome) {
  PyErr_SetString(PyExc_RuntimeError, outcome == BorrowOutcome::AlreadyBorrowed
                                          ? "Already borrowed"
                                          : "Already mutably borrowed");
}

template class Borrow<BorrowKind::Shared>;
template class Borrow<BorrowKind::Exclusive>;

}  // namespace velquarix
