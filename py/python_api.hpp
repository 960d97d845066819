#pragma once
// The one way this module includes the interpreter's headers. The build defines
// Py_LIMITED_API=0x030B0000: every call used must be in the 3.11 stable ABI, so the one
// extension file loads on every CPython from 3.11 on.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
