#pragma once
// Caller buffers read through the buffer protocol: held for one call, judged as unsigned bytes,
// and copied out as bytes or as little-endian 32-bit words.
//
// Unsigned bytes are buffers of item size 1 whose format is absent, "B", or "B" after a
// byte-order character ("@", "=", "<", ">", "!"); signed bytes ("b"), characters ("c") and every
// wider item are refused, so an array('H') or a numpy int8 array never passes as token bytes.

#include <cstdint>
#include <optional>
#include <vector>

#include "py/lock_state.hpp"
#include "py/python_api.hpp"

namespace velquarix {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() {
    if (held_ && !t_interpreter_lock_released) PyBuffer_Release(&view_);
  }

  // A read-only view of `object` (any layout); false with the interpreter's error, or BufferError
  // "buffer contents are not compatible with u8", set.
  [[nodiscard]] bool acquire(PyObject* object);

  [[nodiscard]] const Py_buffer& view() const noexcept { return view_; }
  [[nodiscard]] std::uint64_t length() const noexcept {
    return static_cast<std::uint64_t>(view_.len);
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The buffer's bytes in buffer order, as one contiguous copy; nothing with an error set.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> buffer_to_bytes(const Py_buffer& view,
                                                                       const char* allocation);

// The buffer read as little-endian unsigned 32-bit words. A length that is not a multiple of 4
// raises "{name} byte length {n} is not a multiple of 4", a refused reservation
// "{name} allocation failed" (both VelquarixError "Unsupported" at "L4Bind").
[[nodiscard]] std::optional<std::vector<std::uint32_t>> buffer_to_u32_words(
    const Py_buffer& view, const char* name);

}  // namespace velquarix
