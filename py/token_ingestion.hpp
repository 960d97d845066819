#pragma once
// Copying a caller's token list into the flat arrays a vocabulary build consumes.
//
// Two shapes come in: a sequence of (token bytes, token ids) pairs, copied into the four packed
// CSR arrays, and a sequence of token byte strings in id order (None for an id without a token),
// copied into token bytes, offsets and presence flags. Both run in two passes over the caller's
// objects with the interpreter lock held, and release the lock only between them, while they wait
// for their vocabulary-build permit:
//   1. sizing: the entry count N, the byte total B and (pairs) the id total M;
//   2. the permit for an estimate from N, B and M, awaited without the lock;
//   3. the arrays reserved once at their final sizes;
//   4. copying: every entry read again, never admitting more bytes or ids than pass 1 counted.
// Another thread may change the sequence while the lock is released. Pass 4 never keeps a
// reference from pass 1 and refuses content that grew ("token content changed between admission
// and copy"), so the reservations stay sufficient and the permit stays an upper bound; content
// that shrank is accepted, and an entry that went missing raises the interpreter's IndexError.
//
// Every failure leaves a Python error set (binding texts as VelquarixError "Unsupported" at
// "L4Bind", interpreter errors unchanged) and gives the permit back by dropping it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/gates/memory_permit.hpp"
#include "py/python_api.hpp"

namespace velquarix {

struct PackedTokenBuffers {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets;  // N + 1 entries, the first 0
  std::vector<std::uint32_t> token_ids;
  std::vector<std::uint32_t> id_offsets;  // N + 1 entries, the first 0
  MemoryPermit permit;                    // on the vocabulary-build gate, for the estimate
};

struct IdOrderedTokenBuffers {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets;  // N + 1 entries; an absent id repeats its offset
  std::vector<std::uint8_t> present;        // N flags
  MemoryPermit permit;
};

// Called and returning with the interpreter lock held; nothing with an error set on failure.
[[nodiscard]] std::optional<PackedTokenBuffers> ingest_token_list(PyObject* tokens);
[[nodiscard]] std::optional<IdOrderedTokenBuffers> ingest_id_ordered_tokens(PyObject* tokens);

// Appends one token's bytes (a bytes object, a bytearray, or a sequence of integers 0 to 255;
// never a str), refusing to let `token_bytes` pass `limit` bytes. False with an error set.
[[nodiscard]] bool append_token_bytes(PyObject* object, std::vector<std::uint8_t>& token_bytes,
                                      std::uint64_t limit);

// Raises a binding message as VelquarixError ("Unsupported", "L4Bind"); returns false.
bool raise_binding_message(const char* message);

}  // namespace velquarix
