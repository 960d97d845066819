#include "core/automaton/epsilon_nfa.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <cstdint>
#include <string>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::expect_dfa_invariants;
using testing_support::expect_graph_cap;

ByteDfa regex(std::string_view text) {
  auto dfa = from_regex(text);
  EXPECT_TRUE(dfa.has_value()) << text;
  return std::move(*dfa);
}

ByteDfa to_dfa(const Result<AutomatonGraph>& graph) {
  EXPECT_TRUE(graph.has_value()) << (graph ? "" : fmt_engine_error(graph.error()));
  auto dfa = from_graph(*graph);
  EXPECT_TRUE(dfa.has_value());
  expect_dfa_invariants(*dfa);
  return std::move(*dfa);
}

// A ByteDfa whose states (dead state included) number `state_count`: a chain of the given byte,
// the last state accepting.
ByteDfa chain(std::uint32_t state_count, std::uint8_t byte = 'a') {
  GraphSpec spec;
  spec.states.resize(state_count - 1);
  for (std::uint32_t i = 0; i + 2 < state_count; ++i)
    spec.states[i].transitions.push_back({byte, i + 1});
  spec.states.back().accepting = true;
  auto dfa = from_graph_spec(std::move(spec));
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

TEST(ConcatAutomata, OneByteOperands) {
  const ByteDfa a = regex("a");
  const ByteDfa b = regex("b");
  const ByteDfa* ops[] = {&a, &b};
  auto graph = concat_automata(ops);
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->start, 0u);
  const ByteDfa ab = to_dfa(graph);
  EXPECT_EQ(ab.state_count(), 4u);
  EXPECT_TRUE(ab.matches("ab"));
  for (const std::string_view no : {"", "a", "b", "ba", "abb", "aab"}) EXPECT_FALSE(ab.matches(no));
}

TEST(ConcatAutomata, NoOperandsIsTheEmptyStringAndEmptyOperandsWin) {
  const ByteDfa eps = to_dfa(concat_automata({}));
  EXPECT_EQ(eps.state_count(), 2u);
  EXPECT_TRUE(eps.matches(""));
  EXPECT_FALSE(eps.matches("a"));

  // An empty operand beside operands far beyond the NFA caps: the empty language, no error.
  const ByteDfa empty = regex("[^\\x00-\\xff]");
  const ByteDfa big = chain(65'537);
  const ByteDfa* ops[] = {&big, &big, &empty, &big};
  auto graph = concat_automata(ops);
  ASSERT_TRUE(graph.has_value());
  ASSERT_EQ(graph->states.size(), 1u);
  EXPECT_FALSE(graph->states[0].accepting);
  EXPECT_EQ(to_dfa(graph).start(), 0u);

  // Without the empty operand the same operands are refused before anything is copied.
  const ByteDfa* too_big[] = {&big, &big};
  auto refused = concat_automata(too_big);
  ASSERT_FALSE(refused.has_value());
  expect_graph_cap(refused.error(), "NFA construction cap");
}

TEST(UnionAutomata, EmptyCases) {
  auto none = union_automata({});
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->states.size(), 1u);
  EXPECT_FALSE(none->states[0].accepting);
  EXPECT_EQ(none->edges.size(), 0u);

  const ByteDfa empty = regex("[^\\x00-\\xff]");
  const ByteDfa* ops[] = {&empty, &empty};
  auto all_empty = union_automata(ops);
  ASSERT_TRUE(all_empty.has_value());
  ASSERT_EQ(all_empty->states.size(), 1u);
  EXPECT_FALSE(all_empty->states[0].accepting);
  EXPECT_EQ(all_empty->edges.size(), 0u);
}

TEST(UnionAutomata, NfaCaps) {
  // 32,768 live states each: 65,536 in all pass admission, the extra start does not fit.
  const ByteDfa half = chain(32'769, 'a');
  const ByteDfa other = chain(32'769, 'b');
  const ByteDfa* ops[] = {&half, &other};
  auto states = union_automata(ops);
  ASSERT_FALSE(states.has_value());
  expect_graph_cap(states.error(), "NFA state cap");

  // Two cycles of 2,049 states reading every byte: 1,049,088 byte edges, 256 per state, in one
  // class each.
  GraphSpec spec;
  spec.states.resize(2'049);
  for (std::uint32_t i = 0; i < 2'049; ++i) {
    spec.states[i].accepting = true;
    for (int b = 0; b < 256; ++b) {
      spec.states[i].transitions.push_back({static_cast<std::uint8_t>(b), (i + 1) % 2'049});
    }
  }
  auto wide = from_graph_spec(std::move(spec));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->class_count(), 1u);
  const ByteDfa* wide_ops[] = {&*wide, &*wide};
  auto edges = union_automata(wide_ops);
  ASSERT_FALSE(edges.has_value());
  expect_graph_cap(edges.error(), "NFA construction cap");
}

// A union is refused before its NFA is built once min(product of the state counts, 65,537) * the
// sum of the branches' longest rows (in joint classes) * 4 passes the work bound.
TEST(UnionAutomata, WorkEstimate) {
  // From the start, byte b to accepting state b + 1: 258 states with the dead one, and a row of
  // 256 classes.
  GraphSpec spec;
  spec.states.resize(257);
  for (std::uint32_t b = 0; b < 256; ++b) {
    spec.states[0].transitions.push_back({static_cast<std::uint8_t>(b), b + 1});
    spec.states[b + 1].accepting = true;
  }
  auto fan = from_graph_spec(std::move(spec));
  ASSERT_TRUE(fan.has_value());
  ASSERT_EQ(fan->class_count(), 256u);
  // Three: 65,537 * 768 * 4 = 201,329,664 passes (257 subsets are reached); four: 268,439,552,
  // just past 2^28.
  const std::vector<const ByteDfa*> ops(4, &*fan);
  auto over = union_automata(ops);
  ASSERT_FALSE(over.has_value());
  expect_graph_cap(over.error(), "union work estimate");
  EXPECT_FALSE(over.error().limit.has_value());
  EXPECT_FALSE(union_dfa(ops).has_value());
  auto under = union_automata(std::span(ops).first(3));
  ASSERT_TRUE(under.has_value());
  EXPECT_EQ(under->states.size(), 257u);
  EXPECT_EQ(kMaxUnionWorkBytes, 268'435'456u);
  EXPECT_EQ(union_work_estimate(258 * 258 * 258, 768), 201'329'664u);
  EXPECT_EQ(union_work_estimate(65'536, 1'024), 268'435'456u);
  EXPECT_EQ(union_work_estimate(~std::uint64_t{0}, ~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(RepeatAutomaton, BoundsAndShortCuts) {
  const ByteDfa a = regex("a");
  auto graph = repeat_automaton(a, 2, std::nullopt);
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->states.size(), 4u);
  const ByteDfa at_least_two = to_dfa(graph);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(at_least_two.matches(std::string(n, 'a')), n >= 2) << n;

  const ByteDfa zero = to_dfa(repeat_automaton(a, 0, 0));
  EXPECT_TRUE(zero.matches(""));
  EXPECT_FALSE(zero.matches("a"));

  auto below = repeat_automaton(a, 2, 1);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().code, ErrorCode::Malformed);
  EXPECT_EQ(below.error().stage, Stage::L3);
  EXPECT_EQ(below.error().message, "repeat maximum is below minimum");

  const ByteDfa empty = regex("[^\\x00-\\xff]");
  EXPECT_EQ(to_dfa(repeat_automaton(empty, 1, std::nullopt)).start(), 0u);
  const ByteDfa empty_star = to_dfa(repeat_automaton(empty, 0, std::nullopt));
  EXPECT_TRUE(empty_star.matches(""));
  EXPECT_FALSE(empty_star.matches("a"));

  // 65,535 copies of a one-state automaton and the repetition start fit the NFA; one more copy
  // passes admission but not the state cap, and two more fail admission.
  GraphSpec loop;
  loop.states.push_back({true, {{'a', 0}}});
  const ByteDfa star = *from_graph_spec(std::move(loop));
  ASSERT_EQ(star.state_count(), 2u);
  EXPECT_TRUE(repeat_automaton(star, 0, 65'535).has_value());
  auto start_too_many = repeat_automaton(star, 0, 65'536);
  ASSERT_FALSE(start_too_many.has_value());
  expect_graph_cap(start_too_many.error(), "NFA state cap");
  auto over = repeat_automaton(star, 65'536, std::nullopt);
  ASSERT_FALSE(over.has_value());
  expect_graph_cap(over.error(), "NFA construction cap");
}

TEST(RepeatAutomaton, CountedRanges) {
  const ByteDfa ab = regex("ab|c");
  const ByteDfa r = to_dfa(repeat_automaton(ab, 1, 3));
  const auto reference = from_regex("(?:ab|c){1,3}");
  ASSERT_TRUE(reference.has_value());
  for (const std::string_view w : {"", "c", "ab", "abc", "cab", "ccc", "abababab", "cccc", "a"}) {
    EXPECT_EQ(r.matches(w), reference->matches(w)) << w;
  }
}

TEST(Composition, NumberingIsBreadthFirstByByteAndRepeatable) {
  const ByteDfa ws = regex("[\\x20\\x09\\x0A\\x0D]*");
  const ByteDfa word = regex("true|false");
  const ByteDfa* ops[] = {&ws, &word, &ws};
  auto first = concat_automata(ops);
  auto second = concat_automata(ops);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(first->states.size(), second->states.size());
  ASSERT_EQ(first->edges.size(), second->edges.size());
  for (std::size_t i = 0; i < first->edges.size(); ++i) {
    EXPECT_EQ(first->edges[i].bytes, second->edges[i].bytes);
    EXPECT_EQ(first->edges[i].target, second->edges[i].target);
  }
  // Breadth-first by ascending byte: each state's edges read ascending bytes, and every target
  // is at most one past the highest state discovered so far.
  std::uint32_t discovered = 0;
  for (std::size_t s = 0; s < first->states.size(); ++s) {
    const GraphState& st = first->states[s];
    int previous = -1;
    for (std::uint32_t e = st.first_edge; e < st.first_edge + st.edge_count; ++e) {
      int byte = -1;
      for (int b = 0; b < 256; ++b) {
        if (first->edges[e].bytes.contains(b)) byte = b;
      }
      EXPECT_GT(byte, previous);
      previous = byte;
      const std::uint32_t t = first->edges[e].target;
      EXPECT_LE(t, discovered + 1);
      discovered = std::max(discovered, t);
    }
  }
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// A cycle of `live` accepting states, each reading every byte of `bytes` into the next.
ByteDfa cycle(std::uint32_t live, std::string_view bytes) {
  GraphSpec spec;
  spec.states.resize(live);
  for (std::uint32_t i = 0; i < live; ++i) {
    spec.states[i].accepting = i == 0;
    for (const char b : bytes) {
      spec.states[i].transitions.push_back({static_cast<std::uint8_t>(b), (i + 1) % live});
    }
  }
  auto dfa = from_graph_spec(std::move(spec));
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

TEST(SubsetConstruction, SubsetCaps) {
  // Cycles of 16, 9, 5, 7 and 11 states run side by side: 55,440 subsets fit. With a cycle of
  // 13 more, 720,720 would be needed.
  std::vector<ByteDfa> cycles;
  for (const std::uint32_t n : {16u, 9u, 5u, 7u, 11u, 13u}) cycles.push_back(cycle(n, "a"));
  std::vector<const ByteDfa*> ops;
  for (const ByteDfa& c : cycles) ops.push_back(&c);
  auto fits = union_automata(std::span(ops).first(5));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->states.size(), 55'441u);  // the fresh start's subset and the 55,440 cycle
  auto over = union_automata(ops);
  ASSERT_FALSE(over.has_value());
  expect_graph_cap(over.error(), "subset state cap");

  // Cycles of 65 and 64 states on every byte: 4,160 subsets of 256 transitions each.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const ByteDfa wide65 = cycle(65, all);
  const ByteDfa wide64 = cycle(64, all);
  const ByteDfa wide63 = cycle(63, all);
  const ByteDfa* edges_over[] = {&wide65, &wide64};
  auto edges = union_automata(edges_over);
  ASSERT_FALSE(edges.has_value());
  expect_graph_cap(edges.error(), "subset edge cap");
  // 64 and 63: 4,033 subsets, 1,032,448 transitions.
  const ByteDfa* edges_fit[] = {&wide64, &wide63};
  auto fit = union_automata(edges_fit);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->edges.size(), 4'033u * 256u);
}

// ---- chains ------------------------------------------------------------------------------------

// A chain of "a", "-", "b", "-", "c" read against the regex road's automaton of the same
// language: ends after chosen parts, an empty text, a loop over the last parts, and a part with
// an empty language cutting the chain (and its loop) where it stands.
TEST(ChainDfa, EndsLoopsAndCutsMatchTheRegexRoad) {
  const ByteDfa a = testing_support::regex_dfa("a");
  const ByteDfa dash = testing_support::regex_dfa("-");
  const ByteDfa b = testing_support::regex_dfa("bb?");
  const ByteDfa c = testing_support::regex_dfa("c");
  const ByteDfa none = testing_support::regex_dfa("[^\\x00-\\xff]");
  struct Case {
    std::vector<const ByteDfa*> parts;
    std::vector<std::uint8_t> ends;
    bool empty;
    std::optional<std::uint32_t> loop;
    std::string_view regex;
  };
  const Case cases[] = {
      {{&a, &dash, &b, &dash, &c}, {0, 0, 0, 0, 1}, false, std::nullopt, "a-bb?-c"},
      {{&a, &dash, &b, &dash, &c}, {1, 0, 1, 0, 1}, true, std::nullopt, "(a(-bb?(-c)?)?)?"},
      {{&a, &dash, &b}, {1, 0, 1}, false, 1u, "a(-bb?)*"},
      {{&a, &dash, &b, &dash, &c}, {1, 0, 0, 0, 1}, false, 3u, "a|a-bb?(-c)+"},
      {{&a, &dash, &none, &dash, &c}, {1, 0, 1, 0, 1}, false, 1u, "a"},
      {{&none, &a}, {1, 1}, true, std::nullopt, ""},
      {{}, {}, false, std::nullopt, "[^\\x00-\\xff]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regex);
    auto got = chain_dfa(ChainSpec{c.parts, c.ends, c.empty, c.loop});
    ASSERT_TRUE(got.has_value()) << fmt_engine_error(got.error());
    expect_dfa_invariants(*got);
    const ByteDfa want = testing_support::regex_dfa(c.regex);
    for (const std::string text :
         {"", "a", "a-b", "a-bb", "a-b-c", "a-bb-c", "a-b-c-c", "a-b-b", "a-", "b", "c", "a-c"}) {
      EXPECT_EQ(got->matches(text), want.matches(text)) << text;
    }
  }
  const ByteDfa* const two[] = {&a, &b};
  const std::uint8_t one_flag[] = {1};
  const auto bad = chain_dfa(ChainSpec{two, one_flag, false, std::nullopt});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "chain shape");
}

}  // namespace
}  // namespace velquarix
