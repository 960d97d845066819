#pragma once
// The one way this module includes the interpreter's headers, restricted to the 3.11 stable ABI:
// every call used must be in it, so the one extension file loads on every CPython from 3.11 on.
// The extension's build defines the same value; the embedded-interpreter tests get it here.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
