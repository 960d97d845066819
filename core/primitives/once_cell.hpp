#pragma once
// A cell filled at most once. Concurrent first readers run the initialiser exactly once; the
// others wait for it and then read the same value. Used for data derived from immutable records
// (hashes, routes, catalogues) and for configure-once process-wide objects.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace velquarix {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, computing it with `init()` on the first call.
  template <class F>
  const T& get_or_init(F&& init) const {
    if (!ready_.load(std::memory_order_acquire)) {
      std::call_once(flag_, [&] {
        value_.emplace(std::forward<F>(init)());
        ready_.store(true, std::memory_order_release);
      });
    }
    return *value_;
  }

  // Installs `value` when the cell is still empty; true when this call installed it.
  bool try_set(T value) const {
    bool installed = false;
    std::call_once(flag_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      installed = true;
    });
    return installed;
  }

  // The value when it is already present, without creating it.
  [[nodiscard]] const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  mutable std::once_flag flag_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace velquarix
