#pragma once
// The dynamic-scope table of one session tree and the leases that hold its nodes.
//
// A scope node is one level of a dynamic scope: the schema resource entered (`scope_id`), the
// level it was entered from (`parent`, kNoScopeNode at the root) and the chain's length
// (`depth`, 1 for a root node). The table has a fixed number of nodes, chosen when the session
// tree is created; free nodes form a list through `next_free`, headed by `free_head`.
//
// A `ScopeLease` holds one reference on its node and, through the parent links, keeps the whole
// chain alive: a node's count is the number of leases on it plus the number of child nodes.
// Dropping a lease lowers the counts up the chain and returns every node that reaches 0 to the
// free list. The lease is move-only and drops its chain when destroyed; `clone_scope_lease` is
// the only way to a second reference.
//
// Threads: the table is shared by every state of a session tree and is touched with atomics only.
// Counts rise by relaxed compare-and-swap (a rise never publishes data) and fall with acquire-
// release ordering; the free head is read with acquire and replaced by acquire-release
// compare-and-swap. A session tree is driven by one thread at a time, so the free list's pops do
// not race with one another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velquarix {

inline constexpr std::uint32_t kNoScopeNode = 0xFFFFFFFFu;

struct ScopeNode {
  std::atomic<std::uint64_t> count{0};  // 0 = free
  std::uint32_t scope_id = 0;
  std::uint32_t parent = kNoScopeNode;
  std::uint32_t depth = 0;
  std::atomic<std::uint32_t> next_free{kNoScopeNode};
  // Raised each time the node leaves the free list, so a stale memo of an earlier use is seen.
  std::atomic<std::uint64_t> generation{0};
};

// The last resolution of a dynamic anchor name: valid for a `$dynamicRef` of that name whose
// lease sits on `scope_node` while the node still has `generation` (not freed and reused since)
// and whose fallback is `initial_target`. Written as a sequence lock: a writer makes `version` odd
// by compare-and-swap, writes the fields and publishes version + 2; a reader that finds an odd
// version, or another version after reading, ignores what it read. Readers never wait.
struct BindingSlot {
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint32_t> scope_node{kNoScopeNode};
  std::atomic<std::uint32_t> initial_target{0};
  std::atomic<std::uint32_t> resolved{0};
};

struct ScopeTable {
  std::unique_ptr<ScopeNode[]> nodes;
  std::uint32_t node_count = 0;
  std::atomic<std::uint32_t> free_head{kNoScopeNode};
  // One slot per entry of the plan's dynamic-anchor name ids (so at least one per name id),
  // made when the session is created.
  std::unique_ptr<BindingSlot[]> bindings;
  std::uint64_t binding_count = 0;
};

// A table of `node_count` free nodes and `binding_count` empty binding slots, or nullptr when the
// allocator refuses it.
[[nodiscard]] std::shared_ptr<ScopeTable> try_new_scope_table(
    std::uint32_t node_count, std::uint64_t binding_count = 0) noexcept;

// The memoised resolution for (`name_id`, scope node, its generation, initial target), if the slot
// holds one and no writer touched it meanwhile.
[[nodiscard]] std::optional<std::uint32_t> read_binding(const ScopeTable& table,
                                                        std::uint32_t name_id,
                                                        std::uint32_t scope_node,
                                                        std::uint64_t generation,
                                                        std::uint32_t initial_target) noexcept;

// Records a resolution; skipped when another writer holds the slot or its version is exhausted.
void write_binding(ScopeTable& table, std::uint32_t name_id, std::uint32_t scope_node,
                   std::uint64_t generation, std::uint32_t initial_target,
                   std::uint32_t resolved) noexcept;

class ScopeLease {
 public:
  ScopeLease() = default;
  ScopeLease(std::shared_ptr<ScopeTable> table, std::uint32_t node) noexcept
      : table_(std::move(table)), node_(node) {}
  ScopeLease(ScopeLease&& other) noexcept : table_(std::move(other.table_)), node_(other.node_) {}
  ScopeLease& operator=(ScopeLease&& other) noexcept;
  ScopeLease(const ScopeLease&) = delete;
  ScopeLease& operator=(const ScopeLease&) = delete;
  // Inline for the empty lease (moved from), which every pop of a frame and its rollback drop.
  ~ScopeLease() {
    if (table_ != nullptr) drop_scope_lease_chain(std::move(*this));
  }

  [[nodiscard]] bool empty() const noexcept { return table_ == nullptr; }
  [[nodiscard]] const std::shared_ptr<ScopeTable>& table() const noexcept { return table_; }
  [[nodiscard]] std::uint32_t node() const noexcept { return node_; }

 private:
  friend void drop_scope_lease_chain(ScopeLease&& lease) noexcept;
  std::shared_ptr<ScopeTable> table_;
  std::uint32_t node_ = kNoScopeNode;
};

// Takes a node off the free list for resource `scope_id`, as a child of `parent`'s node (which
// gains a reference) or as a root when `parent` is null. Empty when the table is full.
[[nodiscard]] std::optional<ScopeLease> take_scope_node(const std::shared_ptr<ScopeTable>& table,
                                                        std::uint32_t scope_id,
                                                        const ScopeLease* parent);

// A second lease on the same node. A free node, a saturated count or a node outside the table is
// a broken invariant.
[[nodiscard]] ScopeLease clone_scope_lease(const ScopeLease& lease);

// Gives the lease's reference back, freeing every node of its chain that it kept alive last.
void drop_scope_lease_chain(ScopeLease&& lease) noexcept;

}  // namespace velquarix
