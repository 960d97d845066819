// Random small graphs against a direct simulation of the graph itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>

#include "core/automaton/graph.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"

namespace velquarix {
namespace {

using testing_support::expect_dfa_invariants;

// Accepts `w` by following the GraphSpec's transitions (deterministic by construction).
bool simulate(const GraphSpec& spec, std::string_view w) {
  std::uint32_t s = spec.start;
  for (const char ch : w) {
    bool moved = false;
    for (const SpecTransition& t : spec.states[s].transitions) {
      if (t.byte == static_cast<std::uint8_t>(ch)) {
        s = t.target;
        moved = true;
        break;
      }
    }
    if (!moved) return false;
  }
  return spec.states[s].accepting;
}

constexpr std::uint64_t kInfinite = std::numeric_limits<std::uint64_t>::max();

// Number of accepted strings from the start, kInfinite when a cycle lies on an accepting path.
std::uint64_t count_accepted(const GraphSpec& spec) {
  const std::size_t n = spec.states.size();
  std::vector<bool> live(n, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) continue;
      bool reaches = spec.states[s].accepting;
      for (const SpecTransition& t : spec.states[s].transitions)
        reaches = reaches || live[t.target];
      if (reaches) live[s] = changed = true;
    }
  }
  std::vector<int> colour(n, 0);  // 0 new, 1 on the stack, 2 done
  std::vector<std::uint64_t> memo(n, 0);
  std::function<std::uint64_t(std::uint32_t)> count = [&](std::uint32_t s) -> std::uint64_t {
    if (!live[s]) return 0;
    if (colour[s] == 1) return kInfinite;
    if (colour[s] == 2) return memo[s];
    colour[s] = 1;
    std::uint64_t total = spec.states[s].accepting ? 1 : 0;
    for (const SpecTransition& t : spec.states[s].transitions) {
      const std::uint64_t c = count(t.target);
      total = (c == kInfinite || total == kInfinite) ? kInfinite : total + c;
    }
    colour[s] = 2;
    memo[s] = total;
    return total;
  };
  return count(spec.start);
}

GraphSpec random_spec(std::mt19937& rng, const std::string& alphabet, bool forward_only) {
  std::uniform_int_distribution<int> size(1, 7);
  const int n = size(rng);
  GraphSpec spec;
  spec.states.resize(n);
  spec.start = std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  for (int s = 0; s < n; ++s) {
    spec.states[s].accepting = rng() % 3 == 0;
    for (const char ch : alphabet) {
      if (rng() % 2 == 0) continue;
      const int lo = forward_only ? s + 1 : 0;
      if (lo >= n) continue;
      const auto target = std::uniform_int_distribution<std::uint32_t>(lo, n - 1)(rng);
      spec.states[s].transitions.push_back({static_cast<std::uint8_t>(ch), target});
    }
  }
  return spec;
}

// Every string over `alphabet` up to length `max_len`.
void for_each_string(const std::string& alphabet, std::size_t max_len,
                     const std::function<void(const std::string&)>& f) {
  std::string w;
  std::function<void()> rec = [&] {
    f(w);
    if (w.size() == max_len) return;
    for (const char ch : alphabet) {
      w.push_back(ch);
      rec();
      w.pop_back();
    }
  };
  rec();
}

TEST(FromGraphProperty, MatchesTheGraphSimulation) {
  std::mt19937 rng(20240611);
  // Letters, the byte extremes and a byte that no graph uses (probing the rest class).
  const std::string pool = std::string("abcz\x00\xff", 6);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string alphabet;
    for (const char ch : pool) {
      if (rng() % 2 == 0) alphabet.push_back(ch);
    }
    if (alphabet.empty()) alphabet.push_back('a');
    const bool forward_only = round % 2 == 0;
    GraphSpec spec = random_spec(rng, alphabet, forward_only);
    const GraphSpec copy = spec;
    auto dfa = from_graph_spec(std::move(spec));
    ASSERT_TRUE(dfa.has_value()) << fmt_engine_error(dfa.error());
    expect_dfa_invariants(*dfa);
    if (HasFailure()) return;

    const std::string probe = alphabet + "q";
    for_each_string(probe, 5, [&](const std::string& w) {
      ASSERT_EQ(dfa->matches(w), simulate(copy, w)) << "input of length " << w.size();
    });
    EXPECT_EQ(dfa->completion_count(dfa->start()), count_accepted(copy));
  }
}

// Follows the edge holding each byte in an edge-list graph whose edges carry several bytes.
bool simulate_graph(const AutomatonGraph& g, std::string_view w) {
  std::uint32_t s = g.start;
  for (const char ch : w) {
    const GraphState& state = g.states[s];
    bool moved = false;
    for (std::uint32_t i = state.first_edge; i < state.first_edge + state.edge_count; ++i) {
      if (g.edges[i].bytes.contains(static_cast<std::uint8_t>(ch))) {
        s = g.edges[i].target;
        moved = true;
        break;
      }
    }
    if (!moved) return false;
  }
  return g.states[s].accepting;
}

// Accepted strings from the start of an edge-list graph: each edge counts once per byte it reads;
// kInfinite when a cycle lies on an accepting path.
std::uint64_t count_graph(const AutomatonGraph& g) {
  const std::size_t n = g.states.size();
  const auto edges_of = [&](std::size_t s) {
    return std::span(g.edges).subspan(g.states[s].first_edge, g.states[s].edge_count);
  };
  std::vector<bool> live(n, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) continue;
      bool reaches = g.states[s].accepting;
      for (const GraphEdge& e : edges_of(s)) reaches = reaches || live[e.target];
      if (reaches) live[s] = changed = true;
    }
  }
  std::vector<int> colour(n, 0);
  std::vector<std::uint64_t> memo(n, 0);
  std::function<std::uint64_t(std::uint32_t)> count = [&](std::uint32_t s) -> std::uint64_t {
    if (!live[s]) return 0;
    if (colour[s] == 1) return kInfinite;
    if (colour[s] == 2) return memo[s];
    colour[s] = 1;
    std::uint64_t total = g.states[s].accepting ? 1 : 0;
    for (const GraphEdge& e : edges_of(s)) {
      const std::uint64_t c = count(e.target);
      // Small graphs: no finite product or sum comes near 2^64.
      total = (c == kInfinite || total == kInfinite) ? kInfinite : total + e.bytes.count() * c;
    }
    colour[s] = 2;
    memo[s] = total;
    return total;
  };
  return count(g.start);
}

TEST(FromGraphProperty, MultiByteEdgesMatchTheGraphSimulation) {
  std::mt19937 rng(7);
  // Few distinct bytes, so that classes of several bytes form and split.
  const std::string universe = std::string(
      "\x00\x01\x02"
      "abc\xfe\xff",
      8);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto n = std::uniform_int_distribution<std::uint32_t>(1, 6)(rng);
    AutomatonGraph g;
    g.start = std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
    for (std::uint32_t s = 0; s < n; ++s) {
      // Deal some bytes of the universe out to up to three disjoint, non-empty edges.
      const auto edge_count = std::uniform_int_distribution<std::uint32_t>(0, 3)(rng);
      std::vector<GraphEdge> edges(edge_count);
      for (const char ch : universe) {
        const auto pick = std::uniform_int_distribution<std::uint32_t>(0, edge_count)(rng);
        if (pick < edge_count) edges[pick].bytes.insert(static_cast<std::uint8_t>(ch));
      }
      const auto first = static_cast<std::uint32_t>(g.edges.size());
      for (GraphEdge& edge : edges) {
        if (edge.bytes.empty()) continue;
        edge.target = std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
        g.edges.push_back(edge);
      }
      g.states.push_back(
          {first, static_cast<std::uint32_t>(g.edges.size()) - first, rng() % 3 == 0});
    }
    auto dfa = from_graph(g);
    ASSERT_TRUE(dfa.has_value()) << fmt_engine_error(dfa.error());
    expect_dfa_invariants(*dfa);
    if (HasFailure()) return;
    for_each_string(universe + "q", 4, [&](const std::string& w) {
      ASSERT_EQ(dfa->matches(w), simulate_graph(g, w)) << "input of length " << w.size();
    });
    EXPECT_EQ(dfa->completion_count(dfa->start()), count_graph(g));
  }
}

// The tables from_graph must produce, computed the slow way: the dense (kept states + 1) x 256
// matrix over new ids, classes found by comparing whole columns, rows read at each class's
// smallest byte.
struct ReferenceTables {
  std::array<std::uint16_t, 256> class_map{};
  std::vector<std::uint32_t> row_offsets;
  std::vector<ByteDfaEdge> edges;
  std::vector<std::uint8_t> accepting;
  std::uint32_t start = 0;
};

ReferenceTables dense_reference(const AutomatonGraph& g) {
  const std::size_t h = g.states.size();
  std::vector<bool> live(h, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < h; ++s) {
      if (live[s]) continue;
      bool reaches = g.states[s].accepting;
      for (std::uint32_t i = 0; i < g.states[s].edge_count; ++i) {
        reaches = reaches || live[g.edges[g.states[s].first_edge + i].target];
      }
      if (reaches) live[s] = changed = true;
    }
  }
  std::vector<std::uint32_t> new_id(h, 0);
  std::uint32_t r = 1;
  for (std::size_t s = 0; s < h; ++s) {
    if (live[s]) new_id[s] = r++;
  }
  std::vector<std::array<std::uint32_t, 256>> matrix(r);
  for (auto& row : matrix) row.fill(0);
  ReferenceTables out;
  out.accepting.assign(r, 0);
  for (std::size_t s = 0; s < h; ++s) {
    if (new_id[s] == 0) continue;
    out.accepting[new_id[s]] = g.states[s].accepting ? 1 : 0;
    for (std::uint32_t i = 0; i < g.states[s].edge_count; ++i) {
      const GraphEdge& e = g.edges[g.states[s].first_edge + i];
      for (std::uint32_t b = 0; b < 256; ++b) {
        if (e.bytes.contains(b)) matrix[new_id[s]][b] = new_id[e.target];
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> signatures;
  std::vector<std::uint8_t> representative;
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::vector<std::uint32_t> column(r);
    for (std::uint32_t s = 0; s < r; ++s) column[s] = matrix[s][b];
    const auto it = std::find(signatures.begin(), signatures.end(), column);
    if (it == signatures.end()) {
      out.class_map[b] = static_cast<std::uint16_t>(signatures.size());
      signatures.push_back(column);
      representative.push_back(static_cast<std::uint8_t>(b));
    } else {
      out.class_map[b] = static_cast<std::uint16_t>(it - signatures.begin());
    }
  }
  for (std::uint32_t s = 0; s < r; ++s) {
    out.row_offsets.push_back(static_cast<std::uint32_t>(out.edges.size()));
    for (std::size_t c = 0; c < representative.size(); ++c) {
      const std::uint32_t t = matrix[s][representative[c]];
      if (t != 0) out.edges.push_back({static_cast<std::uint16_t>(c), t});
    }
  }
  out.row_offsets.push_back(static_cast<std::uint32_t>(out.edges.size()));
  out.start = new_id[g.start];
  return out;
}

// Random graphs whose edges read runs of bytes and scattered bytes, several edges of a state often
// sharing a target, against the dense reference: the tables must be equal, not just the language.
TEST(FromGraphProperty, EqualsTheDenseMatrixReference) {
  std::mt19937 rng(41);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto n = std::uniform_int_distribution<std::uint32_t>(1, 12)(rng);
    const bool single_bytes = round % 3 == 0;
    AutomatonGraph g;
    g.start = std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
    for (std::uint32_t s = 0; s < n; ++s) {
      const auto edge_count = std::uniform_int_distribution<std::uint32_t>(0, 6)(rng);
      // A few targets per state, so that edges often share one.
      const auto targets = std::uniform_int_distribution<std::uint32_t>(1, 3)(rng);
      std::vector<std::uint32_t> target_pool;
      for (std::uint32_t t = 0; t < targets; ++t) {
        target_pool.push_back(std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng));
      }
      ByteSet taken;
      const auto first = static_cast<std::uint32_t>(g.edges.size());
      for (std::uint32_t i = 0; i < edge_count; ++i) {
        GraphEdge edge;
        if (single_bytes) {
          edge.bytes.insert(std::uniform_int_distribution<std::uint32_t>(0, 255)(rng));
        } else {
          // A run of bytes and a few scattered ones, away from the bytes already taken.
          const auto lo = std::uniform_int_distribution<std::uint32_t>(0, 255)(rng);
          const auto len = std::uniform_int_distribution<std::uint32_t>(1, 40)(rng);
          for (std::uint32_t b = lo; b < std::min<std::uint32_t>(256, lo + len); ++b) {
            edge.bytes.insert(b);
          }
          for (int k = 0; k < 3; ++k) {
            edge.bytes.insert(std::uniform_int_distribution<std::uint32_t>(0, 255)(rng));
          }
        }
        for (std::uint32_t w = 0; w < 4; ++w) {
          edge.bytes.words[w] &= ~taken.words[w];
          taken.words[w] |= edge.bytes.words[w];
        }
        if (edge.bytes.empty()) continue;
        edge.target = target_pool[rng() % target_pool.size()];
        g.edges.push_back(edge);
      }
      g.states.push_back(
          {first, static_cast<std::uint32_t>(g.edges.size()) - first, rng() % 3 == 0});
    }
    auto dfa = from_graph(g);
    ASSERT_TRUE(dfa.has_value()) << fmt_engine_error(dfa.error());
    const ReferenceTables want = dense_reference(g);
    EXPECT_EQ(dfa->class_map(), want.class_map);
    EXPECT_TRUE(std::ranges::equal(dfa->row_offsets(), want.row_offsets));
    EXPECT_TRUE(std::ranges::equal(dfa->edges(), want.edges));
    ASSERT_EQ(dfa->state_count(), want.accepting.size());
    for (std::uint32_t s = 0; s < want.accepting.size(); ++s) {
      EXPECT_EQ(dfa->is_accepting(s), want.accepting[s] != 0);
    }
    EXPECT_EQ(dfa->start(), want.start);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Class graphs as the builders write them (disjoint classes that need not cover every byte,
// rows by ascending class, states that cannot accept, classes with equal columns), read straight
// into a ByteDfa, against create and from_graph on the same class graph: the very same automaton.
// Class graphs in another form are left to create.
TEST(FromClassGraphProperty, EqualsCreateThenFromGraph) {
  std::mt19937 rng(4242);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 150;
#else
  constexpr int kRounds = 600;
#endif
  for (int round = 0; round < kRounds; ++round) {
    // A random partition of a random subset of the bytes into classes.
    const std::uint32_t class_count = 1 + rng() % 12;
    std::vector<ByteSet> classes(class_count);
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (rng() % 4 == 0) continue;  // in no class
      classes[rng() % class_count].insert(b);
    }
    std::erase_if(classes, [](const ByteSet& c) { return c.empty(); });
    if (classes.empty()) continue;
    ClassGraphSpec spec;
    spec.class_bytes = classes;
    const std::uint32_t n = 1 + rng() % 24;
    spec.row_offsets.push_back(0);
    for (std::uint32_t s = 0; s < n; ++s) {
      spec.accepting.push_back(rng() % 4 == 0 ? 1 : 0);
      for (std::uint16_t c = 0; c < classes.size(); ++c) {
        // Few targets, so columns often coincide.
        if (rng() % 3 != 0) continue;
        const auto target =
            static_cast<std::uint32_t>(rng() % 2 == 0 ? rng() % n : rng() % std::min(n, 3u));
        spec.transitions.push_back({c, target});
      }
      spec.row_offsets.push_back(static_cast<std::uint32_t>(spec.transitions.size()));
    }
    spec.start = rng() % n;
    SCOPED_TRACE(round);
    auto admitted = admit_class_graph(spec);
    ASSERT_TRUE(admitted.has_value());
    ASSERT_TRUE(*admitted);
    auto direct = from_class_graph(spec);
    auto graph = AutomatonGraph::create(spec);
    ASSERT_TRUE(graph.has_value());
    auto reference = from_graph(*graph);
    ASSERT_EQ(direct.has_value(), reference.has_value());
    if (!direct) {
      EXPECT_EQ(direct.error(), reference.error());
      continue;
    }
    expect_dfa_invariants(*direct);
    testing_support::expect_identical_dfa(*direct, *reference, "class graph");
  }
}

// A random class graph in the form builders write. Shapes: classes from a random partition (one
// class of all 256 bytes, 256 single bytes, or a few classes in shuffled order, so that class
// ids and smallest bytes disagree), few targets so that columns coincide, dead and unreachable
// states, cycles, and chains numbered against their edges.
ClassGraphSpec random_class_graph(std::mt19937& rng, std::vector<ByteSet>& classes) {
  classes.clear();
  const std::uint32_t shape = rng() % 6;
  if (shape == 0) {
    classes.emplace_back();
    for (std::uint32_t b = 0; b < 256; ++b) classes[0].insert(b);
  } else if (shape == 1) {
    classes.resize(256);
    for (std::uint32_t b = 0; b < 256; ++b) classes[b].insert(b);
  } else {
    const std::uint32_t count = 1 + rng() % 16;
    classes.resize(count);
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (rng() % 5 == 0) continue;  // in no class
      classes[rng() % count].insert(b);
    }
    std::erase_if(classes, [](const ByteSet& c) { return c.empty(); });
    if (classes.empty()) classes.resize(1, ByteSet{{1, 0, 0, 0}});
    std::shuffle(classes.begin(), classes.end(), rng);
  }
  ClassGraphSpec spec;
  spec.class_bytes = classes;
  const std::uint32_t n = 1 + rng() % 60;
  const std::uint32_t targets = 1 + rng() % std::min<std::uint32_t>(n, 4);  // distinct targets
  const bool reversed_chain = rng() % 5 == 0;
  const std::uint32_t density = 2 + rng() % 6;
  spec.row_offsets.push_back(0);
  for (std::uint32_t s = 0; s < n; ++s) {
    spec.accepting.push_back(reversed_chain ? s == 0 : rng() % 6 == 0);
    for (std::size_t c = 0; c < classes.size(); ++c) {
      if (reversed_chain) {
        // Each state reads class 0 to its predecessor: acceptance lies at the lowest id.
        if (c == 0 && s > 0) spec.transitions.push_back({0, s - 1});
        continue;
      }
      if (rng() % density != 0) continue;
      const std::uint32_t target =
          rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % n) : (s + rng() % targets) % n;
      spec.transitions.push_back({static_cast<std::uint16_t>(c), target});
    }
    spec.row_offsets.push_back(static_cast<std::uint32_t>(spec.transitions.size()));
  }
  spec.start = rng() % n;
  return spec;
}

// The fast road (column hashes, their merges proved row by row), the same road with every two
// columns of one length colliding (merges that the proof must refuse, and the fall back to full
// comparison), the exact road, and create + from_graph all give one ByteDfa.
TEST(FromClassGraphProperty, HashRoadEqualsFullComparisonAndFromGraph) {
  std::mt19937 rng(5151);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 250;
#else
  constexpr int kRounds = 1500;
#endif
  std::vector<ByteSet> classes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const ClassGraphSpec spec = random_class_graph(rng, classes);
    auto admitted = admit_class_graph(spec);
    ASSERT_TRUE(admitted.has_value());
    ASSERT_TRUE(*admitted);
    auto graph = AutomatonGraph::create(spec);
    ASSERT_TRUE(graph.has_value());
    auto reference = from_graph(*graph);
    ASSERT_TRUE(reference.has_value()) << fmt_engine_error(reference.error());
    expect_dfa_invariants(*reference);
    auto fast = from_class_graph(spec);
    auto colliding = detail::from_class_graph_with_hash_mask(spec, 0);
    auto exact = detail::from_class_graph_by_columns(spec);
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(colliding.has_value());
    ASSERT_TRUE(exact.has_value());
    testing_support::expect_identical_dfa(*fast, *reference, "hash road");
    testing_support::expect_identical_dfa(*colliding, *reference, "colliding hashes");
    testing_support::expect_identical_dfa(*exact, *reference, "full comparison");
  }
}

// admit_class_graph on random class graphs with one defect or none, against the form written out
// condition by condition: rows describing the transitions, start and targets below the state
// count, classes non-empty and disjoint, each row's classes in range and strictly ascending.
TEST(FromClassGraphProperty, AdmissionAgreesWithTheFormConditions) {
  std::mt19937 rng(777);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 400;
#else
  constexpr int kRounds = 2000;
#endif
  std::vector<ByteSet> classes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ClassGraphSpec spec = random_class_graph(rng, classes);
    const std::uint32_t n = static_cast<std::uint32_t>(spec.accepting.size());
    switch (rng() % 8) {
      case 0:
        if (!spec.transitions.empty()) {
          spec.transitions[rng() % spec.transitions.size()].target = n + rng() % 3;
        }
        break;
      case 1:
        if (!spec.transitions.empty()) {
          spec.transitions[rng() % spec.transitions.size()].byte_class =
              static_cast<std::uint16_t>(classes.size() + rng() % 3);
        }
        break;
      case 2:
        if (!spec.transitions.empty()) {
          spec.transitions[rng() % spec.transitions.size()].byte_class =
              static_cast<std::uint16_t>(rng() % classes.size());  // may repeat or descend
        }
        break;
      case 3:
        spec.start = n + rng() % 2;
        break;
      default:
        break;
    }
    bool form = spec.start < n;
    ByteSet seen;
    for (const ByteSet& c : classes) {
      form = form && !c.empty();
      for (std::uint32_t w = 0; w < 4; ++w) {
        form = form && (seen.words[w] & c.words[w]) == 0;
        seen.words[w] |= c.words[w];
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      int previous = -1;
      for (std::uint32_t j = spec.row_offsets[s]; j < spec.row_offsets[s + 1]; ++j) {
        const ClassTransition& t = spec.transitions[j];
        form = form && t.target < n && t.byte_class < classes.size() &&
               static_cast<int>(t.byte_class) > previous;
        previous = t.byte_class;
      }
    }
    auto admitted = admit_class_graph(spec);
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(*admitted, form);
  }
}

TEST(FromClassGraphProperty, OtherFormsAreLeftToCreate) {
  std::vector<ByteSet> classes(2);
  classes[0].insert('a');
  classes[1].insert('b');
  const auto spec_with = [&](std::vector<ClassTransition> row) {
    ClassGraphSpec spec;
    spec.class_bytes = classes;
    spec.accepting = {1};
    spec.transitions = std::move(row);
    spec.row_offsets = {0, static_cast<std::uint32_t>(spec.transitions.size())};
    return spec;
  };
  EXPECT_TRUE(*admit_class_graph(spec_with({{0, 0}, {1, 0}})));
  EXPECT_FALSE(*admit_class_graph(spec_with({{0, 0}, {0, 0}})));  // a class twice
  EXPECT_FALSE(*admit_class_graph(spec_with({{1, 0}, {0, 0}})));  // classes descending
  EXPECT_FALSE(*admit_class_graph(spec_with({{2, 0}})));          // no such class
  EXPECT_FALSE(*admit_class_graph(spec_with({{0, 1}})));          // no such target
  ClassGraphSpec bad_start = spec_with({});
  bad_start.start = 1;
  EXPECT_FALSE(*admit_class_graph(bad_start));
  classes[1].insert('a');  // overlapping classes
  EXPECT_FALSE(*admit_class_graph(spec_with({{0, 0}})));
}

}  // namespace
}  // namespace velquarix
