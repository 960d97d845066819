// The executable cache's operations. The essay on levels, counting and retention is in the
// header; here are the steps of one request:
//
//  1. form the key, its digest and its in-flight hash, with no lock held;
//  2. under the cache lock: a kept entry answers (a hit; a weak entry whose executable died is
//     removed on the way), else a build in flight is joined, else a pending slot is inserted;
//  3. a joiner waits on the slot with no lock held; a builder runs its build step with no lock
//     held, publishes to the slot, then takes the cache lock again to remove the slot, count the
//     miss and keep the result within the budget.
// Only the cache's own bookkeeping allocates under the lock (a queue item, a list slot, a map
// node); a refused allocation there leaves a built executable unkept rather than failing it.

#include "core/runtime/executable_cache.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/resources/resource_entry.hpp"
#include "core/frontend/resources/resource_registry.hpp"
#include "core/frontend/resources/shared_string.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/wire/wire_envelope.hpp"

namespace velquarix {

namespace {

constexpr std::string_view kPublishFailed = "schema executable builder failed to publish";
constexpr std::string_view kCacheAllocation = "schema executable cache allocation";
constexpr std::string_view kExactKeyAllocation = "schema cache exact-key allocation";
constexpr std::string_view kDocumentAllocation = "schema resource document allocation";

EngineError publish_failed() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kPublishFailed);
}

EngineError cache_allocation_error(std::string_view what) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kCacheAllocation)
      .with_observed(what);
}

// The key's own copy of the caller's bytes.
Result<SharedBytes> copy_input(std::span<const std::uint8_t> bytes) {
  try {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, kExactKeyAllocation);
  } catch (const std::length_error&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, kExactKeyAllocation);
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Publishes "schema executable builder failed to publish" when a build step is left by unwinding,
// so no waiter waits forever, and takes the key out of `in_flight_`. It moves no counter and keeps
// nothing. Disarmed once the builder has published.
class ExecutableSlotGuard {
 public:
  ExecutableSlotGuard(ExecutableCache& cache, const ExecutableCache::FlightKey& key,
                      std::shared_ptr<ExecutableCache::Slot> slot) noexcept
      : cache_(cache), key_(key), slot_(std::move(slot)) {}
  ExecutableSlotGuard(const ExecutableSlotGuard&) = delete;
  ExecutableSlotGuard& operator=(const ExecutableSlotGuard&) = delete;

  ~ExecutableSlotGuard();

  void disarm() noexcept { armed_ = false; }

 private:
  ExecutableCache& cache_;
  const ExecutableCache::FlightKey& key_;
  std::shared_ptr<ExecutableCache::Slot> slot_;
  bool armed_ = true;
};

struct ExecutableCacheAccess {
  using Cache = ExecutableCache;
  using Slot = Cache::Slot;

  // A new share of the executable kept under (digest, key), touching its entry; null when there
  // is none. A weak entry whose executable died is removed here, with no eviction counted.
  // Requires the lock.
  static ExecutablePtr find_ready(Cache& cache, const Digest32& digest,
                                  const ExecutableInputKey& key) {
    const auto it = cache.ready_.find(digest);
    if (it == cache.ready_.end()) return nullptr;
    std::vector<ExecutableEntry>& list = it->second;
    for (std::size_t i = 0; i < list.size(); ++i) {
      ExecutableEntry& entry = list[i];
      if (!(entry.key == key)) continue;
      ExecutablePtr found = entry.value.index() == 0 ? std::get<0>(entry.value)
                                                     : std::get<1>(entry.value).lock();
      if (found == nullptr) {
        remove_entry(cache, it, i);
        return nullptr;
      }
      touch(cache, digest, entry);
      return found;
    }
    return nullptr;
  }

  // Removes list entry `index` (the last entry takes its place; the digest leaves `ready_` with
  // its last entry) and uncounts it. Requires the lock.
  static void remove_entry(Cache& cache, decltype(Cache::ready_)::iterator it, std::size_t index) {
    std::vector<ExecutableEntry>& list = it->second;
    cache.bytes_ -= std::min(cache.bytes_, list[index].size);
    cache.entries_ -= std::min<std::uint64_t>(cache.entries_, 1);
    if (index + 1 != list.size()) list[index] = std::move(list.back());
    list.pop_back();
    if (list.empty()) cache.ready_.erase(it);
  }

  // The next stamp, its item appended to the queue. May throw std::bad_alloc; then nothing has
  // changed. The caller stores the stamp in its entry, then calls compact_lru. Requires the lock.
  static std::uint64_t push_lru(Cache& cache, const Digest32& digest) {
    const std::uint64_t stamp = saturating_add<std::uint64_t>(cache.stamp_, 1);
    cache.lru_.push_back({digest, stamp});
    cache.stamp_ = stamp;
    return stamp;
  }

  // Whether (digest, stamp) is the current item of a kept entry. Requires the lock.
  static bool is_current(const Cache& cache, const Cache::LruItem& item) {
    const auto it = cache.ready_.find(item.digest);
    if (it == cache.ready_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const ExecutableEntry& e) { return e.stamp == item.stamp; });
  }

  // Drops the stale items once the queue passes 4 x max(entries, 1) + 64, keeping the current
  // items in their order. Each kept entry has one current item, so at most `entries_` survive and
  // the next compaction is at least 3 x entries + 64 touches away: amortised constant work. It
  // never allocates. Requires the lock.
  static void compact_lru(Cache& cache) {
    const std::uint64_t bound = saturating_add<std::uint64_t>(
        saturating_mul<std::uint64_t>(4, std::max<std::uint64_t>(cache.entries_, 1)), 64);
    if (cache.lru_.size() <= bound) return;
    std::erase_if(cache.lru_, [&](const Cache::LruItem& item) { return !is_current(cache, item); });
  }

  // A hit's refresh: a new stamp and queue item. Should the queue refuse the item, the entry keeps
  // its stamp and so its current item. Requires the lock.
  static void touch(Cache& cache, const Digest32& digest, ExecutableEntry& entry) {
    try {
      entry.stamp = push_lru(cache, digest);
    } catch (const std::bad_alloc&) {
      return;
    }
    compact_lru(cache);
  }

  // Pops the oldest items, removing the entries they are current for, until `incoming` more bytes
  // fit the budget or the queue is empty. Requires the lock.
  static void evict_executables_to_fit(Cache& cache, std::uint64_t incoming) {
    while (saturating_add(cache.bytes_, incoming) > cache.byte_budget_ && !cache.lru_.empty()) {
      const Cache::LruItem item = cache.lru_.front();
      cache.lru_.pop_front();
      const auto it = cache.ready_.find(item.digest);
      if (it == cache.ready_.end()) continue;
      const auto& list = it->second;
      const auto pos = std::find_if(list.begin(), list.end(), [&](const ExecutableEntry& e) {
        return e.stamp == item.stamp;
      });
      if (pos == list.end()) continue;  // stale
      remove_entry(cache, it, static_cast<std::size_t>(pos - list.begin()));
      cache.evictions_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Requires the lock. May throw std::bad_alloc; then nothing has changed.
  static void insert_in_flight_executable(Cache& cache, const Cache::FlightKey& key,
                                          const std::shared_ptr<Slot>& slot) {
    cache.in_flight_.emplace(key, slot);
  }
  // A share of the slot of a build of `key` in progress; null when there is none. Requires the
  // lock.
  static std::shared_ptr<Slot> find_in_flight_executable(Cache& cache,
                                                         const Cache::FlightKey& key) {
    const auto it = cache.in_flight_.find(key);
    return it == cache.in_flight_.end() ? nullptr : it->second;
  }
  // Removes `key` from `in_flight_` when it still names `slot` (a later build of the key may have
  // put another there). Requires the lock.
  static void take_in_flight_executable(Cache& cache, const Cache::FlightKey& key,
                                        const std::shared_ptr<Slot>& slot) {
    const auto it = cache.in_flight_.find(key);
    if (it != cache.in_flight_.end() && it->second == slot) cache.in_flight_.erase(it);
  }

  // The builder's bookkeeping after publishing: the slot leaves, the miss is counted, and a built
  // executable is kept when no purge intervened and its entry fits the budget at all.
  static void finish(Cache& cache, Cache::FlightKey& flight, const Digest32& digest,
                     const std::shared_ptr<Slot>& slot, std::uint64_t generation,
                     const Result<ExecutablePtr>& result) {
    std::lock_guard lock(cache.mutex_);
    take_in_flight_executable(cache, flight, slot);
    cache.misses_.fetch_add(1, std::memory_order_relaxed);
    if (!result || cache.generation_ != generation) return;
    const bool strong = flight.key.kind == ExecutableInputKind::Ir;
    const std::uint64_t size =
        strong ? executable_retained_size(**result)
               : saturating_add<std::uint64_t>(flight.key.input_bytes().size(),
                                               kInputEntryFixedBytes);
    if (size > cache.byte_budget_) {
      cache.oversized_bypasses_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    evict_executables_to_fit(cache, size);
    try {
      std::vector<ExecutableEntry>& list = cache.ready_[digest];
      try {
        list.reserve(list.size() + 1);
        const std::uint64_t stamp = push_lru(cache, digest);
        ExecutableEntry entry{std::move(flight.key), {}, size, stamp};
        if (strong) {
          entry.value = *result;
        } else {
          entry.value = std::weak_ptr<const SchemaExecutable>(*result);
        }
        list.push_back(std::move(entry));  // within the reservation: cannot throw
      } catch (const std::bad_alloc&) {
        // Not kept; a queue item already appended is stale, as its digest names no such stamp.
        if (list.empty()) cache.ready_.erase(digest);
        return;
      }
    } catch (const std::bad_alloc&) {
      return;  // the list's map node was refused
    }
    cache.bytes_ = saturating_add(cache.bytes_, size);
    cache.entries_ = saturating_add<std::uint64_t>(cache.entries_, 1);
    compact_lru(cache);
  }

  // Steps 2 and 3 of the essay above for one key; `build` is the key's build step.
  template <class Build>
  static Result<ExecutablePtr> lookup_or_build(Cache& cache, ExecutableInputKey key,
                                               Build&& build) {
    const Digest32 digest = executable_input_digest(key);
    const std::uint64_t hash = hash_executable_input_key(digest);
    Cache::FlightKey flight{std::move(key), hash};
    std::shared_ptr<Slot> slot;
    bool builder = false;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(cache.mutex_);
      if (ExecutablePtr found = find_ready(cache, digest, flight.key); found != nullptr) {
        cache.hits_.fetch_add(1, std::memory_order_relaxed);
        return found;
      }
      slot = find_in_flight_executable(cache, flight);
      if (slot == nullptr) {
        try {
          slot = std::make_shared<Slot>();
          insert_in_flight_executable(cache, flight, slot);
        } catch (const std::bad_alloc&) {
          return std::unexpected(cache_allocation_error("executable build slot"));
        }
        builder = true;
        generation = cache.generation_;
      }
    }
    if (!builder) {
      try {
        if (cache.hooks_.on_join != nullptr) cache.hooks_.on_join(cache.hooks_.context, flight.key);
        Result<ExecutablePtr> joined = slot->wait();
        if (joined) cache.hits_.fetch_add(1, std::memory_order_relaxed);
        return joined;
      } catch (const std::bad_alloc&) {
        // Copying the published error refused its text buffers.
        return std::unexpected(cache_allocation_error("copy of a build error"));
      }
    }
    try {
      ExecutableSlotGuard guard(cache, flight, slot);
      if (cache.hooks_.before_build != nullptr) {
        cache.hooks_.before_build(cache.hooks_.context, flight.key);
      }
      Result<ExecutablePtr> result = build();
      if (result) {
        slot->publish_value(*result);
      } else {
        slot->publish_error(clone_engine_error(result.error()));
      }
      guard.disarm();
      finish(cache, flight, digest, slot, generation, result);
      return result;
    } catch (...) {
      // The guard has published (unless the builder had) and removed the slot; the builder
      // returns what its waiters received.
      try {
        return slot->wait();
      } catch (...) {
        return std::unexpected(publish_failed());
      }
    }
  }
};

ExecutableSlotGuard::~ExecutableSlotGuard() {
  if (!armed_) return;
  // A no-op when the builder published before it unwound; either way the waiters are awake.
  slot_->publish_error(publish_failed());
  std::lock_guard lock(cache_.mutex_);
  ExecutableCacheAccess::take_in_flight_executable(cache_, key_, slot_);
}

ExecutableCache* init_process_executable_cache() {
  return new ExecutableCache(kProcessExecutableCacheBytes);
}

ExecutableCache& process_executable_cache() {
  // Never destroyed: no request or waiter can race with static destruction at process exit.
  static ExecutableCache* const cache = init_process_executable_cache();
  return *cache;
}

Result<ExecutablePtr> get_or_build_executable(ExecutableCache& cache,
                                              std::shared_ptr<const SchemaIR> ir) {
  // Held in a local, so the share is released before the result is handed back.
  std::shared_ptr<const SchemaIR> held = std::move(ir);
  SharedBytes semantic;
  try {
    semantic = std::make_shared<const std::vector<std::uint8_t>>(encode_wire(*held));
  } catch (const std::bad_alloc&) {
    return std::unexpected(cache_allocation_error("semantic bytes"));
  }
  ExecutableInputKey key{ExecutableInputKind::Ir, semantic, held->policy, std::nullopt};
  return ExecutableCacheAccess::lookup_or_build(cache, std::move(key), [&] {
    return build_schema_executable(std::move(held), semantic);
  });
}

Result<ExecutablePtr> get_or_compile_schema(ExecutableCache& cache, std::string_view text,
                                            const LoweringOptions& options) {
  auto input = copy_input(bytes_of(text));
  if (!input) return std::unexpected(std::move(input.error()));
  ExecutableInputKey key{ExecutableInputKind::SchemaText, std::move(*input), options,
                         std::nullopt};
  return ExecutableCacheAccess::lookup_or_build(
      cache, std::move(key), [&]() -> Result<ExecutablePtr> {
        auto lowered = compile_schema(text, options);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        return get_or_build_executable(cache, std::move(lowered->ir));
      });
}

Result<ExecutablePtr> get_or_decode_ir(ExecutableCache& cache, std::span<const std::uint8_t> wire) {
  auto input = copy_input(wire);
  if (!input) return std::unexpected(std::move(input.error()));
  ExecutableInputKey key{ExecutableInputKind::IrWire, std::move(*input), ir_wire_key_options(),
                         std::nullopt};
  return ExecutableCacheAccess::lookup_or_build(
      cache, std::move(key), [&]() -> Result<ExecutablePtr> {
        auto ir = decode_wire(wire);
        if (!ir) return std::unexpected(std::move(ir.error()));
        return get_or_build_executable(cache, std::move(*ir));
      });
}

Result<ExecutablePtr> get_or_compile_schema_with_resources(
    ExecutableCache& cache, std::string_view text, std::optional<std::string_view> retrieval_uri,
    std::span<const ResourceDocument> documents, const LoweringOptions& options,
    const ResourceLimits& limits) {
  auto input = resource_key_text(text, retrieval_uri, documents);
  if (!input) return std::unexpected(std::move(input.error()));
  ExecutableInputKey key{ExecutableInputKind::SchemaWithResources, std::move(*input), options,
                         limits};
  return ExecutableCacheAccess::lookup_or_build(
      cache, std::move(key), [&]() -> Result<ExecutablePtr> {
        auto ir = lower_schema_with_documents(text, retrieval_uri, documents, options, limits);
        if (!ir) return std::unexpected(std::move(ir.error()));
        return get_or_build_executable(cache, std::move(*ir));
      });
}

Result<std::shared_ptr<const SchemaIR>> lower_schema_with_documents(
    std::string_view text, std::optional<std::string_view> retrieval_uri,
    std::span<const ResourceDocument> documents, const LoweringOptions& options,
    const ResourceLimits& limits) {
  ResourceRegistry registry;
  registry.limits = limits;
  for (const ResourceDocument& document : documents) {
    SharedString copy = try_make_shared_string(document.text);
    if (copy == nullptr) {
      return fail(
          EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1, kDocumentAllocation));
    }
    auto registered = register_resource(registry, document.uri, std::move(copy));
    if (!registered) return std::unexpected(std::move(registered.error()));
  }
  return compile_schema_with_resources(text, retrieval_uri, options, limits, std::move(registry));
}

void purge_executable_cache(ExecutableCache& cache) {
  // The executables are released after the lock: their automata and plans may be large.
  decltype(cache.ready_) dropped;
  {
    std::lock_guard lock(cache.mutex_);
    dropped.swap(cache.ready_);
    cache.lru_.clear();
    cache.bytes_ = 0;
    cache.entries_ = 0;
    cache.generation_ += 1;
  }
}

CacheStats snapshot_executable_cache_stats(const ExecutableCache& cache) {
  std::lock_guard lock(cache.mutex_);
  return CacheStats{cache.hits_.load(std::memory_order_relaxed),
                    cache.misses_.load(std::memory_order_relaxed),
                    cache.evictions_.load(std::memory_order_relaxed),
                    cache.oversized_bypasses_.load(std::memory_order_relaxed),
                    cache.entries_,
                    cache.bytes_};
}

}  // namespace velquarix
