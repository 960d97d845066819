#pragma once
// Heap counters for a benchmark program. Including this header replaces the program's global
// operator new/delete (every allocation of the engine, simdjson's included, goes through them)
// with ones that keep the live heap bytes and their peak, so a benchmark can report the peak of
// one call above what was live before it: what was asked for, touched or not. Include it from
// exactly one source file of a program. Not part of the engine.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velquarix::bench_support {

inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};

inline void note_alloc(void* p) noexcept {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

inline void* counted_alloc(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) note_alloc(p);
  return p;
}

// The replaced operator delete below hands memory from the replaced operator new back to free():
// matched by construction, which the compiler cannot see through the inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
#pragma GCC diagnostic pop

// Starts a peak measurement: the live heap bytes now, which become the peak so far.
inline std::int64_t start_heap_peak() noexcept {
  const std::int64_t base = g_live.load();
  g_peak.store(base);
  return base;
}

// The peak of live heap bytes since `start_heap_peak` returned `base`, above `base`.
inline std::int64_t heap_peak_since(std::int64_t base) noexcept {
  return g_peak.load() - base;
}

}  // namespace velquarix::bench_support

void* operator new(std::size_t n) {
  if (void* p = velquarix::bench_support::counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = velquarix::bench_support::counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return velquarix::bench_support::counted_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return velquarix::bench_support::counted_alloc(n);
}
void operator delete(void* p) noexcept {
  velquarix::bench_support::counted_free(p);
}
void operator delete[](void* p) noexcept {
  velquarix::bench_support::counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  velquarix::bench_support::counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  velquarix::bench_support::counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  velquarix::bench_support::counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  velquarix::bench_support::counted_free(p);
}
