/*
 * Sizes a caller's token list with len() calls only, turns the totals into a vocabulary-build
 * permit request that is awaited without the interpreter lock, reserves every output vector once,
 * and then reads each entry again to copy it through append_token_bytes and extract_u32. During
 * the copy, every write is compared against the sizing totals, so nothing grows past them.
 * Interpreter errors are left as they were set. Binding failures go through raise_binding_message,
 * which returns false so callers can write `return raise_binding_message(...), std::nullopt`. The
 * permit travels inside the returned buffers and is dropped with them on every early return.
 */
#include "py/token_ingestion.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/vocab/buffer_build.hpp"
#include "py/arguments.hpp"
#include "py/boundary.hpp"
#include "py/error_args.hpp"
#include "py/errors.hpp"
#include "py/py_ref.hpp"

namespace velquarix {
namespace {

constexpr const char* kChanged = "token content changed between admission and copy";
constexpr const char* kAddressable = "packed offset exceeds the addressable range";
constexpr const char* kPeakOverflow = "packed ingestion peak overflows";
// Offsets are stored as uint32, so a running byte or id total above this can no longer be written
// into byte_offsets or id_offsets.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
// Bounds n so that 4 * (n + 1) fits in 64 bits: with n = 2^62 - 2 it is 2^64 - 4.
constexpr std::uint64_t kMaxEntries = (std::uint64_t{1} << 62) - 2;
// Bounds m so that 4 * m fits in 64 bits: with m = 2^62 - 1 it is 2^64 - 4.
constexpr std::uint64_t kMaxIds = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t kFixedFloor = 8'388'608;  // the builds' fixed sort-scratch floor

// len(object) as an unsigned count; false with the interpreter's error set.
bool length_of(PyObject* object, std::uint64_t& out) {
  // PyObject_Size signals failure only by a negative result, with the error already set.
  const Py_ssize_t n = PyObject_Size(object);
  if (n < 0) return false;
  out = static_cast<std::uint64_t>(n);
  return true;
}

PyRef item_at(PyObject* sequence, std::uint64_t index) {
  // An index past the sequence's current length yields a null PyRef with the interpreter's error
  // set, and every caller treats that as failure.
  return PyRef(PySequence_GetItem(sequence, static_cast<Py_ssize_t>(index)));
}

// Reserves `count` elements, or raises the binding allocation text.
template <class T>
bool reserve_or_raise(std::vector<T>& v, std::uint64_t count, const char* message) {
  try {
    // A count beyond max_size, which also guards the narrowing cast on platforms with a smaller
    // size_t, goes down the same catch path as std::bad_alloc from reserve. Either way `message`
    // is raised instead of a C++ exception escaping.
    if (count > v.max_size()) throw std::length_error("reservation");
    v.reserve(static_cast<std::size_t>(count));
    return true;
  } catch (const std::exception&) {
    return raise_binding_message(message);
  }
}

// Waits for a vocabulary-build permit without the interpreter lock.
std::optional<MemoryPermit> wait_for_permit(std::uint64_t bytes) {
  // The wait can block. Releasing the lock lets other Python threads run meanwhile, including ones
  // that may mutate the token list, which is why the copy pass rechecks everything.
  Result<MemoryPermit> permit =
      without_interpreter_lock([bytes] { return acquire_vocab_build_permit(bytes); });
  if (!permit) {
    raise_velquarix_error(binding_error_to_py(BindingError{std::move(permit.error())}));
    return std::nullopt;
  }
  return std::move(*permit);
}

// Adds the length of one token (len(), read directly for bytes) to the sizing pass's byte
// total `b`; false with an error set.
bool add_token_length(PyObject* token, std::uint64_t& b) {
  std::uint64_t len = 0;
  // Reading a bytes object's size directly runs no Python code. Any other object goes through
  // len(), which may.
  if (PyBytes_Check(token)) {
    len = static_cast<std::uint64_t>(PyBytes_Size(token));
  } else if (!length_of(token, len)) {
    return false;
  }
  const auto total = checked_add(b, len);
  if (!total) return raise_binding_message("token byte total overflows");
  b = *total;
  return true;
}

}  // namespace

bool raise_binding_message(const char* message) {
  raise_velquarix_error(binding_error_to_py(BindingError{std::string(message)}));
  return false;
}

bool append_token_bytes(PyObject* object, std::vector<std::uint8_t>& token_bytes,
                        std::uint64_t limit) {
  // The bytes this call may still add. It saturates, so a vector already at `limit` gives 0
  // instead of wrapping.
  const std::uint64_t room = saturating_sub<std::uint64_t>(limit, token_bytes.size());
  // The vector was reserved for `limit` bytes, so no append below reallocates.
  auto append = [&](const char* data, Py_ssize_t size) {
    // Example: with a limit of 10 and 7 bytes already copied, room is 3, so a token that has grown
    // to 4 bytes is refused.
    if (static_cast<std::uint64_t>(size) > room) return raise_binding_message(kChanged);
    token_bytes.insert(token_bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + size);
    return true;
  };
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
    return append(data, size);
  }
  if (PyByteArray_Check(object)) {
    return append(PyByteArray_AsString(object), PyByteArray_Size(object));
  }
  if (PyUnicode_Check(object)) {
    // A str is a sequence too, but its items are strings rather than integers, so it is refused
    // before the generic path.
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(object)) {
    raise_downcast_error(object, "Sequence");
    return false;
  }
  // Items are converted one by one and the room is checked as they come, so an iterator that
  // keeps yielding never makes this copy grow past what the sizing pass admitted.
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return false;
  const std::size_t start = token_bytes.size();
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells them apart.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    const long value = PyLong_AsLong(item.get());
    // -1 is also PyLong_AsLong's error value. Testing for a pending error first keeps a conversion
    // error, such as one for a non-integer item, instead of overwriting it with the range error.
    if (value == -1 && PyErr_Occurred()) break;
    if (value < 0 || value > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      break;
    }
    // Checked before each push, so this token never adds more than `room` bytes.
    if (token_bytes.size() - start >= room) {
      raise_binding_message(kChanged);
      break;
    }
    token_bytes.push_back(static_cast<std::uint8_t>(value));
  }
  if (PyErr_Occurred()) {
    // Rolls back this token's partial bytes, so the vector ends at its length before the call.
    token_bytes.resize(start);
    return false;
  }
  return true;
}

std::optional<PackedTokenBuffers> ingest_token_list(PyObject* tokens) {
  std::uint64_t n = 0;
  if (!length_of(tokens, n)) return std::nullopt;

  std::uint64_t b = 0;
  std::uint64_t m = 0;
  // Pass 1 reads only lengths; id items are not converted until pass 4.
  for (std::uint64_t j = 0; j < n; ++j) {
    PyRef entry = item_at(tokens, j);
    if (!entry) return std::nullopt;
    PyRef bytes = item_at(entry.get(), 0);
    if (!bytes || !add_token_length(bytes.get(), b)) return std::nullopt;
    std::uint64_t len = 0;
    PyRef ids = item_at(entry.get(), 1);
    if (!ids || !length_of(ids.get(), len)) return std::nullopt;
    const auto next_m = checked_add(m, len);
    // raise_binding_message returns false, which the comma operator discards, so the caller
    // receives nullopt with the error set.
    if (!next_m) return raise_binding_message("token id total overflows"), std::nullopt;
    m = *next_m;
  }

  // 2B + 12M + 40N + 8 + max(24M, 8 MiB): the four arrays and the build's own peak.
  if (n > kMaxEntries || m > kMaxIds) return raise_binding_message(kPeakOverflow), std::nullopt;
  // Byte sizes of the four arrays. Example: N = 2, B = 5, M = 3 gives 5, 12, 12 and 12.
  const auto estimate = packed_ingestion_peak(b, 4 * (n + 1), 4 * m, 4 * (n + 1));
  if (!estimate) return raise_binding_message(kPeakOverflow), std::nullopt;

  std::optional<MemoryPermit> permit = wait_for_permit(*estimate);
  if (!permit) return std::nullopt;
  // The permit moves into `out`, so every return below gives it back when `out` is destroyed.
  PackedTokenBuffers out{{}, {}, {}, {}, std::move(*permit)};
  if (!reserve_or_raise(out.token_bytes, b, "token byte buffer allocation failed") ||
      !reserve_or_raise(out.byte_offsets, n + 1, "byte offsets allocation failed") ||
      !reserve_or_raise(out.token_ids, m, "token id buffer allocation failed") ||
      !reserve_or_raise(out.id_offsets, n + 1, "id offsets allocation failed")) {
    return std::nullopt;
  }
  out.byte_offsets.push_back(0);
  out.id_offsets.push_back(0);

  for (std::uint64_t k = 0; k < n; ++k) {
    PyRef entry = item_at(tokens, k);
    if (!entry) return std::nullopt;
    PyRef bytes = item_at(entry.get(), 0);
    // The limit is the whole byte total B, so each token's room is B minus the bytes already
    // copied by earlier tokens.
    if (!bytes || !append_token_bytes(bytes.get(), out.token_bytes, b)) return std::nullopt;
    // B itself can exceed the uint32 range, so this check after each token keeps the cast below
    // exact.
    if (out.token_bytes.size() > kMaxOffset) {
      return raise_binding_message(kAddressable), std::nullopt;
    }
    out.byte_offsets.push_back(static_cast<std::uint32_t>(out.token_bytes.size()));

    PyRef ids = item_at(entry.get(), 1);
    std::uint64_t count = 0;
    if (!ids || !length_of(ids.get(), count)) return std::nullopt;
    // token_ids.size() never exceeds m here, so the subtraction cannot wrap.
    if (count > m - out.token_ids.size()) return raise_binding_message(kChanged), std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
      // The sequence's own code runs for every item and may have grown it meanwhile.
      if (out.token_ids.size() >= m) return raise_binding_message(kChanged), std::nullopt;
      PyRef item = item_at(ids.get(), i);
      std::uint32_t id = 0;
      if (!item || !extract_u32(item.get(), id)) return std::nullopt;
      out.token_ids.push_back(id);
    }
    if (out.token_ids.size() > kMaxOffset) {
      return raise_binding_message(kAddressable), std::nullopt;
    }
    out.id_offsets.push_back(static_cast<std::uint32_t>(out.token_ids.size()));
  }
  return out;
}

std::optional<IdOrderedTokenBuffers> ingest_id_ordered_tokens(PyObject* tokens) {
  std::uint64_t n = 0;
  if (!length_of(tokens, n)) return std::nullopt;

  std::uint64_t b = 0;
  std::uint64_t present = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    PyRef item = item_at(tokens, k);
    if (!item) return std::nullopt;
    // An absent id takes a slot in the offsets and flags but contributes no bytes, and it is not
    // counted in `present`.
    if (item.get() == Py_None) continue;
    if (!add_token_length(item.get(), b)) return std::nullopt;
    ++present;
  }

  // 2B + 5N + 4 + 40j + max(24j, 8 MiB): the copies (B + 4(N + 1) + N) are checked, the build's
  // share (B + 40j + max(24j, 8 MiB)) saturates.
  constexpr const char* kDenseOverflow = "dense ingestion peak overflows";
  if (n > kMaxEntries) return raise_binding_message(kDenseOverflow), std::nullopt;
  // Example: n = 3, b = 10, present = 2 gives copies = 15 + 4 + 10 = 29 and build = 10 + 80 +
  // max(48, 8388608) = 8388698, so the permit is 8388727 bytes.
  std::optional<std::uint64_t> copies = checked_mul<std::uint64_t>(5, n);
  if (copies) copies = checked_add<std::uint64_t>(*copies, 4);
  if (copies) copies = checked_add(*copies, b);
  // A saturated build share becomes UINT64_MAX, and the checked add below then fails, so
  // saturation still ends in the overflow error rather than an undersized permit.
  const std::uint64_t build =
      saturating_add(saturating_add(b, saturating_mul<std::uint64_t>(40, present)),
                     std::max(saturating_mul<std::uint64_t>(24, present), kFixedFloor));
  if (copies) copies = checked_add(*copies, build);
  if (!copies) return raise_binding_message(kDenseOverflow), std::nullopt;

  std::optional<MemoryPermit> permit = wait_for_permit(*copies);
  if (!permit) return std::nullopt;
  IdOrderedTokenBuffers out{{}, {}, {}, std::move(*permit)};
  if (!reserve_or_raise(out.token_bytes, b, "token byte buffer allocation failed") ||
      !reserve_or_raise(out.byte_offsets, n + 1, "byte offsets allocation failed") ||
      !reserve_or_raise(out.present, n, "present flags allocation failed")) {
    return std::nullopt;
  }
  out.byte_offsets.push_back(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    PyRef item = item_at(tokens, i);
    if (!item) return std::nullopt;
    // An absent id gets flag 0, and the offset pushed below repeats the previous one.
    if (item.get() == Py_None) {
      out.present.push_back(0);
    } else {
      if (!append_token_bytes(item.get(), out.token_bytes, b)) return std::nullopt;
      if (out.token_bytes.size() > kMaxOffset) {
        return raise_binding_message(kAddressable), std::nullopt;
      }
      out.present.push_back(1);
    }
    // Exactly one offset is pushed per index, so byte_offsets ends with n + 1 entries even when
    // every entry is None.
    out.byte_offsets.push_back(static_cast<std::uint32_t>(out.token_bytes.size()));
  }
  return out;
}

}  // namespace velquarix
