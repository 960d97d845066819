// Shapes that break a naive walk: shared sub-DAGs (exponential without a memo) and chains as long
// as the node cap (a call-stack overflow for a recursive walk). The deep walks run on a thread with
// a 512 KiB stack, the smallest a host thread is assumed to have.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "core/ir/ir_caps.hpp"
#include "core/ir/validate_ir.hpp"
#include "core/routing/routing.hpp"
#include "tests/core/routing/ir_fixture.hpp"

namespace velquarix {
namespace {

using testing_ir::IrFixture;

constexpr std::uint8_t cls(RouteClass c) {
  return std::to_underlying(c);
}

template <class F>
void run_on_small_stack(F&& f) {
  using Fn = std::remove_reference_t<F>;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{512} * 1024), 0);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<Fn*>(p))();
        return nullptr;
      },
      &f);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Node 0 is a Ref to the top of a 60-level DAG of Union(U, U) over one Null, so the walk enters
// the DAG from the top; a closed object above it asks for the top's field estimate. Unshared,
// either walk would visit 2^60 nodes.
TEST(RoutingScale, SixtyLevelUnionDag) {
  IrFixture x;
  x.add(node::Ref{0});
  NodeId level = x.null();  // level 0, node 1
  for (int i = 1; i <= 60; ++i) level = x.union_of({level, level});
  const NodeId top = level;
  x.slot(top);
  x.ir.root = x.object(x.props({{"a", top}}));

  const auto& routes = compute_routes(x.ir);
  ASSERT_EQ(routes.size(), x.ir.nodes.size());
  // Level L estimates 33 * 2^L - 1: level 10 fits, level 11 passes the cap.
  EXPECT_EQ(routes[1 + 10], (RouteRecord{false, 33 * 1'024 - 1, 0, 0}));
  EXPECT_TRUE(routes[1 + 11].too_large);
  EXPECT_EQ(routes[1 + 11].needs_structured, 2);
  EXPECT_EQ(routes[1 + 11].route_class, cls(RouteClass::Oversize));
  EXPECT_EQ(routes[top].needs_structured, 1);
  // The object's field estimate is the largest branch all the way down: the Null's 1.
  EXPECT_EQ(estimate_route_cost(x.ir, top), (RouteCost{false, 1}));
  EXPECT_EQ(routes[x.ir.root], (RouteRecord{false, 1 + 2, 2, cls(RouteClass::Oversize)}));
  EXPECT_EQ(routes[0].route_class, cls(RouteClass::Reference));
  EXPECT_TRUE(requires_structured_backend(x.ir));
}

// A chain of kMaxNodes nodes, entered from its top through the Ref at node 0: the walk holds the
// whole chain in progress at once.
TEST(RoutingScale, NodeCapChainBehindRef) {
  IrFixture x;
  const NodeId n = kMaxNodes;
  x.ir.nodes.reserve(n);
  x.add(node::Ref{x.slot(n - 1)});
  x.null();
  for (NodeId i = 2; i < n; ++i) {
    if (i % 2 == 0) {
      x.add(node::Not{i - 1});
    } else {
      x.union_of({i - 1});
    }
  }
  x.ir.root = 0;
  const std::vector<RouteRecord>* routes = nullptr;
  run_on_small_stack([&] { routes = &compute_routes(x.ir); });
  ASSERT_NE(routes, nullptr);
  ASSERT_EQ(routes->size(), n);
  const auto& r = *routes;
  EXPECT_EQ(r[1], (RouteRecord{false, 32, 0, 0}));
  EXPECT_EQ(r[2], (RouteRecord{false, 32, 2, cls(RouteClass::StructuredOnly)}));  // Not(foldable)
  EXPECT_EQ(r[3], (RouteRecord{false, 33, 2, cls(RouteClass::StructuredOnly)}));  // inherited
  EXPECT_EQ(r[4], (RouteRecord{false, 32, 1, cls(RouteClass::StructuredOnly)}));  // Not(structured)
  EXPECT_EQ(r[n - 1], r[3]);
  EXPECT_EQ(r[0], (RouteRecord{false, 32, 1, cls(RouteClass::Reference)}));
  // Every node was decided (an undecided one would carry the too-large fallback).
  EXPECT_TRUE(std::ranges::none_of(r, [](const RouteRecord& rec) { return rec.too_large; }));
}

// Forward child edges (only an IR that failed validation has them): node i = Not(i + 1).
TEST(RoutingScale, ForwardChainInUnvalidatedIr) {
  IrFixture x;
  const NodeId n = kMaxNodes;
  x.ir.nodes.reserve(n);
  for (NodeId i = 0; i + 1 < n; ++i) x.add(node::Not{i + 1});
  x.null();
  std::vector<RouteRecord> routes;
  run_on_small_stack([&] { routes = detail::analyse_routes(x.ir); });
  ASSERT_EQ(routes.size(), n);
  EXPECT_EQ(routes[n - 2].needs_structured, 2);
  EXPECT_EQ(routes[0], (RouteRecord{false, 32, 1, cls(RouteClass::StructuredOnly)}));
}

// Field estimates through a chain of arrays, tuples and unions as long as the node cap.
TEST(RoutingScale, NodeCapChainUnderObjectField) {
  IrFixture x;
  const NodeId n = kMaxNodes;
  x.ir.nodes.reserve(n);
  x.null();
  for (NodeId i = 1; i + 1 < n; ++i) {
    switch (i % 3) {
      case 0:
        x.array(i - 1, {});
        break;
      case 1: {
        node::Tuple t;
        t.prefix = x.refs({i - 1});
        t.max_items = 1;
        x.add(t);
        break;
      }
      default:
        x.union_of({i - 1});
        break;
    }
  }
  x.ir.root = x.object(x.props({{"deep", n - 2}}));
  ASSERT_EQ(x.ir.nodes.size(), n);
  RouteCost deep;
  const std::vector<RouteRecord>* routes = nullptr;
  run_on_small_stack([&] {
    deep = estimate_route_cost(x.ir, n - 2);
    routes = &compute_routes(x.ir);
  });
  EXPECT_TRUE(deep.too_large);  // 32 per array or tuple level passes the cap early
  ASSERT_NE(routes, nullptr);
  EXPECT_EQ((*routes)[x.ir.root].route_class, cls(RouteClass::WideObject));

  // Unions alone keep the estimate at the leaf's, so the value must travel the whole chain.
  IrFixture y;
  y.ir.nodes.reserve(n);
  y.null();
  for (NodeId i = 1; i < n; ++i) y.union_of({i - 1});
  RouteCost top;
  run_on_small_stack([&] { top = estimate_route_cost(y.ir, n - 1); });
  EXPECT_EQ(top, (RouteCost{false, 1}));
}

// One Enum of 16,379 three-letter strings and a closing JSON literal: not a large string enum, but
// only a scan of its whole run tells. Every other node is a product over it (all sharing one
// branch run), and one long run repeats it: the product check must not rescan the run per asker.
TEST(RoutingScale, ProductChecksOverOneLongEnum) {
  IrFixture x;
  std::vector<ScalarLit> lits;
  // 1 + 16,379 x (3 + 1) + 17 = 65,534: the Enum and each product over it fit the cap.
  for (int i = 0; i < 16'379; ++i) {
    std::string s(3, 'a');
    s[0] = static_cast<char>('a' + i / 676);
    s[1] = static_cast<char>('a' + i / 26 % 26);
    s[2] = static_cast<char>('a' + i % 26);
    lits.push_back(ScalarLit::str(std::move(s)));
  }
  lits.push_back(ScalarLit::json("[]"));
  const NodeId e = x.add(node::Enum{x.literals(std::move(lits))});
  const velquarix::Run one = x.refs({e});
  const NodeId n = kMaxNodes;
  x.ir.nodes.reserve(n);
  while (x.ir.nodes.size() < n) {
    x.add(x.ir.nodes.size() % 2 == 0 ? Node(node::Intersection{one}) : Node(node::ExactlyOne{one}));
  }
  x.ir.root = n - 1;
  // A valid IR: such an envelope passes decode_wire and is routed.
  ASSERT_TRUE(validate_ir(x.ir).has_value());

  const auto& routes = compute_routes(x.ir);
  ASSERT_EQ(routes.size(), n);
  EXPECT_EQ(routes[e], (RouteRecord{false, 65'534, 0, 0}));
  for (NodeId i = 1; i < n; ++i) {
    ASSERT_EQ(routes[i], (RouteRecord{false, 65'534, 0, 0})) << i;
  }
  EXPECT_FALSE(requires_structured_backend(x.ir));

  const velquarix::Run many = x.refs(std::vector<NodeId>(kMaxNodes - 1, e));
  EXPECT_FALSE(any_needs_structured(x.ir, many.start, many.count));
}

}  // namespace
}  // namespace velquarix
