#pragma once
// The size estimate of an object field's value: how large the automaton of the value is likely to
// be, used to bound the shuffle automaton of a closed object before anything is built.
//
// The estimate is defined recursively through array items, tuple entries and union branches. It
// is evaluated with an explicit work stack and memoised per node, so an IR that shares sub-DAGs
// (a union of a union of ... the same node) costs one visit per node, and one nested as deeply as
// the node cap allows never touches the call stack. Nothing here fails: an id outside the arena,
// a range outside its arena, a refused allocation or (in an IR that did not pass validation) a
// cycle through these children all answer "too large", which only ever routes a node to the
// structured backend.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ir/schema_ir.hpp"

namespace velquarix {

struct RouteCost {
  bool too_large = false;
  std::uint64_t estimate = 0;  // meaningful only when !too_large; 0 when too_large
  friend bool operator==(const RouteCost&, const RouteCost&) = default;
};

// The general size cap of the routing estimates (states of a composed automaton) and the tighter
// one for closed objects, whose shuffle automaton grows with the product of its fields.
inline constexpr std::uint64_t kRouteCostCap = 65'536;
inline constexpr std::uint64_t kRouteObjectCap = 4'096;

// The estimate of node `node` of `ir`. Never fails. Cost: a node whose estimate needs no child
// (everything but an Array with an item schema, a Tuple and a Union) is answered at once, without
// allocating; otherwise the walk visits the nodes reachable from `node` through items, tuple
// entries and union branches once each, with tables sized by that part of the IR, not by the
// whole IR. A caller asking about many nodes of one IR whose parts overlap (every field of every
// object, say) keeps one RouteCostMemo instead, as the routing pass does, so no node is walked
// twice.
[[nodiscard]] RouteCost estimate_route_cost(const SchemaIR& ir, NodeId node) noexcept;

// estimate_route_cost with a memo that lives as long as this object: any number of questions on
// one IR visit each node at most once in all. The memo grows with the nodes it has visited.
class RouteCostMemo {
 public:
  explicit RouteCostMemo(const SchemaIR& ir) noexcept : ir_(ir) {}
  [[nodiscard]] RouteCost cost(NodeId node) noexcept;

 private:
  struct Entry {
    NodeId node;
    std::uint8_t state;  // new (an empty slot), in progress or done
    RouteCost value;     // set when done
  };
  struct Frame {
    NodeId node;
    std::size_t next;  // position of the next child to visit
  };
  // The slot of `node`, or table_.size() when it has none.
  [[nodiscard]] std::size_t index_of(NodeId node) const noexcept;
  [[nodiscard]] Entry* find(NodeId node) noexcept;
  [[nodiscard]] const Entry* find(NodeId node) const noexcept;
  // Adds `node` (absent so far) in progress; nullptr when the table could not grow.
  [[nodiscard]] Entry* add(NodeId node) noexcept;
  [[nodiscard]] bool grow() noexcept;
  // Evaluates `node`, which has no entry yet, and everything below it that has none.
  [[nodiscard]] RouteCost walk(NodeId node) noexcept;
  // After a refused allocation: every answer from now on is "too large".
  [[nodiscard]] RouteCost abandon() noexcept;
  [[nodiscard]] RouteCost child_cost(NodeId child) const noexcept;
  [[nodiscard]] RouteCost own_cost(const Node& node) const noexcept;

  const SchemaIR& ir_;
  // Open addressing by node id with linear probing; a power of two long, at most half full.
  std::vector<Entry> table_;
  std::size_t used_ = 0;
  std::vector<Frame> stack_;  // grows with the depth of the walk
  bool failed_ = false;
};

namespace detail {

// The states an Enum's literals need: 1, plus the byte length + 1 of each Str literal and 17 for
// any other. too_large when the run leaves the literal arena (value 0) or once the sum exceeds
// kRouteCostCap (value: the sum so far; later literals are not read). Shared by the routing
// records and estimate_route_cost.
struct EnumLiteralStates {
  bool too_large = false;
  std::uint64_t value = 0;
};
[[nodiscard]] EnumLiteralStates enum_literal_states(const SchemaIR& ir, Run literals) noexcept;

}  // namespace detail

}  // namespace velquarix
