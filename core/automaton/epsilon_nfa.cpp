// Concatenation, union and repetition of ByteDfas through an epsilon NFA.
//
// In: borrowed ByteDfas (and the repetition bounds). Out: an AutomatonGraph. Entry points:
// concat_automata, union_automata, repeat_automaton.
//
//  1. Short cuts for degenerate inputs, then `nfa_admission_check`: the operands' non-dead states
//     and byte edges are summed and capped before anything is copied.
//  2. `import_dfa_fragment` copies each operand (its dead state left out). A byte edge of the NFA
//     is labelled with a joint byte class of all operands (bytes that every operand treats alike)
//     instead of a single byte: a DFA edge of class c becomes one NFA edge per joint class inside
//     c. This is the byte-level NFA with the bytes of each joint class folded together.
//  3. Epsilon links: between consecutive operands (concatenation), from a fresh start to every
//     operand (union), between copies and back onto the last copy (repetition).
//  4. `subset_construction`: breadth-first over subsets of NFA states, numbered by discovery.
//     A subset is expanded once per joint class reachable from its members, classes in order of
//     their smallest byte, so subsets are discovered exactly in the order a loop over the bytes
//     0..255 would discover them. Rows are kept by joint class: expanded to single bytes at the
//     end for the byte form, handed over whole (one edge per target) for the class form.
//
//     Subsets of one NFA state, by far the most common in compositions of DFAs, are found
//     through a table per NFA state, and one whose member's edges are already one per class in
//     ascending order is expanded straight from them; larger subsets go through a hash index
//     sized from the NFA that grows by doubling. No hash order reaches the numbering.
//
//  5. concat_dfa, union_dfa, repeat_dfa hand the rows by class straight to from_class_graph
//     instead of writing a graph for from_graph; concat_dfa first tries the tuple road below,
//     which skips the NFA when no subset holds two states of one operand.
//
// Work: admission and copying O(operands' edges); the subset construction
// O(S * (M * E * log(M * E) + R)) for S subsets of M members with E edges each and R transitions
// per subset. S <= 65,536 and the subsets' members together <= 16,777,216 (what the 64 MiB
// permit pays for), so the work is bounded whatever the operands.

#include "core/automaton/epsilon_nfa.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/automaton/detail/growth.hpp"
#include "core/automaton/detail/id_sequence_table.hpp"
#include "core/automaton/detail/joint_byte_classes.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

namespace {

using detail::grow;

std::unexpected<EngineError> cap_error(std::string_view observed) {
  return fail(graph_cap_error(observed));
}

// One byte edge of the NFA: every byte of a joint class leads to `target`.
struct NfaEdge {
  std::uint16_t joint_class = 0;
  std::uint32_t target = 0;
};

struct NfaState {
  std::uint32_t first_edge = 0;  // into EpsilonNfa::edges
  std::uint32_t edge_count = 0;
  bool accepting = false;
  bool edges_ascending = true;  // each joint class at most once, in ascending order
};

struct EpsilonNfa {
  std::vector<NfaState> states;
  std::vector<NfaEdge> edges;  // grouped by state, in state order
  // Epsilon transitions as (source, target) in the order they were added; gathered per state
  // into `epsilon_offsets` / `epsilon_targets` before the subset construction.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> epsilons;
  std::vector<std::uint32_t> epsilon_offsets;
  std::vector<std::uint32_t> epsilon_targets;
  std::uint32_t start = 0;
  detail::JointByteClasses classes;

  [[nodiscard]] std::span<const NfaEdge> edges_of(std::uint32_t s) const noexcept {
    return std::span(edges).subspan(states[s].first_edge, states[s].edge_count);
  }
  [[nodiscard]] std::span<const std::uint32_t> epsilons_of(std::uint32_t s) const noexcept {
    return std::span(epsilon_targets)
        .subspan(epsilon_offsets[s], epsilon_offsets[s + 1] - epsilon_offsets[s]);
  }
};

struct NfaFragment {
  std::uint32_t start = 0;
  std::vector<std::uint32_t> accepting;  // NFA ids of the operand's accepting states, ascending
};

bool has_empty_language(const ByteDfa& dfa) noexcept {
  return dfa.start() == dfa.dead();
}

// A graph of one state without transitions, accepting the empty string or nothing.
Result<AutomatonGraph> single_state(bool accepting) {
  StateSpec state;
  state.accepting = accepting;
  return AutomatonGraph::create(std::span(&state, 1), 0);
}

// Sums the operands' non-dead states and byte edges, each taken `copies` times, against the NFA
// caps, before anything is copied.
Result<void> nfa_admission_check(std::span<const ByteDfa* const> branches, std::uint64_t copies) {
  std::uint64_t states = 0;
  std::uint64_t byte_edges = 0;
  for (const ByteDfa* dfa : branches) {
    const std::uint64_t n = dfa->state_count() == 0 ? 0 : dfa->state_count() - 1;
    std::uint64_t bytes = 0;
    for (const ByteDfaEdge& e : dfa->edges()) {
      if (e.class_id >= dfa->class_count()) return cap_error("NFA admission overflow");
      bytes += dfa->class_members(e.class_id).size();  // at most 256 per edge of a 32-bit count
    }
    const auto more_states = checked_mul(n, copies);
    const auto more_bytes = checked_mul(bytes, copies);
    if (!more_states || !more_bytes) return cap_error("NFA admission overflow");
    const auto s = checked_add(states, *more_states);
    const auto b = checked_add(byte_edges, *more_bytes);
    if (!s || !b) return cap_error("NFA admission overflow");
    states = *s;
    byte_edges = *b;
  }
  if (states > kMaxNfaStates || byte_edges > kMaxNfaByteEdges) {
    return cap_error("NFA construction cap");
  }
  return {};
}

// Copies `dfa` (all states but the dead one) into the NFA; DFA state j becomes NFA state
// base + j - 1.
Result<NfaFragment> import_dfa_fragment(EpsilonNfa& nfa, const ByteDfa& dfa,
                                        const detail::OperandJointClasses& joint) {
  const std::uint64_t base = nfa.states.size();
  const std::uint64_t n = dfa.state_count();
  if (base > std::numeric_limits<std::uint32_t>::max()) return cap_error("NFA state index");
  const auto end = checked_add<std::uint64_t>(base, n == 0 ? 0 : n - 1);
  if (!end) return cap_error("NFA state count");
  if (*end > kMaxNfaStates) return cap_error("NFA state cap");
  if (!grow(nfa.states, *end)) return cap_error("NFA state allocation");
  NfaFragment fragment;
  if (n > 1 && !try_reserve(fragment.accepting, std::max<std::uint64_t>(n - 1, 4))) {
    return cap_error("NFA accepting allocation");
  }
  std::uint64_t joint_edges = 0;
  for (const ByteDfaEdge& e : dfa.edges()) joint_edges += joint.of(e.class_id).size();
  const std::size_t first_new_edge = nfa.edges.size();
  if (!grow(nfa.edges, first_new_edge + joint_edges)) return cap_error("NFA edge growth");
  nfa.edges.resize(first_new_edge + joint_edges);  // within the reservation
  nfa.states.resize(*end);                         // within the reservation
  NfaEdge* out = nfa.edges.data() + first_new_edge;
  const auto offsets = dfa.row_offsets();
  const auto edges = dfa.edges();
  for (std::uint64_t j = 1; j < n; ++j) {
    // Below 65,537 after the cap check, so every id here fits 32 bits.
    const auto id = static_cast<std::uint32_t>(base + j - 1);
    NfaState& state = nfa.states[id];
    state.first_edge = static_cast<std::uint32_t>(out - nfa.edges.data());
    int previous = -1;
    for (std::uint32_t i = offsets[j]; i < offsets[j + 1]; ++i) {
      const auto target = static_cast<std::uint32_t>(base + edges[i].target - 1);
      for (const std::uint16_t g : joint.of(edges[i].class_id)) {
        state.edges_ascending = state.edges_ascending && g > previous;
        previous = g;
        *out++ = {g, target};
      }
    }
    state.edge_count = static_cast<std::uint32_t>(out - nfa.edges.data()) - state.first_edge;
    state.accepting = dfa.is_accepting(static_cast<std::uint32_t>(j));
    if (state.accepting) fragment.accepting.push_back(id);  // within the reservation
  }
  if (dfa.start() == dfa.dead() || dfa.start() >= n) return cap_error("NFA start id");
  fragment.start = static_cast<std::uint32_t>(base + dfa.start() - 1);
  return fragment;
}

Result<void> add_epsilon(EpsilonNfa& nfa, std::uint32_t from, std::uint32_t to,
                         std::string_view growth_text) {
  if (from >= nfa.states.size() || to >= nfa.states.size()) return cap_error("NFA state id");
  if (!grow(nfa.epsilons, nfa.epsilons.size() + 1)) return cap_error(growth_text);
  nfa.epsilons.push_back({from, to});
  return {};
}

// Links the copies of a repetition: copy e accepts when e >= min and links to the next copy;
// the last copy links back onto itself when there is no maximum.
Result<void> wire_repeat_copies(EpsilonNfa& nfa, std::span<const std::uint32_t> starts,
                                std::span<const std::vector<std::uint32_t>> accepts,
                                std::uint32_t min, bool unbounded) {
  const std::uint64_t copies = starts.size();
  for (std::uint64_t e = 1; e <= copies; ++e) {
    if (e > std::numeric_limits<std::uint32_t>::max()) return cap_error("repeat count");
    const bool final = e >= min;
    std::optional<std::uint32_t> link;
    if (e < copies) {
      link = starts[e];
    } else if (unbounded) {
      link = starts[e - 1];
    }
    for (const std::uint32_t s : accepts[e - 1]) {
      if (s >= nfa.states.size()) return cap_error("NFA state id");
      nfa.states[s].accepting = final;
      if (link.has_value()) {
        if (auto r = add_epsilon(nfa, s, *link, "repeat epsilon growth"); !r) return r;
      }
    }
  }
  return {};
}

// The joint classes of the operands that will be copied.
void refine_classes(EpsilonNfa& nfa, std::span<const ByteDfa* const> branches) {
  const ByteDfa* previous = nullptr;
  for (const ByteDfa* dfa : branches) {
    if (has_empty_language(*dfa) || dfa == previous) continue;
    nfa.classes.refine(*dfa);
    previous = dfa;
  }
}

// Gathers the epsilon transitions per source state, keeping their order.
Result<void> index_epsilons(EpsilonNfa& nfa) {
  const std::size_t n = nfa.states.size();
  if (!try_resize(nfa.epsilon_offsets, n + 1) ||
      !try_resize(nfa.epsilon_targets, nfa.epsilons.size())) {
    return cap_error("NFA epsilon allocation");
  }
  for (const auto& [from, to] : nfa.epsilons) nfa.epsilon_offsets[from + 1] += 1;
  for (std::size_t s = 0; s < n; ++s) nfa.epsilon_offsets[s + 1] += nfa.epsilon_offsets[s];
  std::vector<std::uint32_t> cursor;
  if (!try_reserve(cursor, n)) return cap_error("NFA epsilon allocation");
  cursor.assign(nfa.epsilon_offsets.begin(), nfa.epsilon_offsets.end() - 1);
  for (const auto& [from, to] : nfa.epsilons) nfa.epsilon_targets[cursor[from]++] = to;
  nfa.epsilons = {};
  return {};
}

// The graph of finished subset rows (start 0, rows by joint class, classes ascending in each
// row); `transitions` is the rows' byte count. By class: handed over whole. By bytes: one
// transition per byte, each row in ascending byte order.
// For callers that want the ByteDfa: the rows by class kept as they are (when the class graph is
// admitted) or the graph create made of them, for `rows_to_dfa` once the builder's permit is
// given back.
struct DfaRows {
  bool kept = false;
  ClassGraphSpec spec;
  std::vector<ByteSet> class_sets;  // spec.class_bytes views these
  std::optional<AutomatonGraph> graph;
};

Result<AutomatonGraph> finish_subset_rows(ClassGraphSpec& out,
                                          const detail::JointByteClasses& classes,
                                          std::uint64_t transitions, GraphEdges form,
                                          DfaRows* sink) {
  std::vector<ByteSet> class_sets;
  if (!try_resize(class_sets, classes.count())) return cap_error("subset row growth");
  for (std::uint32_t g = 0; g < classes.count(); ++g) {
    for (const std::uint8_t b : classes.members(g)) class_sets[g].insert(b);
  }
  out.class_bytes = class_sets;
  if (form == GraphEdges::ByClass || sink != nullptr) {
    if (sink == nullptr) return AutomatonGraph::create(out);
    // create's checks and permit where create would run; the ByteDfa is made afterwards.
    auto admitted = admit_class_graph(out);
    if (!admitted) return fail(std::move(admitted.error()));
    if (!*admitted) {
      auto graph = AutomatonGraph::create(out);
      if (!graph) return fail(std::move(graph.error()));
      sink->graph = std::move(*graph);
    } else {
      sink->spec = std::move(out);
      sink->class_sets = std::move(class_sets);  // the buffer, and so the view, stays
    }
    sink->kept = true;
    return AutomatonGraph{};
  }
  FlatGraphSpec bytes;
  if (!class_rows_to_bytes(out, transitions, bytes)) return cap_error("subset row growth");
  out = {};
  return AutomatonGraph::create(bytes);
}

class SubsetBuilder {
 public:
  explicit SubsetBuilder(const EpsilonNfa& nfa) : nfa_(nfa) {}

  Result<AutomatonGraph> run(GraphEdges form, DfaRows* sink) {
    const std::size_t n = nfa_.states.size();
    if (!try_resize(mark_, n) || !try_resize(single_target_, n, kNoSubset) ||
        !try_resize(singleton_subset_, n, kNoSubset)) {
      return cap_error("epsilon closure allocation");
    }
    // The seeds of the start closure: the NFA start alone.
    if (!try_reserve(seeds_, 4) || !try_reserve(closure_, 4)) {
      return cap_error("epsilon closure allocation");
    }
    seeds_.push_back(nfa_.start);
    if (auto c = epsilon_closure(); !c) return fail(std::move(c.error()));
    const std::size_t expected =
        std::min<std::size_t>(std::max<std::size_t>(2 * n, 4), kMaxSubsets);
    // One-state subsets never enter the index, so it starts at a quarter and doubles as needed.
    if (!subsets_.reserve_index(expected / 4)) return cap_error("subset map allocation");
    if (!subsets_.reserve_entries(expected, std::min<std::size_t>(expected * 2, 1u << 20))) {
      return cap_error("subset state allocation");
    }
    if (auto s = intern_subset(); !s) return fail(std::move(s.error()));
    // The NFA's class transitions: about as many as a composition of DFAs writes.
    if (!try_reserve(out_.accepting, expected) || !try_reserve(out_.row_offsets, expected + 1) ||
        !try_reserve(out_.transitions,
                     std::min<std::uint64_t>(nfa_.edges.size() + 16, kMaxSubsetTransitions))) {
      return cap_error("subset output allocation");
    }
    out_.row_offsets.push_back(0);

    std::uint64_t transitions = 0;
    for (std::size_t id = 0; id < subsets_.size(); ++id) {
      const auto members = subsets_.at(static_cast<std::uint32_t>(id));
      bool accepting = false;
      std::uint32_t classes = 0;
      std::uint64_t row_bytes = 0;
      if (members.size() == 1 && nfa_.states[members[0]].edges_ascending) {
        // One member whose edges already name each joint class once, in ascending order: its
        // targets are the per-class target sets, with nothing to gather or sort.
        const std::uint32_t m = members[0];
        accepting = nfa_.states[m].accepting;
        for (const NfaEdge& e : nfa_.edges_of(m)) {
          const std::uint32_t target = single_seed_subset(e.target);
          if (target == kNoSubset) return fail(std::move(*error_));
          class_targets_[classes++] = {e.joint_class, target};
          row_bytes += nfa_.classes.members(e.joint_class).size();
        }
      } else {
        // The table may move while this subset discovers new ones.
        if (!grow(current_, members.size())) return cap_error("subset target allocation");
        current_.assign(members.begin(), members.end());
        // The members' targets bucketed by joint class (classes ascending, a counting sort
        // rather than a sort of (class, target) pairs: a union's subsets hold one state of every
        // branch, thousands of edges each), then each bucket sorted and without repeats.
        const std::uint32_t class_count = nfa_.classes.count();
        std::fill(bucket_.begin(), bucket_.begin() + class_count + 1, 0u);
        std::uint64_t gathered = 0;
        for (const std::uint32_t m : current_) {
          accepting = accepting || nfa_.states[m].accepting;
          const auto edges = nfa_.edges_of(m);
          gathered += edges.size();
          for (const NfaEdge& e : edges) {
            if (e.joint_class >= class_count) return cap_error("NFA edge class");
            ++bucket_[e.joint_class + 1];
          }
        }
        if (!grow(targets_, gathered)) return cap_error("subset target allocation");
        targets_.resize(gathered);  // within the reservation
        for (std::uint32_t g = 0; g < class_count; ++g) bucket_[g + 1] += bucket_[g];
        cursor_ = bucket_;
        for (const std::uint32_t m : current_) {
          for (const NfaEdge& e : nfa_.edges_of(m)) targets_[cursor_[e.joint_class]++] = e.target;
        }

        // One closure per joint class with targets, classes ascending.
        for (std::uint32_t g = 0; g < class_count; ++g) {
          const auto first = targets_.begin() + bucket_[g];
          auto last = targets_.begin() + bucket_[g + 1];
          if (first == last) continue;
          if (!std::is_sorted(first, last)) std::sort(first, last);
          last = std::unique(first, last);
          std::uint32_t target = kNoSubset;
          if (last - first == 1) {
            target = single_seed_subset(*first);
            if (target == kNoSubset) return fail(std::move(*error_));
          } else {
            seeds_.clear();
            if (!grow(seeds_, static_cast<std::size_t>(last - first))) {
              return cap_error("epsilon closure growth");
            }
            seeds_.assign(first, last);
            if (auto c = epsilon_closure(); !c) return fail(std::move(c.error()));
            auto interned = intern_subset();
            if (!interned) return fail(std::move(interned.error()));
            target = *interned;
          }
          class_targets_[classes++] = {static_cast<std::uint16_t>(g), target};
          row_bytes += nfa_.classes.members(g).size();
        }
      }

      if (!grow(out_.accepting, out_.accepting.size() + 1) ||
          !grow(out_.row_offsets, out_.row_offsets.size() + 1) ||
          !grow(out_.transitions, out_.transitions.size() + classes)) {
        return cap_error("subset row growth");
      }
      out_.accepting.push_back(accepting ? 1 : 0);
      for (std::uint32_t c = 0; c < classes; ++c) {
        out_.transitions.push_back({class_targets_[c].first, class_targets_[c].second});
      }
      transitions += row_bytes;
      if (transitions > kMaxSubsetTransitions) return cap_error("subset edge cap");
      out_.row_offsets.push_back(static_cast<std::uint32_t>(out_.transitions.size()));
    }
    release();
    out_.start = 0;
    return finish_subset_rows(out_, nfa_.classes, transitions, form, sink);
  }

 private:
  // The subset of the closure of the single NFA state `t`. Most targets are one NFA state, whose
  // closure is always the same subset: its id is remembered instead of closing and hashing
  // again. kNoSubset on failure, with the error in `error_`. The look-up is inlined; the first
  // closure of a state is not.
  std::uint32_t single_seed_subset(std::uint32_t t) {
    if (t < single_target_.size() && single_target_[t] != kNoSubset) return single_target_[t];
    return close_single_seed(t);
  }

  [[gnu::noinline]] std::uint32_t close_single_seed(std::uint32_t t) {
    if (t >= single_target_.size()) {
      error_ = graph_cap_error("NFA state id");
      return kNoSubset;
    }
    if (single_target_[t] != kNoSubset) return single_target_[t];
    if (nfa_.epsilons_of(t).empty()) {
      // The closure is {t}: intern_subset's one-state branch, without building the closure.
      std::uint32_t& known = singleton_subset_[t];
      if (known == kNoSubset) {
        const char* refusal = nullptr;
        if (subsets_.size() >= kMaxSubsets) {
          refusal = "subset state cap";
        } else if (subsets_.pool_size() + 1 > kMaxSubsetMemberIds) {
          refusal = "subset state allocation";
        } else {
          const auto added = subsets_.append_unindexed(std::span(&t, 1));
          if (added.outcome != detail::IdSequenceTable::Outcome::Added) {
            refusal = "subset state allocation";
          } else {
            known = added.id;
          }
        }
        if (refusal != nullptr) {
          error_ = graph_cap_error(refusal);
          return kNoSubset;
        }
      }
      single_target_[t] = known;
      return known;
    }
    seeds_.clear();
    seeds_.push_back(t);  // within the reservation of 4 made by run()
    if (auto c = epsilon_closure(); !c) {
      error_ = std::move(c.error());
      return kNoSubset;
    }
    auto interned = intern_subset();
    if (!interned) {
      error_ = std::move(interned.error());
      return kNoSubset;
    }
    single_target_[t] = *interned;
    return *interned;
  }

  // The closure of `seeds_` under epsilon transitions, sorted, into `closure_`.
  Result<void> epsilon_closure() {
    ++stamp_;
    if (stamp_ == 0) {  // wrapped: forget every earlier mark
      std::fill(mark_.begin(), mark_.end(), 0);
      stamp_ = 1;
    }
    closure_.clear();
    if (seeds_.size() == 1 && seeds_[0] < mark_.size() && nfa_.epsilons_of(seeds_[0]).empty()) {
      closure_.push_back(seeds_[0]);  // within the reservation of 4 made by run()
      return {};
    }
    if (!grow(closure_, std::max<std::size_t>(seeds_.size(), 4))) {
      return cap_error("epsilon closure allocation");
    }
    for (const std::uint32_t s : seeds_) {
      if (s >= mark_.size()) return cap_error("NFA state id");
      if (mark_[s] == stamp_) continue;
      mark_[s] = stamp_;
      closure_.push_back(s);
    }
    for (std::size_t i = 0; i < closure_.size(); ++i) {
      for (const std::uint32_t t : nfa_.epsilons_of(closure_[i])) {
        if (t >= mark_.size()) return cap_error("NFA state id");
        if (mark_[t] == stamp_) continue;
        mark_[t] = stamp_;
        if (!grow(closure_, closure_.size() + 1)) return cap_error("epsilon closure growth");
        closure_.push_back(t);
      }
    }
    if (!std::is_sorted(closure_.begin(), closure_.end())) {
      std::sort(closure_.begin(), closure_.end());
    }
    return {};
  }

  // The id of the subset `closure_`, numbering it when it is new. One-state subsets, the most
  // common by far, are found through a table per NFA state instead of the hash index.
  Result<std::uint32_t> intern_subset() {
    const bool room = subsets_.size() < kMaxSubsets;
    const bool pool_room = subsets_.pool_size() + closure_.size() <= kMaxSubsetMemberIds;
    using Outcome = detail::IdSequenceTable::Outcome;
    if (closure_.size() == 1) {
      std::uint32_t& known = singleton_subset_[closure_[0]];
      if (known != kNoSubset) return known;
      if (!room) return cap_error("subset state cap");
      if (!pool_room) return cap_error("subset state allocation");
      const auto added = subsets_.append_unindexed(closure_);
      if (added.outcome != Outcome::Added) return cap_error("subset state allocation");
      known = added.id;
      return added.id;
    }
    const auto found = subsets_.intern(closure_, room && pool_room);
    switch (found.outcome) {
      case Outcome::Found:
        return found.id;
      case Outcome::Added:
        if (!room) return cap_error("subset state cap");
        if (!pool_room) return cap_error("subset state allocation");
        return found.id;
      case Outcome::PoolRefused:
        return cap_error("subset state allocation");
      case Outcome::IndexRefused:
        return cap_error("subset key allocation");
    }
    return cap_error("subset id");
  }

  void release() {
    subsets_ = {};
    mark_ = {};
    single_target_ = {};
    singleton_subset_ = {};
    seeds_ = {};
    closure_ = {};
    current_ = {};
    targets_ = {};
  }

  static constexpr std::uint32_t kNoSubset = 0xFFFFFFFFu;

  const EpsilonNfa& nfa_;
  detail::IdSequenceTable subsets_;
  std::vector<std::uint32_t> single_target_;     // per NFA state: the subset of its closure
  std::vector<std::uint32_t> singleton_subset_;  // per NFA state: the subset holding it alone
  std::vector<std::uint32_t> mark_;              // closure stamp per NFA state
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> seeds_;
  std::vector<std::uint32_t> closure_;
  std::vector<std::uint32_t> current_;
  // The expanded subset's targets by joint class: class g's in targets_[bucket_[g] ..
  // bucket_[g + 1]).
  std::vector<std::uint32_t> targets_;
  std::array<std::uint32_t, 257> bucket_{};
  std::array<std::uint32_t, 257> cursor_{};
  std::array<std::pair<std::uint16_t, std::uint32_t>, 256> class_targets_{};
  std::optional<EngineError> error_;  // the failure behind a kNoSubset answer
  ClassGraphSpec out_;                // rows by joint class
};

Result<AutomatonGraph> subset_construction(EpsilonNfa& nfa, GraphEdges form, DfaRows* sink) {
  if (auto r = index_epsilons(nfa); !r) return fail(std::move(r.error()));
  SubsetBuilder builder(nfa);
  return builder.run(form, sink);
}

// ---- concatenation by tuples -------------------------------------------------------------------
//
// In a concatenation every operand is entered only through its start, so a subset holds the
// states of each operand that one reading has reached. Mostly that is at most one state per
// operand: an operand is entered again only when the one before it accepts again, and then
// usually while the operand is dead or back in its start. Such a subset is the tuple of one state
// per operand (0 for none), stepped by stepping each component in its own DFA and closed by
// moving into the next operand's start after an accepting component. The tuples are explored
// exactly as the subset construction explores their subsets (same start, same joint classes in
// the same order, numbers by discovery), so the rows are the same; only the NFA, its closure
// and the sorting of member lists are skipped.
//
// A subset that would need two states of one operand, a cap met, or any refused allocation
// leaves the decision to the subset construction, which then builds (or refuses) the same graph
// from the start.

constexpr std::size_t kMaxTupleOperands = 16;

using detail::Appender;

class TupleConcat {
 public:
  TupleConcat(std::span<const ByteDfa* const> operands, const detail::JointByteClasses& classes)
      : operands_(operands), classes_(classes) {}

  // The rows, or nothing when the tuple form does not hold or a cap or refusal is met.
  std::optional<std::uint64_t> build(ClassGraphSpec& out) {
    const std::size_t k = operands_.size();
    joint_.reserve(k);
    for (const ByteDfa* dfa : operands_) joint_.emplace_back(classes_, *dfa);
    if (!try_resize(tuple_, k) || !try_resize(single_offsets_, k + 1)) {
      return std::nullopt;
    }
    std::size_t states = 0;
    for (std::size_t i = 0; i < k; ++i) {
      single_offsets_[i] = states;
      states += operands_[i]->state_count();
    }
    single_offsets_[k] = states;
    if (!try_resize(single_, states, kNone) || !try_resize(singleton_, states, kNone)) {
      return std::nullopt;
    }
    const std::size_t expected =
        std::min<std::size_t>(std::max<std::size_t>(2 * states, 4), kMaxSubsets);
    if (!tuples_.reserve_index(expected) || !tuples_.reserve_entries(expected, expected * k) ||
        !try_reserve(out.accepting, expected) || !try_reserve(out.row_offsets, expected + 1) ||
        !try_reserve(out.transitions, expected * 4)) {
      return std::nullopt;
    }
    std::fill(tuple_.begin(), tuple_.end(), 0);
    tuple_[0] = operands_[0]->start();
    if (!close() || intern() != 0) return std::nullopt;
    out.row_offsets.push_back(0);
    Appender<std::uint8_t> accepting(out.accepting);
    Appender<ClassTransition> rows(out.transitions);

    std::uint64_t transitions = 0;
    for (std::size_t id = 0; id < tuples_.size(); ++id) {
      const auto current = tuples_.at(static_cast<std::uint32_t>(id));
      std::size_t only = k;
      for (std::size_t i = 0; i < k; ++i) {
        if (current[i] == 0) continue;
        only = only == k ? i : k + 1;
      }
      if (only < k) {
        // One component: its operand's row, each target closed once per state.
        if (!detail::grow(out.row_offsets, out.row_offsets.size() + 1)) return std::nullopt;
        const std::uint32_t state = current[only];
        const ByteDfa& dfa = *operands_[only];
        if (!accepting.add(only == k - 1 && dfa.is_accepting(state) ? 1 : 0)) return std::nullopt;
        const std::size_t row_begin = rows.size();
        bool ascending = true;
        int previous = -1;
        for (const ByteDfaEdge& e : dfa.row(state)) {
          const std::uint32_t target = single_target(only, e.target);
          if (target == kNone) return std::nullopt;
          const auto joint = joint_[only].of(e.class_id);
          for (const std::uint16_t g : joint) {
            ascending = ascending && g > previous;
            previous = g;
            if (!rows.add({g, target})) return std::nullopt;
            transitions += classes_.members(g).size();
          }
        }
        if (!ascending) {
          std::sort(rows.data() + row_begin, rows.data() + rows.size(),
                    [](const ClassTransition& a, const ClassTransition& b) {
                      return a.byte_class < b.byte_class;
                    });
        }
        if (transitions > kMaxSubsetTransitions) return std::nullopt;
        out.row_offsets.push_back(static_cast<std::uint32_t>(rows.size()));
        continue;
      }
      // Several components: their rows gathered per joint class (the table made on first use).
      if (scratch_.empty() && !try_resize(scratch_, std::size_t{256} * k)) return std::nullopt;
      ByteSet touched;
      for (std::size_t i = 0; i < k; ++i) {
        const std::uint32_t s = current[i];
        if (s == 0) continue;
        for (const ByteDfaEdge& e : operands_[i]->row(s)) {
          for (const std::uint16_t g : joint_[i].of(e.class_id)) {
            std::uint32_t* slot = scratch_.data() + std::size_t{g} * k;
            if (!touched.contains(g)) {
              touched.insert(g);
              std::fill(slot, slot + k, 0);
            }
            slot[i] = e.target;
          }
        }
      }
      if (!detail::grow(out.row_offsets, out.row_offsets.size() + 1)) return std::nullopt;
      if (!accepting.add(operands_[k - 1]->is_accepting(current[k - 1]) ? 1 : 0)) {
        return std::nullopt;
      }
      // `current` may move while new tuples are stored; it is not read below.
      for (std::uint32_t w = 0; w < 4; ++w) {
        std::uint64_t bits = touched.words[w];
        while (bits != 0) {
          const auto g = static_cast<std::uint16_t>(w * 64 + std::countr_zero(bits));
          bits &= bits - 1;
          const std::uint32_t* slot = scratch_.data() + std::size_t{g} * k;
          // A row whose only component is one state of one operand always closes to the same
          // tuple: its number is remembered per state.
          std::size_t alone = k;
          for (std::size_t i = 0; i < k; ++i) {
            if (slot[i] == 0) continue;
            alone = alone == k ? i : k + 1;
          }
          std::uint32_t target = kNone;
          if (alone < k) {
            target = single_target(alone, slot[alone]);
          } else {
            std::copy(slot, slot + k, tuple_.begin());
            if (close()) target = intern();
          }
          if (target == kNone) return std::nullopt;
          if (!rows.add({g, target})) return std::nullopt;
          transitions += classes_.members(g).size();
        }
      }
      if (transitions > kMaxSubsetTransitions) return std::nullopt;
      out.row_offsets.push_back(static_cast<std::uint32_t>(rows.size()));
    }
    accepting.finish();
    rows.finish();
    out.start = 0;
    return transitions;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Moves past every accepting component into the next operand's start; false when that
  // operand already stands elsewhere (the subset would hold two of its states).
  bool close() noexcept {
    for (std::size_t i = 0; i + 1 < tuple_.size(); ++i) {
      if (tuple_[i] == 0 || !operands_[i]->is_accepting(tuple_[i])) continue;
      const std::uint32_t next_start = operands_[i + 1]->start();
      if (tuple_[i + 1] != 0 && tuple_[i + 1] != next_start) return false;
      tuple_[i + 1] = next_start;
    }
    return true;
  }

  // The number of the tuple that state `s` of operand `i` alone closes to; kNone when the tuple
  // form fails or a cap or refusal is met.
  std::uint32_t single_target(std::size_t i, std::uint32_t s) noexcept {
    std::uint32_t& known = single_[single_offsets_[i] + s];
    if (known != kNone) return known;
    if (i + 1 == tuple_.size() || !operands_[i]->is_accepting(s)) {
      // Nothing to close: the tuple of the state alone.
      std::uint32_t& alone = singleton_[single_offsets_[i] + s];
      if (alone == kNone) {
        if (tuples_.size() >= kMaxSubsets) return kNone;
        std::fill(tuple_.begin(), tuple_.end(), 0);
        tuple_[i] = s;
        const auto added = tuples_.append_unindexed(tuple_);
        if (added.outcome != detail::IdSequenceTable::Outcome::Added) return kNone;
        alone = added.id;
      }
      known = alone;
      return known;
    }
    std::fill(tuple_.begin(), tuple_.end(), 0);
    tuple_[i] = s;
    if (!close()) return kNone;
    known = intern();
    return known;
  }

  // The number of `tuple_`, numbering it when new; kNone at the subset cap or on a refusal.
  // Tuples of one component, the most common by far, are found through a table per operand
  // state instead of the hash index.
  std::uint32_t intern() noexcept {
    const bool room = tuples_.size() < kMaxSubsets;
    std::size_t alone = tuple_.size();
    for (std::size_t i = 0; i < tuple_.size(); ++i) {
      if (tuple_[i] == 0) continue;
      alone = alone == tuple_.size() ? i : tuple_.size() + 1;
    }
    using Outcome = detail::IdSequenceTable::Outcome;
    if (alone < tuple_.size()) {
      std::uint32_t& known = singleton_[single_offsets_[alone] + tuple_[alone]];
      if (known != kNone) return known;
      if (!room) return kNone;
      const auto added = tuples_.append_unindexed(tuple_);
      if (added.outcome != Outcome::Added) return kNone;
      known = added.id;
      return known;
    }
    const auto found = tuples_.intern(tuple_, room);
    if (found.outcome == Outcome::Found) return found.id;
    if (found.outcome == Outcome::Added && room) return found.id;
    return kNone;
  }

  std::span<const ByteDfa* const> operands_;
  const detail::JointByteClasses& classes_;
  std::vector<detail::OperandJointClasses> joint_;
  detail::IdSequenceTable tuples_;
  std::vector<std::uint32_t> scratch_;  // per joint class: the component targets of the row
  std::vector<std::uint32_t> tuple_;
  // Per operand state (operand i's states from single_offsets_[i]): the number of the tuple that
  // state alone closes to, kNone while unknown.
  std::vector<std::size_t> single_offsets_;
  std::vector<std::uint32_t> single_;
  // Likewise: the number of the tuple holding just that state, kNone while unknown.
  std::vector<std::uint32_t> singleton_;
};

// concat_automata's graph through tuples, when they suffice (see above); nothing otherwise.
// Called after the admission check, with every operand's language non-empty.
std::optional<Result<AutomatonGraph>> concat_by_tuples(std::span<const ByteDfa* const> branches,
                                                       GraphEdges form, DfaRows* sink) {
  if (branches.size() > kMaxTupleOperands) return std::nullopt;
  try {
    detail::JointByteClasses classes;
    const ByteDfa* previous = nullptr;
    for (const ByteDfa* dfa : branches) {
      if (dfa != previous) classes.refine(*dfa);
      previous = dfa;
    }
    ClassGraphSpec out;
    TupleConcat builder(branches, classes);
    const auto transitions = builder.build(out);
    if (!transitions) return std::nullopt;
    return finish_subset_rows(out, classes, *transitions, form, sink);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

Result<AutomatonGraph> concat_with(std::span<const ByteDfa* const> branches, GraphEdges form,
                                   bool tuples, DfaRows* sink = nullptr) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kCompositionPermitBytes);
  if (!permit) return fail(std::move(permit.error()));
  if (branches.empty()) return single_state(true);
  for (const ByteDfa* dfa : branches) {
    if (has_empty_language(*dfa)) return single_state(false);
  }
  if (auto r = nfa_admission_check(branches, 1); !r) return fail(std::move(r.error()));
  if (tuples) {
    if (auto quick = concat_by_tuples(branches, form, sink)) return std::move(*quick);
  }

  std::vector<std::uint32_t> starts;
  if (!try_reserve(starts, branches.size())) return cap_error("concatenation starts allocation");
  std::vector<std::vector<std::uint32_t>> accepts;
  if (!try_reserve(accepts, branches.size())) return cap_error("concatenation accepts allocation");
  EpsilonNfa nfa;
  refine_classes(nfa, branches);
  for (const ByteDfa* dfa : branches) {
    const detail::OperandJointClasses joint(nfa.classes, *dfa);
    auto fragment = import_dfa_fragment(nfa, *dfa, joint);
    if (!fragment) return fail(std::move(fragment.error()));
    starts.push_back(fragment->start);
    accepts.push_back(std::move(fragment->accepting));
  }
  nfa.start = starts.front();
  for (std::size_t k = 0; k + 1 < branches.size(); ++k) {
    for (const std::uint32_t s : accepts[k]) {
      if (auto r = add_epsilon(nfa, s, starts[k + 1], "NFA epsilon allocation"); !r) {
        return fail(std::move(r.error()));
      }
      nfa.states[s].accepting = false;
    }
  }
  return subset_construction(nfa, form, sink);
}

}  // namespace

Result<AutomatonGraph> concat_automata(std::span<const ByteDfa* const> branches, GraphEdges form) {
  // The graph form keeps the subset construction: its one-state subsets are as quick as the
  // tuples, and the tuples pay only where their rows go straight into a ByteDfa (concat_dfa).
  return concat_with(branches, form, /*tuples=*/false);
}

namespace detail {
Result<AutomatonGraph> concat_automata_by_tuples(std::span<const ByteDfa* const> branches,
                                                 GraphEdges form) {
  return concat_with(branches, form, /*tuples=*/true);
}
}  // namespace detail

namespace {

// A subset of a union of automata holds at most one state of every branch (and, at the start,
// the fresh start, which has no byte edges), so expanding one gathers at most the sum over the
// branches of their longest row in joint classes, 4 bytes a target. Refused before the NFA is
// built when that, for every subset there may be, passes kMaxUnionWorkBytes.
Result<void> union_work_check(const detail::JointByteClasses& classes,
                              std::span<const ByteDfa* const> branches) {
  std::uint64_t subsets = 1;
  std::uint64_t widest = 0;
  for (const ByteDfa* dfa : branches) {
    if (has_empty_language(*dfa)) continue;
    const detail::OperandJointClasses joint(classes, *dfa);
    std::uint64_t longest = 0;
    for (std::uint32_t state = 1; state < dfa->state_count(); ++state) {
      std::uint64_t row = 0;
      for (const ByteDfaEdge& e : dfa->row(state)) row += joint.of(e.class_id).size();
      longest = std::max(longest, row);
    }
    widest = saturating_add(widest, longest);
    subsets = std::min(saturating_mul(subsets, dfa->state_count()), kMaxSubsets + 1);
  }
  if (union_work_estimate(subsets, widest) > kMaxUnionWorkBytes) {
    return cap_error("union work estimate");
  }
  return {};
}

Result<AutomatonGraph> union_with(std::span<const ByteDfa* const> branches, GraphEdges form,
                                  DfaRows* sink) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kCompositionPermitBytes);
  if (!permit) return fail(std::move(permit.error()));
  if (branches.empty()) return single_state(false);
  if (auto r = nfa_admission_check(branches, 1); !r) return fail(std::move(r.error()));

  EpsilonNfa nfa;
  if (!try_reserve(nfa.states, 4)) return cap_error("union start allocation");
  nfa.states.push_back({});
  nfa.start = 0;
  refine_classes(nfa, branches);
  if (auto r = union_work_check(nfa.classes, branches); !r) return fail(std::move(r.error()));
  for (const ByteDfa* dfa : branches) {
    if (has_empty_language(*dfa)) continue;
    const detail::OperandJointClasses joint(nfa.classes, *dfa);
    auto fragment = import_dfa_fragment(nfa, *dfa, joint);
    if (!fragment) return fail(std::move(fragment.error()));
    if (auto r = add_epsilon(nfa, 0, fragment->start, "union epsilon allocation"); !r) {
      return fail(std::move(r.error()));
    }
  }
  return subset_construction(nfa, form, sink);
}

Result<AutomatonGraph> repeat_with(const ByteDfa& dfa, std::uint32_t min,
                                   std::optional<std::uint32_t> max, GraphEdges form,
                                   DfaRows* sink) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kCompositionPermitBytes);
  if (!permit) return fail(std::move(permit.error()));
  std::uint64_t copies = 0;
  if (max.has_value()) {
    if (*max < min) return fail(ErrorCode::Malformed, Stage::L3, "repeat maximum is below minimum");
    if (*max == 0) return single_state(true);
    copies = *max;
  } else {
    copies =
        std::min<std::uint64_t>(std::uint64_t{min} + 1, std::numeric_limits<std::uint32_t>::max());
  }
  if (has_empty_language(dfa)) return single_state(min == 0);
  const ByteDfa* const operand[] = {&dfa};
  if (auto r = nfa_admission_check(operand, copies); !r) return fail(std::move(r.error()));

  EpsilonNfa nfa;
  if (!try_reserve(nfa.states, 4)) return cap_error("repeat start allocation");
  if (!try_reserve(nfa.epsilons, 4)) return cap_error("repeat epsilon allocation");
  NfaState start;
  start.accepting = min == 0;
  nfa.states.push_back(start);
  nfa.start = 0;
  std::vector<std::uint32_t> starts;
  if (!try_reserve(starts, copies)) return cap_error("repeat starts allocation");
  std::vector<std::vector<std::uint32_t>> accepts;
  if (!try_reserve(accepts, copies)) return cap_error("repeat accepts allocation");
  nfa.classes.refine(dfa);
  const detail::OperandJointClasses joint(nfa.classes, dfa);
  for (std::uint64_t e = 0; e < copies; ++e) {
    auto fragment = import_dfa_fragment(nfa, dfa, joint);
    if (!fragment) return fail(std::move(fragment.error()));
    starts.push_back(fragment->start);
    accepts.push_back(std::move(fragment->accepting));
  }
  if (auto r = add_epsilon(nfa, 0, starts[0], "repeat epsilon growth"); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = wire_repeat_copies(nfa, starts, accepts, min, !max.has_value()); !r) {
    return fail(std::move(r.error()));
  }
  return subset_construction(nfa, form, sink);
}

Result<AutomatonGraph> chain_with(const ChainSpec& chain, DfaRows* sink) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kCompositionPermitBytes);
  if (!permit) return fail(std::move(permit.error()));
  if (chain.ends_after.size() != chain.parts.size() ||
      (chain.loop_from && *chain.loop_from >= chain.parts.size())) {
    return fail(ErrorCode::Malformed, Stage::L3, "chain shape");
  }
  // Nothing passes a part with an empty language: the chain stops before it, and so does any loop.
  std::size_t length = chain.parts.size();
  for (std::size_t i = 0; i < chain.parts.size(); ++i) {
    if (has_empty_language(*chain.parts[i])) {
      length = i;
      break;
    }
  }
  const bool loops = chain.loop_from && length == chain.parts.size();
  const auto parts = chain.parts.first(length);
  if (parts.empty()) return single_state(chain.accepts_empty);
  if (auto r = nfa_admission_check(parts, 1); !r) return fail(std::move(r.error()));

  EpsilonNfa nfa;
  if (!try_reserve(nfa.states, 4)) return cap_error("chain start allocation");
  nfa.states.push_back({});
  nfa.states[0].accepting = chain.accepts_empty;
  nfa.start = 0;
  std::vector<std::uint32_t> starts;
  if (!try_reserve(starts, parts.size())) return cap_error("chain starts allocation");
  refine_classes(nfa, parts);
  std::vector<std::uint32_t> previous_accepts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const detail::OperandJointClasses joint(nfa.classes, *parts[i]);
    auto fragment = import_dfa_fragment(nfa, *parts[i], joint);
    if (!fragment) return fail(std::move(fragment.error()));
    starts.push_back(fragment->start);
    if (i == 0) {
      if (auto r = add_epsilon(nfa, 0, fragment->start, "chain epsilon allocation"); !r) {
        return fail(std::move(r.error()));
      }
    } else {
      for (const std::uint32_t s : previous_accepts) {
        if (auto r = add_epsilon(nfa, s, fragment->start, "chain epsilon allocation"); !r) {
          return fail(std::move(r.error()));
        }
      }
    }
    // An end that may close the text stays accepting; every other end only leads on.
    for (const std::uint32_t s : fragment->accepting) {
      nfa.states[s].accepting = chain.ends_after[i] != 0;
    }
    previous_accepts = std::move(fragment->accepting);
  }
  if (loops) {
    for (const std::uint32_t s : previous_accepts) {
      if (auto r = add_epsilon(nfa, s, starts[*chain.loop_from], "chain epsilon allocation"); !r) {
        return fail(std::move(r.error()));
      }
    }
  }
  return subset_construction(nfa, GraphEdges::ByClass, sink);
}

Result<ByteDfa> rows_to_dfa(Result<AutomatonGraph> graph, DfaRows& rows) {
  if (!graph) return fail(std::move(graph.error()));
  if (rows.graph) return from_graph(*rows.graph);
  if (rows.kept) return from_class_graph(rows.spec);
  return from_graph(*graph);
}

}  // namespace

std::uint64_t union_work_estimate(std::uint64_t subsets, std::uint64_t widest_row) noexcept {
  return saturating_mul(saturating_mul(std::min(subsets, kMaxSubsets + 1), widest_row),
                        std::uint64_t{4});
}

Result<AutomatonGraph> union_automata(std::span<const ByteDfa* const> branches, GraphEdges form) {
  return union_with(branches, form, nullptr);
}

Result<AutomatonGraph> repeat_automaton(const ByteDfa& dfa, std::uint32_t min,
                                        std::optional<std::uint32_t> max, GraphEdges form) {
  return repeat_with(dfa, min, max, form, nullptr);
}

Result<ByteDfa> concat_dfa(std::span<const ByteDfa* const> branches) {
  DfaRows rows;
  auto graph = concat_with(branches, GraphEdges::ByClass, /*tuples=*/true, &rows);
  return rows_to_dfa(std::move(graph), rows);
}

Result<ByteDfa> union_dfa(std::span<const ByteDfa* const> branches) {
  DfaRows rows;
  auto graph = union_with(branches, GraphEdges::ByClass, &rows);
  return rows_to_dfa(std::move(graph), rows);
}

Result<ByteDfa> repeat_dfa(const ByteDfa& dfa, std::uint32_t min,
                           std::optional<std::uint32_t> max) {
  DfaRows rows;
  auto graph = repeat_with(dfa, min, max, GraphEdges::ByClass, &rows);
  return rows_to_dfa(std::move(graph), rows);
}

Result<ByteDfa> chain_dfa(const ChainSpec& chain) {
  DfaRows rows;
  auto graph = chain_with(chain, &rows);
  return rows_to_dfa(std::move(graph), rows);
}

}  // namespace velquarix
