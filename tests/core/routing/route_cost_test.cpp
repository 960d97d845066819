/*
 * Tests estimate_route_cost and RouteCostMemo on fixture-built IRs. A per-kind table gives
 * expected costs, including the boundaries where a value crosses the cap and becomes too large.
 * Other tests cover a cycle that only an unvalidated IR can hold, and the memo agreeing with
 * single calls. reference_cost re-derives the rules for arrays, tuples, unions and leaves by plain
 * recursion. A randomized test then checks both the memo and the single-call function against it
 * on DAGs. Every case builds a fresh IrFixture, so node ids restart from 0.
 */
#include "core/routing/route_cost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/core/routing/ir_fixture.hpp"

namespace velquarix {
namespace {

using testing_ir::IrFixture;

constexpr RouteCost kTooLarge{true, 0};
constexpr RouteCost cost(std::uint64_t v) {
  return RouteCost{false, v};
}

// Captureless lambdas in the table convert to the build pointer; each returns the node whose cost
// is checked.
struct Case {
  std::string_view name;
  NodeId (*build)(IrFixture&);
  RouteCost want;
};

// Worked boundaries for the pattern rows. A short pattern costs 8m + 16: m = 10 gives 96, m =
// 8,190 gives 65,536, and m = 8,191 gives 65,544, which passes the cap. The canonical character
// pattern costs 96m + 16: 10 gives 976, 682 gives 65,488, and 683 gives 65,584.
const Case kCases[] = {
    {"null", [](IrFixture& x) { return x.null(); }, cost(1)},
    {"never", [](IrFixture& x) { return x.add(node::Never{}); }, cost(1)},
    {"string const", [](IrFixture& x) { return x.add(node::StringConst{x.text("a")}); },
     cost(2'048)},
    {"integer", [](IrFixture& x) { return x.add(node::Integer{}); }, cost(512)},
    {"number", [](IrFixture& x) { return x.add(node::Number{}); }, cost(512)},
    {"plain string", [](IrFixture& x) { return x.plain_string(); }, cost(512)},
    // Short character pattern (at most 8 bytes): 8m + 16 up to m = 8,190.
    {"short pattern max 10",
     [](IrFixture& x) { return x.string("[a-z]", Charset::PerChar, {}, 10); }, cost(96)},
    {"short pattern max 8190",
     [](IrFixture& x) { return x.string("[a-z]", Charset::PerChar, {}, 8'190); }, cost(65'536)},
    {"short pattern max 8191",
     [](IrFixture& x) { return x.string("[a-z]", Charset::PerChar, {}, 8'191); }, kTooLarge},
    // Any other pattern: 96m + 16 up to m = 682.
    {"long pattern max 10", [](IrFixture& x) { return x.char_string({}, 10); }, cost(976)},
    {"long pattern max 682", [](IrFixture& x) { return x.char_string({}, 682); }, cost(65'488)},
    {"long pattern max 683", [](IrFixture& x) { return x.char_string({}, 683); }, kTooLarge},
    {"pattern past the blob is not short",
     [](IrFixture& x) {
       // Offset 99 lies past the strings blob, so the pattern can't be read as short and is priced
       // as the long one: 96 * 10 + 16 = 976.
       return x.add(node::String{StrRef{99, 1}, {}, 10, Charset::PerChar});
     },
     cost(976)},
    {"number lexeme", [](IrFixture& x) { return x.add(node::NumberLexeme{x.text("[0-9]+")}); },
     cost(6)},
    {"number lexeme past the blob",
     [](IrFixture& x) {
       // Unlike an unreadable String pattern, an unreadable lexeme makes the node too large.
       return x.add(node::NumberLexeme{StrRef{99, 1}});
     },
     kTooLarge},
    // s = 1 + 3 + 17, times 8
    {"enum",
     [](IrFixture& x) {
       return x.add(node::Enum{x.literals({ScalarLit::integer(1), ScalarLit::str("ab")})});
     },
     cost(8 * 21)},
    {"enum past the arena",
     [](IrFixture& x) {
       // Run{0, 2} names two literals in an empty arena, so the enum can't be sized.
       return x.add(node::Enum{Run{0, 2}});
     },
     kTooLarge},
    {"enum over the cap",  // s = 1 + 9 * 1,001 fits the cap, 8s does not
     [](IrFixture& x) {
       std::vector<ScalarLit> lits;
       // Nine different 1,000-byte strings give s = 1 + 9 * 1,001 = 9,010 and 8s = 72,080.
       for (int i = 0; i < 9; ++i) lits.push_back(ScalarLit::str(std::string(1'000, 'a' + i)));
       return x.add(node::Enum{x.literals(std::move(lits))});
     },
     kTooLarge},
    {"array without item schema", [](IrFixture& x) { return x.array({}, {}); }, cost(2'048)},
    {"array of null", [](IrFixture& x) { return x.array(x.null(), 3); }, cost(33)},
    {"array of 65,488", [](IrFixture& x) { return x.array(x.char_string({}, 682), {}); },
     cost(65'520)},
    {"array of 65,536",
     [](IrFixture& x) { return x.array(x.string("[a-z]", Charset::PerChar, {}, 8'190), {}); },
     kTooLarge},
    {"array item outside the arena", [](IrFixture& x) { return x.array(NodeId{77}, {}); },
     kTooLarge},
    {"tuple",
     [](IrFixture& x) {
       // Expected: 32 for the tuple, 1 + 1 for the two prefix entries, and 512 for the tail
       // Integer.
       node::Tuple t;
       t.prefix = x.refs({x.null(), x.boolean()});
       t.tail = x.add(node::Integer{});
       return x.add(t);
     },
     cost(32 + 1 + 1 + 512)},
    {"tuple over the cap",
     [](IrFixture& x) {
       node::Tuple t;
       const NodeId s = x.char_string({}, 682);  // 65,488 each
       // The same node appears twice: 32 + 2 * 65,488 = 131,008, over the cap even though each
       // entry fits.
       t.prefix = x.refs({s, s});
       return x.add(t);
     },
     kTooLarge},
    {"union takes its largest branch",
     [](IrFixture& x) {
       // Branches cost 1, 512 and 1; the union takes the largest, 512, not the sum 514.
       return x.union_of({x.null(), x.add(node::Integer{}), x.boolean()});
     },
     cost(512)},
    {"union with a too-large branch",
     [](IrFixture& x) {
       return x.union_of({x.char_string({}, 683), x.null()});
     },
     kTooLarge},
    {"union run past the arena",
     [](IrFixture& x) {
       // node_refs is empty, so Run{40, 2} reads no branch. The union still costs 1, whereas an
       // enum past its arena is too large.
       return x.add(node::Union{Run{40, 2}});
     },
     cost(1)},
    {"object", [](IrFixture& x) { return x.object(x.uniform_props(2, x.null())); }, cost(2'048)},
    {"ref", [](IrFixture& x) { return x.ref_to(x.null()); }, cost(2'048)},
};

TEST(RouteCost, PerKind) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IrFixture x;
    const NodeId id = c.build(x);
    EXPECT_EQ(estimate_route_cost(x.ir, id), c.want);
  }
  // Id 1 is one past the only node, and an out-of-range id answers too large.
  IrFixture x;
  x.null();
  EXPECT_EQ(estimate_route_cost(x.ir, 1), kTooLarge);
}

// Child edges that point forward, as only an IR that failed validation can have, may form a
// cycle; it answers too large instead of looping.
TEST(RouteCost, CycleInUnvalidatedIr) {
  IrFixture x;
  // Node 1 doesn't exist yet when the union names it. The array added next becomes node 1 and
  // points back at node 0, closing the cycle.
  x.union_of({1});         // 0 -> 1
  x.array(NodeId{0}, {});  // 1 -> 0
  EXPECT_EQ(estimate_route_cost(x.ir, 0), kTooLarge);
  EXPECT_EQ(estimate_route_cost(x.ir, 1), kTooLarge);
}

// The memo answers later queries from the same table, with the same values a fresh walk gives.
TEST(RouteCost, MemoMatchesFreshWalks) {
  IrFixture x;
  const NodeId s = x.char_string({}, 10);
  const NodeId a = x.array(s, 4);
  const NodeId u = x.union_of({a, s, x.null()});
  node::Tuple t;
  t.prefix = x.refs({u, a});
  const NodeId tup = x.add(t);
  // The memo is built after the IR is complete. It is queried in the order tuple, union, array,
  // string, so each later question asks about a node under an earlier one.
  RouteCostMemo memo(x.ir);
  // NodeId 99 is outside the arena; the memo and a single call must agree there too.
  for (NodeId id : {tup, u, a, s, NodeId{99}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(memo.cost(id), estimate_route_cost(x.ir, id));
  }
  // s costs 96 * 10 + 16 = 976. The array adds 32 whatever its max_items, giving 1,008. The union
  // takes its largest branch, 1,008. The tuple is then 32 + 1,008 + 1,008 = 2,048.
  EXPECT_EQ(memo.cost(tup), cost(32 + 1'008 + 1'008));
}

// The estimate by plain recursion over the definition, for small acyclic IRs of the kinds below.
RouteCost reference_cost(const SchemaIR& ir, NodeId id) {
  // Assumes every id is in range and the IR is acyclic, so it needs no memo and no cycle guard;
  // the random IRs below meet both conditions.
  constexpr std::uint64_t cap = kRouteCostCap;
  const Node& node = ir.nodes[id];
  if (const auto* a = node.as<node::Array>()) {
    const RouteCost item = reference_cost(ir, a->items.schema);
    // Comparing the item with cap - 32 is the same test as item + 32 > cap. It can't wrap, since
    // costs up to 65,536 fit under the cap.
    return item.too_large || item.estimate > cap - 32 ? kTooLarge : cost(item.estimate + 32);
  }
  if (const auto* t = node.as<node::Tuple>()) {
    std::uint64_t total = 32;
    for (std::uint32_t k = 0; k < t->prefix.count; ++k) {
      const RouteCost c = reference_cost(ir, ir.node_refs[t->prefix.start + k]);
      // One too-large entry makes the tuple too large, however small the others are.
      if (c.too_large) return kTooLarge;
      total += c.estimate;
    }
    return total > cap ? kTooLarge : cost(total);
  }
  if (const auto* u = node.as<node::Union>()) {
    std::uint64_t best = 0;
    for (std::uint32_t k = 0; k < u->branches.count; ++k) {
      const RouteCost c = reference_cost(ir, ir.node_refs[u->branches.start + k]);
      // Any too-large branch decides the union before the maximum is taken.
      if (c.too_large) return kTooLarge;
      best = std::max(best, c.estimate);
    }
    return cost(best);
  }
  // All other kinds count as leaves; besides arrays, tuples and unions, the random IRs hold only
  // Null (1) and Integer (512).
  return node.kind() == NodeKind::Integer ? cost(512) : cost(1);
}

// Random DAGs of arrays, tuples and unions over leaves, large enough that the memo's table grows
// several times; questions in random order, some repeated, through one memo and one call each.
TEST(RouteCost, MemoAndSingleCallsAgreeWithPlainRecursion) {
  // A fixed seed keeps each run's IRs the same, so a failing id reproduces.
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 20; ++round) {
    IrFixture x;
    // Nodes 0 and 1 are leaves, so pick() has earlier ids from the start: for id 2 it returns 0 or
    // 1.
    x.null();
    x.add(node::Integer{});
    for (NodeId id = 2; id < 300; ++id) {
      // rng() % id is always below the node being built, so every edge points backward and the
      // graph is a DAG.
      const auto pick = [&] { return static_cast<NodeId>(rng() % id); };
      // Each new node is, with about equal odds, an array, a two-entry tuple, a three-branch union
      // or a leaf.
      switch (rng() % 4) {
        case 0:
          x.array(pick(), {});
          break;
        case 1: {
          node::Tuple t;
          t.prefix = x.refs({pick(), pick()});
          x.add(t);
          break;
        }
        case 2:
          x.union_of({pick(), pick(), pick()});
          break;
        default:
          x.add(rng() % 2 ? Node{node::Null{}} : Node{node::Integer{}});
          break;
      }
    }
    // One memo serves all 400 queries of a round; ids repeat, so some nodes are asked about again.
    RouteCostMemo memo(x.ir);
    for (int q = 0; q < 400; ++q) {
      const NodeId id = static_cast<NodeId>(rng() % x.ir.nodes.size());
      SCOPED_TRACE(id);
      const RouteCost want = reference_cost(x.ir, id);
      ASSERT_EQ(memo.cost(id), want);
      ASSERT_EQ(estimate_route_cost(x.ir, id), want);
    }
  }
}

}  // namespace
}  // namespace velquarix
