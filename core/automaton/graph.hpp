#pragma once
// Explicit automata and the one road from them to a ByteDfa.
//
// Direct constructions (tries, JSON string graphs, subset construction, product, shuffle and
// multipleOf automata) first write their automaton down as a `GraphSpec`: numbered states, each
// with an accepting flag and single-byte transitions. `AutomatonGraph::create` checks a `GraphSpec`
// (start in range, caps, determinism) and converts it into the flat edge-list form that
// `from_graph` reads; `from_graph` prunes the states that cannot reach acceptance, renumbers the
// rest, computes the coarsest byte classes and stores the rows by class.
//
// Both operations charge their memory to the automaton-build gate before they allocate, and
// every cap or refused allocation is the graph cap error: InternalLimitExceeded at L3,
// "automaton graph cap", with an observed text naming the cap or allocation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

inline constexpr std::uint64_t kMaxGraphStates = 65'536;
inline constexpr std::uint64_t kMaxGraphEdges = 1'048'576;

// One transition of a `StateSpec`: reading `byte` leads to state `target`.
struct SpecTransition {
  std::uint8_t byte = 0;
  std::uint32_t target = 0;
};

struct StateSpec {
  bool accepting = false;
  // In the order the builder added them. Deterministic: a byte occurs at most once per state.
  std::vector<SpecTransition> transitions;
};

// A builder's automaton; state i is `states[i]`.
struct GraphSpec {
  std::vector<StateSpec> states;
  std::uint32_t start = 0;
};

// A GraphSpec in compressed rows, for builders that write many small states: state i accepts when
// `accepting[i]` is non-zero and owns `transitions[row_offsets[i] .. row_offsets[i + 1])`.
struct FlatGraphSpec {
  std::vector<std::uint8_t> accepting;
  std::vector<std::uint32_t> row_offsets;  // states + 1 entries, starting at 0, never decreasing
  std::vector<SpecTransition> transitions;
  std::uint32_t start = 0;

  [[nodiscard]] std::size_t state_count() const noexcept { return accepting.size(); }
};

// A FlatGraphSpec whose transitions read whole classes of a byte partition, for builders that
// work per class (subset construction, shuffle): transition (c, t) stands for one transition to t
// on every byte of `class_bytes[c]`. The classes must be non-empty and disjoint.
struct ClassTransition {
  std::uint16_t byte_class = 0;
  std::uint32_t target = 0;
};

struct ClassGraphSpec {
  std::vector<std::uint8_t> accepting;
  std::vector<std::uint32_t> row_offsets;  // states + 1 entries, starting at 0, never decreasing
  std::vector<ClassTransition> transitions;
  std::span<const ByteSet> class_bytes;  // borrowed from the builder
  std::uint32_t start = 0;

  [[nodiscard]] std::size_t state_count() const noexcept { return accepting.size(); }
};

struct GraphState {
  std::uint32_t first_edge = 0;  // index of the state's first edge in AutomatonGraph::edges
  std::uint32_t edge_count = 0;
  bool accepting = false;
};

struct GraphEdge {
  ByteSet bytes;  // the input bytes that take this edge
  std::uint32_t target = 0;
};

// The validated edge-list form. Graphs made by `create` keep each state's edges contiguous and in
// state order, one byte per edge in the order of the `StateSpec` transitions (from a
// ClassGraphSpec: one edge per target), no byte twice per state, every target and the start below
// the state count, at most kMaxGraphStates states and
// kMaxGraphEdges edges. The fields are plain data; `from_graph` checks whatever it reads and
// refuses a malformed graph (a target or an edge range out of bounds, edge ranges that do not claim
// each edge exactly once, an edge reading no byte, two edges of one state sharing a byte).
struct AutomatonGraph {
  std::vector<GraphState> states;
  std::vector<GraphEdge> edges;
  std::uint32_t start = 0;

  // Checks and converts `states`, in this order (which decides the error of a doubly bad input):
  // the retained-size estimate (12 bytes per state, 40 per transition) and its permit; the start
  // ("graph start state is out of range", Malformed); the state cap; the edge cap; storage;
  // determinism and targets ("graph is not deterministic", Malformed). The states are only read.
  [[nodiscard]] static Result<AutomatonGraph> create(std::span<const StateSpec> states,
                                                     std::uint32_t start);
  // The same checks, in the same order and with the same errors, over the flat form. Offsets
  // that do not describe `transitions` (fewer than states + 1, decreasing, or past its end) are
  // "graph is not deterministic".
  [[nodiscard]] static Result<AutomatonGraph> create(const FlatGraphSpec& spec);
  // The checks and errors of `create` on the same automaton written with one transition per byte
  // (the estimate and the edge cap count bytes), then one edge per distinct target of a state, in
  // the order the targets first appear, reading the bytes of all its classes to that target. A
  // class id beyond `class_bytes`, an empty class or two transitions of one state sharing a byte is
  // "graph is not deterministic". from_graph gives the ByteDfa of the byte-per-edge graph.
  [[nodiscard]] static Result<AutomatonGraph> create(const ClassGraphSpec& spec);
};

// The graph cap error with the given observed text.
[[nodiscard]] EngineError graph_cap_error(std::string_view observed);

// The ByteDfa of `graph`: states that cannot reach acceptance removed (reachability from the
// start is not required), the rest numbered from 1 in ascending input order, classes numbered by
// their smallest byte. Charges states * 1024 + 56,426,496 bytes to the automaton-build gate for
// the whole call. The graph is only read.
[[nodiscard]] Result<ByteDfa> from_graph(const AutomatonGraph& graph);

// AutomatonGraph::create(spec) then from_graph, without the edge list between them, in two steps
// so that a builder can take the first where it would create the graph. `admit_class_graph`:
// create's permit and checks, the permit given back at once; false (nothing taken, nothing
// checked) when the class graph is not in the form builders write (rows that do not describe the
// transitions, classes empty or overlapping, a class id or target out of range, a class twice in
// one row), for which the caller takes create and from_graph. `from_class_graph` on an admitted
// class graph: from_graph's permit, caps, errors and ByteDfa.
[[nodiscard]] Result<bool> admit_class_graph(const ClassGraphSpec& spec);
[[nodiscard]] Result<ByteDfa> from_class_graph(const ClassGraphSpec& spec);

namespace detail {
// from_class_graph with its column hashes narrowed by `hash_mask` (0 makes every two columns of one
// length collide, so that the proof of each merge and the fall back to full comparison are
// exercised), and from_class_graph by full comparison of every column. Same permit, caps, errors
// and ByteDfa as from_class_graph.
[[nodiscard]] Result<ByteDfa> from_class_graph_with_hash_mask(const ClassGraphSpec& spec,
                                                              std::uint64_t hash_mask);
[[nodiscard]] Result<ByteDfa> from_class_graph_by_columns(const ClassGraphSpec& spec);
}  // namespace detail

// AutomatonGraph::create, then from_graph. The `GraphSpec` is released before from_graph starts,
// and the permit of create is already given back by then.
[[nodiscard]] Result<ByteDfa> from_graph_spec(GraphSpec spec);

// The flat form of class rows: each transition written once per byte of its class, each row in
// ascending byte order, start 0; the accepting flags are moved out of `spec`. `byte_transitions`
// is the number of bytes all transitions read together. False when storage is refused.
[[nodiscard]] bool class_rows_to_bytes(ClassGraphSpec& spec, std::uint64_t byte_transitions,
                                       FlatGraphSpec& out);

}  // namespace velquarix
