#include "core/structured/session/stack_room.hpp"

#include <pthread.h>

namespace velquarix {

std::uintptr_t thread_stack_floor() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0 &&
                     pthread_attr_getguardsize(&attr, &guard) == 0 && base != nullptr;
  pthread_attr_destroy(&attr);
  if (!known) return 0;
  // The guard page(s) sit at the low end, inside the reported range on some systems.
  return reinterpret_cast<std::uintptr_t>(base) + guard;
}

}  // namespace velquarix
