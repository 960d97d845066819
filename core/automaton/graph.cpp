// From an explicit automaton to a ByteDfa.
//
// In: a GraphSpec (builder form) or an AutomatonGraph (edge-list form). Out: a ByteDfa.
// Entry points: AutomatonGraph::create, from_graph, from_graph_spec.
//
// from_graph works on h input states and e edges in O(h + e + 256 * 255) time:
//  1. a reverse adjacency in compressed rows (offsets + sources), built from the edges;
//  2. the live set: a breadth-first search backwards from the accepting states;
//  3. a renumbering of the live states in ascending input order, from 1;
//  4. the (live states + 1) x 256 transition matrix over new ids, row 0 the dead state. It is
//     kept sparse, as each row's non-zero cells in compressed rows: graphs have a handful of
//     edges per state, and a dense matrix would cost a 1 KiB row per state to clear and read;
//  5. the coarsest byte classes: bytes whose matrix columns are equal, found by refining a
//     partition row by row, numbered by smallest byte;
//  6. sparse rows by class, sorted by class id.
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

struct ByteClasses {
  std::array<std::uint16_t, 256> class_map{};
  std::array<std::uint8_t, 256> representative{};  // smallest byte of each class
  std::uint32_t class_count = 1;
};

// The coarsest byte classes of the transition matrix: bytes b and b' share a class exactly when
// every row sends them to the same state. Starting from one class, each row that disagrees with
// the current partition splits it. Splits renumber the classes in byte order, so ids always
// ascend with their smallest byte; there are at most 255 splits in all.
//
// Rows arrive sparse (their non-zero cells), and most rows agree with the partition: `refine`
// tests a row in time proportional to its cells and regroups all 256 bytes only when the row
// really splits a class.
class ByteClassRefiner {
 public:
  ByteClassRefiner() { size_[0] = 256; }

  // One matrix row: distinct bytes with their non-zero targets; every other cell is zero.
  void refine(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> targets) {
    ++round_;
    std::uint32_t touched_count = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint16_t c = out_.class_map[bytes[i]];
      if (seen_round_[c] != round_) {
        seen_round_[c] = round_;
        target_[c] = targets[i];
        hits_[c] = 1;
        touched_[touched_count++] = c;
      } else if (target_[c] != targets[i]) {
        return split(bytes, targets);
      } else {
        hits_[c] += 1;
      }
    }
    // A class agrees with the row only when all of its bytes share the one non-zero target.
    for (std::uint32_t i = 0; i < touched_count; ++i) {
      if (hits_[touched_[i]] != size_[touched_[i]]) return split(bytes, targets);
    }
  }

  [[nodiscard]] const ByteClasses& classes() const noexcept { return out_; }

 private:
  // Regroups every byte by (current class, target in this row), numbering in byte order.
  void split(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> targets) {
    std::array<std::uint32_t, 256> row{};
    for (std::size_t i = 0; i < bytes.size(); ++i) row[bytes[i]] = targets[i];
    // The distinct (old class, target) pairs, found through a 512-slot open-addressed table:
    // at most 256 pairs exist, and ids are given in byte order, whatever the hash.
    constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::array<std::uint64_t, 512> keys;
    keys.fill(kEmpty);
    std::array<std::uint16_t, 512> ids{};
    std::array<std::uint16_t, 256> new_map{};
    std::uint32_t count = 0;
    size_.fill(0);
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint64_t key = (std::uint64_t{out_.class_map[b]} << 32) | row[b];
      std::uint32_t slot =
          static_cast<std::uint32_t>(((key ^ (key >> 29)) * 0x9E3779B97F4A7C15ULL) >> 55);
      while (keys[slot] != kEmpty && keys[slot] != key) slot = (slot + 1) & 511;
      if (keys[slot] == kEmpty) {
        keys[slot] = key;
        ids[slot] = static_cast<std::uint16_t>(count);
        out_.representative[count] = static_cast<std::uint8_t>(b);
        ++count;
      }
      const std::uint16_t j = ids[slot];
      new_map[b] = j;
      size_[j] += 1;
    }
    out_.class_map = new_map;
    out_.class_count = count;
  }

  ByteClasses out_;
  std::array<std::uint16_t, 256> size_{};  // bytes per class
  // Per-row scratch, valid for the classes whose seen_round_ equals round_.
  std::uint32_t round_ = 0;
  std::array<std::uint32_t, 256> seen_round_{};
  std::array<std::uint32_t, 256> target_{};
  std::array<std::uint16_t, 256> hits_{};
  std::array<std::uint16_t, 256> touched_{};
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
  bool rows_ok = spec.row_offsets.size() == n + 1 && spec.row_offsets[0] == 0 &&
                 spec.row_offsets[n] == spec.transitions.size();
  for (std::size_t i = 0; rows_ok && i < n; ++i) {
    rows_ok = spec.row_offsets[i] <= spec.row_offsets[i + 1];
  }
  if (!rows_ok) return not_deterministic();
  return create_graph(FlatRows{spec}, spec.start);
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
  for (std::uint64_t s = 0; s < h; ++s) {
    if (graph.states[s].accepting) {
      live[s] = 1;
      queue.push_back(static_cast<std::uint32_t>(s));
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t s = queue[head];
    for (std::uint64_t i = offsets[s]; i < offsets[s + 1]; ++i) {
      const std::uint32_t pred = sources[i];
      if (live[pred] == 0) {
        live[pred] = 1;
        queue.push_back(pred);  // each state is queued once, within the reservation of h
      }
    }
  }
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

  // Transition matrix over new ids, one row per kept state in new-id order, stored as the
  // row's non-zero cells (byte, target) in compressed rows; the dead row 0 is empty. The edges of
  // a state are disjoint, so each byte has at most one cell per row. Each row is refined into the
  // byte classes as soon as it is complete.
  std::vector<std::uint32_t> cell_offsets;
  std::vector<std::uint8_t> cell_bytes;
  std::vector<std::uint32_t> cell_targets;
  if (!try_resize(cell_offsets, r + 1) || !try_resize(cell_bytes, cell_bound) ||
      !try_resize(cell_targets, cell_bound)) {
    return cap_failure("graph transition matrix allocation");
  }
  ByteClassRefiner refiner;
  std::uint8_t* const out_bytes = cell_bytes.data();
  std::uint32_t* const out_targets = cell_targets.data();
  std::uint32_t cell_count = 0;  // at most cell_bound
  for (std::uint64_t s = 0; s < h; ++s) {
    const std::uint32_t id = new_id[s];
    if (id == 0) continue;
    const GraphState& state = graph.states[s];
    const std::uint32_t row_begin = cell_count;
    const GraphEdge* edge = graph.edges.data() + state.first_edge;
    for (const GraphEdge* const end = edge + state.edge_count; edge != end; ++edge) {
      const std::uint32_t target = new_id[edge->target];
      if (target == 0) continue;  // a removed target is the dead state: a zero cell
      for (std::uint32_t w = 0; w < 4; ++w) {
        for (std::uint64_t bits = edge->bytes.words[w]; bits != 0; bits &= bits - 1) {
          const std::uint32_t b = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
          out_bytes[cell_count] = static_cast<std::uint8_t>(b);
          out_targets[cell_count] = target;
          ++cell_count;
        }
      }
    }
    cell_offsets[id + 1] = cell_count;
    refiner.refine(std::span(out_bytes + row_begin, cell_count - row_begin),
                   std::span(out_targets + row_begin, cell_count - row_begin));
  }

  const ByteClasses& classes = refiner.classes();
  const auto cells = checked_mul<std::uint64_t>(r, classes.class_count);
  if (!cells) return limit_failure();
  if (*cells > kMaxDfaCells) return cap_failure("live graph transition-cell cap");

  // Assembly: one edge per class with a non-zero cell. All bytes of a class share the target, so
  // any cell of the class stands for the class's representative byte.
  ByteDfaTables tables;
  tables.class_map = classes.class_map;
  if (!try_resize(tables.accepting, r)) return cap_failure("graph accepting allocation");
  for (std::uint64_t s = 0; s < h; ++s) {
    if (new_id[s] != 0) tables.accepting[new_id[s]] = graph.states[s].accepting ? 1 : 0;
  }
  if (!try_reserve(tables.row_offsets, r + 1)) return cap_failure("graph row allocation");
  if (!try_reserve(tables.edges, cell_count)) {
    return cap_failure("graph transition allocation");
  }
  tables.row_offsets.push_back(0);               // the dead state's empty row
  std::array<std::uint32_t, 256> emitted_for{};  // the row that last emitted each class
  for (std::uint64_t s = 1; s < r; ++s) {
    const std::size_t row_begin = tables.edges.size();
    tables.row_offsets.push_back(static_cast<std::uint32_t>(row_begin));
    for (std::uint32_t i = cell_offsets[s]; i < cell_offsets[s + 1]; ++i) {
      const std::uint16_t c = classes.class_map[cell_bytes[i]];
      if (emitted_for[c] == s) continue;
      emitted_for[c] = static_cast<std::uint32_t>(s);
      tables.edges.push_back({c, cell_targets[i]});  // within the reservation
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
  release(cell_offsets);
  release(cell_bytes);
  release(cell_targets);
  release(new_id);
  return ByteDfa::from_tables(std::move(tables));
}

Result<ByteDfa> from_graph_spec(GraphSpec spec) {
  auto graph = AutomatonGraph::create(spec.states, spec.start);
  release(spec.states);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return from_graph(*graph);
}

}  // namespace velquarix
