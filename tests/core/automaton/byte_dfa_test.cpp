#include "core/automaton/byte_dfa.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "core/automaton/graph.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/utf8.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::expect_dfa_invariants;
using testing_support::expect_materialization_error;
using testing_support::trie_spec;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

ByteDfa build(GraphSpec spec) {
  auto dfa = from_graph_spec(std::move(spec));
  EXPECT_TRUE(dfa.has_value()) << (dfa ? "" : fmt_engine_error(dfa.error()));
  return std::move(*dfa);
}

TEST(ByteDfa, StepAndWalkAnswerTheDeadStateAndOutOfRangeIds) {
  const ByteDfa dfa = build(trie_spec({"ab"}));
  for (int b = 0; b < 256; ++b) EXPECT_FALSE(dfa.step(0, static_cast<std::uint8_t>(b)));
  // Empty input returns the given state whatever it is.
  EXPECT_EQ(dfa.walk(0, std::string_view{}), 0u);
  EXPECT_EQ(dfa.walk(1000, std::string_view{}), 1000u);
  EXPECT_FALSE(dfa.walk(1000, "a"));
  EXPECT_FALSE(dfa.step(static_cast<std::uint32_t>(dfa.state_count()), 'a'));
  const auto mid = dfa.walk(dfa.start(), "a");
  ASSERT_TRUE(mid.has_value());
  EXPECT_FALSE(dfa.is_accepting(*mid));
  EXPECT_TRUE(dfa.walk(dfa.start(), "ab").has_value());
  EXPECT_FALSE(dfa.walk(dfa.start(), "abb"));  // dead after the last byte
  EXPECT_FALSE(dfa.walk(dfa.start(), "ba"));   // dead at once
  const std::uint8_t raw[] = {'a', 'b'};
  EXPECT_TRUE(dfa.matches(std::span<const std::uint8_t>(raw)));
  // Queries beyond the tables answer as for the dead state.
  const auto beyond = static_cast<std::uint32_t>(dfa.state_count() + 5);
  EXPECT_FALSE(dfa.is_accepting(beyond));
  EXPECT_EQ(dfa.completion_count(beyond), 0u);
  EXPECT_TRUE(dfa.live_classes(beyond).empty());
  EXPECT_TRUE(dfa.row(beyond).empty());
}

TEST(ByteDfa, EmptyStringOnlyAndNothing) {
  GraphSpec empty_only;
  empty_only.states.push_back({true, {}});
  const ByteDfa eps = build(std::move(empty_only));
  EXPECT_EQ(eps.state_count(), 2u);
  EXPECT_EQ(eps.start(), 1u);
  EXPECT_TRUE(eps.row(1).empty());
  EXPECT_EQ(eps.completion_count(1), 1u);
  EXPECT_TRUE(eps.matches(""));
  EXPECT_FALSE(eps.matches("x"));
  EXPECT_FALSE(eps.walk(1, "x"));
  expect_dfa_invariants(eps);
}

TEST(ByteDfa, CompletionCountsSaturateOnCyclesAndMultiplyClassSizes) {
  // 0 -[0-9]-> 1 (accepting, no edges); 2 -[a]-> 3 (accepting, loops on 'z'); 4 -[b]-> 2;
  // 5 (accepting) -[0-9]-> 1.
  GraphSpec spec;
  spec.states.resize(6);
  for (std::uint8_t d = '0'; d <= '9'; ++d) {
    spec.states[0].transitions.push_back({d, 1});
    spec.states[5].transitions.push_back({d, 1});
  }
  spec.states[1].accepting = true;
  spec.states[2].transitions.push_back({'a', 3});
  spec.states[3].accepting = true;
  spec.states[3].transitions.push_back({'z', 3});
  spec.states[4].transitions.push_back({'b', 2});
  spec.states[5].accepting = true;
  const ByteDfa dfa = build(std::move(spec));
  expect_dfa_invariants(dfa);
  // Every input state is kept, so new id = input id + 1.
  ASSERT_EQ(dfa.state_count(), 7u);
  EXPECT_EQ(dfa.completion_count(1), 10u);         // ten one-digit strings
  EXPECT_EQ(dfa.completion_count(2), 1u);          // accepting, no edges
  EXPECT_EQ(dfa.completion_count(4), kSaturated);  // self-loop
  EXPECT_EQ(dfa.completion_count(3), kSaturated);  // reaches the loop
  EXPECT_EQ(dfa.completion_count(5), kSaturated);
  EXPECT_EQ(dfa.completion_count(6), 11u);  // accepts itself, plus ten digits
}

TEST(ByteDfa, FiniteCompletionCountsSaturateOnOverflow) {
  // A chain of nine states, each reading any byte into the next; the last accepts. From the
  // state k steps before the end, 256^k strings are accepted: 2^56 for k = 7, while 2^64 for
  // k = 8 saturates. Adding the empty string to an accepting 2^64 - 1 stays saturated too.
  AutomatonGraph g;
  GraphEdge any;
  for (std::uint32_t b = 0; b < 256; ++b) any.bytes.insert(b);
  for (std::uint32_t i = 0; i < 8; ++i) {
    any.target = i + 1;
    g.edges.push_back(any);
    g.states.push_back({i, 1, i == 0});
  }
  g.states.push_back({8, 0, true});
  auto dfa = from_graph(g);
  ASSERT_TRUE(dfa.has_value());
  expect_dfa_invariants(*dfa);
  ASSERT_EQ(dfa->class_count(), 1u);
  EXPECT_EQ(dfa->completion_count(9), 1u);
  EXPECT_EQ(dfa->completion_count(8), 256u);
  EXPECT_EQ(dfa->completion_count(2), std::uint64_t{1} << 56);
  EXPECT_EQ(dfa->completion_count(1), kSaturated);  // 256^8 + 1
}

TEST(ByteDfa, CompletionCountsRejectInconsistentRows) {
  const std::uint16_t sizes[] = {256};
  const std::uint8_t accepting[] = {0, 1};
  const std::uint32_t offsets[] = {0, 0, 1};
  {
    const ByteDfaEdge edges[] = {{0, 1}};  // a self-loop on state 1
    auto counts = compute_completion_counts(offsets, edges, accepting, sizes);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ((*counts)[1], kSaturated);
  }
  const ByteDfaEdge bad_target[] = {{0, 2}};
  auto a = compute_completion_counts(offsets, bad_target, accepting, sizes);
  ASSERT_FALSE(a.has_value());
  expect_materialization_error(a.error());
  const ByteDfaEdge bad_class[] = {{1, 1}};
  auto b = compute_completion_counts(offsets, bad_class, accepting, sizes);
  ASSERT_FALSE(b.has_value());
  const std::uint32_t short_offsets[] = {0, 0};
  const ByteDfaEdge one[] = {{0, 1}};
  auto c = compute_completion_counts(short_offsets, one, accepting, sizes);
  ASSERT_FALSE(c.has_value());
}

// The completion counts as first defined: a first-in first-out visit of the reversed edges from
// the states without edges (state 0 never queued), so that each state is counted after all its
// successors; states never visited keep 2^64 - 1, state 0 holds 0.
std::vector<std::uint64_t> topological_counts(std::span<const std::uint32_t> offsets,
                                              std::span<const ByteDfaEdge> edges,
                                              std::span<const std::uint8_t> accepting,
                                              std::span<const std::uint16_t> sizes) {
  const std::size_t n = accepting.size();
  std::vector<std::uint32_t> out_degree(n);
  std::vector<std::vector<std::uint32_t>> sources(n);
  for (std::size_t s = 0; s < n; ++s) {
    out_degree[s] = offsets[s + 1] - offsets[s];
    for (std::uint32_t i = offsets[s]; i < offsets[s + 1]; ++i) {
      sources[edges[i].target].push_back(static_cast<std::uint32_t>(s));
    }
  }
  std::vector<std::uint32_t> order;
  for (std::size_t s = 1; s < n; ++s) {
    if (out_degree[s] == 0) order.push_back(static_cast<std::uint32_t>(s));
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    for (const std::uint32_t pred : sources[order[head]]) {
      if (--out_degree[pred] == 0 && pred != 0) order.push_back(pred);
    }
  }
  std::vector<std::uint64_t> counts(n, kSaturated);
  counts[0] = 0;
  for (const std::uint32_t s : order) {
    std::uint64_t total = accepting[s] != 0 ? 1 : 0;
    for (std::uint32_t i = offsets[s]; i < offsets[s + 1]; ++i) {
      total = saturating_add(
          total, saturating_mul(std::uint64_t{sizes[edges[i].class_id]}, counts[edges[i].target]));
    }
    counts[s] = total;
  }
  return counts;
}

// Random rows against the topological reference: long chains of wide classes that saturate
// without a cycle, back edges and self-loops, edges into state 0 and a row on state 0 (which the
// reference never counts), empty classes, and 1 to 256 classes.
TEST(ByteDfa, CompletionCountsAgreeWithTheTopologicalVisit) {
  std::mt19937 rng(1601);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 400;
#else
  constexpr int kRounds = 2000;
#endif
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t n = 1 + rng() % 40;
    const std::uint32_t k = rng() % 4 == 0 ? 256 : 1 + rng() % 6;
    std::vector<std::uint16_t> sizes(k);
    for (auto& size : sizes)
      size = static_cast<std::uint16_t>(rng() % 5 == 0 ? 0 : 1 + rng() % 256);
    // How edges pick targets: only forward (finite, often saturating), mostly forward with some
    // anywhere, or anywhere.
    const std::uint32_t mode = rng() % 3;
    const std::uint32_t back_per_mille = mode == 0 ? 0 : mode == 1 ? rng() % 60 : 1000;
    const bool into_dead = rng() % 4 == 0;
    std::vector<std::uint8_t> accepting(n);
    std::vector<std::uint32_t> offsets{0};
    std::vector<ByteDfaEdge> edges;
    for (std::uint32_t s = 0; s < n; ++s) {
      accepting[s] = s > 0 && rng() % 3 == 0 ? 1 : 0;
      const bool row_on_dead = s == 0 && rng() % 5 == 0;
      if (s > 0 || row_on_dead) {
        const std::uint32_t width = rng() % 4;
        for (std::uint32_t i = 0; i < width; ++i) {
          std::uint32_t target;
          if (into_dead && rng() % 20 == 0) {
            target = 0;
          } else if (s + 1 < n && rng() % 1000 >= back_per_mille) {
            target = s + 1 + rng() % std::min<std::uint32_t>(n - s - 1, 4);
          } else {
            target = 1 + rng() % (n > 1 ? n - 1 : 1);
            if (target >= n) target = 0;
          }
          edges.push_back({static_cast<std::uint16_t>(rng() % k), target});
        }
      }
      offsets.push_back(static_cast<std::uint32_t>(edges.size()));
    }
    auto got = compute_completion_counts(offsets, edges, accepting, sizes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, topological_counts(offsets, edges, accepting, sizes));
  }
}

TEST(ByteDfa, CodePointProbesOnEAcute) {
  // "é" is U+00E9, the bytes C3 A9.
  const ByteDfa dfa = build(trie_spec({"\xC3\xA9"}));
  const std::uint32_t start = dfa.start();
  const std::uint32_t after_lead = *dfa.walk(start, "\xC3");
  struct Case {
    std::uint32_t state;
    std::uint32_t lo;
    std::uint32_t hi;
    std::uint8_t want;
    std::string_view why;
  };
  const Case cases[] = {
      {start, 0xE9, 0xE9, 1, "exactly the code point"},
      {start, 0x80, 0x7FF, 1, "the whole two-byte block"},
      {start, 0xC0, 0xFF, 1, "lead byte C3 on both sides"},
      {start, 0xEA, 0x7FF, 0, "just above"},
      {start, 0x80, 0xE8, 0, "just below"},
      {start, 0x00, 0x7F, 0, "ASCII"},
      {start, 0x800, 0xD7FF, 0, "three-byte block"},
      {start, 0x10000, 0x10FFFF, 0, "four-byte block"},
      {start, 0x7F, 0x80, 2, "encodings of different lengths"},
      {start, 0xD800, 0xD800, 2, "surrogate low end"},
      {start, 0x800, 0xDFFF, 2, "surrogate high end"},
      {start, 0xE000, 0xDFFF, 0, "empty interval"},
      {start, 0x10000, 0x110000, 0, "above U+10FFFF"},
      {0, 0xE9, 0xE9, 0, "dead state"},
      {1000, 0xE9, 0xE9, 0, "state beyond the count"},
      {after_lead, 0x29, 0x29, 0, "mid-sequence state reads no ASCII code point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(dfa.any_code_point_live(c.state, c.lo, c.hi), c.want);
  }
}

TEST(ByteDfa, LiveByteScanSkipsJsonWhitespaceAndConsumesTheRange) {
  // From the start only whitespace continues; after it, "x" and whitespace.
  GraphSpec spec;
  spec.states.resize(3);
  for (const std::uint8_t ws : {0x20, 0x09, 0x0A, 0x0D}) {
    spec.states[0].transitions.push_back({ws, 1});
    spec.states[1].transitions.push_back({ws, 2});
  }
  spec.states[1].transitions.push_back({'x', 2});
  spec.states[2].accepting = true;
  const ByteDfa dfa = build(std::move(spec));
  expect_dfa_invariants(dfa);

  ByteRange whole;
  EXPECT_FALSE(dfa.any_live_byte_in_range(whole, dfa.start()));
  EXPECT_TRUE(whole.exhausted);

  const std::uint32_t mid = *dfa.walk(dfa.start(), " ");
  ByteRange range;
  EXPECT_TRUE(dfa.any_live_byte_in_range(range, mid));
  EXPECT_FALSE(range.exhausted);
  EXPECT_EQ(range.next, 'x' + 1);  // stopped just after the byte found
  EXPECT_FALSE(dfa.any_live_byte_in_range(range, mid));
  EXPECT_TRUE(range.exhausted);

  ByteRange below{0x00, 'w'};
  EXPECT_FALSE(dfa.any_live_byte_in_range(below, mid));
  ByteRange last_only{'x', 'x'};
  EXPECT_TRUE(dfa.any_live_byte_in_range(last_only, mid));
  EXPECT_TRUE(last_only.exhausted);
  ByteRange beyond;
  EXPECT_FALSE(dfa.any_live_byte_in_range(beyond, 99));
}

// The tables of the "a" automaton, as a builder other than the graph road would hand them over.
ByteDfaTables single_a_tables() {
  ByteDfaTables t;
  for (int b = 0; b < 256; ++b) t.class_map[b] = b < 'a' ? 0 : (b == 'a' ? 1 : 2);
  t.row_offsets = {0, 0, 1, 1};
  t.edges = {{1, 2}};
  t.accepting = {0, 0, 1};
  t.start = 1;
  return t;
}

TEST(ByteDfa, FromTablesDerivesMembersLiveSetsAndCounts) {
  auto dfa = ByteDfa::from_tables(single_a_tables());
  ASSERT_TRUE(dfa.has_value());
  EXPECT_EQ(dfa->class_count(), 3u);
  EXPECT_EQ(dfa->class_members(1).size(), 1u);
  EXPECT_EQ(dfa->class_members(0).size(), 97u);
  EXPECT_EQ(dfa->class_members(2).size(), 158u);
  EXPECT_TRUE(dfa->class_members(3).empty());
  EXPECT_TRUE(dfa->live_classes(1).contains(1));
  EXPECT_EQ(dfa->live_classes(1).count(), 1u);
  EXPECT_EQ(dfa->completion_count(1), 1u);
  EXPECT_TRUE(dfa->matches("a"));
  EXPECT_FALSE(dfa->matches("b"));
}

TEST(ByteDfa, FromTablesRefusesBrokenTables) {
  struct Case {
    void (*mutate)(ByteDfaTables&);
    std::string_view why;
  };
  const Case cases[] = {
      {[](ByteDfaTables& t) { t.class_map[0] = 1; }, "class 0 must hold byte 0"},
      {[](ByteDfaTables& t) { t.class_map['a'] = 2; }, "class 2 met before class 1"},
      {[](ByteDfaTables& t) { t.edges[0].target = 0; }, "edge to the dead state"},
      {[](ByteDfaTables& t) { t.edges[0].target = 3; }, "target beyond the count"},
      {[](ByteDfaTables& t) { t.edges[0].class_id = 3; }, "class beyond the count"},
      {[](ByteDfaTables& t) { t.accepting[0] = 1; }, "accepting dead state"},
      {[](ByteDfaTables& t) {
         t.row_offsets = {0, 1, 1, 1};
       },
       "edge on the dead state"},
      {[](ByteDfaTables& t) {
         t.row_offsets = {0, 0, 1};
       },
       "offsets shorter than the states"},
      {[](ByteDfaTables& t) {
         t.row_offsets = {0, 0, 2, 1};
       },
       "offsets decrease"},
      {[](ByteDfaTables& t) {
         t.row_offsets = {0, 0, 1, 2};
       },
       "offsets pass the edges"},
      {[](ByteDfaTables& t) { t.start = 3; }, "start beyond the count"},
      {[](ByteDfaTables& t) { t.accepting.clear(); }, "no states"},
      {[](ByteDfaTables& t) {
         t.edges = {{1, 2}, {1, 2}};
         t.row_offsets = {0, 0, 2, 2};
       },
       "a class twice in one row"},
      {[](ByteDfaTables& t) {
         t.accepting.assign(65'538, 0);
         t.row_offsets.assign(65'539, 0);
         t.edges.clear();
         t.start = 0;
       },
       "65,537 states besides the dead one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ByteDfaTables t = single_a_tables();
    c.mutate(t);
    auto dfa = ByteDfa::from_tables(std::move(t));
    ASSERT_FALSE(dfa.has_value());
    expect_materialization_error(dfa.error());
  }
}

// Random tables, some broken by one edit of an edge, against the row conditions written out one
// by one: every class below the count and above the previous one of its row, every target in
// 1..n-1. Accepted tables also get live sets equal to their rows' classes. Class counts of 1..64
// and beyond (live sets of one word and of four).
TEST(ByteDfa, FromTablesRowChecksAgreeWithTheConditions) {
  std::mt19937 rng(2718);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 600;
#else
  constexpr int kRounds = 3000;
#endif
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t k = rng() % 3 == 0 ? 256 : 1 + rng() % 80;
    ByteDfaTables t;
    for (std::uint32_t b = 0; b < 256; ++b) {
      t.class_map[b] = static_cast<std::uint16_t>(b < k ? b : rng() % k);
    }
    const std::uint32_t n = 1 + rng() % 12;
    t.row_offsets.push_back(0);
    t.row_offsets.push_back(0);
    t.accepting.assign(n, 0);
    for (std::uint32_t s = 1; s < n; ++s) {
      t.accepting[s] = rng() % 3 == 0 ? 7 : 0;  // any non-zero flag accepts
      for (std::uint32_t c = 0; c < k; ++c) {
        if (rng() % 8 == 0) {
          t.edges.push_back(
              {static_cast<std::uint16_t>(c), static_cast<std::uint32_t>(1 + rng() % (n - 1))});
        }
      }
      t.row_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
    }
    if (!t.edges.empty() && rng() % 2 == 0) {
      ByteDfaEdge& e = t.edges[rng() % t.edges.size()];
      switch (rng() % 5) {
        case 0:
          e.target = 0;
          break;
        case 1:
          e.target = n + rng() % 3;
          break;
        case 2:
          e.target = 0xFFFFFFFFu - rng() % 3;
          break;
        case 3:
          e.class_id = static_cast<std::uint16_t>(k + rng() % 300);
          break;
        default:
          e.class_id = static_cast<std::uint16_t>(rng() % k);
          break;  // may repeat or descend
      }
    }
    bool valid = true;
    for (std::uint32_t s = 1; s < n; ++s) {
      int previous = -1;
      for (std::uint32_t i = t.row_offsets[s]; i < t.row_offsets[s + 1]; ++i) {
        const ByteDfaEdge& e = t.edges[i];
        valid = valid && static_cast<int>(e.class_id) > previous && e.class_id < k &&
                e.target >= 1 && e.target < n;
        previous = e.class_id;
      }
    }
    const ByteDfaTables copy = t;
    auto dfa = ByteDfa::from_tables(std::move(t));
    ASSERT_EQ(dfa.has_value(), valid);
    if (!dfa) {
      expect_materialization_error(dfa.error());
      continue;
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      ByteSet want;
      for (std::uint32_t i = copy.row_offsets[s]; i < copy.row_offsets[s + 1]; ++i) {
        want.insert(copy.edges[i].class_id);
      }
      EXPECT_EQ(dfa->live_classes(s), want) << "state " << s;
      EXPECT_EQ(dfa->is_accepting(s), copy.accepting[s] != 0);
    }
  }
}

// The code-point probe against its definition: some code point of the interval, encoded in
// UTF-8, walks from the state without dying. Random automata read a pool of lead, continuation
// and ASCII bytes; the reference enumerates every code point whose encoding uses pool bytes only
// (no other code point can be read from any state) and tests them one by one.
TEST(ByteDfa, CodePointProbeAgreesWithOneByOneWalks) {
  const std::vector<std::uint8_t> pool = {0x00, 0x41, 0x7F, 0xC2, 0xC3, 0xDF, 0xE0,
                                          0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4,
                                          0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA9, 0xBF};
  struct Encoded {
    std::uint32_t cp;
    std::string bytes;
  };
  std::vector<Encoded> candidates;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::uint8_t buf[4];
    const std::size_t len = encode_utf8(cp, buf);
    bool in_pool = true;
    for (std::size_t i = 0; i < len && in_pool; ++i) {
      in_pool = std::find(pool.begin(), pool.end(), buf[i]) != pool.end();
    }
    if (in_pool) candidates.push_back({cp, std::string(reinterpret_cast<char*>(buf), len)});
  }
  // The blocks that callers ask about, never crossing a length boundary or the surrogates.
  const std::uint32_t blocks[][2] = {
      {0x0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};

  std::mt19937 rng(424242);
  int answered_yes = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    GraphSpec spec;
    const auto n = std::uniform_int_distribution<std::uint32_t>(2, 7)(rng);
    spec.states.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      spec.states[s].accepting = rng() % 3 == 0;
      for (const std::uint8_t b : pool) {
        if (rng() % 3 != 0) continue;
        spec.states[s].transitions.push_back(
            {b, std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng)});
      }
    }
    spec.states[n - 1].accepting = true;
    auto built = from_graph_spec(std::move(spec));
    ASSERT_TRUE(built.has_value());
    const ByteDfa& dfa = *built;
    for (int q = 0; q < 60; ++q) {
      const auto& block = blocks[rng() % 5];
      // Ends either anywhere in the block or next to a candidate, to hit the tight edges.
      const auto pick = [&]() -> std::uint32_t {
        if (rng() % 2 == 0) {
          return std::uniform_int_distribution<std::uint32_t>(block[0], block[1])(rng);
        }
        const std::uint32_t cp = candidates[rng() % candidates.size()].cp;
        const std::uint32_t nudged = cp + (rng() % 3) - 1;
        return std::clamp(nudged, block[0], block[1]);
      };
      std::uint32_t lo = pick();
      std::uint32_t hi = pick();
      if (lo > hi) std::swap(lo, hi);
      const auto state = static_cast<std::uint32_t>(rng() % dfa.state_count());
      bool want = false;
      for (const Encoded& e : candidates) {
        if (e.cp >= lo && e.cp <= hi && dfa.walk(state, e.bytes).has_value()) {
          want = state != 0;
          break;
        }
      }
      answered_yes += want ? 1 : 0;
      ASSERT_EQ(dfa.any_code_point_live(state, lo, hi), want ? 1 : 0)
          << std::hex << "state " << state << " lo " << lo << " hi " << hi;
    }
  }
  EXPECT_GT(answered_yes, 100);  // the comparison exercised both answers
}

// The live-byte scan against its definition, over random ranges of random automata.
TEST(ByteDfa, LiveByteScanAgreesWithOneByOneSteps) {
  std::mt19937 rng(99);
  for (int round = 0; round < 100; ++round) {
    GraphSpec spec;
    const auto n = std::uniform_int_distribution<std::uint32_t>(2, 5)(rng);
    spec.states.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      spec.states[s].accepting = rng() % 2 == 0;
      for (const std::uint8_t b : {0x00, 0x09, 0x0A, 0x0D, 0x20, 0x21, 0x7E, 0xFF}) {
        if (rng() % 2 == 0) {
          spec.states[s].transitions.push_back(
              {b, std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng)});
        }
      }
    }
    auto built = from_graph_spec(std::move(spec));
    ASSERT_TRUE(built.has_value());
    for (std::uint32_t state = 0; state < built->state_count() + 1; ++state) {
      auto lo = static_cast<std::uint8_t>(rng() % 256);
      auto hi = static_cast<std::uint8_t>(rng() % 256);
      if (lo > hi) std::swap(lo, hi);
      int first = -1;
      for (int b = lo; b <= hi && first < 0; ++b) {
        const bool ws = b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20;
        if (!ws && built->step(state, static_cast<std::uint8_t>(b)).has_value()) first = b;
      }
      ByteRange range{lo, hi};
      EXPECT_EQ(built->any_live_byte_in_range(range, state), first >= 0);
      if (first >= 0 && first < hi) {
        EXPECT_FALSE(range.exhausted);
        EXPECT_EQ(range.next, first + 1);
      } else {
        EXPECT_TRUE(range.exhausted);
      }
    }
  }
}

// from_tables derives its counts by a walk of its own; compute_completion_counts (reverse edges,
// sinks first) is the reference. Random tables with self-loops, cycles, chains long enough to
// saturate and states that reach no acceptance; the live sets are checked against the rows.
TEST(ByteDfa, FromTablesCountsAgreeWithTheReference) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kTables = 300;
#else
  constexpr int kTables = 3000;
#endif
  std::mt19937 rng(2026);
  for (int round = 0; round < kTables; ++round) {
    ByteDfaTables t;
    // Classes: cut the bytes into intervals, or (every other round) scatter them, a new class
    // now and then and otherwise one met before, so class ids still rise with their smallest
    // byte.
    const std::uint32_t cuts = rng() % 6;
    std::uint16_t c = 0;
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (round % 2 == 1 && b > 0) c = static_cast<std::uint16_t>(rng() % (c + 1u));
      t.class_map[b] = c;
      if (b < 255 && rng() % 256 < cuts) {
        c = static_cast<std::uint16_t>(
            *std::max_element(t.class_map.begin(), t.class_map.begin() + b + 1) + 1);
      }
    }
    const std::uint32_t classes = *std::max_element(t.class_map.begin(), t.class_map.end()) + 1u;
    std::vector<std::uint16_t> sizes(classes, 0);
    for (const std::uint16_t k : t.class_map) ++sizes[k];
    const std::uint32_t n = 2 + rng() % 40;
    const std::uint32_t back_edges = rng() % 4;  // 0: acyclic, else cycles now and then
    t.accepting.assign(n, 0);
    t.row_offsets.push_back(0);
    t.row_offsets.push_back(0);
    for (std::uint32_t s = 1; s < n; ++s) {
      t.accepting[s] = rng() % 3 == 0 ? 1 : 0;
      for (std::uint16_t k = 0; k < classes; ++k) {
        if (rng() % 2 == 0) continue;
        std::uint32_t target = 0;
        if (back_edges != 0 && rng() % 16 < back_edges) {
          target = 1 + rng() % s;  // at or before s: a self-loop or a cycle
        } else if (s + 1 < n) {
          target = s + 1 + rng() % (n - s - 1);
        } else {
          continue;
        }
        t.edges.push_back(ByteDfaEdge{k, target});
      }
      t.row_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
    }
    t.start = 1;
    const ByteDfaTables copy = t;
    auto dfa = ByteDfa::from_tables(std::move(t));
    ASSERT_TRUE(dfa.has_value());
    auto reference = compute_completion_counts(copy.row_offsets, copy.edges, copy.accepting, sizes);
    ASSERT_TRUE(reference.has_value());
    for (std::uint32_t k = 0; k < classes; ++k) {
      std::vector<std::uint8_t> members;
      for (std::uint32_t b = 0; b < 256; ++b) {
        if (copy.class_map[b] == k) members.push_back(static_cast<std::uint8_t>(b));
      }
      EXPECT_TRUE(std::ranges::equal(dfa->class_members(k), members)) << "class " << k;
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      SCOPED_TRACE("round " + std::to_string(round) + " state " + std::to_string(s));
      EXPECT_EQ(dfa->completion_count(s), (*reference)[s]);
      ByteSet live;
      for (const ByteDfaEdge& e : dfa->row(s)) live.insert(e.class_id);
      EXPECT_EQ(dfa->live_classes(s), live);
    }
  }
}

}  // namespace
}  // namespace velquarix
