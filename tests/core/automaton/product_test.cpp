/*
 * Exercises product_automaton over ByteDfa branches built from regexes or hand-made cycles. It
 * checks each mode's language, the branch-count limit, the eager state and edge estimates, the
 * reached-state and edge caps, and the work bound checked before any construction. A successful
 * product is a GraphSpec, which the tests turn back into a ByteDfa with from_graph_spec. The
 * refusals carry stage L3 with a kind, an observed value and a maximum, checked through
 * expect_product_limit.
 */
#include "core/automaton/product.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::expect_dfa_invariants;

ByteDfa regex(std::string_view text) {
  auto dfa = from_regex(text);
  EXPECT_TRUE(dfa.has_value()) << text;
  return std::move(*dfa);
}

// A cycle of `state_count - 1` states (the dead state makes up the count), each reading every
// byte of `bytes` into the next; every state accepts.
ByteDfa cycle(std::uint32_t state_count, std::string_view bytes) {
  GraphSpec spec;
  // n live states, with state i moving to (i + 1) % n, so the last wraps to state 0. For example,
  // cycle(65, "a") has 64 live states and the state count checked below includes the dead one.
  const std::uint32_t n = state_count - 1;
  spec.states.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    spec.states[i].accepting = true;
    for (const char b : bytes) {
      spec.states[i].transitions.push_back({static_cast<std::uint8_t>(b), (i + 1) % n});
    }
  }
  auto dfa = from_graph_spec(std::move(spec));
  EXPECT_TRUE(dfa.has_value());
  EXPECT_EQ(dfa->state_count(), state_count);
  return std::move(*dfa);
}

std::string every_byte() {
  std::string all;
  // All 256 byte values in ascending order, so a cycle built on it moves on every byte.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

void expect_product_limit(const EngineError& e, std::string_view observed, LimitKind kind,
                          std::uint64_t value, std::uint64_t maximum) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "product cap");
  EXPECT_EQ(e.observed, std::optional<std::string>(std::string(observed)));
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, kind);
  EXPECT_EQ(e.limit->observed, value);
  EXPECT_EQ(e.limit->maximum, maximum);
}

TEST(ProductAutomaton, BranchCount) {
  for (const bool eager : {false, true}) {
    // An empty branch list is Malformed at L3, whether the product is eager or not.
    auto none = product_automaton({}, ProductMode::All, eager);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, ErrorCode::Malformed);
    EXPECT_EQ(none.error().stage, Stage::L3);
    EXPECT_EQ(none.error().message, "a product automaton needs at least one branch");
  }
  const ByteDfa a = regex("a");
  // 257 copies exceed the branch cap of 256, which is reported with both numbers.
  const std::vector<const ByteDfa*> many(257, &a);
  auto over = product_automaton(many, ProductMode::All, false);
  ASSERT_FALSE(over.has_value());
  expect_product_limit(over.error(), "product branch count", LimitKind::ProductBranches, 257, 256);
  // 256 equal branches are one lockstep walk.
  auto at_cap = product_automaton(std::span(many).first(256), ProductMode::All, false);
  ASSERT_TRUE(at_cap.has_value());
  auto dfa = from_graph_spec(std::move(*at_cap));
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa->matches("a"));
  EXPECT_FALSE(dfa->matches("aa"));
}

TEST(ProductAutomaton, EagerEstimate) {
  const ByteDfa c65 = cycle(65, "a");
  const ByteDfa c64 = cycle(64, "a");
  const ByteDfa c257 = cycle(257, "a");
  const ByteDfa c256 = cycle(256, "a");
  {
    const ByteDfa* b[] = {&c65, &c65};
    // The eager estimate multiplies state counts: 65 * 65 = 4,225 is within the 65,536 state cap,
    // but 4,225 * 256 = 1,081,600 edges exceed 1,048,576. Without eagerness the product is still
    // built.
    auto r = product_automaton(b, ProductMode::All, true);
    ASSERT_FALSE(r.has_value());
    expect_product_limit(r.error(), "product edge estimate", LimitKind::ProductEdges, 1'081'600,
                         1'048'576);
    EXPECT_TRUE(product_automaton(b, ProductMode::All, false).has_value());
  }
  {
    const ByteDfa* b[] = {&c64, &c64};
    // 64 * 64 * 256 = 1,048,576 edges, exactly the cap, so the product is accepted.
    EXPECT_TRUE(product_automaton(b, ProductMode::All, true).has_value());
  }
  {
    const ByteDfa* b[] = {&c257, &c256};
    auto r = product_automaton(b, ProductMode::All, true);
    ASSERT_FALSE(r.has_value());
    // 257 * 256 = 65,792 estimated states, over 65,536.
    expect_product_limit(r.error(), "product state estimate", LimitKind::ProductStates, 65'792,
                         65'536);
    // Lockstep on 'a' reaches lcm(256, 255) = 65,280 tuples: within the caps.
    EXPECT_TRUE(product_automaton(b, ProductMode::All, false).has_value());
  }
  {
    // An overflowing estimate saturates.
    const std::vector<const ByteDfa*> b(9, &c257);
    // Nine factors of 257 far exceed 2^64, so the reported estimate is the unsigned maximum.
    auto r = product_automaton(b, ProductMode::All, true);
    ASSERT_FALSE(r.has_value());
    expect_product_limit(r.error(), "product state estimate", LimitKind::ProductStates,
                         18'446'744'073'709'551'615ULL, 65'536);
  }
}

TEST(ProductAutomaton, ReachedStateAndEdgeCaps) {
  // Cycles of 299 and 256 states on 'a': lcm 76,544 reachable tuples.
  const ByteDfa c300 = cycle(300, "a");
  const ByteDfa c257 = cycle(257, "a");
  const ByteDfa* lockstep[] = {&c300, &c257};
  auto states = product_automaton(lockstep, ProductMode::All, false);
  ASSERT_FALSE(states.has_value());
  expect_product_limit(states.error(), "product state cap", LimitKind::ProductStates, 65'537,
                       65'536);

  // Cycles of 65 and 64 states, each reading every byte into the next: 4,160 tuples with 256
  // transitions each.
  const std::string all = every_byte();
  const ByteDfa c66 = cycle(66, all);
  const ByteDfa c65 = cycle(65, all);
  const ByteDfa* wide[] = {&c66, &c65};
  auto edges = product_automaton(wide, ProductMode::All, false);
  ASSERT_FALSE(edges.has_value());
  // 65 and 64 live states share no factor, so all 4,160 tuples are reached, with 1,064,960
  // transitions. The refusal reports 1,048,577, one past the edge budget.
  expect_product_limit(edges.error(), "product edge budget", LimitKind::ProductEdges, 1'048'577,
                       1'048'576);
  // 64 and 63 states: 4,032 tuples, 1,032,192 transitions.
  const ByteDfa c64 = cycle(64, all);
  const ByteDfa* fits[] = {&c65, &c64};
  auto ok = product_automaton(fits, ProductMode::All, false);
  ASSERT_TRUE(ok.has_value());
  // 64 * 63 = 4,032 tuples, each with 256 transitions: 1,032,192 transitions, within the budget.
  EXPECT_EQ(ok->states.size(), 4'032u);
}

// Every call, eager or not, is refused before anything is built once min(size estimate, 65,537)
// * joint classes * 4 * branches passes the work bound.
TEST(ProductAutomaton, WorkEstimate) {
  // Byte i from state i, for every byte: 258 states with the dead one and 256 classes.
  GraphSpec spec;
  // States 0..255 each read only their own byte, so every byte is a separate class; state 256
  // accepts, and with the dead state the total is 258.
  spec.states.resize(257);
  for (std::uint32_t i = 0; i < 256; ++i) {
    spec.states[i].transitions.push_back({static_cast<std::uint8_t>(i), i + 1});
  }
  spec.states[256].accepting = true;
  auto made = from_graph_spec(std::move(spec));
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->state_count(), 258u);
  ASSERT_EQ(made->class_count(), 256u);
  // 65,537 * 256 * 4 * 7 = 469,769,216 passes (the walk in lockstep reaches 257 tuples); one
  // branch more is 536,879,104, just past 2^29.
  const std::vector<const ByteDfa*> branches(8, &*made);
  for (const bool eager : {false, true}) {
    SCOPED_TRACE(eager);
    auto over = product_automaton(branches, ProductMode::Any, eager);
    ASSERT_FALSE(over.has_value());
    if (eager) {
      // The eager estimate is checked first.
      EXPECT_EQ(over.error().observed, std::optional<std::string>("product state estimate"));
      continue;
    }
    expect_product_limit(over.error(), "product work estimate", LimitKind::ProductEdges,
                         536'879'104, kMaxProductWorkBytes);
  }
  EXPECT_EQ(kMaxProductWorkBytes, 536'870'912u);
  // The size argument is clamped to 65,537, so ~0 gives the same 536,879,104 as 65,537; an
  // overflowing product saturates at the unsigned maximum.
  EXPECT_EQ(product_work_estimate(65'536, 256, 7), 469'762'048u);
  EXPECT_EQ(product_work_estimate(~std::uint64_t{0}, 256, 8), 536'879'104u);
  EXPECT_EQ(product_work_estimate(3, 256, ~std::uint64_t{0}), ~std::uint64_t{0});
  auto under = product_automaton(std::span(branches).first(7), ProductMode::Any, false);
  ASSERT_TRUE(under.has_value());
  // Seven equal branches walk in lockstep and give 257 states in the result.
  EXPECT_EQ(under->states.size(), 257u);
}

TEST(ProductAutomaton, ModesOnSmallLanguages) {
  const ByteDfa a = regex("a");
  const ByteDfa b = regex("b");
  {
    // Under Any, either "a" or "b" is accepted but not "ab".
    const ByteDfa* br[] = {&a, &b};
    auto any = product_automaton(br, ProductMode::Any, false);
    ASSERT_TRUE(any.has_value());
    auto dfa = from_graph_spec(std::move(*any));
    ASSERT_TRUE(dfa.has_value());
    EXPECT_TRUE(dfa->matches("a"));
    EXPECT_TRUE(dfa->matches("b"));
    EXPECT_FALSE(dfa->matches("ab"));
  }
  for (const ProductMode mode : {ProductMode::Single, ProductMode::Difference}) {
    // With two copies of one language, both Single and Difference give one non-accepting start
    // state with no transitions.
    const ByteDfa* br[] = {&a, &a};
    auto r = product_automaton(br, mode, false);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->states.size(), 1u);
    EXPECT_FALSE(r->states[0].accepting);
    EXPECT_TRUE(r->states[0].transitions.empty());
    EXPECT_EQ(r->start, 0u);
  }
  {
    // One branch under All is the branch itself, in breadth-first order by byte.
    const ByteDfa w = regex("ab|b[a-c]");
    const ByteDfa* br[] = {&w};
    auto r = product_automaton(br, ProductMode::All, false);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->states.size(), 4u);
    ASSERT_EQ(r->states[0].transitions.size(), 2u);
    EXPECT_EQ(r->states[0].transitions[0].byte, 'a');
    EXPECT_EQ(r->states[0].transitions[0].target, 1u);
    EXPECT_EQ(r->states[0].transitions[1].byte, 'b');
    EXPECT_EQ(r->states[0].transitions[1].target, 2u);
    // State 2, reached on 'b', carries 'a', 'b' and 'c' in byte order.
    ASSERT_EQ(r->states[2].transitions.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r->states[2].transitions[i].byte, 'a' + i);
    auto dfa = from_graph_spec(std::move(*r));
    ASSERT_TRUE(dfa.has_value());
    expect_dfa_invariants(*dfa);
  }
}

}  // namespace
}  // namespace velquarix
