#pragma once
// The key scratch of a session state: one buffer that holds a copy of one frame's current object
// key with spare room, so that the many probes of a mask computation extend the key without
// reallocating or copying the frame's own buffer.
//
// Owner. A lease belongs to (this state's session id, the frame's key generation, the frame
// index); the generation rises with every new key, so a lease never survives into the next key.
// While the scratch holds a copy (state 1), the key handlers append to it and rollback cuts it
// back; a commit swaps it with the frame's buffer (state 2: the scratch keeps the frame's previous
// buffer as spare room), or frees both once the frame no longer reads a key.
//
// Key sources: an object frame, or an any-value frame in its object shape (its record's key).
// Phases 2 and 3 of either mean that a key is being read.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// Room for `n` more bytes of a key in `buffer`, and their charge: a key counts its length, not
// its buffer's capacity, which grows without a charge (at most twice the longest key the buffer
// held). SessionBytes, with nothing changed, when the budget does not take the `n` bytes.
[[nodiscard]] LimitResult<void> reserve_key_bytes_growing(SessionState& state,
                                                          std::vector<std::uint8_t>& buffer,
                                                          std::uint64_t n);
// Inline, for the key byte that fits its buffer (most of them): one look at the budget.
[[nodiscard]] inline LimitResult<void> reserve_key_bytes(SessionState& state,
                                                         std::vector<std::uint8_t>& buffer,
                                                         std::uint64_t n) {
  const std::uint64_t estimate = slab_estimate(state.slab);
  const std::uint64_t limit = state.limits.session_bytes;
  ChargeMeter& meter = state.meter;
  if (n <= buffer.capacity() - buffer.size() && estimate <= limit && !meter.exhausted &&
      meter.current <= limit - estimate && n <= limit - estimate - meter.current) {
    return meter.charge(n, limit - estimate, LimitKind::SessionBytes);
  }
  return reserve_key_bytes_growing(state, buffer, n);
}

// The owner identity a lease for the key of `frame` has; SessionBytes (u64 max) for a frame that
// reads no key or an index of 2^32 or more.
[[nodiscard]] LimitResult<KeyScratchOwner> key_scratch_owner(const SessionState& state,
                                                             std::uint64_t frame);

struct KeyScratchRequest {
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  std::uint64_t additional = 0;  // key length + n − scratch length, at least 0
  friend bool operator==(const KeyScratchRequest&, const KeyScratchRequest&) = default;
};

// The room a lease for `n` more key bytes of `frame` would need; none for a frame without a key
// or when the sum overflows.
[[nodiscard]] std::optional<KeyScratchRequest> key_scratch_request(const SessionState& state,
                                                                   std::uint64_t frame,
                                                                   std::uint64_t n);

// Leases the scratch to `frame`'s key with room for `n` more bytes. A failed lease leaves the
// scratch free.
[[nodiscard]] LimitResult<void> lease_key_scratch(SessionState& state, std::uint64_t frame,
                                                  std::uint64_t n);

// Frees the buffer and clears the owner: state 0. The scratch is never counted: its copy is of a
// key counted by its length, and the bytes a probe appends to it are charged as they come.
void release_key_scratch(SessionState& state) noexcept;

// The key of `frame` as the handlers see it: the scratch while it holds this frame's copy, else
// the frame's own buffer.
[[nodiscard]] std::span<const std::uint8_t> current_key_bytes(const SessionState& state,
                                                              std::uint64_t frame);

// The buffer a key byte of `frame` goes to (same rule as `current_key_bytes`).
[[nodiscard]] std::vector<std::uint8_t>& key_buffer_for(SessionState& state, std::uint64_t frame);

// The key buffer of the top frame (an object frame, or an any-value frame in its object shape);
// null when it has none.
[[nodiscard]] std::vector<std::uint8_t>* top_key_buffer(SessionState& state) noexcept;

// Releases a scratch copy (state 1) here and in every nested state of the slab, then refreshes
// the slab's nested total. Called before an incremental mask walk.
void drop_key_scratch_copies(SessionState& state);

// The commit's step for the scratch (see above).
void settle_key_scratch(SessionState& state);

}  // namespace velquarix
