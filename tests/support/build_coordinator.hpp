#pragma once
// Coordinates the threads of a cache test with the builds of that cache, through the cache's test
// seams: the builder's seam calls `on_build` with the key it builds, a joiner's seam calls
// `on_join`. A builder waits until `joins_to_await` callers have joined and its key is not
// `held`; then it throws BuilderUnwound when `unwind` is set, imitating a builder that unwinds.

#include <condition_variable>
#include <mutex>
#include <optional>

namespace velquarix::test_support {

struct BuilderUnwound {};

template <class Key>
struct BuildCoordinator {
  std::mutex mutex;
  std::condition_variable changed;
  int builds = 0;           // builds started
  int joins = 0;            // callers that joined another's build
  int joins_to_await = 0;   // a builder waits for this many joins before it goes on
  bool unwind = false;      // builders throw instead of building
  std::optional<Key> held;  // a builder of this key waits until it is released

  void release() {
    {
      std::lock_guard lock(mutex);
      held.reset();
    }
    changed.notify_all();
  }
  void await_builds(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return builds >= n; });
  }

  void on_build(const Key& key) {
    std::unique_lock lock(mutex);
    builds += 1;
    changed.notify_all();
    changed.wait(lock, [&] { return joins >= joins_to_await && held != key; });
    if (unwind) throw BuilderUnwound{};
  }
  void on_join() {
    {
      std::lock_guard lock(mutex);
      joins += 1;
    }
    changed.notify_all();
  }
};

}  // namespace velquarix::test_support
