#pragma once
// BuildSlot: the rendezvous of one single-flight build. A cache that misses a key puts a pending
// slot in its in-flight map; the caller that made it builds, every other caller of that key takes
// a reference to the slot, leaves the cache lock and waits here. The builder publishes exactly one
// result, a value or an EngineError, and every waiter wakes and reads it.
//
// A slot is published once: a second publish is ignored, which lets a guard that runs when the
// builder unwinds publish a fallback error without knowing whether the builder got that far.
// Waiting has no time limit, so every builder must publish on every path (the caches arm a guard
// for the paths that end by unwinding).
//
// The slot's lock is never held together with a cache lock: the builder publishes before it takes
// the cache lock again, and a waiter locks the slot only after releasing the cache lock.
//
// Waiters receive a copy of the value (the caches publish shared pointers, so that is one more
// reference) or their own deep copy of the error (clone_engine_error), never a reference into the
// slot, which the last holder destroys.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

template <class T>
class BuildSlot {
 public:
  BuildSlot() = default;
  BuildSlot(const BuildSlot&) = delete;
  BuildSlot& operator=(const BuildSlot&) = delete;

  // Stores `value` and wakes every waiter; false, and nothing changes, when already published.
  bool publish_value(T value) { return publish(State(std::in_place_index<1>, std::move(value))); }
  // Stores `error` and wakes every waiter; false, and nothing changes, when already published.
  bool publish_error(EngineError error) {
    return publish(State(std::in_place_index<2>, std::move(error)));
  }

  // Blocks until the slot is published, then returns a copy of the value or a clone of the error.
  [[nodiscard]] Result<T> wait() const {
    std::unique_lock lock(mutex_);
    published_.wait(lock, [this] { return state_.index() != 0; });
    if (state_.index() == 1) return std::get<1>(state_);
    return std::unexpected(clone_engine_error(std::get<2>(state_)));
  }

  [[nodiscard]] bool pending() const {
    std::lock_guard lock(mutex_);
    return state_.index() == 0;
  }

 private:
  // Pending, the value, or the error.
  using State = std::variant<std::monostate, T, EngineError>;

  bool publish(State result) {
    {
      std::lock_guard lock(mutex_);
      if (state_.index() != 0) return false;
      state_ = std::move(result);
    }
    // Waking after the unlock spares the waiters a wake-up into a held lock; every waiter holds a
    // reference to the slot, so it outlives this call.
    published_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable published_;
  State state_;
};

}  // namespace velquarix
