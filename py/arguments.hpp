#pragma once
// Turning Python arguments into engine values, before any engine work starts.
//
// One matcher serves every method and function: positional arguments fill the parameters from
// the left, keyword arguments fill them by name, and a parameter is optional only when its text
// signature gives it a default. Its TypeErrors read as the interpreter's own, opening with the
// callable: "name()" for a module function, "Class.method()" for a method and
// "Class.__new__()" for a constructor. Several missing names are joined as the interpreter joins
// them: "'a' and 'b'", "'a', 'b', and 'c'".
//
// Each `extract_*` converts one value and, on failure, leaves its exception set and returns
// false (or an empty optional). The `argument_*` forms add the note "while processing 'name'"
// to that exception, leaving its type and text alone.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "py/lock_state.hpp"
#include "py/python_api.hpp"

namespace velquarix {

struct Parameters {
  const char* callable;       // as the errors name it, e.g. "configure_vocab_build_budget()"
  const char* const* names;   // parameter names in signature order
  Py_ssize_t count;           // number of parameters
  Py_ssize_t required;        // the first `required` parameters have no default
};

// Fills `slots[0..count)` with borrowed references, null for an optional parameter not given.
// False with a TypeError set when the arguments do not fit.
[[nodiscard]] bool match_arguments(const Parameters& parameters, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
// The same for a constructor's (args tuple, kwargs dict or null) call form.
[[nodiscard]] bool match_tuple_arguments(const Parameters& parameters, PyObject* args,
                                         PyObject* kwargs, PyObject** slots);

// "'<type>' object is not an instance of '<target>'" ("'None' is not ..." for None).
void raise_downcast_error(PyObject* object, const char* target);
// Adds "while processing '<name>'" to the current exception; a failure to add it is ignored.
void note_argument(const char* name);

// Rule 1: an integer (anything with __index__) in [0, 2^32).
[[nodiscard]] bool extract_u32(PyObject* object, std::uint32_t& out);
// Rule 2: an integer in [0, 2^64); the interpreter's own errors.
[[nodiscard]] bool extract_u64(PyObject* object, std::uint64_t& out);
// Rule 3: True or False (also numpy's boolean scalar).
[[nodiscard]] bool extract_bool(PyObject* object, bool& out);
// Rule 4: a str, as UTF-8.
[[nodiscard]] bool extract_text(PyObject* object, std::string& out);
// Rule 6: a dict of str to str; no order is kept.
[[nodiscard]] bool extract_text_map(PyObject* object,
                                    std::vector<std::pair<std::string, std::string>>& out);
// The most items a list argument may hold, and the error of one that holds more. The sequence's
// length is checked before anything is read or reserved, and the count again as each item is
// read (a length can be missing or wrong), so an oversized argument is refused before it is
// materialised. `refuse(count)` sets the error for a sequence of `count` items.
struct ItemCap {
  std::uint64_t max_items = std::numeric_limits<std::uint64_t>::max();
  std::function<void(std::uint64_t count)> refuse;
};

// Rule 7: a sequence (never a str) of unsigned 32-bit values, in iteration order; each item is
// converted as it is read, so the first bad item is the one reported.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> extract_u32_list(
    PyObject* object, const char* name, const ItemCap& cap = {});
// Rule 7 with each item an unsigned 32-bit value of at most `max_value` (a larger one raises the
// OverflowError of rule 1).
[[nodiscard]] std::optional<std::vector<std::uint32_t>> extract_bounded_u32_list(
    PyObject* object, const char* name, std::uint32_t max_value, const ItemCap& cap);
// Rule 8: None gives an empty outer optional, anything else as rule 7 with rule 2 per item. The
// outer optional is empty on failure too, with the error set; `failed` tells them apart.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> extract_optional_u64_list(
    PyObject* object, const char* name, bool& failed, const ItemCap& cap = {});

// The extractors above for a named argument, noting the name on failure.
[[nodiscard]] bool argument_u32(PyObject* object, const char* name, std::uint32_t& out);
[[nodiscard]] bool argument_u64(PyObject* object, const char* name, std::uint64_t& out);
[[nodiscard]] bool argument_bool(PyObject* object, const char* name, bool& out);
[[nodiscard]] bool argument_text(PyObject* object, const char* name, std::string& out);
[[nodiscard]] bool argument_text_map(PyObject* object, const char* name,
                                     std::vector<std::pair<std::string, std::string>>& out);

// A caller's output buffer, held for one call: any object exporting a writable, C-contiguous
// buffer (a bytearray or a subclass, a writable memoryview, a numpy array or one row of it such
// as `bitmask[i]`), written as plain bytes whatever its item type. Anything else (no buffer, a
// read-only or a strided one) is refused with TypeError "'<type>' object is not a writable
// C-contiguous buffer" and the note for its argument name.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { release(); }

  [[nodiscard]] bool acquire(PyObject* object, const char* name);
  // The buffer's bytes while held (empty when not).
  [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept;
  // Gives the buffer back; the object may then be resized or freed by Python code.
  void release() noexcept;

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// An optional parameter's slot (null when not given): a bool converts when given, None refused
// like any other non-bool; an unsigned 64-bit value when given and not None.
[[nodiscard]] bool optional_bool(PyObject* slot, const char* name, bool& out);
[[nodiscard]] bool optional_u64(PyObject* slot, const char* name,
                                std::optional<std::uint64_t>& out);

}  // namespace velquarix
