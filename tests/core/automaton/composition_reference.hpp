/*
 * Builds slow reference graphs for concatenation, union, counted repetition and products of
 * ByteDfas, so tests can compare the fast builders' output against them. Concat, union and repeat
 * copy each operand's live states into a RefNfa through ref_import, link the copies with epsilon
 * edges, then determinize with ref_subsets. ref_product walks tuples of operand states directly
 * and then drops states that cannot reach acceptance. Both determinizers number states in
 * discovery order, a worklist in id order with bytes ascending, so the start is state 0.
 * same_graph and same_spec then compare results edge by edge, in order.
 */
#pragma once
// Slow references for the composition builders, written the plain way: NFA byte edges one per
// byte, subsets and tuples in std::map, every state stepped on each byte 0..255. The fast
// builders must produce the very same graphs.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/product.hpp"

namespace velquarix::testing_support {

// An NFA with explicit epsilon edges, the common target that ref_import fills and ref_subsets
// reads.
struct RefNfa {
  struct State {
    // One (byte, target) pair per edge; several pairs may share a byte, which is the
    // nondeterminism ref_subsets resolves.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> bytes;
    std::vector<std::uint32_t> eps;
    bool accepting = false;
  };
  std::vector<State> states;
  std::uint32_t start = 0;
};

// Copies the DFA's non-dead states; returns (start, accepting ids).
inline std::pair<std::uint32_t, std::vector<std::uint32_t>> ref_import(RefNfa& nfa,
                                                                       const ByteDfa& dfa) {
  const auto base = static_cast<std::uint32_t>(nfa.states.size());
  std::vector<std::uint32_t> acc;
  // ByteDfa state 0 is the dead state and is not copied, so DFA state j lands at base + j - 1;
  // with base 5, DFA state 3 becomes NFA state 7.
  for (std::uint32_t j = 1; j < dfa.state_count(); ++j) {
    RefNfa::State s;
    for (int b = 0; b < 256; ++b) {
      // A byte with no step result gets no edge, leaving the dead state implicit.
      const auto t = dfa.step(j, static_cast<std::uint8_t>(b));
      if (t) s.bytes.push_back({static_cast<std::uint8_t>(b), base + *t - 1});
    }
    s.accepting = dfa.is_accepting(j);
    if (s.accepting) acc.push_back(base + j - 1);
    nfa.states.push_back(s);
  }
  // Callers skip DFAs whose start is 0; for those, this expression would not name an imported
  // state.
  return {base + dfa.start() - 1, acc};
}

inline GraphSpec ref_subsets(const RefNfa& nfa) {
  // The seed vector is also the worklist and grows while it is scanned. The result comes out
  // sorted through the set, so equal subsets give equal map keys.
  const auto closure = [&](std::vector<std::uint32_t> seeds) {
    std::set<std::uint32_t> seen(seeds.begin(), seeds.end());
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      for (const std::uint32_t t : nfa.states[seeds[i]].eps) {
        if (seen.insert(t).second) seeds.push_back(t);
      }
    }
    return std::vector<std::uint32_t>(seen.begin(), seen.end());
  };
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> subsets;
  GraphSpec out;
  // Subsets not seen before get the next id and are appended to the worklist that the loop below
  // drains.
  const auto intern = [&](const std::vector<std::uint32_t>& c) {
    auto [it, fresh] = ids.emplace(c, static_cast<std::uint32_t>(subsets.size()));
    if (fresh) subsets.push_back(c);
    return it->second;
  };
  // The start closure is interned first, so it gets id 0.
  intern(closure({nfa.start}));
  for (std::size_t i = 0; i < subsets.size(); ++i) {
    // Copied rather than referenced, because intern may push_back into subsets and invalidate a
    // reference.
    const std::vector<std::uint32_t> members = subsets[i];
    StateSpec st;
    for (const std::uint32_t m : members) st.accepting = st.accepting || nfa.states[m].accepting;
    for (int b = 0; b < 256; ++b) {
      std::vector<std::uint32_t> targets;
      for (const std::uint32_t m : members) {
        for (const auto& [byte, t] : nfa.states[m].bytes) {
          if (byte == b) targets.push_back(t);
        }
      }
      // No member reads b, so the subset gets no edge on b.
      if (targets.empty()) continue;
      st.transitions.push_back({static_cast<std::uint8_t>(b), intern(closure(targets))});
    }
    out.states.push_back(st);
  }
  return out;
}

inline GraphSpec ref_concat(const std::vector<const ByteDfa*>& ops) {
  GraphSpec one;
  one.states.resize(1);
  // With no operands the result is the empty string alone: one accepting state with no edges.
  if (ops.empty()) {
    one.states[0].accepting = true;
    return one;
  }
  for (const ByteDfa* d : ops) {
    // Any operand with an empty language empties the whole concatenation; the early return yields
    // one non-accepting state.
    if (d->start() == 0) return one;
  }
  RefNfa nfa;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> frags;
  for (const ByteDfa* d : ops) frags.push_back(ref_import(nfa, *d));
  nfa.start = frags[0].first;
  // Each fragment's accepting states lose acceptance and gain an epsilon edge to the next
  // fragment's start, so only the last fragment accepts. For "a" then "b", the state after 'a'
  // leads on to the start of "b".
  for (std::size_t k = 0; k + 1 < frags.size(); ++k) {
    for (const std::uint32_t s : frags[k].second) {
      nfa.states[s].eps.push_back(frags[k + 1].first);
      nfa.states[s].accepting = false;
    }
  }
  return ref_subsets(nfa);
}

inline GraphSpec ref_union(const std::vector<const ByteDfa*>& ops) {
  RefNfa nfa;
  // State 0 is a fresh, non-accepting start; its closure takes in every kept operand's start. If
  // every operand is empty, the result is one non-accepting state.
  nfa.states.resize(1);
  for (const ByteDfa* d : ops) {
    if (d->start() == 0) continue;
    const auto frag = ref_import(nfa, *d);
    nfa.states[0].eps.push_back(frag.first);
  }
  return ref_subsets(nfa);
}

inline GraphSpec ref_repeat(const ByteDfa& dfa, std::uint32_t min,
                            std::optional<std::uint32_t> max) {
  GraphSpec one;
  one.states.resize(1);
  // A maximum of 0 allows only zero copies, so the result accepts just the empty string.
  if (max && *max == 0) {
    one.states[0].accepting = true;
    return one;
  }
  if (dfa.start() == 0) {
    // An empty operand leaves only zero repetitions, which accept exactly when min is 0.
    one.states[0].accepting = min == 0;
    return one;
  }
  // When unbounded, min + 1 copies are made and the last loops to its own start. For min 2: copy 0
  // does not accept, copy 1 accepts, and copy 2 accepts and repeats, giving 2 or more.
  const std::uint32_t copies = max ? *max : min + 1;
  RefNfa nfa;
  nfa.states.resize(1);
  // The fresh start accepts the empty string exactly when min is 0.
  nfa.states[0].accepting = min == 0;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> frags;
  for (std::uint32_t e = 0; e < copies; ++e) frags.push_back(ref_import(nfa, dfa));
  nfa.states[0].eps.push_back(frags[0].first);
  for (std::uint32_t e = 1; e <= copies; ++e) {
    std::optional<std::uint32_t> link;
    if (e < copies) {
      link = frags[e].first;
    } else if (!max) {
      link = frags[e - 1].first;
    }
    for (const std::uint32_t s : frags[e - 1].second) {
      // This overrides the DFA's own acceptance: the e-th copy accepts only once at least min
      // copies have been read. For {1,3}, all three copies accept and only the last has no link
      // onward.
      nfa.states[s].accepting = e >= min;
      if (link) nfa.states[s].eps.push_back(*link);
    }
  }
  return ref_subsets(nfa);
}

inline GraphSpec ref_product(const std::vector<const ByteDfa*>& br, ProductMode mode) {
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> tuples;
  std::vector<StateSpec> states;
  const auto intern = [&](const std::vector<std::uint32_t>& t) {
    auto [it, fresh] = ids.emplace(t, static_cast<std::uint32_t>(tuples.size()));
    if (fresh) tuples.push_back(t);
    return it->second;
  };
  std::vector<std::uint32_t> start;
  // Dead components (0) are kept in tuples, so an operand that has died keeps stepping to 0.
  for (const ByteDfa* d : br) start.push_back(d->start());
  intern(start);
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    const std::vector<std::uint32_t> tuple = tuples[i];
    StateSpec st;
    std::size_t acc = 0;
    for (std::size_t k = 0; k < br.size(); ++k) acc += br[k]->is_accepting(tuple[k]) ? 1 : 0;
    switch (mode) {
      case ProductMode::All:
        st.accepting = acc == br.size();
        break;
      case ProductMode::Any:
        st.accepting = acc > 0;
        break;
      case ProductMode::Single:
        st.accepting = acc == 1;
        break;
      case ProductMode::Difference:
        // Difference accepts when the first operand accepts and no other does.
        st.accepting = br[0]->is_accepting(tuple[0]) && acc == 1;
        break;
    }
    for (int b = 0; b < 256; ++b) {
      std::vector<std::uint32_t> next;
      bool any = false;
      for (std::size_t k = 0; k < br.size(); ++k) {
        const std::uint32_t n = br[k]->step(tuple[k], static_cast<std::uint8_t>(b)).value_or(0);
        next.push_back(n);
        // A tuple whose components are all dead gets no edge.
        any = any || n != 0;
      }
      if (any) st.transitions.push_back({static_cast<std::uint8_t>(b), intern(next)});
    }
    states.push_back(st);
  }
  // Live states: accepting, or a transition to a live state.
  std::vector<bool> live(states.size(), false);
  // Repeats passes until none marks a new state; this is a fixed point of backward reachability
  // from the accepting states.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < states.size(); ++s) {
      if (live[s]) continue;
      bool l = states[s].accepting;
      for (const SpecTransition& t : states[s].transitions) l = l || live[t.target];
      if (l) live[s] = changed = true;
    }
  }
  // Live states keep their relative order, so discovery numbering survives.
  std::vector<std::uint32_t> renum(states.size(), 0);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (live[s]) renum[s] = next++;
  }
  GraphSpec out;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (!live[s]) continue;
    StateSpec st;
    st.accepting = states[s].accepting;
    for (const SpecTransition& t : states[s].transitions) {
      if (live[t.target]) st.transitions.push_back({t.byte, renum[t.target]});
    }
    out.states.push_back(st);
  }
  // Every state is reached from the start, so if any state is live the start is too and stays at
  // 0. Otherwise the result is a single non-accepting state.
  if (out.states.empty()) out.states.resize(1);
  return out;
}

// Whether an AutomatonGraph is exactly the graph of `spec` (one byte per edge, same order).
inline bool same_graph(const AutomatonGraph& g, const GraphSpec& spec) {
  // The graph must start at 0, each edge must hold exactly one byte, and edges must appear in the
  // same order as the spec's transitions.
  if (g.start != 0 || g.states.size() != spec.states.size()) return false;
  for (std::size_t s = 0; s < spec.states.size(); ++s) {
    const GraphState& gs = g.states[s];
    const StateSpec& ss = spec.states[s];
    if (gs.accepting != ss.accepting || gs.edge_count != ss.transitions.size()) return false;
    for (std::uint32_t i = 0; i < gs.edge_count; ++i) {
      const GraphEdge& e = g.edges[gs.first_edge + i];
      ByteSet want;
      want.insert(ss.transitions[i].byte);
      if (e.bytes != want || e.target != ss.transitions[i].target) return false;
    }
  }
  return true;
}

// Unlike same_graph, this compares starts directly instead of requiring 0.
inline bool same_spec(const GraphSpec& a, const GraphSpec& b) {
  if (a.start != b.start || a.states.size() != b.states.size()) return false;
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    if (a.states[s].accepting != b.states[s].accepting) return false;
    const auto& x = a.states[s].transitions;
    const auto& y = b.states[s].transitions;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].byte != y[i].byte || x[i].target != y[i].target) return false;
    }
  }
  return true;
}

}  // namespace velquarix::testing_support
