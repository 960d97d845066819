/*
 * Reads caller buffers for the engine. `ByteBuffer::acquire` takes a read-only view and refuses
 * anything but unsigned bytes. The copy functions then turn a held view into owned bytes or
 * little-endian words, reading the view in place when it is C-contiguous and flattening it
 * otherwise. Each failure leaves a Python error set and returns false or nothing.
 */
#include "py/byte_buffers.hpp"

#include <cstring>
#include <exception>
#include <string>

#include "py/token_ingestion.hpp"

namespace velquarix {
namespace {

bool is_unsigned_byte_format(const char* format) {
  // Under the buffer protocol a null format means plain unsigned bytes.
  if (format == nullptr) return true;
  // `strchr` also matches the terminating null, so the second test keeps an empty format from
  // being skipped as a byte-order prefix; "<B" passes, "" and "b" fail.
  if (std::strchr("@=<>!", format[0]) != nullptr && format[0] != '\0') ++format;
  return std::strcmp(format, "B") == 0;
}

// Runs `f` on the buffer's bytes in buffer order: in place when they are C-contiguous, else
// from a contiguous copy (whose failure is the interpreter's error).
template <class F>
bool with_contiguous_bytes(const Py_buffer& view, F&& f) {
  // Strided or null-pointer views take the copy path, and `PyBuffer_ToContiguous` flattens them in
  // C order.
  if (view.buf != nullptr && PyBuffer_IsContiguous(&view, 'C')) {
    return f(static_cast<const std::uint8_t*>(view.buf));
  }
  std::vector<std::uint8_t> copy;
  try {
    copy.resize(static_cast<std::size_t>(view.len));
  } catch (const std::exception&) {
    PyErr_NoMemory();
    return false;
  }
  if (PyBuffer_ToContiguous(copy.data(), &view, view.len, 'C') < 0) return false;
  return f(copy.data());
}

}  // namespace

bool ByteBuffer::acquire(PyObject* object) {
  if (PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) < 0) return false;
  // Set before the format check, so a refused view is still released by the destructor.
  held_ = true;
  if (view_.itemsize != 1 || !is_unsigned_byte_format(view_.format)) {
    PyErr_SetString(PyExc_BufferError, "buffer contents are not compatible with u8");
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> buffer_to_bytes(const Py_buffer& view,
                                                         const char* allocation) {
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(view.len));
  } catch (const std::exception&) {
    raise_binding_message(allocation);
    return std::nullopt;
  }
  // An empty view returns before its pointer is read.
  if (view.len == 0) return out;
  if (view.buf != nullptr && PyBuffer_IsContiguous(&view, 'C')) {
    std::memcpy(out.data(), view.buf, out.size());
  } else if (PyBuffer_ToContiguous(out.data(), &view, view.len, 'C') < 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> buffer_to_u32_words(const Py_buffer& view,
                                                              const char* name) {
  const auto n = static_cast<std::uint64_t>(view.len);
  if (n % 4 != 0) {
    const std::string text =
        std::string(name) + " byte length " + std::to_string(n) + " is not a multiple of 4";
    raise_binding_message(text.c_str());
    return std::nullopt;
  }
  std::vector<std::uint32_t> words;
  try {
    words.resize(static_cast<std::size_t>(n / 4));
  } catch (const std::exception&) {
    raise_binding_message((std::string(name) + " allocation failed").c_str());
    return std::nullopt;
  }
  const bool ok = with_contiguous_bytes(view, [&](const std::uint8_t* bytes) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint8_t* w = bytes + 4 * i;
      // Byte 0 is the low byte: 01 02 03 04 gives 0x04030201.
      words[i] = std::uint32_t{w[0]} | std::uint32_t{w[1]} << 8 | std::uint32_t{w[2]} << 16 |
                 std::uint32_t{w[3]} << 24;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return words;
}

}  // namespace velquarix
