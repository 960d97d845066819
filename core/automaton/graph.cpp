// From an explicit automaton to a ByteDfa.
//
// In: a GraphSpec (builder form) or an AutomatonGraph (edge-list form). Out: a ByteDfa.
// Entry points: AutomatonGraph::create, from_graph, from_graph_spec.
//
// from_graph works on h input states and e edges in O(h + e * 4 + 256 * 255) time, whatever the
// number of bytes an edge reads:
//  1. a reverse adjacency in compressed rows (offsets + sources), built from the edges;
//  2. the live set: a breadth-first search backwards from the accepting states;
//  3. a renumbering of the live states in ascending input order, from 1;
//  4. the coarsest byte classes of the (live states + 1) x 256 transition matrix over new ids:
//     bytes whose matrix columns are equal. The matrix is never written out: each row is read as
//     the byte sets of its distinct targets, and a partition of the bytes (kept as byte sets) is
//     refined along each set, at a cost per class touched rather than per byte. Classes are
//     numbered by smallest byte at the end;
//  5. sparse rows by class, sorted by class id, each edge contributing the classes it touches.
// The charge of 1,024 bytes per input state still covers a dense matrix, so a graph admitted
// here never needs more than the gate granted.

#include "core/automaton/graph.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

EngineError graph_cap_error(std::string_view observed) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, "automaton graph cap")
      .with_observed(observed);
}

namespace {

// The fixed part of from_graph's charge: class tables, row storage and the completion-count
// scratch of the largest automaton, on top of a per-state matrix row.
constexpr std::uint64_t kFromGraphFixedBytes = 56'426'496;
constexpr std::uint64_t kFromGraphBytesPerState = 1024;
constexpr std::uint64_t kRetainedBytesPerState = 12;
constexpr std::uint64_t kRetainedBytesPerEdge = 40;

std::unexpected<EngineError> cap_failure(std::string_view observed) {
  return std::unexpected(graph_cap_error(observed));
}
std::unexpected<EngineError> limit_failure() {
  return std::unexpected(materialization_limit_error());
}
std::unexpected<EngineError> not_deterministic() {
  return fail(ErrorCode::Malformed, Stage::L3, "graph is not deterministic");
}

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Whether `row_offsets` holds one offset per state and one more, from 0 to `transitions`, never
// decreasing.
bool rows_well_formed(const std::vector<std::uint32_t>& row_offsets, std::size_t n,
                      std::size_t transitions) {
  bool ok = row_offsets.size() == n + 1 && row_offsets[0] == 0 && row_offsets[n] == transitions;
  for (std::size_t i = 0; ok && i < n; ++i) ok = row_offsets[i] <= row_offsets[i + 1];
  return ok;
}

// The classes' byte counts into `sizes`, class by class; false as soon as a class shares a byte
// with an earlier one (its count written all the same), or when there are more than 256 classes.
bool disjoint_class_sizes(std::span<const ByteSet> classes, std::array<std::uint16_t, 256>& sizes) {
  ByteSet all;
  bool disjoint = classes.size() <= 256;
  for (std::size_t c = 0; disjoint && c < classes.size(); ++c) {
    const ByteSet& bytes = classes[c];
    for (std::uint32_t w = 0; w < 4; ++w) {
      disjoint = disjoint && (all.words[w] & bytes.words[w]) == 0;
      all.words[w] |= bytes.words[w];
    }
    sizes[c] = static_cast<std::uint16_t>(bytes.count());
  }
  return disjoint;
}

// Marks `live` (zeroed, one entry per state) with 1 for every state from which an accepting state
// can be reached: a breadth-first search backwards from the accepting states, where the sources of
// state t are sources[offsets[t] .. offsets[t + 1]). `queue` must hold room for every state: each
// is queued once.
template <class Mark, class Offset, class IsAccepting>
void mark_live_states(std::vector<Mark>& live, std::vector<std::uint32_t>& queue,
                      const std::vector<Offset>& offsets, const std::vector<std::uint32_t>& sources,
                      IsAccepting is_accepting) {
  const std::uint64_t h = live.size();
  for (std::uint64_t s = 0; s < h; ++s) {
    if (is_accepting(s)) {
      live[s] = 1;
      queue.push_back(static_cast<std::uint32_t>(s));
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t s = queue[head];
    for (Offset i = offsets[s]; i < offsets[s + 1]; ++i) {
      const std::uint32_t pred = sources[i];
      if (live[pred] == 0) {
        live[pred] = 1;
        queue.push_back(pred);  // within the reservation: each state is queued once
      }
    }
  }
}

// Set operations on ByteSets, word by word.
ByteSet set_and(const ByteSet& a, const ByteSet& b) noexcept {
  return ByteSet{{a.words[0] & b.words[0], a.words[1] & b.words[1], a.words[2] & b.words[2],
                  a.words[3] & b.words[3]}};
}
ByteSet set_minus(const ByteSet& a, const ByteSet& b) noexcept {
  return ByteSet{{a.words[0] & ~b.words[0], a.words[1] & ~b.words[1], a.words[2] & ~b.words[2],
                  a.words[3] & ~b.words[3]}};
}
void set_or_into(ByteSet& a, const ByteSet& b) noexcept {
  for (std::uint32_t w = 0; w < 4; ++w) a.words[w] |= b.words[w];
}
// The smallest byte of a non-empty set.
std::uint32_t lowest_byte(const ByteSet& s) noexcept {
  for (std::uint32_t w = 0; w < 4; ++w) {
    if (s.words[w] != 0) return w * 64 + static_cast<std::uint32_t>(std::countr_zero(s.words[w]));
  }
  return 256;
}

// The coarsest byte classes of the transition matrix: bytes b and b' share a class exactly when
// every row sends them to the same state.
//
// A row is given as the byte sets of its distinct non-zero targets (every other byte goes to the
// dead state). Refining the partition along each of these sets in turn, so that afterwards every
// class lies inside or outside it, refines it by the whole row: the sets are disjoint, so a class
// that lies inside or outside each of them lies inside exactly one, or in the dead rest. The work
// is proportional to the classes a set touches, not to its bytes, and a class splits at most 255
// times in all. Classes are kept as byte sets under working ids; `number` gives the final ids,
// ascending with each class's smallest byte.
class ByteClassRefiner {
 public:
  ByteClassRefiner() noexcept {
    sets_[0].words = {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
  }

  void split_along(const ByteSet& u) noexcept {
    // Most sets, once the partition has settled, are exactly one class.
    if (sets_[working_[lowest_byte(u)]] == u) return;
    // A set met before needs nothing: the partition has only grown finer since. A single byte
    // is quicker to split off than to look up.
    if (!single_byte(u) && !first_time(u)) return;
    ByteSet rest = u;
    while (!rest.empty()) {
      const std::uint16_t c = working_[lowest_byte(rest)];
      const ByteSet inside = set_and(sets_[c], u);
      const ByteSet outside = set_minus(sets_[c], u);
      if (!outside.empty()) {
        // The smaller half takes the fresh id, so a byte changes id at most log2(256) times.
        const bool move_inside = inside.count() < outside.count();
        const ByteSet& moved = move_inside ? inside : outside;
        const auto fresh = static_cast<std::uint16_t>(count_++);
        sets_[fresh] = moved;
        sets_[c] = move_inside ? outside : inside;
        for (std::uint32_t w = 0; w < 4; ++w) {
          for (std::uint64_t bits = moved.words[w]; bits != 0; bits &= bits - 1) {
            working_[w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits))] = fresh;
          }
        }
      }
      rest = set_minus(rest, inside);
    }
  }

  // Final ids in order of each class's smallest byte, and the byte-to-class map under them.
  void number() noexcept {
    final_.fill(kUnnumbered);
    std::uint16_t next = 0;
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint16_t& id = final_[working_[b]];
      if (id == kUnnumbered) id = next++;
      class_map_[b] = id;
    }
  }

  [[nodiscard]] std::uint32_t class_count() const noexcept { return count_; }
  // Scratch for the caller: one row's byte sets, one per distinct target.
  [[nodiscard]] std::array<ByteSet, 256>& row_groups() noexcept { return groups_; }
  [[nodiscard]] const std::array<std::uint16_t, 256>& class_map() const noexcept {
    return class_map_;
  }
  // After `number`: the final id of the class of `byte`, and every byte of that class.
  [[nodiscard]] std::uint16_t final_class(std::uint32_t byte) const noexcept {
    return class_map_[byte];
  }
  [[nodiscard]] const ByteSet& members_of(std::uint32_t byte) const noexcept {
    return sets_[working_[byte]];
  }

 private:
  static bool single_byte(const ByteSet& u) noexcept {
    std::uint32_t nonzero = 0;
    std::uint64_t word = 0;
    for (const std::uint64_t w : u.words) {
      nonzero += w != 0 ? 1 : 0;
      word |= w;
    }
    return nonzero == 1 && (word & (word - 1)) == 0;
  }

  // Whether `u` is new to the table of sets already split along; a full table answers true.
  bool first_time(const ByteSet& u) noexcept {
    std::uint64_t h = u.words[0] * 0x9E3779B97F4A7C15ULL;
    h = (h ^ u.words[1]) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ u.words[2]) * 0x94D049BB133111EBULL;
    h = (h ^ u.words[3]) * 0x9E3779B97F4A7C15ULL;
    std::size_t slot = static_cast<std::size_t>(h >> 56);  // kSeenSlots = 256
    while (seen_used_[slot] != 0) {
      if (seen_[slot] == u.words) return false;
      slot = (slot + 1) & (kSeenSlots - 1);
    }
    if (seen_count_ >= kSeenSlots / 2) return true;
    seen_used_[slot] = 1;
    seen_[slot] = u.words;
    ++seen_count_;
    return true;
  }

  static constexpr std::uint16_t kUnnumbered = 0xFFFF;
  static constexpr std::size_t kSeenSlots = 256;
  std::array<std::array<std::uint64_t, 4>, kSeenSlots> seen_;  // valid where seen_used_ is set
  std::array<std::uint8_t, kSeenSlots> seen_used_{};
  std::size_t seen_count_ = 0;
  std::array<ByteSet, 256> groups_;
  std::array<ByteSet, 256> sets_{};
  std::array<std::uint16_t, 256> working_{};  // byte -> working class id
  std::array<std::uint16_t, 256> final_{};    // working id -> final id
  std::array<std::uint16_t, 256> class_map_{};
  std::uint32_t count_ = 1;
};

}  // namespace

namespace {

// The states of a GraphSpec, read through one interface whatever their storage.
struct SpecRows {
  static constexpr bool kFlat = false;
  std::span<const StateSpec> states;
  [[nodiscard]] std::size_t size() const noexcept { return states.size(); }
  [[nodiscard]] bool accepting(std::size_t i) const noexcept { return states[i].accepting; }
  [[nodiscard]] std::span<const SpecTransition> transitions(std::size_t i) const noexcept {
    return states[i].transitions;
  }
};

struct FlatRows {
  static constexpr bool kFlat = true;
  const FlatGraphSpec& spec;
  [[nodiscard]] std::size_t total() const noexcept { return spec.transitions.size(); }
  [[nodiscard]] std::size_t size() const noexcept { return spec.accepting.size(); }
  [[nodiscard]] bool accepting(std::size_t i) const noexcept { return spec.accepting[i] != 0; }
  [[nodiscard]] std::span<const SpecTransition> transitions(std::size_t i) const noexcept {
    return std::span(spec.transitions)
        .subspan(spec.row_offsets[i], spec.row_offsets[i + 1] - spec.row_offsets[i]);
  }
};

template <class Rows>
Result<AutomatonGraph> create_graph(const Rows& rows, std::uint32_t start) {
  const std::size_t n = rows.size();
  const auto state_bytes = checked_mul<std::uint64_t>(kRetainedBytesPerState, n);
  if (!state_bytes) return cap_failure("graph retained state bytes");
  std::uint64_t estimate = *state_bytes;
  std::uint64_t total = 0;
  bool total_overflow = false;
  if constexpr (Rows::kFlat) {
    // One run of transitions: the per-state sums overflow exactly when the whole does.
    total = rows.total();
    const auto edge_bytes = checked_mul<std::uint64_t>(kRetainedBytesPerEdge, total);
    const auto sum = edge_bytes ? checked_add(estimate, *edge_bytes) : std::nullopt;
    if (!sum) return cap_failure("graph retained edge bytes");
    estimate = *sum;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t count = rows.transitions(i).size();
      const auto edge_bytes = checked_mul<std::uint64_t>(kRetainedBytesPerEdge, count);
      if (!edge_bytes) return cap_failure("graph retained edge bytes");
      const auto sum = checked_add(estimate, *edge_bytes);
      if (!sum) return cap_failure("graph retained edge bytes");
      estimate = *sum;
      const auto t = checked_add<std::uint64_t>(total, count);
      total_overflow = total_overflow || !t;
      if (t) total = *t;
    }
  }
  auto permit = acquire_memory_permit(automaton_build_gate(), estimate);
  if (!permit) return std::unexpected(std::move(permit.error()));

  if (start >= n) return fail(ErrorCode::Malformed, Stage::L3, "graph start state is out of range");
  if (n > kMaxGraphStates) return cap_failure("graph state cap");
  if (total_overflow) return cap_failure("graph edge count overflow");
  if (total > kMaxGraphEdges) return cap_failure("graph edge cap");

  AutomatonGraph graph;
  graph.start = start;
  if (!try_resize(graph.states, n)) return cap_failure("graph state allocation");
  if (!try_resize(graph.edges, total)) return cap_failure("graph edge allocation");
  GraphEdge* out = graph.edges.data();
  std::uint32_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ByteSet seen;
    const auto transitions = rows.transitions(i);
    for (const SpecTransition& t : transitions) {
      if (t.target >= n || seen.contains(t.byte)) return not_deterministic();
      seen.insert(t.byte);
      out->bytes.insert(t.byte);  // the edge was zeroed by the resize
      out->target = t.target;
      ++out;
    }
    const auto count = static_cast<std::uint32_t>(transitions.size());
    graph.states[i] = {first, count, rows.accepting(i)};
    first += count;
  }
  return graph;
}

}  // namespace

Result<AutomatonGraph> AutomatonGraph::create(std::span<const StateSpec> states,
                                              std::uint32_t start) {
  return create_graph(SpecRows{states}, start);
}

Result<AutomatonGraph> AutomatonGraph::create(const FlatGraphSpec& spec) {
  const std::size_t n = spec.accepting.size();
  if (!rows_well_formed(spec.row_offsets, n, spec.transitions.size())) return not_deterministic();
  return create_graph(FlatRows{spec}, spec.start);
}

Result<AutomatonGraph> AutomatonGraph::create(const ClassGraphSpec& spec) {
  const std::size_t n = spec.accepting.size();
  const std::size_t k = spec.class_bytes.size();
  if (!rows_well_formed(spec.row_offsets, n, spec.transitions.size())) return not_deterministic();
  // The classes' sizes, and whether they are disjoint: then two transitions of one state share a
  // byte exactly when they name the same class.
  std::array<std::uint16_t, 256> sizes{};
  const bool disjoint = disjoint_class_sizes(spec.class_bytes, sizes);
  // The byte transitions the same automaton has with one transition per byte; a class id out of
  // range reads nothing here and is refused below.
  std::uint64_t total = 0;
  for (const ClassTransition& t : spec.transitions) {
    if (t.byte_class < k)
      total += disjoint ? sizes[t.byte_class] : spec.class_bytes[t.byte_class].count();
  }
  const auto state_bytes = checked_mul<std::uint64_t>(kRetainedBytesPerState, n);
  if (!state_bytes) return cap_failure("graph retained state bytes");
  const auto edge_bytes = checked_mul<std::uint64_t>(kRetainedBytesPerEdge, total);
  const auto estimate = edge_bytes ? checked_add(*state_bytes, *edge_bytes) : std::nullopt;
  if (!estimate) return cap_failure("graph retained edge bytes");
  auto permit = acquire_memory_permit(automaton_build_gate(), *estimate);
  if (!permit) return std::unexpected(std::move(permit.error()));

  if (spec.start >= n) {
    return fail(ErrorCode::Malformed, Stage::L3, "graph start state is out of range");
  }
  if (n > kMaxGraphStates) return cap_failure("graph state cap");
  if (total > kMaxGraphEdges) return cap_failure("graph edge cap");

  AutomatonGraph graph;
  graph.start = spec.start;
  if (!try_resize(graph.states, n)) return cap_failure("graph state allocation");
  if (!try_resize(graph.edges, spec.transitions.size())) {
    return cap_failure("graph edge allocation");
  }
  // The edge of each target in the state being written: valid where target_state holds i + 1.
  std::vector<std::uint32_t> target_state;
  std::vector<std::uint32_t> target_edge;
  if (!try_resize(target_state, n) || !try_resize(target_edge, n)) {
    return cap_failure("graph edge allocation");
  }
  GraphEdge* const first_edge = graph.edges.data();
  GraphEdge* out = first_edge;
  std::array<std::uint32_t, 256> named_by{};  // the state (plus one) that last named each class
  for (std::size_t i = 0; i < n; ++i) {
    const auto state_first = static_cast<std::uint32_t>(out - first_edge);
    const auto stamp = static_cast<std::uint32_t>(i + 1);
    ByteSet seen;
    for (std::uint32_t j = spec.row_offsets[i]; j < spec.row_offsets[i + 1]; ++j) {
      const ClassTransition& t = spec.transitions[j];
      if (t.target >= n || t.byte_class >= k) return not_deterministic();
      const ByteSet& bytes = spec.class_bytes[t.byte_class];
      if (disjoint) {
        if (sizes[t.byte_class] == 0 || named_by[t.byte_class] == i + 1) {
          return not_deterministic();
        }
        named_by[t.byte_class] = static_cast<std::uint32_t>(i + 1);
      } else {
        bool overlaps = bytes.empty();
        for (std::uint32_t w = 0; w < 4; ++w) {
          overlaps = overlaps || (seen.words[w] & bytes.words[w]) != 0;
          seen.words[w] |= bytes.words[w];
        }
        if (overlaps) return not_deterministic();
      }
      if (target_state[t.target] == stamp) {
        GraphEdge& edge = first_edge[target_edge[t.target]];
        for (std::uint32_t w = 0; w < 4; ++w) edge.bytes.words[w] |= bytes.words[w];
        continue;
      }
      target_state[t.target] = stamp;
      target_edge[t.target] = static_cast<std::uint32_t>(out - first_edge);
      out->bytes = bytes;
      out->target = t.target;
      ++out;
    }
    graph.states[i] = {state_first, static_cast<std::uint32_t>(out - first_edge) - state_first,
                       spec.accepting[i] != 0};
  }
  graph.edges.resize(static_cast<std::size_t>(out - first_edge));  // shrinks: never allocates
  return graph;
}

Result<ByteDfa> from_graph(const AutomatonGraph& graph) {
  const std::uint64_t h = graph.states.size();
  const std::uint64_t e = graph.edges.size();
  if (!checked_mul<std::uint64_t>(h, 256)) return limit_failure();
  if (h > kMaxGraphStates) return cap_failure("graph byte-matrix cap");
  // Held until the call returns, on every path; declared first so that it is released last.
  auto permit = acquire_memory_permit(automaton_build_gate(),
                                      h * kFromGraphBytesPerState + kFromGraphFixedBytes);
  if (!permit) return std::unexpected(std::move(permit.error()));

  // Predecessor counts; every edge's target is checked here, before anything indexes by it.
  std::vector<std::uint64_t> counts;
  if (!try_resize(counts, h)) return cap_failure("graph predecessor allocation");
  for (const GraphEdge& edge : graph.edges) {
    if (edge.target >= h) return cap_failure("graph target");
    if (counts[edge.target] == std::numeric_limits<std::uint64_t>::max()) {
      return cap_failure("graph predecessor count");
    }
    counts[edge.target] += 1;
  }

  // Reverse adjacency: the sources of state t are sources[offsets[t] .. offsets[t + 1]).
  std::vector<std::uint64_t> offsets;
  if (!try_resize(offsets, h + 1)) return cap_failure("graph reverse offsets allocation");
  for (std::uint64_t s = 0; s < h; ++s) {
    const auto next = checked_add(offsets[s], counts[s]);
    if (!next) return cap_failure("graph reverse offset");
    offsets[s + 1] = *next;
  }
  release(counts);
  // Sources are input state ids, below 65,536 after the cap check above.
  std::vector<std::uint32_t> sources;
  if (!try_resize(sources, e)) return cap_failure("graph reverse edges allocation");
  std::vector<std::uint64_t> cursor;
  if (!try_reserve(cursor, h)) return cap_failure("graph reverse cursor allocation");
  cursor.assign(offsets.begin(), offsets.end() - 1);
  // The same pass bounds the non-zero cells of the transition matrix from above: a state has at
  // most 256 of them, and no more than the bytes of its edges.
  std::uint64_t cell_bound = 0;
  for (std::uint64_t s = 0; s < h; ++s) {
    const GraphState& state = graph.states[s];
    const std::uint64_t end = std::uint64_t{state.first_edge} + state.edge_count;
    if (end > e) return limit_failure();
    ByteSet state_set;
    for (std::uint64_t i = state.first_edge; i < end; ++i) {
      const ByteSet& bytes = graph.edges[i].bytes;
      // Each edge must read at least one byte, and no byte may take two edges of one state.
      // The live set below follows edges, so an edge that reads nothing, or only bytes that an
      // earlier edge already takes, would keep states alive that no input can lead anywhere.
      bool overlaps = false;
      for (std::uint32_t w = 0; w < 4; ++w) {
        overlaps = overlaps || (state_set.words[w] & bytes.words[w]) != 0;
        state_set.words[w] |= bytes.words[w];
      }
      if (overlaps || bytes.empty()) return limit_failure();
      const std::uint32_t t = graph.edges[i].target;
      // The states' edge ranges must claim each edge of the counted list once: a range that
      // overlaps another would otherwise write past its target's slots.
      if (cursor[t] >= offsets[t + 1]) return limit_failure();
      sources[cursor[t]++] = static_cast<std::uint32_t>(s);
    }
    // The edges are disjoint, so their bytes together are the bytes of their union, counted
    // once per state rather than once per edge.
    cell_bound += state_set.count();
  }
  for (std::uint64_t t = 0; t < h; ++t) {
    // An edge that no state claims would leave an unwritten slot.
    if (cursor[t] != offsets[t + 1]) return limit_failure();
  }
  release(cursor);

  // Live set: the states from which an accepting state can be reached.
  std::vector<std::uint8_t> live;
  if (!try_resize(live, h)) return cap_failure("graph live-set allocation");
  std::vector<std::uint32_t> queue;
  if (!try_reserve(queue, h)) return cap_failure("graph live queue allocation");
  mark_live_states(live, queue, offsets, sources,
                   [&](std::uint64_t s) { return graph.states[s].accepting; });
  release(queue);
  release(sources);
  release(offsets);

  // Renumbering: kept states in ascending input order from 1; 0 for removed ones.
  std::vector<std::uint32_t> new_id;
  if (!try_resize(new_id, h)) return cap_failure("graph remap allocation");
  std::uint32_t next_id = 1;
  for (std::uint64_t s = 0; s < h; ++s) {
    if (live[s] == 0) continue;
    if (next_id == std::numeric_limits<std::uint32_t>::max()) return cap_failure("graph state id");
    new_id[s] = next_id++;
  }
  release(live);
  const std::uint64_t r = next_id;

  // The transition matrix is never written out: row by row, the edges with a kept target are
  // gathered per target (a removed target is the dead state, a zero cell), and the classes are
  // refined along each target's byte set.
  std::vector<std::uint32_t> row_of_target;    // the kept row that last met each target
  std::vector<std::uint16_t> group_of_target;  // that target's group in the row
  if (!try_resize(row_of_target, r) || !try_resize(group_of_target, r)) {
    return cap_failure("graph transition matrix allocation");
  }
  // About 26 KiB of tables, on the stack: a fresh heap block would cost page faults per call.
  ByteClassRefiner refiner;
  std::array<ByteSet, 256>& groups = refiner.row_groups();  // at most 256 non-zero targets
  for (std::uint64_t s = 0; s < h; ++s) {
    const std::uint32_t id = new_id[s];
    if (id == 0) continue;
    const GraphState& state = graph.states[s];
    std::uint32_t group_count = 0;
    const GraphEdge* edge = graph.edges.data() + state.first_edge;
    for (const GraphEdge* const end = edge + state.edge_count; edge != end; ++edge) {
      const std::uint32_t target = new_id[edge->target];
      if (target == 0) continue;
      if (row_of_target[target] != id) {
        row_of_target[target] = id;
        group_of_target[target] = static_cast<std::uint16_t>(group_count);
        groups[group_count++] = edge->bytes;  // the edges are disjoint: at most 256 groups
      } else {
        set_or_into(groups[group_of_target[target]], edge->bytes);
      }
    }
    for (std::uint32_t g = 0; g < group_count; ++g) refiner.split_along(groups[g]);
  }
  release(row_of_target);
  release(group_of_target);
  refiner.number();

  const std::uint64_t class_count = refiner.class_count();
  const auto cells = checked_mul<std::uint64_t>(r, class_count);
  if (!cells) return limit_failure();
  if (*cells > kMaxDfaCells) return cap_failure("live graph transition-cell cap");

  // Assembly: one edge per class that a row sends to a non-zero target. All bytes of a class
  // share the target, so an edge stands for every class it touches.
  ByteDfaTables tables;
  tables.class_map = refiner.class_map();
  if (!try_resize(tables.accepting, r)) return cap_failure("graph accepting allocation");
  for (std::uint64_t s = 0; s < h; ++s) {
    if (new_id[s] != 0) tables.accepting[new_id[s]] = graph.states[s].accepting ? 1 : 0;
  }
  if (!try_reserve(tables.row_offsets, r + 1)) return cap_failure("graph row allocation");
  if (!try_reserve(tables.edges, std::min(cell_bound, *cells))) {
    return cap_failure("graph transition allocation");
  }
  tables.row_offsets.push_back(0);               // the dead state's empty row
  std::array<std::uint32_t, 256> emitted_for{};  // the row that last emitted each class
  for (std::uint64_t s = 0; s < h; ++s) {
    const std::uint32_t id = new_id[s];
    if (id == 0) continue;
    const std::size_t row_begin = tables.edges.size();
    tables.row_offsets.push_back(static_cast<std::uint32_t>(row_begin));
    const GraphState& state = graph.states[s];
    const GraphEdge* edge = graph.edges.data() + state.first_edge;
    for (const GraphEdge* const end = edge + state.edge_count; edge != end; ++edge) {
      const std::uint32_t target = new_id[edge->target];
      if (target == 0) continue;
      ByteSet rest = edge->bytes;
      while (!rest.empty()) {
        const std::uint32_t b = lowest_byte(rest);
        rest = set_minus(rest, refiner.members_of(b));
        const std::uint16_t c = refiner.final_class(b);
        if (emitted_for[c] == id) continue;
        emitted_for[c] = id;
        // Within the reservation: a row emits each class once, and only classes holding at
        // least one of its cells.
        tables.edges.push_back({c, target});
      }
    }
    const auto row = std::span(tables.edges).subspan(row_begin);
    const auto by_class = [](const ByteDfaEdge& a, const ByteDfaEdge& b) {
      return a.class_id < b.class_id;
    };
    if (!std::ranges::is_sorted(row, by_class)) std::ranges::sort(row, by_class);
  }
  // At most 4,194,304 cells, so the edge count fits the 32-bit offsets.
  tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
  tables.start = graph.start < h ? new_id[graph.start] : 0;
  release(new_id);
  return ByteDfa::from_tables(std::move(tables));
}

// ---- class graphs straight to a ByteDfa ---------------------------------------------------------
//
// admit_class_graph runs the checks of AutomatonGraph::create(ClassGraphSpec) that can fail on a
// well-formed class graph (its permit, the caps) after making sure the graph is well formed (rows,
// disjoint non-empty classes, class ids and targets in range, no class twice in a row), without
// writing the edge list. from_class_graph then does from_graph's work on the rows directly, in
// time linear in the states and transitions (plus 256 x classes, and a sort of the rows whose
// classes come out of order):
//  1. the live set, by sweeps from the last state down (a backward search past a budget);
//  2. the renumbering of live states in ascending order;
//  3. the coarsest classes: all bytes of one of the graph's classes share every column, so the
//     units are those classes plus one unit for the bytes no class holds (an all-dead column).
//     One pass over the live rows takes a hash and a length of each unit's column; units
//     agreeing on both merge, in order of smallest byte;
//  4. a second pass writes the rows by class, which proves each merge (see
//     class_graph_dfa_by_hash) and gathers the live sets; ByteDfa::from_built_rows finishes. A
//     merge that fails its proof sends the work to the exact road, which compares every column
//     in full.
// The result is from_graph's on the graph create would have built: the same live states, the
// same columns and so the same classes, the same rows.

Result<bool> admit_class_graph(const ClassGraphSpec& spec) {
  const std::size_t n = spec.accepting.size();
  const std::size_t k = spec.class_bytes.size();
  std::array<std::uint16_t, 256> sizes{};
  const bool regular = spec.start < n && n <= kMaxGraphStates &&
                       rows_well_formed(spec.row_offsets, n, spec.transitions.size()) &&
                       disjoint_class_sizes(spec.class_bytes, sizes) &&
                       std::find(sizes.begin(), sizes.begin() + k, 0) == sizes.begin() + k;
  if (!regular) return false;
  // Builders write each row by ascending class, which also rules out a class named twice. Rows
  // ascend, so the last class of a row is the one to compare with the class count, and the
  // largest target the one to compare with the state count.
  std::uint64_t total = 0;
  std::uint32_t largest_target = 0;
  const ClassTransition* const transitions = spec.transitions.data();
  const std::uint32_t* const offsets = spec.row_offsets.data();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t next_class = 0;  // the least class the next transition may name
    const ClassTransition* const end = transitions + offsets[i + 1];
    for (const ClassTransition* t = transitions + offsets[i]; t != end; ++t) {
      const std::uint32_t c = t->byte_class;
      if (c < next_class) return false;
      next_class = c + 1;
      largest_target = std::max(largest_target, t->target);
      total += sizes[c & 0xFF];  // the class's size whenever the class is in range
    }
    if (next_class > k) return false;
  }
  if (!spec.transitions.empty() && largest_target >= n) return false;
  const auto state_bytes = checked_mul<std::uint64_t>(kRetainedBytesPerState, n);
  const auto edge_bytes = checked_mul<std::uint64_t>(kRetainedBytesPerEdge, total);
  const auto estimate =
      state_bytes && edge_bytes ? checked_add(*state_bytes, *edge_bytes) : std::nullopt;
  if (!estimate) return false;
  {
    auto permit = acquire_memory_permit(automaton_build_gate(), *estimate);
    if (!permit) return std::unexpected(std::move(permit.error()));
  }
  if (total > kMaxGraphEdges) return cap_failure("graph edge cap");
  return true;
}

namespace {

// The live-cell cap for `states` states of `classes` classes, then room in `tables`: the
// accepting flags for every state, the row offsets reserved, up to `edges` edges (never more
// than the cells).
Result<void> make_table_room(ByteDfaTables& tables, std::uint64_t states, std::uint32_t classes,
                             std::uint64_t edges) {
  const auto cells = checked_mul<std::uint64_t>(states, classes);
  if (!cells) return limit_failure();
  if (*cells > kMaxDfaCells) return cap_failure("live graph transition-cell cap");
  if (!try_resize(tables.accepting, states)) return cap_failure("graph accepting allocation");
  if (!try_reserve(tables.row_offsets, states + 1)) return cap_failure("graph row allocation");
  if (!try_resize(tables.edges, std::min(edges, *cells))) {
    return cap_failure("graph transition allocation");
  }
  return {};
}

// The unit of each byte: the class of the graph holding it, or the class count for a byte that
// no class holds (an all-dead column).
std::array<std::uint16_t, 256> units_of_bytes(const ClassGraphSpec& spec) noexcept {
  const std::size_t k = spec.class_bytes.size();
  std::array<std::uint16_t, 256> unit_of_byte;
  unit_of_byte.fill(static_cast<std::uint16_t>(k));
  for (std::size_t c = 0; c < k; ++c) {
    const ByteSet& bytes = spec.class_bytes[c];
    for (std::uint32_t w = 0; w < 4; ++w) {
      for (std::uint64_t bits = bytes.words[w]; bits != 0; bits &= bits - 1) {
        unit_of_byte[w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits))] =
            static_cast<std::uint16_t>(c);
      }
    }
  }
  return unit_of_byte;
}

// The exact road: every column compared in full. It is the reference of the road by hash below,
// and the road that one falls back to when two columns with one hash differ.
Result<ByteDfa> class_graph_dfa_by_columns(const ClassGraphSpec& spec) {
  const std::uint64_t h = spec.accepting.size();
  const std::size_t k = spec.class_bytes.size();
  const std::size_t t_count = spec.transitions.size();

  // Reverse adjacency and the live set.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> sources;
  if (!try_resize(offsets, h + 2) || !try_resize(sources, t_count)) {
    return cap_failure("graph reverse edges allocation");
  }
  for (const ClassTransition& t : spec.transitions) offsets[t.target + 2] += 1;
  for (std::uint64_t s = 0; s < h; ++s) offsets[s + 2] += offsets[s + 1];
  for (std::uint64_t s = 0; s < h; ++s) {
    for (std::uint32_t j = spec.row_offsets[s]; j < spec.row_offsets[s + 1]; ++j) {
      sources[offsets[spec.transitions[j].target + 1]++] = static_cast<std::uint32_t>(s);
    }
  }
  std::vector<std::uint32_t> new_id;
  std::vector<std::uint32_t> queue;
  if (!try_resize(new_id, h) || !try_reserve(queue, h)) {
    return cap_failure("graph live-set allocation");
  }
  // new_id first holds the live marks, then the new ids.
  mark_live_states(new_id, queue, offsets, sources,
                   [&](std::uint64_t s) { return spec.accepting[s] != 0; });
  release(queue);
  release(sources);
  release(offsets);
  std::uint32_t next_id = 1;
  for (std::uint64_t s = 0; s < h; ++s) {
    if (new_id[s] != 0) new_id[s] = next_id++;
  }
  const std::uint64_t r = next_id;

  // Columns per unit (unit k: the bytes of no class), as lists of (row, target) in row order.
  const std::size_t units = k + 1;
  std::vector<std::uint32_t> column_start;
  std::vector<std::uint64_t> column_hash;
  if (!try_resize(column_start, units + 1) || !try_resize(column_hash, units)) {
    return cap_failure("graph transition matrix allocation");
  }
  std::uint64_t live_transitions = 0;
  for (std::uint64_t s = 0; s < h; ++s) {
    const std::uint32_t id = new_id[s];
    if (id == 0) continue;
    for (std::uint32_t j = spec.row_offsets[s]; j < spec.row_offsets[s + 1]; ++j) {
      const ClassTransition& t = spec.transitions[j];
      const std::uint32_t target = new_id[t.target];
      if (target == 0) continue;
      column_start[t.byte_class + 1] += 1;
      std::uint64_t& hv = column_hash[t.byte_class];
      hv = (hv ^ ((std::uint64_t{id} << 32) | target)) * 0x9E3779B97F4A7C15ULL;
      hv ^= hv >> 29;
      ++live_transitions;
    }
  }
  for (std::size_t u = 0; u < units; ++u) column_start[u + 1] += column_start[u];
  // The columns themselves are only needed when two units agree on length and hash.
  bool candidates = false;
  {
    std::vector<std::uint64_t> keys;
    if (!try_reserve(keys, units)) return cap_failure("graph transition matrix allocation");
    for (std::size_t u = 0; u < units; ++u) {
      const std::uint64_t length = column_start[u + 1] - column_start[u];
      // Empty columns are equal without a look at them.
      if (length != 0) keys.push_back(column_hash[u] ^ (length * 0xBF58476D1CE4E5B9ULL));
    }
    std::sort(keys.begin(), keys.end());
    candidates = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
  std::vector<std::uint64_t> cells_of;  // (row << 32) | target, per unit in row order
  if (candidates) {
    std::vector<std::uint32_t> fill;
    if (!try_resize(cells_of, live_transitions) || !try_reserve(fill, units)) {
      return cap_failure("graph transition matrix allocation");
    }
    fill.assign(column_start.begin(), column_start.end() - 1);
    for (std::uint64_t s = 0; s < h; ++s) {
      const std::uint32_t id = new_id[s];
      if (id == 0) continue;
      for (std::uint32_t j = spec.row_offsets[s]; j < spec.row_offsets[s + 1]; ++j) {
        const ClassTransition& t = spec.transitions[j];
        const std::uint32_t target = new_id[t.target];
        if (target != 0) cells_of[fill[t.byte_class]++] = (std::uint64_t{id} << 32) | target;
      }
    }
  }

  // Each unit's representative: the first unit (in order of smallest byte) with its column.
  const std::array<std::uint16_t, 256> unit_of_byte = units_of_bytes(spec);
  constexpr std::uint16_t kNoClass = 0xFFFF;
  std::array<std::uint16_t, 257> final_of_unit;
  final_of_unit.fill(kNoClass);
  std::array<std::uint16_t, 256> rep_units{};  // per final class: its first unit
  std::uint32_t class_count = 0;
  const auto same_column = [&](std::size_t a, std::size_t b) {
    const std::uint32_t la = column_start[a + 1] - column_start[a];
    if (la != column_start[b + 1] - column_start[b] || column_hash[a] != column_hash[b]) {
      return false;
    }
    if (la == 0) return true;
    return candidates &&
           std::equal(cells_of.begin() + column_start[a], cells_of.begin() + column_start[a + 1],
                      cells_of.begin() + column_start[b]);
  };
  ByteDfaTables tables;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint16_t u = unit_of_byte[b];
    if (final_of_unit[u] == kNoClass) {
      for (std::uint32_t c = 0; c < class_count; ++c) {
        if (same_column(rep_units[c], u)) {
          final_of_unit[u] = static_cast<std::uint16_t>(c);
          break;
        }
      }
      if (final_of_unit[u] == kNoClass) {
        rep_units[class_count] = u;
        final_of_unit[u] = static_cast<std::uint16_t>(class_count++);
      }
    }
    tables.class_map[b] = final_of_unit[u];
  }
  release(cells_of);
  release(column_start);
  release(column_hash);

  if (auto room = make_table_room(tables, r, class_count, live_transitions); !room) {
    return std::unexpected(std::move(room.error()));
  }
  tables.row_offsets.push_back(0);
  std::array<std::uint32_t, 256> emitted_for{};
  ByteDfaEdge* const first_out = tables.edges.data();
  ByteDfaEdge* out = first_out;
  for (std::uint64_t s = 0; s < h; ++s) {
    const std::uint32_t id = new_id[s];
    if (id == 0) continue;
    tables.accepting[id] = spec.accepting[s] != 0 ? 1 : 0;
    ByteDfaEdge* const row_begin = out;
    tables.row_offsets.push_back(static_cast<std::uint32_t>(row_begin - first_out));
    bool ascending = true;
    int previous = -1;
    for (std::uint32_t j = spec.row_offsets[s]; j < spec.row_offsets[s + 1]; ++j) {
      const ClassTransition& t = spec.transitions[j];
      const std::uint32_t target = new_id[t.target];
      if (target == 0) continue;
      const std::uint16_t c = final_of_unit[t.byte_class];
      if (emitted_for[c] == id) continue;
      emitted_for[c] = id;
      ascending = ascending && c > previous;
      previous = c;
      *out++ = {c, target};  // within the size: one per class and row, one per live cell
    }
    if (!ascending) {
      std::sort(row_begin, out,
                [](const ByteDfaEdge& a, const ByteDfaEdge& b) { return a.class_id < b.class_id; });
    }
  }
  tables.edges.resize(static_cast<std::size_t>(out - first_out));  // shrinks: never allocates
  tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
  tables.start = new_id[spec.start];
  release(new_id);
  return ByteDfa::from_tables(std::move(tables));
}

// Marks (1) in `live` (zero on entry, one entry per state) every state of the class graph from
// which an accepting state can be reached. Sweeps from the last state down mark a state as soon as
// one of its targets is marked; builders number states roughly in the order they discover them, so
// a few sweeps mark every live state, and a sweep that marks nothing proves the others dead. The
// sweeps stop once they have looked at four times as many states and transitions as the graph
// has (a graph numbered against its edges could need a sweep per state); a breadth-first search
// backwards from the marks finishes the work then.
Result<void> mark_live_class_states(const ClassGraphSpec& spec, std::vector<std::uint32_t>& live) {
  const std::size_t h = live.size();
  const std::uint32_t* const offsets_in = spec.row_offsets.data();
  const ClassTransition* const transitions = spec.transitions.data();
  for (std::size_t s = 0; s < h; ++s) live[s] = spec.accepting[s] != 0 ? 1 : 0;
  const std::uint64_t budget = 4 * (std::uint64_t{h} + spec.transitions.size());
  std::uint64_t work = 0;
  while (work <= budget) {
    bool changed = false;
    work += h;
    for (std::size_t s = h; s-- > 0;) {
      if (live[s] != 0) continue;
      const ClassTransition* const begin = transitions + offsets_in[s];
      const ClassTransition* const end = transitions + offsets_in[s + 1];
      const ClassTransition* t = begin;
      while (t != end && live[t->target] == 0) ++t;
      work += static_cast<std::uint64_t>(t - begin);
      if (t != end) {
        live[s] = 1;
        changed = true;
      }
    }
    if (!changed) return {};
  }
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> sources;
  if (!try_resize(offsets, h + 2) || !try_resize(sources, spec.transitions.size())) {
    return cap_failure("graph reverse edges allocation");
  }
  for (const ClassTransition& t : spec.transitions) offsets[t.target + 2] += 1;
  for (std::size_t s = 0; s < h; ++s) offsets[s + 2] += offsets[s + 1];
  for (std::size_t s = 0; s < h; ++s) {
    for (std::uint32_t j = offsets_in[s]; j < offsets_in[s + 1]; ++j) {
      sources[offsets[transitions[j].target + 1]++] = static_cast<std::uint32_t>(s);
    }
  }
  std::vector<std::uint32_t> queue;
  if (!try_reserve(queue, h)) return cap_failure("graph live-set allocation");
  // Seeded with every marked state: the search adds exactly the unmarked states that reach one.
  mark_live_states(live, queue, offsets, sources, [&](std::uint64_t s) { return live[s] != 0; });
  return {};
}

// Adds class `c` to a live set kept as one word while classes fit it, else as a ByteSet.
template <bool kOneWord>
void add_live(ByteSet& set, std::uint64_t& word, std::uint32_t c) noexcept {
  if constexpr (kOneWord) {
    word |= std::uint64_t{1} << (c & 63);
  } else {
    set.words[(c >> 6) & 3] |= std::uint64_t{1} << (c & 63);
  }
}

// Each unit's column length and hash over the live rows of the class graph, under the new ids
// (`new_id`, 0 for a removed state). The hash only picks the merges to prove, so a plain
// multiplicative one will do. A function of its own so that its loop keeps its state in
// registers.
[[gnu::noinline]] void hash_unit_columns(const ClassGraphSpec& spec,
                                         const std::vector<std::uint32_t>& new_id,
                                         std::array<std::uint64_t, 257>& column_hash,
                                         std::array<std::uint32_t, 257>& column_length) {
  const std::size_t h = new_id.size();
  const std::uint32_t* const offsets_in = spec.row_offsets.data();
  const ClassTransition* const transitions = spec.transitions.data();
  const std::uint32_t* const ids = new_id.data();
  for (std::size_t s = 0; s < h; ++s) {
    const std::uint32_t id = ids[s];
    if (id == 0) continue;
    const std::uint64_t row_key = std::uint64_t{id} << 32;
    const ClassTransition* const end = transitions + offsets_in[s + 1];
    for (const ClassTransition* t = transitions + offsets_in[s]; t != end; ++t) {
      const std::uint32_t target = ids[t->target];
      if (target == 0) continue;
      const std::uint16_t u = t->byte_class;
      column_length[u] += 1;
      column_hash[u] = (column_hash[u] + (row_key | target)) * 0x9E3779B97F4A7C15ULL;
    }
  }
}

// Writes the live rows of the class graph into `tables` (accepting flags, row offsets, edges;
// the edges reserved for every transition of a live row) under the new ids and by class, one edge
// per class and row; counts the rows holding each class into `rows_with` and appends each row's
// live set to `live`. False when two units of one class lead one row to different targets. With
// `kMonotone` the caller has shown that class ids never decrease as unit ids grow, so that rows
// (by ascending unit) come out by ascending class with the edges of one class adjacent; with
// `kOneWord`, that there are at most 64 classes.
template <bool kMonotone, bool kOneWord>
bool write_class_rows(const ClassGraphSpec& spec, const std::vector<std::uint32_t>& new_id,
                      const std::array<std::uint16_t, 257>& final_of_unit, ByteDfaTables& tables,
                      std::array<std::uint32_t, 256>& rows_with, std::vector<ByteSet>& live) {
  const std::size_t h = new_id.size();
  const std::uint32_t* const offsets_in = spec.row_offsets.data();
  const ClassTransition* const transitions = spec.transitions.data();
  const std::uint32_t* const ids = new_id.data();
  ByteDfaEdge* const first = tables.edges.data();
  ByteDfaEdge* out = first;  // within the reservation: at most one edge per transition
  std::uint32_t* row_offset = tables.row_offsets.data() + 1;  // row 0, the dead state, is empty
  std::uint8_t* const accepting = tables.accepting.data();
  std::array<std::uint32_t, 256> emitted_for{};  // the row that last emitted each class
  std::array<std::uint32_t, 256> emitted_target{};
  for (std::size_t s = 0; s < h; ++s) {
    const std::uint32_t id = ids[s];
    if (id == 0) continue;
    accepting[id] = spec.accepting[s] != 0 ? 1 : 0;
    *row_offset++ = static_cast<std::uint32_t>(out - first);
    ByteDfaEdge* const row_begin = out;
    ByteSet set;
    std::uint64_t word = 0;
    int previous = -1;
    bool ascending = true;
    const ClassTransition* const end = transitions + offsets_in[s + 1];
    for (const ClassTransition* t = transitions + offsets_in[s]; t != end; ++t) {
      const std::uint32_t target = ids[t->target];
      if (target == 0) continue;
      const std::uint16_t c = final_of_unit[t->byte_class];
      if constexpr (kMonotone) {
        if (c == previous) {
          if (out[-1].target != target) return false;
          continue;
        }
      } else {
        if (emitted_for[c] == id) {
          if (emitted_target[c] != target) return false;
          continue;
        }
        emitted_for[c] = id;
        emitted_target[c] = target;
        ascending = ascending && c > previous;
      }
      previous = c;
      rows_with[c] += 1;
      add_live<kOneWord>(set, word, c);
      *out++ = {c, target};
    }
    if (!ascending) {
      std::sort(row_begin, out,
                [](const ByteDfaEdge& x, const ByteDfaEdge& y) { return x.class_id < y.class_id; });
    }
    if constexpr (kOneWord) set.words[0] = word;
    live.push_back(set);  // within the reservation
  }
  *row_offset = static_cast<std::uint32_t>(out - first);
  return true;
}

// The road by hash: one pass over the live rows takes a hash and a length of each unit's column
// (unit k: the bytes of no class); units whose columns agree on both are taken as one class. A
// second pass writes the rows by class, keeps one edge per class and row, and proves the merges:
// every merged edge must repeat its class's target in its row, and each class must meet exactly
// as many rows as its units' common column length (then every row holding one unit of the class
// holds all of them, so their columns are equal). Nothing is returned when the proof fails, for
// the exact road to redo the work. `hash_mask` narrows the hash (tests pass 0 to make every pair
// of columns of one length collide).
Result<std::optional<ByteDfa>> class_graph_dfa_by_hash(const ClassGraphSpec& spec,
                                                       std::uint64_t hash_mask) {
  const std::uint64_t h = spec.accepting.size();
  const std::size_t k = spec.class_bytes.size();
  const std::uint32_t* const offsets_in = spec.row_offsets.data();

  std::vector<std::uint32_t> new_id;  // first the live marks, then the new ids
  if (!try_resize(new_id, h)) return cap_failure("graph live-set allocation");
  if (auto marked = mark_live_class_states(spec, new_id); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  std::uint32_t next_id = 1;
  std::uint64_t row_bound = 0;  // the transitions of the live rows
  for (std::uint64_t s = 0; s < h; ++s) {
    if (new_id[s] == 0) continue;
    new_id[s] = next_id++;
    row_bound += offsets_in[s + 1] - offsets_in[s];
  }
  const std::uint64_t r = next_id;

  std::array<std::uint64_t, 257> column_hash{};
  std::array<std::uint32_t, 257> column_length{};
  hash_unit_columns(spec, new_id, column_hash, column_length);

  // Classes by smallest byte: a unit joins the first class whose column has its length and hash.
  const std::array<std::uint16_t, 256> unit_of_byte = units_of_bytes(spec);
  constexpr std::uint16_t kNoClass = 0xFFFF;
  std::array<std::uint16_t, 257> final_of_unit;
  final_of_unit.fill(kNoClass);
  std::array<std::uint16_t, 256> rep_units{};  // per class: its first unit
  std::uint32_t class_count = 0;
  ByteDfaTables tables;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint16_t u = unit_of_byte[b];
    if (final_of_unit[u] == kNoClass) {
      const std::uint32_t length = column_length[u];
      const std::uint64_t hv = column_hash[u] & hash_mask;
      std::uint32_t c = 0;
      while (c < class_count && (column_length[rep_units[c]] != length ||
                                 (column_hash[rep_units[c]] & hash_mask) != hv)) {
        ++c;
      }
      if (c == class_count) rep_units[class_count++] = u;
      final_of_unit[u] = static_cast<std::uint16_t>(c);
    }
    tables.class_map[b] = final_of_unit[u];
  }

  if (auto room = make_table_room(tables, r, class_count, row_bound); !room) {
    return std::unexpected(std::move(room.error()));
  }
  tables.row_offsets.resize(r + 1);  // within the room made
  std::vector<ByteSet> live;
  if (!try_reserve(live, r)) return cap_failure("graph live-class allocation");
  live.emplace_back();  // the dead state's

  // Whether class ids never decrease as unit ids grow (units without edges aside).
  bool monotone = true;
  std::uint16_t last_class = 0;
  for (std::size_t u = 0; u < k; ++u) {
    if (column_length[u] == 0) continue;
    monotone = monotone && final_of_unit[u] >= last_class;
    last_class = final_of_unit[u];
  }
  const bool one_word = class_count <= 64;
  std::array<std::uint32_t, 256> rows_with{};  // the rows holding each class
  const auto write =
      monotone ? (one_word ? write_class_rows<true, true> : write_class_rows<true, false>)
               : (one_word ? write_class_rows<false, true> : write_class_rows<false, false>);
  if (!write(spec, new_id, final_of_unit, tables, rows_with, live)) return std::optional<ByteDfa>{};
  for (std::uint32_t c = 0; c < class_count; ++c) {
    if (rows_with[c] != column_length[rep_units[c]]) return std::optional<ByteDfa>{};
  }
  tables.edges.resize(tables.row_offsets[r]);  // shrinks: never allocates
  tables.start = new_id[spec.start];
  release(new_id);
  auto dfa = ByteDfa::from_built_rows(std::move(tables), std::move(live));
  if (!dfa) return std::unexpected(std::move(dfa.error()));
  return std::optional<ByteDfa>(std::move(*dfa));
}

Result<ByteDfa> class_graph_dfa(const ClassGraphSpec& spec, std::uint64_t hash_mask) {
  auto by_hash = class_graph_dfa_by_hash(spec, hash_mask);
  if (!by_hash) return std::unexpected(std::move(by_hash.error()));
  if (*by_hash) return std::move(**by_hash);
  return class_graph_dfa_by_columns(spec);
}

}  // namespace

Result<ByteDfa> from_class_graph(const ClassGraphSpec& spec) {
  return detail::from_class_graph_with_hash_mask(spec, ~std::uint64_t{0});
}

namespace detail {

Result<ByteDfa> from_class_graph_with_hash_mask(const ClassGraphSpec& spec,
                                                std::uint64_t hash_mask) {
  const std::uint64_t h = spec.accepting.size();
  if (h > kMaxGraphStates) return cap_failure("graph byte-matrix cap");
  // Held until the call returns, on every path.
  auto permit = acquire_memory_permit(automaton_build_gate(),
                                      h * kFromGraphBytesPerState + kFromGraphFixedBytes);
  if (!permit) return std::unexpected(std::move(permit.error()));
  return class_graph_dfa(spec, hash_mask);
}

Result<ByteDfa> from_class_graph_by_columns(const ClassGraphSpec& spec) {
  const std::uint64_t h = spec.accepting.size();
  if (h > kMaxGraphStates) return cap_failure("graph byte-matrix cap");
  auto permit = acquire_memory_permit(automaton_build_gate(),
                                      h * kFromGraphBytesPerState + kFromGraphFixedBytes);
  if (!permit) return std::unexpected(std::move(permit.error()));
  return class_graph_dfa_by_columns(spec);
}

}  // namespace detail

bool class_rows_to_bytes(ClassGraphSpec& spec, std::uint64_t byte_transitions, FlatGraphSpec& out) {
  if (!try_reserve(out.row_offsets, spec.row_offsets.size()) ||
      !try_reserve(out.transitions, byte_transitions)) {
    return false;
  }
  out.accepting = std::move(spec.accepting);
  out.row_offsets.push_back(0);
  const auto by_byte = [](const SpecTransition& a, const SpecTransition& b) {
    return a.byte < b.byte;
  };
  for (std::size_t id = 0; id + 1 < spec.row_offsets.size(); ++id) {
    const std::size_t row_begin = out.transitions.size();
    const std::uint32_t first = spec.row_offsets[id];
    const std::uint32_t last = spec.row_offsets[id + 1];
    for (std::uint32_t i = first; i < last; ++i) {
      const ByteSet& bytes = spec.class_bytes[spec.transitions[i].byte_class];
      for (std::uint32_t w = 0; w < 4; ++w) {
        for (std::uint64_t bits = bytes.words[w]; bits != 0; bits &= bits - 1) {
          const auto b = static_cast<std::uint8_t>(w * 64 + std::countr_zero(bits));
          out.transitions.push_back({b, spec.transitions[i].target});  // within the room
        }
      }
    }
    const auto row = out.transitions.begin() + static_cast<std::ptrdiff_t>(row_begin);
    if (last - first > 1 && !std::is_sorted(row, out.transitions.end(), by_byte)) {
      std::sort(row, out.transitions.end(), by_byte);
    }
    out.row_offsets.push_back(static_cast<std::uint32_t>(out.transitions.size()));
  }
  out.start = 0;
  return true;
}

Result<ByteDfa> from_graph_spec(GraphSpec spec) {
  auto graph = AutomatonGraph::create(spec.states, spec.start);
  release(spec.states);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return from_graph(*graph);
}

}  // namespace velquarix
