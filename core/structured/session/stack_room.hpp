#pragma once
// How much of the calling thread's stack is left below the current frame.
//
// A session tree steps, builds and commits its nested states by recursion: one level of nesting
// costs a few kilobytes of C stack (more under the sanitizers), and the depth a caller may allow
// (`recursion_depth`) says nothing about the stack of the thread that calls. Python threads may
// start with 128 KiB. So the recursive paths ask before they go one level deeper, and refuse with
// RecursionDepth when less than `kStackReserve` would remain: the deepest level's own work, which
// recurses no further, fits in that reserve.
//
// The bounds come from the thread's attributes, read once per thread. Where they cannot be read,
// the answer is always "room enough", which is what the engine did before it asked.

#include <cstddef>
#include <cstdint>

namespace velquarix {

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer frames are several times larger, and their reports need stack of their own.
inline constexpr std::size_t kStackReserve = 256 * 1024;
#else
inline constexpr std::size_t kStackReserve = 48 * 1024;
#endif

// The lowest usable address of the calling thread's stack; 0 when unknown.
[[nodiscard]] std::uintptr_t thread_stack_floor() noexcept;

// Whether more than `kStackReserve` bytes of stack are left below the caller's frame.
[[nodiscard]] inline bool stack_room_left() noexcept {
  static thread_local const std::uintptr_t floor = thread_stack_floor();
  if (floor == 0) return true;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > floor && here - floor > kStackReserve;
}

}  // namespace velquarix
