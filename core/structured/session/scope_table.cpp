/*
 * Manages a fixed pool of scope nodes shared across a session tree, plus per-name memo slots for
 * dynamic references. Nodes are popped from and pushed onto an intrusive free list by
 * compare-and-swap on the head. A node's count holds its leases and its children, so
 * take_scope_node raises the parent's count, and drop_scope_lease_chain walks up freeing each node
 * whose count reaches zero. Binding slots use a sequence lock: write_binding claims an even
 * version by making it odd and publishes version + 2, and read_binding discards anything read
 * across a version change.
 */
#include "core/structured/session/scope_table.hpp"

#include <new>
#include <stdexcept>

#include "core/structured/session/internal_fault.hpp"

namespace velquarix {
namespace {

// Raises a live node's count; 0 (free) and the saturated value are broken invariants.
void raise_count(ScopeNode& node) {
  // A failed compare-and-swap reloads count, so the 0 and saturation checks run again on every
  // retry.
  std::uint64_t count = node.count.load(std::memory_order_relaxed);
  do {
    if (count == 0 || count == UINT64_MAX) internal_fault(kFaultLeaseCount);
  } while (!node.count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
}

void push_free(ScopeTable& table, std::uint32_t index) noexcept {
  ScopeNode& node = table.nodes[index];
  std::uint32_t head = table.free_head.load(std::memory_order_acquire);
  do {
    // The link is written before the head swap, so a reader that sees the new head also finds this
    // node's next.
    node.next_free.store(head, std::memory_order_relaxed);
  } while (!table.free_head.compare_exchange_weak(head, index, std::memory_order_acq_rel,
                                                  std::memory_order_acquire));
}

}  // namespace

std::shared_ptr<ScopeTable> try_new_scope_table(std::uint32_t node_count,
                                                std::uint64_t binding_count) noexcept {
  try {
    auto table = std::make_shared<ScopeTable>();
    table->nodes = std::make_unique<ScopeNode[]>(node_count);
    table->node_count = node_count;
    if (binding_count != 0) table->bindings = std::make_unique<BindingSlot[]>(binding_count);
    table->binding_count = binding_count;
    // Links each node to the next: with node_count = 3 the list is 0 → 1 → 2 → kNoScopeNode and
    // the head is 0.
    for (std::uint32_t i = 0; i < node_count; ++i) {
      table->nodes[i].next_free.store(i + 1 < node_count ? i + 1 : kNoScopeNode,
                                      std::memory_order_relaxed);
    }
    table->free_head.store(node_count == 0 ? kNoScopeNode : 0, std::memory_order_release);
    return table;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

std::optional<std::uint32_t> read_binding(const ScopeTable& table, std::uint32_t name_id,
                                          std::uint32_t scope_node, std::uint64_t generation,
                                          std::uint32_t initial_target) noexcept {
  if (name_id >= table.binding_count) return std::nullopt;
  const BindingSlot& slot = table.bindings[name_id];
  const std::uint64_t before = slot.version.load(std::memory_order_acquire);
  // An odd version means a writer is between its claim and its publish.
  if ((before & 1) != 0) return std::nullopt;
  const bool same = slot.scope_node.load(std::memory_order_relaxed) == scope_node &&
                    slot.generation.load(std::memory_order_relaxed) == generation &&
                    slot.initial_target.load(std::memory_order_relaxed) == initial_target;
  const std::uint32_t resolved = slot.resolved.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // Version 0 marks a slot never written; a version that changed since the first load means the
  // fields may mix two writes.
  if (before == 0 || !same || slot.version.load(std::memory_order_relaxed) != before) {
    return std::nullopt;
  }
  return resolved;
}

void write_binding(ScopeTable& table, std::uint32_t name_id, std::uint32_t scope_node,
                   std::uint64_t generation, std::uint32_t initial_target,
                   std::uint32_t resolved) noexcept {
  if (name_id >= table.binding_count) return;
  BindingSlot& slot = table.bindings[name_id];
  std::uint64_t version = slot.version.load(std::memory_order_relaxed);
  // Odd: another writer holds it. Past UINT64_MAX - 2 the published value would wrap to a
  // version a reader may have seen before.
  if ((version & 1) != 0 || version > UINT64_MAX - 2) return;
  // Strong compare-and-swap: a spurious failure would silently skip the write.
  if (!slot.version.compare_exchange_strong(version, version + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
    return;
  }
  std::atomic_thread_fence(std::memory_order_release);
  slot.scope_node.store(scope_node, std::memory_order_relaxed);
  slot.generation.store(generation, std::memory_order_relaxed);
  slot.initial_target.store(initial_target, std::memory_order_relaxed);
  slot.resolved.store(resolved, std::memory_order_relaxed);
  // Publishes the next even version, e.g. 4 → 5 while writing → 6.
  slot.version.store(version + 2, std::memory_order_release);
}

ScopeLease& ScopeLease::operator=(ScopeLease&& other) noexcept {
  if (this != &other) {
    // The held chain is released before taking the other lease; moving other.table_ leaves other
    // empty, so its destructor drops nothing.
    drop_scope_lease_chain(std::move(*this));
    table_ = std::move(other.table_);
    node_ = other.node_;
  }
  return *this;
}

std::optional<ScopeLease> take_scope_node(const std::shared_ptr<ScopeTable>& table,
                                          std::uint32_t scope_id, const ScopeLease* parent) {
  std::uint32_t head = table->free_head.load(std::memory_order_acquire);
  for (;;) {
    // An empty free list means the table is full.
    if (head == kNoScopeNode) return std::nullopt;
    const std::uint32_t next = table->nodes[head].next_free.load(std::memory_order_relaxed);
    if (table->free_head.compare_exchange_weak(head, next, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      break;
    }
  }
  ScopeNode& node = table->nodes[head];
  // Memos saved for this node's earlier use carry the old generation, so read_binding stops
  // matching them.
  node.generation.fetch_add(1, std::memory_order_relaxed);
  node.scope_id = scope_id;
  node.parent = kNoScopeNode;
  node.depth = 1;
  // An empty parent lease yields a root node just as a null one does.
  if (parent != nullptr && !parent->empty()) {
    ScopeNode& up = table->nodes[parent->node()];
    raise_count(up);
    node.parent = parent->node();
    node.depth = up.depth + 1;
  }
  // Count 1 stands for the lease returned; the release store publishes the fields set above.
  node.count.store(1, std::memory_order_release);
  return ScopeLease(table, head);
}

ScopeLease clone_scope_lease(const ScopeLease& lease) {
  const auto& table = lease.table();
  // A lease with no table or a node outside it has nothing to reference.
  if (table == nullptr || lease.node() >= table->node_count) internal_fault(kFaultLeaseCount);
  raise_count(table->nodes[lease.node()]);
  return ScopeLease(table, lease.node());
}

void drop_scope_lease_chain(ScopeLease&& lease) noexcept {
  std::shared_ptr<ScopeTable> table = std::move(lease.table_);
  std::uint32_t index = lease.node_;
  // The lease is emptied first, so its destructor, which runs later, finds nothing to drop.
  lease.node_ = kNoScopeNode;
  if (table == nullptr) return;
  while (index < table->node_count) {
    ScopeNode& node = table->nodes[index];
    // A count already at 0 would mean a double release; stop rather than wrap around.
    std::uint64_t count = node.count.load(std::memory_order_relaxed);
    do {
      // A count already at zero means this chain was released before, so the walk ends here.
      if (count == 0) return;
    } while (!node.count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
    // Only the last reference frees a node; otherwise its ancestors keep theirs. With a lease on B
    // whose parent A has count 1, B goes 1 → 0 and is freed, then A goes 1 → 0 and is freed.
    if (count != 1) break;
    // Read before the push, because once the node is back on the free list a take may overwrite
    // its parent.
    const std::uint32_t parent = node.parent;
    push_free(*table, index);
    index = parent;
  }
}

}  // namespace velquarix
