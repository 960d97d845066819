/*
 * Routes every internal fault through an optional, atomically swapped hook, then to standard error
 * and abort.
 */
#include "core/structured/session/internal_fault.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velquarix {
namespace {
std::atomic<detail::InternalFaultHook> g_hook{nullptr};
}  // namespace

void internal_fault(std::string_view text) {
  if (auto hook = g_hook.load(std::memory_order_acquire)) hook(text);
  std::fprintf(stderr, "velquarix: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

namespace detail {
InternalFaultHook set_internal_fault_hook(InternalFaultHook hook) noexcept {
  // The acquire-release exchange publishes the new hook to the acquire load in internal_fault and
  // hands back the old one.
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}
}  // namespace detail

}  // namespace velquarix
