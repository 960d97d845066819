#include "core/automaton/graph.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

using testing_support::expect_dfa_invariants;
using testing_support::expect_graph_cap;
using testing_support::expect_materialization_error;
using testing_support::trie_spec;

void expect_malformed(const EngineError& e, std::string_view message) {
  EXPECT_EQ(e.code, ErrorCode::Malformed);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, message);
  EXPECT_FALSE(e.observed.has_value());
  EXPECT_FALSE(e.limit.has_value());
}

TEST(FromGraph, TrieOfTwelveAndFifteen) {
  auto dfa = from_graph_spec(trie_spec({"12", "15"}));
  ASSERT_TRUE(dfa.has_value());
  expect_dfa_invariants(*dfa);
  // Input states root, "1", "12", "15" are all kept and keep their order: new ids 1 to 4.
  EXPECT_EQ(dfa->state_count(), 5u);
  EXPECT_EQ(dfa->start(), 1u);
  EXPECT_EQ(dfa->dead(), 0u);
  // Classes by smallest byte: everything else (from 0x00), '1', '2', '5'.
  ASSERT_EQ(dfa->class_count(), 4u);
  EXPECT_EQ(dfa->class_members(0).size(), 253u);
  EXPECT_EQ(dfa->class_map()['1'], 1);
  EXPECT_EQ(dfa->class_map()['2'], 2);
  EXPECT_EQ(dfa->class_map()['5'], 3);
  EXPECT_EQ(dfa->class_map()['3'], 0);
  const std::vector<std::uint32_t> offsets(dfa->row_offsets().begin(), dfa->row_offsets().end());
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 0, 1, 3, 3, 3}));
  const std::vector<ByteDfaEdge> edges(dfa->edges().begin(), dfa->edges().end());
  EXPECT_EQ(edges, (std::vector<ByteDfaEdge>{{1, 2}, {2, 3}, {3, 4}}));
  // Counted by hand: "12" and "15" from the root and from "1"; one each from the leaves.
  const std::uint64_t want_counts[] = {0, 2, 2, 1, 1};
  for (std::uint32_t s = 0; s < 5; ++s) EXPECT_EQ(dfa->completion_count(s), want_counts[s]);
  EXPECT_EQ(dfa->edge_count(), 3u);

  for (const std::string_view yes : {"12", "15"}) EXPECT_TRUE(dfa->matches(yes)) << yes;
  for (const std::string_view no : {"", "1", "13", "125", "21", "5", "15 ", "\x00"}) {
    EXPECT_FALSE(dfa->matches(no)) << no;
  }
  // Built twice, identical.
  auto again = from_graph_spec(trie_spec({"12", "15"}));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::ranges::equal(again->edges(), dfa->edges()));
  EXPECT_EQ(again->class_map(), dfa->class_map());
}

TEST(FromGraph, NoAcceptingStateAcceptsNothing) {
  GraphSpec spec;
  spec.states.resize(3);
  spec.states[0].transitions = {{'a', 1}, {'b', 2}};
  spec.states[1].transitions = {{'c', 0}};
  auto dfa = from_graph_spec(std::move(spec));
  ASSERT_TRUE(dfa.has_value());
  expect_dfa_invariants(*dfa);
  EXPECT_EQ(dfa->state_count(), 1u);
  EXPECT_EQ(dfa->start(), 0u);
  EXPECT_EQ(dfa->edge_count(), 0u);
  EXPECT_EQ(dfa->class_count(), 1u);
  EXPECT_EQ(dfa->class_members(0).size(), 256u);
  EXPECT_FALSE(dfa->matches(""));
  EXPECT_FALSE(dfa->matches("a"));
}

TEST(FromGraph, StartThatCannotReachAcceptanceKeepsTheOtherLiveStates) {
  // 0 (start) -a-> 1, which only loops; 3 -b-> 2 (accepting); 2 and 3 unreachable from 0.
  // Input state 4 reads 'a' and 'b' alike into 2, but 3 tells them apart.
  GraphSpec spec;
  spec.states.resize(5);
  spec.states[0].transitions = {{'a', 1}};
  spec.states[1].transitions = {{'a', 1}};
  spec.states[2].accepting = true;
  spec.states[3].transitions = {{'b', 2}};
  spec.states[4].transitions = {{'a', 2}, {'b', 2}};
  auto dfa = from_graph_spec(std::move(spec));
  ASSERT_TRUE(dfa.has_value());
  expect_dfa_invariants(*dfa);
  EXPECT_EQ(dfa->start(), 0u);
  EXPECT_EQ(dfa->state_count(), 4u);  // input 2, 3, 4 kept as 1, 2, 3
  EXPECT_TRUE(dfa->is_accepting(1));
  EXPECT_EQ(dfa->walk(2, "b"), 1u);
  EXPECT_EQ(dfa->walk(3, "a"), 1u);
  EXPECT_NE(dfa->class_map()['a'], dfa->class_map()['b']);
  EXPECT_FALSE(dfa->matches("a"));
  EXPECT_FALSE(dfa->matches(""));
}

TEST(FromGraph, MultiByteEdgesShareClasses) {
  // One edge reads the digits, another "-": the digits form one class.
  AutomatonGraph g;
  GraphEdge digits;
  for (std::uint32_t b = '0'; b <= '9'; ++b) digits.bytes.insert(b);
  digits.target = 1;
  GraphEdge minus;
  minus.bytes.insert('-');
  minus.target = 0;
  g.edges = {minus, digits};
  g.states = {{0, 2, false}, {2, 0, true}};
  auto dfa = from_graph(g);
  ASSERT_TRUE(dfa.has_value());
  expect_dfa_invariants(*dfa);
  EXPECT_EQ(dfa->class_count(), 3u);  // the rest, "-", the digits
  EXPECT_EQ(dfa->class_members(2).size(), 10u);
  EXPECT_EQ(dfa->completion_count(dfa->start()), kSaturated);  // "-" loops back to the start
  EXPECT_TRUE(dfa->matches("--7"));
  EXPECT_FALSE(dfa->matches("7-"));
}

TEST(AutomatonGraph, CreateLaysOutEdgesPerState) {
  GraphSpec spec;
  spec.states.resize(4);
  spec.states[0].transitions = {{'x', 1}, {'y', 2}};
  spec.states[2].transitions = {{'x', 3}};
  spec.states[3].accepting = true;
  auto g = AutomatonGraph::create(spec.states, 0);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->states.size(), 4u);
  ASSERT_EQ(g->edges.size(), 3u);
  const std::uint32_t want[4][2] = {{0, 2}, {2, 0}, {2, 1}, {3, 0}};  // (first_edge, edge_count)
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(g->states[s].first_edge, want[s][0]);
    EXPECT_EQ(g->states[s].edge_count, want[s][1]);
  }
  EXPECT_TRUE(g->states[3].accepting);
  EXPECT_TRUE(g->edges[1].bytes.contains('y'));
  EXPECT_EQ(g->edges[1].bytes.count(), 1u);
  EXPECT_EQ(g->edges[1].target, 2u);
  // The same byte on two different states is fine.
  EXPECT_TRUE(g->edges[2].bytes.contains('x'));
}

std::vector<StateSpec> states_with(std::size_t n) {
  return std::vector<StateSpec>(n);
}

TEST(AutomatonGraph, ErrorTable) {
  constexpr std::string_view kStart = "graph start state is out of range";
  constexpr std::string_view kNotDet = "graph is not deterministic";
  struct Case {
    std::vector<StateSpec> states;
    std::uint32_t start;
    ErrorCode code;
    std::string_view text;  // message for Malformed, observed text for the cap error
    std::string_view why;
  };
  std::vector<Case> cases;
  cases.push_back({{}, 0, ErrorCode::Malformed, kStart, "no states"});
  cases.push_back({states_with(3), 3, ErrorCode::Malformed, kStart, "start equal to the count"});
  cases.push_back({states_with(65'537), 0, ErrorCode::InternalLimitExceeded, "graph state cap",
                   "one state over the cap"});
  cases.push_back({states_with(65'537), 70'000, ErrorCode::Malformed, kStart,
                   "over the cap with the start out of range: the start wins"});
  {
    auto s = states_with(2);
    s[0].transitions = {{'a', 1}, {'a', 1}};
    cases.push_back({std::move(s), 0, ErrorCode::Malformed, kNotDet, "a byte twice, same target"});
  }
  {
    auto s = states_with(2);
    s[1].transitions = {{'a', 2}};
    cases.push_back(
        {std::move(s), 0, ErrorCode::Malformed, kNotDet, "target equal to the count, not a cap"});
  }
  {
    auto s = states_with(65'537);
    s[0].transitions = {{'a', 70'000}};
    cases.push_back({std::move(s), 0, ErrorCode::InternalLimitExceeded, "graph state cap",
                     "state cap checked before the targets"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto g = AutomatonGraph::create(c.states, c.start);
    ASSERT_FALSE(g.has_value());
    if (c.code == ErrorCode::Malformed) {
      expect_malformed(g.error(), c.text);
    } else {
      expect_graph_cap(g.error(), c.text);
    }
  }
}

TEST(AutomatonGraph, StateAndEdgeCapsAtTheBoundary) {
  EXPECT_TRUE(AutomatonGraph::create(states_with(65'536), 65'535).has_value());

  // 4,096 states reading every byte: exactly 1,048,576 transitions.
  std::vector<StateSpec> states(4'096);
  for (StateSpec& s : states) {
    s.transitions.reserve(256);
    for (int b = 0; b < 256; ++b) s.transitions.push_back({static_cast<std::uint8_t>(b), 0});
  }
  EXPECT_TRUE(AutomatonGraph::create(states, 0).has_value());
  states.push_back({false, {{'a', 0}}});
  auto over = AutomatonGraph::create(states, 0);
  ASSERT_FALSE(over.has_value());
  expect_graph_cap(over.error(), "graph edge cap");
  // With a duplicate byte as well, the edge cap is reported first.
  states.back().transitions.push_back({'a', 0});
  auto both = AutomatonGraph::create(states, 0);
  ASSERT_FALSE(both.has_value());
  expect_graph_cap(both.error(), "graph edge cap");
}

TEST(FromGraphSpec, PassesCreateErrorsThrough) {
  GraphSpec spec;
  spec.states.resize(2);
  spec.start = 2;
  auto dfa = from_graph_spec(std::move(spec));
  ASSERT_FALSE(dfa.has_value());
  expect_malformed(dfa.error(), "graph start state is out of range");
}

// A chain of `n` states; state i reads byte i % k into i + 1, the last state accepts. The byte
// columns 0..k-1 all differ and the other bytes share one all-zero column: k + 1 classes.
AutomatonGraph chain_graph(std::uint32_t n, std::uint32_t k) {
  AutomatonGraph g;
  g.states.resize(n);
  g.edges.resize(n - 1);
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    g.edges[i].bytes.insert(i % k);
    g.edges[i].target = i + 1;
    g.states[i] = {i, 1, false};
  }
  g.states[n - 1] = {n - 1, 0, true};
  return g;
}

TEST(FromGraph, StateAndCellCapsAtTheBoundary) {
  // 65,536 kept states: 65,537 x 63 classes = 4,128,831 cells pass, 65,537 x 64 = 4,194,368
  // do not.
  auto pass = from_graph(chain_graph(65'536, 62));
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->state_count(), 65'537u);
  EXPECT_EQ(pass->class_count(), 63u);
  EXPECT_EQ(pass->start(), 1u);
  EXPECT_EQ(pass->completion_count(1), 1u);
  auto cells = from_graph(chain_graph(65'536, 63));
  ASSERT_FALSE(cells.has_value());
  expect_graph_cap(cells.error(), "live graph transition-cell cap");

  auto states = from_graph(chain_graph(65'537, 2));
  ASSERT_FALSE(states.has_value());
  expect_graph_cap(states.error(), "graph byte-matrix cap");
}

TEST(FromGraph, MalformedGraphsAreErrorsNotWrites) {
  struct Case {
    AutomatonGraph graph;
    bool cap;  // graph cap "graph target", otherwise the materialisation-limit error
    std::string_view why;
  };
  const auto edge_to = [](std::uint32_t target) {
    GraphEdge e;
    e.bytes.insert('a');
    e.target = target;
    return e;
  };
  std::vector<Case> cases;
  cases.push_back({{{{0, 1, false}, {1, 0, true}}, {edge_to(2)}, 0}, true, "target beyond"});
  cases.push_back(
      {{{{0, 1, false}, {1, 0, true}}, {edge_to(1), edge_to(5)}, 0}, true, "unclaimed bad edge"});
  cases.push_back({{{{0, 2, false}, {1, 0, true}}, {edge_to(1)}, 0}, false, "range past the end"});
  cases.push_back(
      {{{{std::numeric_limits<std::uint32_t>::max(), 2, false}, {0, 0, true}}, {edge_to(1)}, 0},
       false,
       "range start past the end"});
  // Both states claim the one edge into state 1: its reverse slot would be written twice.
  cases.push_back({{{{0, 1, false}, {0, 1, true}}, {edge_to(1)}, 0}, false, "overlapping ranges"});
  // Three states share edge 0 to state 2, whose in-degree is 1: the last state in the list
  // would write past the reverse slots.
  cases.push_back({{{{0, 1, false}, {0, 1, false}, {0, 1, true}}, {edge_to(2)}, 0},
                   false,
                   "overlap on the last target"});
  cases.push_back({{{{0, 0, false}, {0, 0, true}}, {edge_to(1)}, 0}, false, "unclaimed edge"});
  // A shadowed edge would keep state 0 alive although 'a' leads only to the dead end 2.
  cases.push_back({{{{0, 2, false}, {2, 0, true}, {2, 0, false}}, {edge_to(2), edge_to(1)}, 0},
                   false,
                   "two edges of one state share a byte"});
  {
    GraphEdge nothing;
    nothing.target = 1;
    cases.push_back(
        {{{{0, 1, false}, {1, 0, true}}, {nothing}, 0}, false, "an edge that reads no byte"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto dfa = from_graph(c.graph);
    ASSERT_FALSE(dfa.has_value());
    if (c.cap) {
      expect_graph_cap(dfa.error(), "graph target");
    } else {
      expect_materialization_error(dfa.error());
    }
  }
  // A start beyond the states accepts nothing.
  AutomatonGraph far_start{{{0, 0, true}}, {}, 7};
  auto dfa = from_graph(far_start);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_EQ(dfa->start(), 0u);
  EXPECT_EQ(dfa->state_count(), 2u);
}

}  // namespace
}  // namespace velquarix
