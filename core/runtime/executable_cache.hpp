#pragma once
// ExecutableCache: compile requests answered with shared SchemaExecutables, each distinct IR built
// once and kept while it fits the cache's byte budget.
//
// Two levels. A request by input (schema text, IR wire bytes, schema with resources) is looked up
// under its input key; such an entry holds only a weak reference to its executable. A miss lowers
// or decodes the input to an IR and asks the second level, keyed by the IR's semantic bytes
// (`encode_wire`), whose entries keep the executable alive. So inputs that lower to the same IR
// share one executable, and one request can move two counters (a new text: two misses; a new text
// lowering to a kept IR: a miss and a hit).
//
// Single flight. A key is ready (an entry in `ready_`, filed under the key's digest), in flight (a
// pending BuildSlot in `in_flight_`) or absent. The first caller of an absent key builds with no
// lock held; callers arriving meanwhile wait on its slot. The builder publishes to the slot first
// and only then takes the cache lock to remove the slot, count the miss and keep the result, so
// no thread ever holds the cache lock and a slot lock together, and the second-level request made
// inside a first-level build may take the same cache lock. A failed build is kept nowhere: its
// error goes to the builder and, cloned, to every waiter, and the next request builds again. A
// builder that unwinds still publishes "schema executable builder failed to publish" to its
// waiters (ExecutableSlotGuard, in the .cpp) and returns that error itself: no exception leaves a
// get-or operation.
//
// Counting. hits: answers from a kept entry or from another thread's successful build. misses:
// builds completed by the requesting thread, successful or not. evictions: entries removed to make
// room. oversized_bypasses: successful builds, finished with no purge since they started, whose
// entry alone exceeds the budget (handed out, not kept).
//
// Retention. Entry sizes: an IR entry `executable_retained_size`, an input entry its input length
// + 344. Every touch (an insertion, a hit) issues a new stamp, stores it in the entry and appends
// (digest, stamp) to `lru_`, so each kept entry has exactly one current item in the queue and
// older items are stale. Eviction, run only just before an insertion, pops the oldest items and
// removes an entry only through its current item; since every kept entry is reachable that way,
// `bytes_` never exceeds the budget. When the queue passes 4 x max(entries, 1) + 64 items a touch
// compacts it in place to the current items, in their order, so the queue stays bounded and
// eviction still removes the same entry next. A weak entry whose executable has died stays
// counted until a lookup meets it (removed then, no eviction counted), eviction pops it, or a
// purge. A purge drops every entry and raises the generation; builds already running complete
// for their callers and keep nothing.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "core/gates/build_slot.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/seeded_hash.hpp"
#include "core/runtime/executable_input_key.hpp"
#include "core/runtime/schema_executable.hpp"

namespace velquarix {

// The process-wide instance's budget (256 MiB).
inline constexpr std::uint64_t kProcessExecutableCacheBytes = 268'435'456ULL;
// What an input-keyed entry is charged beyond its input bytes.
inline constexpr std::uint64_t kInputEntryFixedBytes = 344;

using ExecutablePtr = std::shared_ptr<const SchemaExecutable>;

struct ExecutableEntry {
  ExecutableInputKey key;
  // Strong for kind Ir, weak for the input kinds.
  std::variant<ExecutablePtr, std::weak_ptr<const SchemaExecutable>> value;
  std::uint64_t size = 0;
  std::uint64_t stamp = 0;
};

struct CacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t oversized_bypasses = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

struct ExecutableCacheAccess;      // the operations below, in the .cpp
struct ExecutableCacheTestAccess;  // lets tests hold and interrupt builds and read the queue

class ExecutableCache {
 public:
  explicit ExecutableCache(std::uint64_t byte_budget) : byte_budget_(byte_budget) {}
  ExecutableCache(const ExecutableCache&) = delete;
  ExecutableCache& operator=(const ExecutableCache&) = delete;

  [[nodiscard]] std::uint64_t byte_budget() const noexcept { return byte_budget_; }

 private:
  friend struct ExecutableCacheAccess;
  friend struct ExecutableCacheTestAccess;
  friend class ExecutableSlotGuard;
  friend void purge_executable_cache(ExecutableCache& cache);
  friend CacheStats snapshot_executable_cache_stats(const ExecutableCache& cache);

  struct LruItem {
    Digest32 digest;
    std::uint64_t stamp;
  };
  using Slot = BuildSlot<ExecutablePtr>;
  // An in-flight key with its hash, computed before the lock is taken.
  struct FlightKey {
    ExecutableInputKey key;
    std::uint64_t hash = 0;
    friend bool operator==(const FlightKey& a, const FlightKey& b) noexcept {
      return a.key == b.key;
    }
  };
  struct FlightKeyHash {
    [[nodiscard]] std::size_t operator()(const FlightKey& k) const noexcept {
      return static_cast<std::size_t>(k.hash);
    }
  };

  // Test seams, null outside tests: `before_build` runs in a builder just before its build step
  // and may block or throw; `on_join` runs in a caller that joined another's build, before it
  // waits. Both receive the key.
  struct Hooks {
    void* context = nullptr;
    void (*before_build)(void* context, const ExecutableInputKey& key) = nullptr;
    void (*on_join)(void* context, const ExecutableInputKey& key) = nullptr;
  };

  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> oversized_bypasses_{0};

  mutable std::mutex mutex_;  // guards the seven fields below
  std::deque<LruItem> lru_;
  std::unordered_map<Digest32, std::vector<ExecutableEntry>, SeededDigestHash> ready_;
  std::unordered_map<FlightKey, std::shared_ptr<Slot>, FlightKeyHash> in_flight_;
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
  std::uint64_t stamp_ = 0;
  std::uint64_t generation_ = 0;

  const std::uint64_t byte_budget_;
  Hooks hooks_;
};

// A new empty cache with the process budget; run once, by `process_executable_cache`.
[[nodiscard]] ExecutableCache* init_process_executable_cache();
// The process-wide cache, made on first use from any thread and never destroyed.
[[nodiscard]] ExecutableCache& process_executable_cache();

// The executable of a schema text lowered with `options` (compile_schema), through the cache.
// Errors: compile_schema's, the executable build's, and InternalLimitExceeded "schema executable
// cache allocation" (L3) when the cache's own bookkeeping cannot allocate.
[[nodiscard]] Result<ExecutablePtr> get_or_compile_schema(ExecutableCache& cache,
                                                          std::string_view text,
                                                          const LoweringOptions& options);

// The executable of a schema with caller-supplied documents: a fresh registry under `limits`,
// the documents registered in the caller's order, then compile_schema_with_resources. Fails before
// the cache is consulted when the resource key text cannot be built ("schema cache exact-key
// allocation"); otherwise as get_or_compile_schema, with the registration's and the resource
// road's errors.
[[nodiscard]] Result<ExecutablePtr> get_or_compile_schema_with_resources(
    ExecutableCache& cache, std::string_view text, std::optional<std::string_view> retrieval_uri,
    std::span<const ResourceDocument> documents, const LoweringOptions& options,
    const ResourceLimits& limits);

// The IR of a schema with caller-supplied documents, without a cache: a fresh registry under
// `limits`, the documents registered in the caller's order (the first failure ends the call;
// InternalLimitExceeded L1 "schema resource document allocation" when a copy cannot be made),
// then compile_schema_with_resources.
[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> lower_schema_with_documents(
    std::string_view text, std::optional<std::string_view> retrieval_uri,
    std::span<const ResourceDocument> documents, const LoweringOptions& options,
    const ResourceLimits& limits);

// The executable of VQIR wire bytes (decode_wire), through the cache.
[[nodiscard]] Result<ExecutablePtr> get_or_decode_ir(ExecutableCache& cache,
                                                     std::span<const std::uint8_t> wire);

// The executable of `ir`, keyed by its semantic bytes (encoded on every call, hit or miss). Takes
// over the caller's share of the IR and releases it before returning.
[[nodiscard]] Result<ExecutablePtr> get_or_build_executable(ExecutableCache& cache,
                                                            std::shared_ptr<const SchemaIR> ir);

// Drops every entry and raises the generation; counters, stamps and builds in flight stay.
void purge_executable_cache(ExecutableCache& cache);

// hits, misses, evictions, oversized_bypasses, entries, bytes, read under the cache lock.
[[nodiscard]] CacheStats snapshot_executable_cache_stats(const ExecutableCache& cache);

}  // namespace velquarix
