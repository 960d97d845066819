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

// The estimate of node `node` of `ir`. Never fails.
[[nodiscard]] RouteCost estimate_route_cost(const SchemaIR& ir, NodeId node) noexcept;

namespace detail {

// estimate_route_cost with a memo that lives as long as this object, so that one routing pass
// asks for any number of field values and still visits each node at most once.
class RouteCostMemo {
 public:
  explicit RouteCostMemo(const SchemaIR& ir) noexcept : ir_(ir) {}
  [[nodiscard]] RouteCost cost(NodeId node) noexcept;

 private:
  struct Frame {
    NodeId node;
    std::size_t next;  // position of the next child to visit
  };
  [[nodiscard]] bool ensure_tables() noexcept;
  [[nodiscard]] RouteCost child_cost(NodeId child) const noexcept;
  [[nodiscard]] RouteCost own_cost(const Node& node) const noexcept;

  const SchemaIR& ir_;
  bool tables_ready_ = false;
  std::vector<std::uint8_t> state_;  // per node: new, in progress, done
  std::vector<RouteCost> value_;     // per node, set when done
  std::vector<Frame> stack_;         // never more frames than nodes
};

}  // namespace detail

}  // namespace velquarix
