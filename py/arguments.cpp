/*
 * Converts the arguments of a Python call into C++ values before any engine work.
 * `match_arguments` places positional and keyword values into a slot array laid out by
 * `Parameters`, raising TypeErrors worded as the interpreter's own. `match_tuple_arguments` first
 * rebuilds the args-tuple and kwargs-dict form into that same layout. The extractors then convert
 * single slots and leave an exception set when they fail; the `argument_*` wrappers and
 * `extract_list` attach a "while processing" note through `note_argument`. `OutputBuffer` holds a
 * writable C-contiguous buffer export for one call and gives it back on release or destruction.
 */
#include "py/arguments.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "py/py_ref.hpp"

namespace velquarix {
namespace {

void raise_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// The parameter a keyword names, or -1.
Py_ssize_t find_parameter(const Parameters& parameters, PyObject* keyword) {
  // A linear scan in signature order; the first name equal to the keyword gives the index.
  for (Py_ssize_t i = 0; i < parameters.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, parameters.names[i]) == 0) return i;
  }
  return -1;
}

std::string keyword_text(PyObject* keyword) {
  Py_ssize_t size = 0;
  // A keyword that cannot be encoded as UTF-8 leaves an exception set; it is cleared so the
  // caller's TypeError stays the only pending error, and a placeholder stands in for the text.
  const char* data = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<invalid keyword>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  // Example: for two names, i=1 adds only " and ", giving "'a' and 'b'". For three, i=1 adds ", "
  // and i=2 adds ", and ", giving "'a', 'b', and 'c'".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ',';
      out += ' ';
      if (i + 1 == names.size()) out += "and ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Runs the conversion and, only on failure, adds the argument's name as a note to the exception
// the conversion left set.
template <class Convert>
bool noted(const char* name, Convert&& convert) {
  if (convert()) return true;
  note_argument(name);
  return false;
}

// Rules 7 and 8 share everything but the item conversion.
template <class T, class ConvertItem>
std::optional<std::vector<T>> extract_list(PyObject* object, const char* name,
                                           const ItemCap& cap, ConvertItem&& convert_item) {
  auto fail = [name]() -> std::optional<std::vector<T>> {
    note_argument(name);
    return std::nullopt;
  };
  // The cap sets its own error for `count` items, and the name is then noted on it.
  auto refuse = [&](std::uint64_t count) -> std::optional<std::vector<T>> {
    cap.refuse(count);
    return fail();
  };
  // A str is itself a sequence, so it is turned away before the sequence check, with its own
  // message.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return fail();
  }
  if (!PySequence_Check(object)) {
    raise_downcast_error(object, "Sequence");
    return fail();
  }
  std::vector<T> values;
  // The length may be missing (no `__len__`). Its error is cleared, and the iteration below then
  // decides the count.
  const Py_ssize_t hint = PyObject_Size(object);
  if (hint < 0) {
    PyErr_Clear();
  } else if (static_cast<std::uint64_t>(hint) > cap.max_items) {
    return refuse(static_cast<std::uint64_t>(hint));
  } else {
    // Only a hint: a length the allocator refuses is ignored, and growth decides.
    try {
      values.reserve(static_cast<std::size_t>(hint));
    } catch (const std::exception&) {
    }
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return fail();
  // PyIter_Next returns null both at the end and on an error, so the loop stops in either case;
  // the check after the loop tells the two apart.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    // The count is checked again for each item because the declared length can be wrong. With
    // max_items 3, the fourth item calls refuse(4) before that item is converted.
    if (values.size() >= cap.max_items) return refuse(values.size() + 1);
    T value{};
    // The converter's exception stays set, so the first bad item is the one reported.
    if (!convert_item(item.get(), value)) return fail();
    try {
      values.push_back(value);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return fail();
    }
  }
  // A null from PyIter_Next with an exception pending means the iterator failed rather than ran
  // out.
  if (PyErr_Occurred()) return fail();
  return values;
}

}  // namespace

bool match_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** slots) {
  const std::string callable = parameters.callable;
  // Example: callable "f()" with count 3, required 1 and four positional values gives "f() takes
  // from 1 to 3 positional arguments but 4 were given".
  if (nargs > parameters.count) {
    std::string text = callable + " takes ";
    if (parameters.required < parameters.count) {
      text += "from " + std::to_string(parameters.required) + " to ";
    }
    text += std::to_string(parameters.count) + " positional arguments but " +
            std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    raise_type_error(text);
    return false;
  }
  // Slots past `nargs` start null, so the keyword loop can tell a free parameter from one given
  // twice.
  for (Py_ssize_t i = 0; i < parameters.count; ++i) slots[i] = i < nargs ? args[i] : nullptr;

  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);
    // PyTuple_GetItem returns null with its own error set.
    if (keyword == nullptr) return false;
    const Py_ssize_t index = find_parameter(parameters, keyword);
    if (index < 0) {
      raise_type_error(callable + " got an unexpected keyword argument '" +
                       keyword_text(keyword) + "'");
      return false;
    }
    // The parameter was already filled, either positionally or by an earlier keyword.
    if (slots[index] != nullptr) {
      raise_type_error(callable + " got multiple values for argument '" +
                       parameters.names[index] + "'");
      return false;
    }
    // In the fast-call layout, the keyword values follow the `nargs` positional values, in
    // `kwnames` order.
    slots[index] = args[nargs + k];
  }

  std::vector<const char*> missing;
  // Only the first `required` parameters can be missing; later null slots mean "not given".
  for (Py_ssize_t i = 0; i < parameters.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(parameters.names[i]);
  }
  if (!missing.empty()) {
    // Every parameter of this module can be given positionally.
    raise_type_error(callable + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                     ": " + join_names(missing));
    return false;
  }
  return true;
}

bool match_tuple_arguments(const Parameters& parameters, PyObject* args, PyObject* kwargs,
                           PyObject** slots) {
  // Laid out as a fast call: positional values, then keyword values named by a tuple.
  const Py_ssize_t nargs = PyTuple_Size(args);
  // PyTuple_Size returns -1 with an error set when `args` is not a tuple.
  if (nargs < 0) return false;
  std::vector<PyObject*> values;
  PyRef kwnames;
  const Py_ssize_t keyword_count = kwargs == nullptr ? 0 : PyDict_Size(kwargs);
  values.reserve(static_cast<std::size_t>(nargs + keyword_count));
  for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GetItem(args, i));
  if (keyword_count > 0) {
    kwnames = PyRef(PyTuple_New(keyword_count));
    if (!kwnames) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next gives borrowed key and value pairs in dict order, and `k` is the matching tuple
    // position. The key is increfed because the tuple takes over one reference and the dict keeps
    // its own.
    for (Py_ssize_t k = 0; PyDict_Next(kwargs, &position, &key, &value); ++k) {
      Py_INCREF(key);
      PyTuple_SetItem(kwnames.get(), k, key);  // steals the new reference
      values.push_back(value);
    }
  }
  // The slots borrow from `args` and `kwargs`, which the caller keeps alive.
  return match_arguments(parameters, values.data(), nargs, kwnames.get(), slots);
}

void raise_downcast_error(PyObject* object, const char* target) {
  std::string text;
  // None gets its own wording, without the word "object".
  if (object == Py_None) {
    text = "'None' is not an instance of '";
  } else {
    std::string type_name = "<failed to extract type name>";
    // Failing to get or encode the qualified type name is cleared and a placeholder is used, so
    // the TypeError set below is the only pending exception.
    PyRef qualname(PyType_GetQualName(Py_TYPE(object)));
    Py_ssize_t size = 0;
    const char* data = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), &size) : nullptr;
    if (data != nullptr) {
      type_name.assign(data, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
    }
    text = "'" + type_name + "' object is not an instance of '";
  }
  text += target;
  text += '\'';
  raise_type_error(text);
}

void note_argument(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Takes the pending exception out of the thread state; with none pending there is nothing to
  // note.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // Normalising turns `value` into an exception instance so `add_note` can be called on it. The
  // traceback is attached to the instance because fetch keeps it separately.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  // 3.11 has no C call for notes; the method is called by name.
  PyRef note(PyUnicode_FromFormat("while processing '%s'", name));
  // A failed `add_note` is cleared, and the original exception is then restored, so the caller
  // sees the same type and text with or without the note.
  PyRef added(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
  if (!added) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

bool extract_u32(PyObject* object, std::uint32_t& out) {
  // PyLong_AsLong also accepts objects with `__index__`. A value beyond `long` raises the
  // interpreter's OverflowError here; -1 alone is a valid result, so the error check decides.
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) return false;
  // A value that fits in `long` but lies outside [0, 2^32) gets this one message, for example -1
  // or 4294967296.
  if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool extract_u64(PyObject* object, std::uint64_t& out) {
  PyRef index;
  // PyLong_AsUnsignedLongLong takes only int objects, so anything else goes through `__index__`
  // first. The result is kept alive in `index` while it is read.
  if (!PyLong_Check(object)) {
    index = PyRef(PyNumber_Index(object));
    if (!index) return false;
    object = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // 2^64-1 is also the error return value, so only a pending error marks a failure. Negative
  // values raise the interpreter's OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_bool(PyObject* object, bool& out) {
  // Only the two singletons count; an int such as 1 is not accepted as a bool.
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  // numpy's boolean scalar ("numpy.bool", "numpy.bool_" before numpy 2) answers through __bool__.
  PyTypeObject* type = Py_TYPE(object);
  PyRef module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  PyRef qualname(PyType_GetQualName(type));
  // Not being able to read either attribute is not an error of its own; it falls through to the
  // downcast TypeError.
  if (!module || !qualname) PyErr_Clear();
  if (module && qualname && PyUnicode_Check(module.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
      (PyUnicode_CompareWithASCIIString(qualname.get(), "bool") == 0 ||
       PyUnicode_CompareWithASCIIString(qualname.get(), "bool_") == 0)) {
    // PyObject_IsTrue returns -1 when `__bool__` raises.
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  raise_downcast_error(object, "bool");
  return false;
}

bool extract_text(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    raise_downcast_error(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  // Encoding fails, for example, for a str holding a lone surrogate; that error stays set.
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool extract_text_map(PyObject* object, std::vector<std::pair<std::string, std::string>>& out) {
  if (!PyDict_Check(object)) {
    raise_downcast_error(object, "dict");
    return false;
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Keys and values are borrowed. On a failure, the pairs already appended stay in `out`.
  while (PyDict_Next(object, &position, &key, &value)) {
    std::pair<std::string, std::string> entry;
    if (!extract_text(key, entry.first) || !extract_text(value, entry.second)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> extract_u32_list(PyObject* object, const char* name,
                                                           const ItemCap& cap) {
  return extract_list<std::uint32_t>(object, name, cap, extract_u32);
}

std::optional<std::vector<std::uint32_t>> extract_bounded_u32_list(PyObject* object,
                                                                   const char* name,
                                                                   std::uint32_t max_value,
                                                                   const ItemCap& cap) {
  return extract_list<std::uint32_t>(object, name, cap, [&](PyObject* item, std::uint32_t& out) {
    // The rule 1 check runs first, so a value at or above 2^32 and one that only passes
    // `max_value` raise the same OverflowError.
    if (!extract_u32(item, out)) return false;
    if (out <= max_value) return true;
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  });
}

std::optional<std::vector<std::uint64_t>> extract_optional_u64_list(PyObject* object,
                                                                    const char* name,
                                                                    bool& failed,
                                                                    const ItemCap& cap) {
  // Reset first, so a null slot or None gives an empty result with `failed` false.
  failed = false;
  if (object == nullptr || object == Py_None) return std::nullopt;
  auto values = extract_list<std::uint64_t>(object, name, cap, extract_u64);
  failed = !values.has_value();
  return values;
}

bool argument_u32(PyObject* object, const char* name, std::uint32_t& out) {
  return noted(name, [&] { return extract_u32(object, out); });
}
bool argument_u64(PyObject* object, const char* name, std::uint64_t& out) {
  return noted(name, [&] { return extract_u64(object, out); });
}
bool argument_bool(PyObject* object, const char* name, bool& out) {
  return noted(name, [&] { return extract_bool(object, out); });
}
bool argument_text(PyObject* object, const char* name, std::string& out) {
  return noted(name, [&] { return extract_text(object, out); });
}
bool argument_text_map(PyObject* object, const char* name,
                       std::vector<std::pair<std::string, std::string>>& out) {
  return noted(name, [&] { return extract_text_map(object, out); });
}

bool optional_bool(PyObject* slot, const char* name, bool& out) {
  // A null slot leaves `out` as it was. None is passed to `argument_bool`, which refuses it.
  return slot == nullptr || argument_bool(slot, name, out);
}

bool optional_u64(PyObject* slot, const char* name, std::optional<std::uint64_t>& out) {
  // A null slot or None leaves `out` unset.
  if (slot == nullptr || slot == Py_None) return true;
  std::uint64_t value = 0;
  if (!argument_u64(slot, name, value)) return false;
  out = value;
  return true;
}

bool OutputBuffer::acquire(PyObject* object, const char* name) {
  // A buffer still held from an earlier acquire is given back first, so it is not held twice.
  release();
  // Asking for strides lets strided exporters succeed, so contiguity is checked here and refused
  // with the same message as every other case.
  const int flags = PyBUF_WRITABLE | PyBUF_STRIDES;
  if (PyObject_GetBuffer(object, &view_, flags) == 0) {
    held_ = true;
    if (PyBuffer_IsContiguous(&view_, 'C') != 0) return true;
    release();
  } else if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    return false;
  } else {
    // No buffer at all, or a read-only one: the exporters word that differently (TypeError,
    // BufferError, ValueError); the caller gets one TypeError for every refusal.
    PyErr_Clear();
  }
  std::string type_name = "<failed to extract type name>";
  PyRef qualname(PyType_GetQualName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* data = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), &size) : nullptr;
  if (data != nullptr) {
    type_name.assign(data, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
  }
  raise_type_error("'" + type_name + "' object is not a writable C-contiguous buffer");
  note_argument(name);
  return false;
}

std::span<std::uint8_t> OutputBuffer::bytes() const noexcept {
  // A buffer of zero length gives an empty span.
  if (!held_ || view_.buf == nullptr || view_.len <= 0) return {};
  return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

void OutputBuffer::release() noexcept {
  // A thread ended by the interpreter while without the lock leaves the export alone.
  if (held_ && !t_interpreter_lock_released) PyBuffer_Release(&view_);
  // Cleared in every case, so a later release or the destructor does not release the view twice.
  held_ = false;
}

}  // namespace velquarix
