/*
 * Lets one scratch buffer per session state stand in for the key of an object frame, or of an
 * any-value frame's any-object record. lease_key_scratch copies the key into the scratch with room
 * for n more bytes. While the state is 1 and the owner (session id, key generation, frame index)
 * matches, key_buffer_for and current_key_bytes hand out the copy. settle_key_scratch swaps the
 * copy into the frame (state 2) or releases a stale one.
 */
#include "core/structured/session/key_scratch.hpp"

#include <string_view>
#include <utility>

#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/nested_state.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultKeyOwner = "candidate key belongs to an object frame";

// A frame's key: its buffer, generation and phase; null buffer when the frame reads no key.
struct KeySource {
  std::vector<std::uint8_t>* key = nullptr;
  std::uint64_t generation = 0;
  std::uint8_t phase = 0;
};

// Finds a frame's key: an object frame's own, or the any-object record's for an any-value frame
// with sub_kind 5 whose record index is inside any_objects. A past-the-stack index or any other
// frame gives a null buffer.
KeySource key_source(SessionState& state, std::uint64_t frame) {
  if (frame >= state.frames.size()) return {};
  Frame& f = state.frames[frame];
  if (auto* object = std::get_if<Frame::Object>(&f.value)) {
    return {&object->key, object->key_generation, object->phase};
  }
  if (auto* any = std::get_if<Frame::AnyJson>(&f.value);
      any != nullptr && any->sub_kind == 5 && any->record < state.any_objects.size()) {
    AnyObjectRecord& record = state.any_objects[any->record];
    return {&record.key, record.key_version, record.phase};
  }
  return {};
}

KeySource key_source(const SessionState& state, std::uint64_t frame) {
  return key_source(const_cast<SessionState&>(state), frame);
}

bool reads_key(std::uint8_t phase) noexcept { return phase == 2 || phase == 3; }

// A copy counts only in state 1 and only for this session, key generation and frame, so a copy
// left from an earlier key is ignored and reads fall back to the frame's own buffer.
bool holds_copy_of(const SessionState& state, std::uint64_t frame, const KeySource& source) {
  const KeyScratch& scratch = state.key_scratch;
  return scratch.state == 1 && scratch.owner.has_value() &&
         *scratch.owner == KeyScratchOwner{state.session_id, source.generation, frame};
}

std::unexpected<StructuredRuntimeError> owner_refused(const SessionState& state) {
  return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
}

}  // namespace

// The budget is checked before the buffer grows and charged only after growth succeeds, so either
// failure leaves nothing charged.
LimitResult<void> reserve_key_bytes_growing(SessionState& state,
                                            std::vector<std::uint8_t>& buffer, std::uint64_t n) {
  if (!session_budget_allows(state, n)) {
    return limit_error(LimitKind::SessionBytes, n, state.limits.session_bytes);
  }
  if (!reserve_uncharged(buffer, n)) {
    return limit_error(LimitKind::AllocationBytes, n, state.limits.session_bytes);
  }
  return charge_live_bytes(state, n);
}

LimitResult<KeyScratchOwner> key_scratch_owner(const SessionState& state, std::uint64_t frame) {
  // An index above UINT32_MAX or a frame with no key is refused as SessionBytes with no count.
  if (frame > UINT32_MAX) return owner_refused(state);
  const KeySource source = key_source(state, frame);
  if (source.key == nullptr) return owner_refused(state);
  return KeyScratchOwner{state.session_id, source.generation, frame};
}

std::optional<KeyScratchRequest> key_scratch_request(const SessionState& state,
                                                     std::uint64_t frame, std::uint64_t n) {
  const KeySource source = key_source(state, frame);
  if (source.key == nullptr) return std::nullopt;
  const auto need = checked_add<std::uint64_t>(current_key_bytes(state, frame).size(), n);
  if (!need) return std::nullopt;
  const KeyScratch& scratch = state.key_scratch;
  const std::uint64_t length = scratch.bytes.size();
  // The extra room is how far the current key plus n exceeds the scratch length: key 10, n 4 and
  // scratch 6 ask for 8, while a longer scratch asks for 0.
  return KeyScratchRequest{scratch.bytes.capacity(), length, *need > length ? *need - length : 0};
}

LimitResult<void> lease_key_scratch(SessionState& state, std::uint64_t frame, std::uint64_t n) {
  auto owner = key_scratch_owner(state, frame);
  if (!owner) return std::unexpected(owner.error());
  const KeySource source = key_source(state, frame);
  const auto need = checked_add<std::uint64_t>(source.key->size(), n);
  if (!need) return owner_refused(state);
  KeyScratch& scratch = state.key_scratch;
  // After a settle the frame's own buffer is the grown copy, so if it still fits n more bytes
  // nothing is copied again.
  if (scratch.state == 2 && scratch.owner == *owner && source.key->capacity() >= *need) return {};
  if (scratch.owner.has_value() && *scratch.owner != *owner) release_key_scratch(state);
  if (scratch.lease_count == UINT64_MAX) return owner_refused(state);
  // Not counted: the copy is of a key counted by its length (see release_key_scratch).
  const std::uint64_t length = scratch.bytes.size();
  // On failure the scratch is released in full, leaving no half-taken lease.
  if (!reserve_uncharged(scratch.bytes, *need > length ? *need - length : 0)) {
    release_key_scratch(state);
    return limit_error(LimitKind::AllocationBytes, *need, state.limits.session_bytes);
  }
  // Within the reserved capacity: no allocation.
  scratch.bytes.assign(source.key->begin(), source.key->end());
  scratch.owner = *owner;
  ++scratch.lease_count;
  scratch.state = 1;
  return {};
}

// Gives the frame's own buffer, never the scratch copy.
std::vector<std::uint8_t>* top_key_buffer(SessionState& state) noexcept {
  if (state.frames.empty()) return nullptr;
  return key_source(state, state.frames.size() - 1).key;
}

void release_key_scratch(SessionState& state) noexcept {
  KeyScratch& scratch = state.key_scratch;
  // Swapping with an empty vector frees the capacity, which clear would keep; lease_count stays as
  // it is.
  std::vector<std::uint8_t>().swap(scratch.bytes);
  scratch.owner.reset();
  scratch.state = 0;
}

std::span<const std::uint8_t> current_key_bytes(const SessionState& state, std::uint64_t frame) {
  const KeySource source = key_source(state, frame);
  if (source.key == nullptr) internal_fault(kFaultKeyOwner);
  if (holds_copy_of(state, frame, source)) return state.key_scratch.bytes;
  return *source.key;
}

std::vector<std::uint8_t>& key_buffer_for(SessionState& state, std::uint64_t frame) {
  const KeySource source = key_source(state, frame);
  if (source.key == nullptr) internal_fault(kFaultKeyOwner);
  if (holds_copy_of(state, frame, source)) return state.key_scratch.bytes;
  return *source.key;
}

void drop_key_scratch_copies(SessionState& state) {
  if (state.key_scratch.state == 1) release_key_scratch(state);
  for (const auto& nested : state.slab.nested) {
    // Nested states are walked recursively, and the slab's nested total is recomputed after they
    // change.
    if (nested != nullptr) drop_key_scratch_copies(*nested);
  }
  recompute_nested_total(state.slab);
}

void settle_key_scratch(SessionState& state) {
  KeyScratch& scratch = state.key_scratch;
  if (scratch.state == 0) return;
  if (!scratch.owner.has_value() || scratch.owner->session_id != state.session_id) {
    release_key_scratch(state);
    return;
  }
  const KeySource source = key_source(state, scratch.owner->frame);
  // A changed generation means the key was replaced after the lease, so the copy is discarded
  // instead of swapped in.
  if (source.key == nullptr || source.generation != scratch.owner->key_version) {
    release_key_scratch(state);
    return;
  }
  if (scratch.state == 1) {
    // The frame takes the grown copy and the scratch keeps the frame's former buffer.
    std::swap(scratch.bytes, *source.key);
    scratch.state = 2;
  }
  // Once the frame reads no key, the spare room goes; the key stays until the next one begins,
  // as it does for a frame the scratch never held, so that it is counted alike either way.
  if (!reads_key(source.phase)) release_key_scratch(state);
}

}  // namespace velquarix
